# Everything is set up by these targets on a fresh machine: a CPython 3.14
# (provisioned privately when the machine has none), the virtual environment
# .venv/ with the build tools, and the module built and installed into it.
VENV    := .venv
PYTHON  := $(VENV)/bin/python
DEPS    := $(VENV)/.deps-installed
SAMPLE  := tests/data/statgl__soxati4.px
DEMO_CSV := build/demo/statgl__soxati4.csv

.PHONY: all install demo test test-quick engine-test tsan-test bench sanitize-test fuzz clean

all: install

$(PYTHON):
	bash tools/make-venv.sh $(VENV)

$(DEPS): $(PYTHON) requirements-dev.txt tools/system-packages.sh
	bash tools/system-packages.sh
	$(PYTHON) -m pip install --quiet --disable-pip-version-check -r requirements-dev.txt
	touch $@

# Rebuilt incrementally in build/ by scikit-build-core.
# WERROR=ON (CI) makes every compiler warning an error.
WERROR ?= OFF

install: $(DEPS)
	$(PYTHON) -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps \
	  --config-settings=cmake.define.TABULO_WERROR=$(WERROR) .

demo: install
	mkdir -p $(dir $(DEMO_CSV))
	$(VENV)/bin/tabulo --codes $(SAMPLE) -o $(DEMO_CSV)
	@echo "tabulo --codes $(SAMPLE) -o $(DEMO_CSV) ($$(wc -l < $(DEMO_CSV)) lines); the first rows:"
	@head -n 4 $(DEMO_CSV)
	@$(PYTHON) -c "import sys, tabulo; cube = tabulo.open(sys.argv[1], language='da'); print(repr(cube)); print('dimensions:', [(d.name, len(d)) for d in cube.dimensions])" $(SAMPLE)

test: install engine-test
	$(PYTHON) -m pytest

# The engine's C++ test programs, without Python, under AddressSanitizer and
# UBSan.
ENGINE_TESTS := build/engine-tests
engine-test: $(DEPS)
	$(VENV)/bin/cmake -S . -B $(ENGINE_TESTS) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_BUILD_TYPE=Debug -DTABULO_MODULE=OFF -DTABULO_ENGINE_TESTS=ON -DTABULO_SANITIZE=ON -DTABULO_WERROR=$(WERROR) >/dev/null
	$(VENV)/bin/cmake --build $(ENGINE_TESTS)
	$(VENV)/bin/ctest --test-dir $(ENGINE_TESTS) --output-on-failure

# Under ThreadSanitizer: the file streams' writer thread, and the Arrow
# stream's reading of one section on several threads.
TSAN_TESTS := build/tsan-tests
tsan-test: $(DEPS)
	$(VENV)/bin/cmake -S . -B $(TSAN_TESTS) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_BUILD_TYPE=Debug -DTABULO_MODULE=OFF -DTABULO_ENGINE_TESTS=ON -DTABULO_SANITIZE_THREAD=ON -DTABULO_WERROR=$(WERROR) >/dev/null
	$(VENV)/bin/cmake --build $(TSAN_TESTS) --target io_tests arrow_tests
	$(TSAN_TESTS)/io_tests
	$(TSAN_TESTS)/arrow_tests

# The suite without the large-input cases.
test-quick: install
	$(PYTHON) -m pytest -m "not slow"

# Benchmarks: tabulo against its peers and against the cost of moving the bytes.
bench: install
	$(PYTHON) bench/run.py

# The whole suite against a build with AddressSanitizer and UBSan.
sanitize-test: $(DEPS)
	bash tools/sanitize-test.sh $(PYTHON)

# The libFuzzer target on the engine, for FUZZ_SECONDS seconds.
FUZZ_SECONDS ?= 60
fuzz:
	bash fuzz/run.sh $(FUZZ_SECONDS)

clean:
	rm -rf build dist

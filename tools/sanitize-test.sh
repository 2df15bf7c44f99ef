#!/usr/bin/env bash
# Usage: tools/sanitize-test.sh PYTHON [PYTEST ARGS...]
# Builds the module with AddressSanitizer and UBSan into build/asan (installed
# into build/asan-site, never into the venv), then runs the test suite with
# PYTHON against that build.
set -euo pipefail

log() { printf 'sanitize-test: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

[ $# -ge 1 ] || die "usage: $0 PYTHON [PYTEST ARGS...]"
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PY=$(realpath -s "$1")  # keep the venv's link, or the venv is not active
shift
[ -x "$PY" ] || die "$PY is not executable"
BIN=$(dirname "$PY")
BUILD="$ROOT/build/asan"
SITE="$ROOT/build/asan-site"
LOGS="$BUILD/logs"

# The module must link the very runtime that is preloaded: both from one g++.
CXX_BIN=${TABULO_SANITIZE_CXX:-g++}
LIBASAN=$(realpath "$("$CXX_BIN" -print-file-name=libasan.so)")
[ -f "$LIBASAN" ] || die "$CXX_BIN has no libasan.so (install its libasan package)"

log "building $BUILD"
"$BIN/cmake" -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_MAKE_PROGRAM="$BIN/ninja" \
  -DCMAKE_CXX_COMPILER="$CXX_BIN" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTABULO_SANITIZE=ON -DTABULO_MODULE=ON -DTABULO_FUZZ=OFF -DTABULO_WERROR="${WERROR:-OFF}" \
  -DPython_EXECUTABLE="$PY" \
  -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
"$BIN/cmake" --build "$BUILD"
rm -rf "$SITE" "$LOGS"
"$BIN/cmake" --install "$BUILD" --prefix "$SITE" >/dev/null
mkdir -p "$LOGS"
SO=$(ls "$SITE"/tabulo/__init__*.so)

# ASan looks up the real __cxa_throw when it starts, so libstdc++ must be
# loaded by then as well. By bare name each program takes its own: the
# interpreter the newer one its RPATH brings, host tools the system's.
export LD_PRELOAD="$LIBASAN libstdc++.so.6${LD_PRELOAD:+ $LD_PRELOAD}"
# Interpreter leaks at exit are not ours (the fuzz target checks the engine
# for leaks); any report from our code aborts. Reports also go to files,
# since pytest captures fd 2 and an abort loses what it held.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1:log_path=$LOGS/asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$LOGS/ubsan${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# Python objects from the system allocator, so that ASan also sees the
# buffers the binding reads and writes.
export PYTHONMALLOC=malloc
export PYTHONPATH="$SITE${PYTHONPATH:+:$PYTHONPATH}"
# The command's tests run the sanitized program built beside the module.
export TABULO_PROGRAM="$BUILD/tabulo"
[ -x "$TABULO_PROGRAM" ] || die "no sanitized program at $TABULO_PROGRAM"

show_reports() {
  local f found=1
  for f in "$LOGS"/*; do
    [ -f "$f" ] || continue
    found=0
    log "sanitizer report $f:"
    cat "$f" >&2
  done
  return "$found"
}

log "LD_PRELOAD=$LD_PRELOAD"
# Proof that the tests load the sanitized build, beside these runtimes.
"$PY" - "$SO" <<'PYEOF' || { show_reports || true; die "the sanitized build does not load"; }
import os, sys, tabulo
print("sanitize-test: tabulo.__file__ =", tabulo.__file__, flush=True)
maps = [line.split()[-1] for line in open("/proc/self/maps") if ".so" in line]
for lib in ("libasan", "libubsan", "libstdc++"):
    print(f"sanitize-test: {lib}: {next(m for m in maps if '/' + lib + '.so' in m)}", flush=True)
assert os.path.samefile(tabulo.__file__, sys.argv[1]), "not " + sys.argv[1]
PYEOF

cd "$ROOT"
status=0
# What spends its time in Python rather than in native code is left out here
# only; make test runs it.
"$PY" -m pytest tests -m "not python_heavy" "$@" || status=$?
# A report fails the run even where a test only saw a dead subprocess.
if show_reports; then
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"

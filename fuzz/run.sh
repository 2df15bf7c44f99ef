#!/usr/bin/env bash
# Usage: fuzz/run.sh SECONDS
# Builds the libFuzzer targets with clang (installing it from Debian's
# packages when missing), replays each target's fuzz/regressions/<target>/,
# then fuzzes the targets one after the other for SECONDS seconds in all,
# shared by the weights below, from fuzz/seeds/<target>/ and the corpus kept
# in build/. Prints per target its runs and executions per second.
# Exits non-zero on any crash, sanitizer report or broken invariant; the
# input that did it is left in build/fuzz-artifacts/<target>/.
set -euo pipefail

log() { printf 'fuzz: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

[ $# -eq 1 ] && [[ $1 =~ ^[0-9]+$ ]] || die "usage: $0 SECONDS"
FUZZ_TIME=$1
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build/fuzz"
CORPUS="$ROOT/build/fuzz-corpus"      # grows across local runs, per target
ARTIFACTS="$ROOT/build/fuzz-artifacts"
SHARED_CORPUS="$ROOT/../shared/corpus"
# Small inputs run five times faster than 16 KiB ones and reach more code in
# the same time; the trickling input still takes tokens across blocks.
MAX_LEN=${FUZZ_MAX_LEN:-4096}

# Target and its share of the time. The layers run a thousand inputs a
# second and more; fuzz_conversion, with its checks across layers, a few
# dozen.
TARGETS=(fuzz_metadata fuzz_data fuzz_keys fuzz_write_csv fuzz_write_jsonstat fuzz_write_px
         fuzz_inputs fuzz_conversion)
WEIGHTS=(14 12 10 8 8 8 10 10)
# The targets that read PC-Axis text take the keyword dictionary.
PARSES_PX=" fuzz_metadata fuzz_data fuzz_keys fuzz_write_csv fuzz_write_jsonstat fuzz_write_px fuzz_conversion "

apt_install() {
  [ "$(id -u)" = 0 ] || die "need root to install $*: apt-get install $*"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q "$@" >&2 || { apt-get update -q >&2 && apt-get install -y -q "$@" >&2; }
}

# A real link with libFuzzer, not just the presence of clang++.
has_libfuzzer() {
  command -v clang++ >/dev/null || return 1
  local probe
  probe=$(mktemp -d)
  printf '%s\n' 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > "$probe/p.cpp"
  local ok=0
  clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1 || ok=1
  rm -rf "$probe"
  return "$ok"
}

if ! has_libfuzzer; then
  command -v clang++ >/dev/null || apt_install clang
  # libFuzzer and the sanitizer runtimes come in a package named after clang's major version.
  major=$(clang++ -dumpversion | cut -d. -f1)
  log "installing libclang-rt-$major-dev for clang $major"
  apt_install "libclang-rt-$major-dev"
  has_libfuzzer || die "clang++ still cannot link with -fsanitize=fuzzer"
fi

# The venv's cmake and ninja when there, as for the module; else the machine's.
if [ -x "$ROOT/.venv/bin/cmake" ]; then
  CMAKE="$ROOT/.venv/bin/cmake"
elif command -v cmake >/dev/null; then
  CMAKE=cmake
else
  apt_install cmake
  CMAKE=cmake
fi
GENERATOR=()
if [ -x "$ROOT/.venv/bin/ninja" ]; then
  GENERATOR=(-G Ninja -DCMAKE_MAKE_PROGRAM="$ROOT/.venv/bin/ninja")
elif command -v ninja >/dev/null; then
  GENERATOR=(-G Ninja)
fi

log "building $BUILD"
"$CMAKE" -S "$ROOT" -B "$BUILD" "${GENERATOR[@]}" \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTABULO_FUZZ=ON -DTABULO_MODULE=OFF -DTABULO_SANITIZE=OFF -DTABULO_WERROR="${WERROR:-OFF}" >/dev/null
"$CMAKE" --build "$BUILD" --target "${TARGETS[@]}"

# Seeds made at run time: archives by Python's zipfile, gzip, tarfile (the
# venv's Python when there, else the machine's), and the published files of
# the shared corpus when present, cut to MAX_LEN.
RUN_SEEDS="$ROOT/build/fuzz-run-seeds"
rm -rf "$RUN_SEEDS"
mkdir -p "$RUN_SEEDS/fuzz_metadata"
PYTHON="$ROOT/.venv/bin/python"
[ -x "$PYTHON" ] || PYTHON=python3
"$PYTHON" "$ROOT/fuzz/archive_seeds.py" "$RUN_SEEDS/fuzz_inputs"
for f in "$SHARED_CORPUS"/*.px; do
  [ -f "$f" ] || continue
  { printf '\x1b'; head -c "$((MAX_LEN - 1))" "$f"; } > "$RUN_SEEDS/fuzz_metadata/$(basename "$f")"
done

# Inputs that once broke something; each must now pass.
shopt -s nullglob
for target in "${TARGETS[@]}"; do
  regressions=("$ROOT/fuzz/regressions/$target"/*)
  [ ${#regressions[@]} -gt 0 ] || continue
  log "$target: replaying ${#regressions[@]} regression inputs"
  if ! replay=$("$BUILD/fuzz/$target" "${regressions[@]}" 2>&1); then
    printf '%s\n' "$replay" >&2
    die "a regression input fails (replay: $BUILD/fuzz/$target fuzz/regressions/$target/NAME)"
  fi
done

total_weight=0
for w in "${WEIGHTS[@]}"; do total_weight=$(( total_weight + w )); done
status=0
failed=()
summary=()
left=$FUZZ_TIME
for i in "${!TARGETS[@]}"; do
  target=${TARGETS[$i]}
  # The last target takes what rounding left.
  if [ "$i" -eq $(( ${#TARGETS[@]} - 1 )) ]; then
    seconds=$left
  else
    seconds=$(( FUZZ_TIME * WEIGHTS[i] / total_weight ))
  fi
  left=$(( left - seconds ))
  [ "$seconds" -gt 0 ] || continue
  dirs=("$CORPUS/$target")
  [ -d "$ROOT/fuzz/seeds/$target" ] && dirs+=("$ROOT/fuzz/seeds/$target")
  [ -d "$RUN_SEEDS/$target" ] && dirs+=("$RUN_SEEDS/$target")
  mkdir -p "$CORPUS/$target" "$ARTIFACTS/$target"
  dict=()
  [[ $PARSES_PX == *" $target "* ]] && dict=(-dict="$ROOT/fuzz/pcaxis.dict")
  log "$target: fuzzing for $seconds s"
  out="$ARTIFACTS/$target.log"
  code=0
  "$BUILD/fuzz/$target" -max_total_time="$seconds" -max_len="$MAX_LEN" -timeout=20 -rss_limit_mb=2560 \
    "${dict[@]}" -artifact_prefix="$ARTIFACTS/$target/" -print_final_stats=1 \
    "${dirs[@]}" > "$out" 2>&1 || code=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out")
  summary+=("$(printf '%-20s %8s runs %6s exec/s' "$target" "${runs:-?}" "${rate:-?}")")
  if [ "$code" -ne 0 ]; then
    tail -n 60 "$out" >&2
    failed+=("$target")
    status=$code
  fi
done
log "per target:"
printf '  %s\n' "${summary[@]}" >&2
if [ "$status" -ne 0 ]; then
  log "FAILED (${failed[*]}); reproducers in $ARTIFACTS/<target>/:"
  for target in "${failed[@]}"; do
    ls -l "$ARTIFACTS/$target" >&2
  done
  log "replay one with: $BUILD/fuzz/<target> <file>"
  exit "$status"
fi
log "no crash in $FUZZ_TIME s"

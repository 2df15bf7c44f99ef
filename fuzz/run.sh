#!/usr/bin/env bash
# Usage: fuzz/run.sh SECONDS
# Builds fuzz_conversion and fuzz_inputs with clang (installing it from
# Debian's packages when missing), replays fuzz/regressions/, then fuzzes for
# SECONDS seconds in all: two thirds on the conversion, a third on the input
# opener (gzip and zip archives).
# Exits non-zero on any crash, sanitizer report or broken invariant; the
# input that did it is left in build/fuzz-artifacts/.
set -euo pipefail

log() { printf 'fuzz: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

[ $# -eq 1 ] && [[ $1 =~ ^[0-9]+$ ]] || die "usage: $0 SECONDS"
FUZZ_TIME=$1
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build/fuzz"
SEEDS="$ROOT/build/fuzz-seeds"
CORPUS="$ROOT/build/fuzz-corpus"      # grows across local runs
ARTIFACTS="$ROOT/build/fuzz-artifacts"
SHARED_CORPUS="$ROOT/../shared/corpus"
# Small inputs run five times faster than 16 KiB ones and reach more code in
# the same time; the trickling input still takes tokens across blocks.
MAX_LEN=${FUZZ_MAX_LEN:-4096}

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
"$CMAKE" --build "$BUILD" --target fuzz_conversion fuzz_inputs
FUZZER="$BUILD/fuzz/fuzz_conversion"
INPUTS_FUZZER="$BUILD/fuzz/fuzz_inputs"
INPUTS_TIME=$(( FUZZ_TIME / 3 ))
FUZZ_TIME=$(( FUZZ_TIME - INPUTS_TIME ))

# Seeds: each file behind a few option prefixes (flag byte, then selection;
# see fuzz_conversion.cpp), cut to MAX_LEN.
rm -rf "$SEEDS"
mkdir -p "$SEEDS" "$CORPUS" "$ARTIFACTS"
PREFIXES=('\x02' '\x01' '\x07' '\x43' '\xa6' '\x20')
seed() {  # seed NAME PREFIX < file
  { printf "$2"; cat; } > "$SEEDS/$1"
  truncate -s "<$MAX_LEN" "$SEEDS/$1"
}
for f in "$ROOT"/tests/data/*.px "$SHARED_CORPUS"/*.px; do
  [ -f "$f" ] || continue
  for i in "${!PREFIXES[@]}"; do
    seed "$(basename "$f").$i" "${PREFIXES[$i]}" < "$f"
  done
done
CUBE='STUB="Region";
HEADING="Year";
VALUES("Region")="North","South, East";
CODES("Region")="N","S";
VALUES("Year")="2020","2021","2022";
DATA=
1 2 "." 4 . 6;
'
printf '%s' "$CUBE" | seed cube.labels '\x02'
printf '%s' "$CUBE" | seed cube.codes.skip '\x05'
printf '%s' "$CUBE" | seed cube.select '\x0a\x01\x06Region\x01N'
printf '%s' "$CUBE" | seed cube.select.two '\x53\x02\x06Region\x01N\x0bSouth, East\x01\x04Year\x042021'
printf '%s' "$CUBE" | seed cube.select.unknown '\x0a\x01\x04Area\x01N'
printf '%s' "$CUBE" | tr '\n' '\r' | seed cube.cr '\x03'
printf '%s' "$CUBE" | sed 's/$/\r/' | seed cube.crlf '\x23'
printf 'STUB="a";\nVALUES("a")="x\ny","z";\nCODES("a")="1";\nDATA=1 2;' | seed mismatch '\x01'
printf 'TITLE="multi\nline; DATA=";\nHEADING="h";\nVALUES("h")="1","2";\nDATA= 1\n2' | seed multiline '\x02'
printf 'STUB="s";\nVALUES("s")="a","b";\nDATA=' | seed empty-data '\x06'
printf 'NOTE="no data line";' | seed no-data '\x02'
KEYS='STUB="r","s";
HEADING="h";
VALUES("r")="a","b","c";
CODES("r")="A","B","C";
VALUES("s")="p","q";
VALUES("h")="x","y";
KEYS("r")=CODES;
KEYS("s")=VALUES;
DATA=
"C","q",1 2;
"a","p",".." 4;
'
printf '%s' "$KEYS" | seed keys.semicolons '\x02'
printf '%s' "$KEYS" | sed '/^"/s/;$//' | seed keys.lines '\x03'
printf '%s' "$KEYS" | tr '\n' '\r' | seed keys.cr '\x43'
printf '%s' "$KEYS" | seed keys.select '\x0a\x01\x01r\x01C'
log "$(ls "$SEEDS" | wc -l) seeds in $SEEDS"

# Inputs that once broke something; each must now pass.
shopt -s nullglob
regressions=("$ROOT"/fuzz/regressions/*)
if [ ${#regressions[@]} -gt 0 ]; then
  log "replaying ${#regressions[@]} regression inputs"
  if ! replay=$("$FUZZER" "${regressions[@]}" 2>&1); then
    printf '%s\n' "$replay" >&2
    die "a regression input fails (replay: $FUZZER fuzz/regressions/NAME)"
  fi
fi

log "fuzzing the conversion for $FUZZ_TIME s"
status=0
"$FUZZER" -max_total_time="$FUZZ_TIME" -max_len="$MAX_LEN" -timeout=20 -rss_limit_mb=2560 \
  -dict="$ROOT/fuzz/pcaxis.dict" -artifact_prefix="$ARTIFACTS/" -print_final_stats=1 \
  "$CORPUS" "$SEEDS" || status=$?
if [ "$status" -eq 0 ] && [ "$INPUTS_TIME" -gt 0 ]; then
  # Archives made by Python's zipfile, gzip, tarfile...: the venv's Python
  # when there, else the machine's.
  PYTHON="$ROOT/.venv/bin/python"
  [ -x "$PYTHON" ] || PYTHON=python3
  INPUTS_SEEDS="$ROOT/build/fuzz-inputs-seeds"
  INPUTS_CORPUS="$ROOT/build/fuzz-inputs-corpus"
  rm -rf "$INPUTS_SEEDS"
  mkdir -p "$INPUTS_CORPUS"
  "$PYTHON" "$ROOT/fuzz/archive_seeds.py" "$INPUTS_SEEDS"
  log "fuzzing the input opener for $INPUTS_TIME s"
  "$INPUTS_FUZZER" -max_total_time="$INPUTS_TIME" -max_len="$MAX_LEN" -timeout=20 -rss_limit_mb=2560 \
    -artifact_prefix="$ARTIFACTS/" -print_final_stats=1 \
    "$INPUTS_CORPUS" "$INPUTS_SEEDS" || status=$?
  FUZZER=$INPUTS_FUZZER
fi
if [ "$status" -ne 0 ]; then
  log "FAILED (exit $status); reproducers in $ARTIFACTS:"
  ls -l "$ARTIFACTS" >&2
  log "replay one with: $FUZZER <file>"
  exit "$status"
fi
log "no crash in $(( FUZZ_TIME + INPUTS_TIME )) s"

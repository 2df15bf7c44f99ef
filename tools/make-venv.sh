#!/usr/bin/env bash
# Usage: tools/make-venv.sh VENV_DIR
# Create (or reuse) a Python 3.14 virtual environment with pip in VENV_DIR,
# using the interpreter from provision-python.sh, and print the absolute
# path of the venv's python as the last line of stdout.
set -euo pipefail

log() { printf 'make-venv: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

[ $# -eq 1 ] && [ -n "$1" ] || die "usage: $0 VENV_DIR"
VENV=$(realpath -m "$1")  # absolute and normalised: python warns about ".." in sys.prefix
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

venv_ok() {
  [ -x "$VENV/bin/python" ] && "$VENV/bin/python" -c '
import sys, importlib.util
assert sys.version_info[:2] == (3, 14) and sys.prefix != sys.base_prefix
assert importlib.util.find_spec("pip")' >/dev/null 2>&1
}

if ! venv_ok; then
  PY=$("$HERE/provision-python.sh" | tail -n 1)
  [ -x "$PY" ] || die "provision-python.sh gave no interpreter"

  # --clear only on something that already is a venv, never on an arbitrary folder.
  CLEAR=
  if [ -e "$VENV/pyvenv.cfg" ]; then
    CLEAR=--clear
  elif [ -e "$VENV" ] && [ -n "$(ls -A "$VENV")" ]; then
    die "$VENV exists, is not empty and is not a virtual environment"
  fi

  ROOT=${PY%/usr/bin/python3.14}
  if [ "$ROOT" != "$PY" ] && [ -f "$ROOT/.tabulo-toolchain" ]; then
    # Private Debian build: install pip from its own wheel rather than through
    # Debian's ensurepip.
    log "creating $VENV with $PY"
    "$PY" -m venv $CLEAR --without-pip "$VENV" >&2
    WHEEL=$(ls "$ROOT"/usr/share/python-wheels/pip-*.whl 2>/dev/null | sort -V | tail -n 1 || true)
    [ -n "$WHEEL" ] || die "no pip wheel in $ROOT/usr/share/python-wheels"
    "$VENV/bin/python" "$WHEEL/pip" install --no-index --quiet --disable-pip-version-check "$WHEEL" >&2
  else
    log "creating $VENV with $PY"
    "$PY" -m venv $CLEAR "$VENV" >&2
  fi
  venv_ok || die "the new virtual environment in $VENV does not work"
fi

printf '%s/bin/python\n' "$(cd "$VENV" && pwd)"

#!/usr/bin/env bash
# Make a working CPython 3.14 available and print the absolute path of its
# executable as the last line of stdout (progress goes to stderr).
#
# Order of preference:
#   1. python3.14 from PATH, if it runs;
#   2. a private copy cached in ${TABULO_TOOLCHAIN_DIR:-$HOME/.cache/tabulo/python3.14};
#   3. otherwise build that cache: Debian bookworm has no 3.14, so the .debs of
#      python3.14 and its runtime closure are fetched from the unstable (or
#      testing) suite of the mirror apt already uses, unpacked with `dpkg -x`
#      (nothing is installed system-wide) and the interpreter is pointed at
#      the private glibc with patchelf.
# The machine's apt sources, lists and dpkg state are left untouched; the
# only system change is `apt-get install patchelf` when it is missing.
set -euo pipefail

PYVER=3.14
CACHE_DIR=$(realpath -m "${TABULO_TOOLCHAIN_DIR:-$HOME/.cache/tabulo/python$PYVER}")
MARKER=.tabulo-toolchain

# Everything below writes to stderr; only the final path goes to stdout.
exec 3>&1 1>&2
log() { printf 'provision-python: %s\n' "$*"; }
die() { log "error: $*"; exit 1; }
emit() { printf '%s\n' "$1" >&3; exit 0; }

is_py314() {
  "$1" -c 'import sys; assert sys.version_info[:2] == (3, 14)' >/dev/null 2>&1
}

# Usable for building and running extensions, not merely present.
cache_ok() {
  local py="$CACHE_DIR/usr/bin/python$PYVER"
  [ -f "$CACHE_DIR/$MARKER" ] && [ -x "$py" ] || return 1
  "$py" - "$CACHE_DIR" >/dev/null 2>&1 <<'EOF'
import os, sys, sysconfig
assert sys.version_info[:2] == (3, 14)
import ssl, venv
inc = sysconfig.get_paths()['include']
assert os.path.isfile(os.path.join(inc, 'Python.h'))
assert os.path.realpath(inc).startswith(os.path.realpath(sys.argv[1]) + os.sep)
EOF
}

# 1. A real python3.14 on PATH.
if p=$(command -v "python$PYVER" 2>/dev/null) && is_py314 "$p"; then
  exe=$("$p" -c 'import sys; print(sys.executable)' 2>/dev/null || true)
  [ -n "$exe" ] || exe=$(realpath "$p")
  emit "$exe"
fi

# 2. A good cache: no network.
cache_ok && emit "$CACHE_DIR/usr/bin/python$PYVER"

# 3. Provision. Serialise concurrent runs (e.g. parallel make).
mkdir -p "$(dirname "$CACHE_DIR")"
exec 9>"$CACHE_DIR.lock"
flock 9
cache_ok && emit "$CACHE_DIR/usr/bin/python$PYVER"
# Holding the lock, any staging folder left behind is from a killed run.
rm -rf "$CACHE_DIR".tmp.* "$CACHE_DIR".old.*

command -v apt-get >/dev/null && command -v dpkg >/dev/null \
  || die "no python$PYVER on PATH and this is not a Debian system"

ARCH=$(dpkg --print-architecture)
TRIPLET=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null \
          || gcc -print-multiarch 2>/dev/null || true)
[ -n "$TRIPLET" ] || die "cannot determine the multiarch triplet"

# The Debian archive entry from the machine's own apt configuration. The
# Release metadata (Origin/Label) tells the main archive from security,
# backports and third-party repositories; without downloaded lists fall back
# to the plain codename entry.
discover_mirror() {
  local uri
  uri=$(apt-get indextargets --format '$(REPO_URI)|$(ORIGIN)|$(LABEL)|$(RELEASE)|$(TARGET_OF)' 2>/dev/null \
        | awk -F'|' '$2=="Debian" && $3=="Debian" && $5=="deb" { print ($4 ~ /-/ ? 1 : 0), $1 }' \
        | sort -k1,1n | awk 'NR==1 { print $2 }')
  if [ -z "$uri" ]; then
    uri=$(apt-get indextargets --no-release-info --format '$(REPO_URI)|$(RELEASE)|$(TARGET_OF)|$(COMPONENT)' 2>/dev/null \
          | awk -F'|' '$3=="deb" && $4=="main" && $2 !~ /[-\/]/ && $1 !~ /^cdrom:/ { print $1; exit }')
  fi
  printf '%s' "$uri"
}
MIRROR=$(discover_mirror)
[ -n "$MIRROR" ] || die "could not find the Debian archive in the apt configuration"
log "using the Debian archive from the machine's apt configuration"

# Private apt state in /tmp (not under $HOME, which apt's _apt sandbox user
# usually cannot traverse).
APTDIR=$(mktemp -d "${TMPDIR:-/tmp}/tabulo-apt.XXXXXX")
STAGE=
cleanup() {
  rm -rf "$APTDIR"
  [ -z "$STAGE" ] || rm -rf "$STAGE"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
chmod 755 "$APTDIR"
mkdir -p "$APTDIR/lists/partial" "$APTDIR/cache/archives/partial" "$APTDIR/debs" "$APTDIR/empty"
: > "$APTDIR/status"
: > "$APTDIR/preferences"
if [ "$(id -u)" = 0 ] && id _apt >/dev/null 2>&1; then
  chown _apt "$APTDIR/lists/partial" "$APTDIR/cache/archives/partial" "$APTDIR/debs"
fi

KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
SIGNED_BY=
[ -f "$KEYRING" ] && SIGNED_BY="[signed-by=$KEYRING] "

# An empty dpkg status makes the dependency closure complete, and empty
# preferences keep local pinning from hiding the unstable suite.
APT_OPTS=(
  -o "Dir::Etc::sourcelist=$APTDIR/sources.list"
  -o "Dir::Etc::sourceparts=$APTDIR/empty"
  -o "Dir::Etc::preferences=$APTDIR/preferences"
  -o "Dir::Etc::preferencesparts=$APTDIR/empty"
  -o "Dir::State::Lists=$APTDIR/lists"
  -o "Dir::State::status=$APTDIR/status"
  -o "Dir::Cache=$APTDIR/cache"
  -o "APT::Architecture=$ARCH"
  -o "APT::Architectures::=$ARCH"
  -o "Acquire::Languages=none"
  -o "APT::Get::List-Cleanup=0"
)

ROOTS=("python$PYVER" "python$PYVER-dev" "python$PYVER-venv" libstdc++6)
SUITE=
for suite in unstable testing; do
  log "fetching the package index of $suite"
  printf 'deb %s%s %s main\n' "$SIGNED_BY" "$MIRROR" "$suite" > "$APTDIR/sources.list"
  rm -rf "$APTDIR/lists" && mkdir -p "$APTDIR/lists/partial"
  [ "$(id -u)" != 0 ] || ! id _apt >/dev/null 2>&1 || chown _apt "$APTDIR/lists/partial"
  apt-get "${APT_OPTS[@]}" -qq update || { log "apt-get update for $suite failed"; continue; }
  if apt-cache "${APT_OPTS[@]}" show --no-all-versions "python$PYVER-dev" >/dev/null 2>&1 \
     && apt-cache "${APT_OPTS[@]}" show --no-all-versions "python$PYVER-venv" >/dev/null 2>&1; then
    SUITE=$suite
    break
  fi
  log "$suite does not carry python$PYVER"
done
[ -n "$SUITE" ] || die "neither unstable nor testing carries python$PYVER"
log "taking python$PYVER from $SUITE"

# Dependency closure, resolving each or-group/virtual package to its first
# usable provider. Skipped: debconf (maintainer scripts never run here),
# ca-certificates and tzdata (the interpreter reads certificates and zoneinfo
# from the host's absolute paths anyway), libc6-dev and friends (extensions
# are compiled against the host's own libc headers), dpkg and perl-base.
SKIP="debconf cdebconf ca-certificates tzdata libc6-dev libc-dev-bin linux-libc-dev libcrypt-dev rpcsvc-proto dpkg perl-base"
apt-cache "${APT_OPTS[@]}" depends --recurse --no-recommends --no-suggests \
    --no-conflicts --no-breaks --no-replaces --no-enhances "${ROOTS[@]}" > "$APTDIR/depends"
PKGS=$(awk -v roots="${ROOTS[*]}" -v skip="$SKIP" -v arch="$ARCH" '
  function clean(n) { sub(":any$", "", n); sub(":" arch "$", "", n); return n }
  function add(id, n) { if (index(cands[id] " ", " " n " ") == 0) cands[id] = cands[id] " " n }
  /^[^ ]/ {
    cur = clean($1); if (cur !~ /^</) real[cur] = 1
    cont = 0; next
  }
  /^ [ |][A-Za-z-]+: / {
    if (!cont) { gid++; groups[cur] = groups[cur] " " gid }
    cont = (substr($0, 2, 1) == "|")
    n = clean($2); if (n !~ /^</) add(gid, n)
    next
  }
  /^    [^ ]/ { add(gid, clean($1)); next }
  END {
    split(skip, s, " "); for (i in s) skipped[s[i]] = 1
    nq = split(roots, q, " "); for (i = 1; i <= nq; i++) seen[q[i]] = 1
    for (h = 1; h <= nq; h++) {
      p = q[h]; print p
      ng = split(groups[p], g, " ")
      for (j = 1; j <= ng; j++) {
        nc = split(cands[g[j]], c, " "); pick = ""
        for (k = 1; k <= nc; k++) if (real[c[k]] && !skipped[c[k]]) { pick = c[k]; break }
        if (pick == "") { printf "provision-python: not following%s (needed by %s)\n", cands[g[j]], p > "/dev/stderr"; continue }
        if (!seen[pick]) { seen[pick] = 1; q[++nq] = pick }
      }
    }
  }' "$APTDIR/depends" | sort -u)
[ -n "$PKGS" ] || die "empty dependency closure"
log "packages: $(echo $PKGS)"

# Pure data packages may be missing without harm; anything else is fatal.
OPTIONAL=" media-types netbase readline-common libc-gconv-modules-extra python3-setuptools-whl "
(
  cd "$APTDIR/debs"
  # shellcheck disable=SC2086
  if ! apt-get "${APT_OPTS[@]}" -qq download $PKGS; then
    log "batch download failed, retrying one by one"
    for p in $PKGS; do
      ls "${p}"_*.deb >/dev/null 2>&1 && continue
      apt-get "${APT_OPTS[@]}" -qq download "$p" && continue
      case "$OPTIONAL" in
        *" $p "*) log "warning: skipping $p, which could not be downloaded" ;;
        *) die "could not download $p" ;;
      esac
    done
  fi
)

STAGE=$(mktemp -d "$CACHE_DIR.tmp.XXXXXX")
chmod 755 "$STAGE"
log "unpacking into $STAGE"
for deb in "$APTDIR"/debs/*.deb; do
  dpkg -x "$deb" "$STAGE"
done

PY_REL=usr/bin/python$PYVER
[ -x "$STAGE/$PY_REL" ] || die "python$PYVER missing from the unpacked packages"

if ! command -v patchelf >/dev/null; then
  [ "$(id -u)" = 0 ] || die "patchelf is needed: apt-get install patchelf"
  log "installing patchelf from the machine's Debian packages"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q patchelf || { apt-get update -q && apt-get install -y -q patchelf; }
fi

# The dynamic loader the binary asks for, found inside the unpacked libc6
# (usrmerge may put the real file under usr/lib/<triplet> and a link in lib64).
LOADER_NAME=$(basename "$(patchelf --print-interpreter "$STAGE/$PY_REL")")
LOADER_REL=
for d in usr/lib/$TRIPLET lib/$TRIPLET usr/lib64 lib64 usr/lib lib; do
  if [ -e "$STAGE/$d/$LOADER_NAME" ]; then
    LOADER_REL=$(realpath --relative-to="$STAGE" "$STAGE/$d/$LOADER_NAME")
    break
  fi
done
[ -n "$LOADER_REL" ] || die "$LOADER_NAME not found in the unpacked libc6"

RPATH=
for d in usr/lib/$TRIPLET lib/$TRIPLET; do
  [ -d "$STAGE/$d" ] && RPATH="${RPATH:+$RPATH:}$CACHE_DIR/$d"
done

# DT_RPATH rather than RUNPATH: RPATH of the executable is also searched for
# libraries that extension modules pull in later (libssl, libstdc++).
log "patching the interpreter: loader $CACHE_DIR/$LOADER_REL"
patchelf --set-interpreter "$CACHE_DIR/$LOADER_REL" --force-rpath --set-rpath "$RPATH" "$STAGE/$PY_REL"

# Debian's pyconfig.h dispatches with <triplet/python3.14/pyconfig.h>, which
# only resolves with /usr/include on the search path; make it file-relative.
for h in "$STAGE"/usr/include/python$PYVER*/pyconfig.h; do
  [ -f "$h" ] || continue
  perl -pi -e 's{^(\s*#\s*include\s*)<([^>]+/pyconfig\.h)>}{$1"../$2"}' "$h"
done

# Absolute symlinks (e.g. sitecustomize.py -> /etc/...) would reach into the host.
while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$STAGE$target")" "$link"
done < <(find "$STAGE" -type l -lname '/*' -print0)

# ensurepip looks for wheels in the compile-time WHEEL_PKG_DIR; point it at
# our copies instead of the host's older ones.
WHEELS="$CACHE_DIR/usr/share/python-wheels/" \
  perl -pi -e 's{(["\x27])/usr/share/python-wheels/?(["\x27])}{$1$ENV{WHEELS}$2}g' \
  "$STAGE"/usr/lib/python$PYVER/_sysconfigdata_*.py "$STAGE"/usr/lib/python$PYVER/_sysconfig_vars_*.json

# Swap into place; the marker is written only once verification passed.
OLD=
if [ -e "$CACHE_DIR" ]; then
  OLD="$CACHE_DIR.old.$$"
  mv "$CACHE_DIR" "$OLD"
fi
mv "$STAGE" "$CACHE_DIR"
STAGE=
[ -z "$OLD" ] || rm -rf "$OLD"

PY="$CACHE_DIR/$PY_REL"
log "verifying $PY"
if ! "$PY" - "$CACHE_DIR" <<'EOF'
import os, sys, sysconfig
root = os.path.realpath(sys.argv[1]) + os.sep
assert sys.version_info[:2] == (3, 14), sys.version
import ssl, ctypes, sqlite3, venv, ensurepip, zlib, lzma, bz2, readline, _ctypes, hashlib
ssl.create_default_context()
ctypes.CDLL(None)
sqlite3.connect(':memory:').execute('select 1')
import glob
wheels = sysconfig.get_config_var('WHEEL_PKG_DIR')
assert wheels and os.path.realpath(wheels).startswith(root), wheels
assert glob.glob(os.path.join(wheels, 'pip-*.whl')), wheels
paths = sysconfig.get_paths()
for key in ('stdlib', 'include', 'platinclude'):
    assert os.path.realpath(paths[key]).startswith(root), (key, paths[key])
assert os.path.isfile(os.path.join(paths['include'], 'Python.h')), paths['include']
assert os.path.realpath(sys.prefix).startswith(root), sys.prefix
print(sys.version.split()[0], ssl.OPENSSL_VERSION, file=sys.stderr)
EOF
then
  rm -rf "$CACHE_DIR"
  die "the unpacked interpreter failed verification"
fi

# Byte-compile the stdlib once so that later imports never write into the cache.
"$PY" -m compileall -q -j 0 "$CACHE_DIR/usr/lib/python$PYVER" >/dev/null 2>&1 || true

printf 'suite=%s\npackages=%s\n' "$SUITE" "$(echo $PKGS)" > "$CACHE_DIR/$MARKER"
cache_ok || die "cache check failed after provisioning"
log "ready"
emit "$PY"

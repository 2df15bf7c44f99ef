#!/usr/bin/env bash
# The C libraries the build links: zlib (gzip sources), libarchive (zip
# sources), libcurl (URL sources), nlohmann-json (the one JSON reader) and
# Highway (the data section's byte classifier), with their headers, from the
# distribution's packages when the machine lacks them.
set -euo pipefail
packages=(zlib1g-dev libarchive-dev libcurl4-openssl-dev nlohmann-json3-dev libhwy-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "tabulo needs these packages to build: apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q "${missing[@]}" >&2 || { apt-get update -q >&2 && apt-get install -y -q "${missing[@]}" >&2; }

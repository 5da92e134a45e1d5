#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when some are missing.
set -euo pipefail
packages=(cmake ninja-build g++ googletest libgtest-dev
          # The manual page, the install and the Debian package and its checks.
          groff-base man-db dpkg-dev file lintian
          # Fault injection in the end-to-end tests, and the benchmark's measure.
          strace time
          # The fuzzer and its runtime; g++ brings the sanitizer runtimes itself.
          clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q "${missing[@]}"

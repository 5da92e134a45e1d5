#!/usr/bin/env bash
# Usage: install-deps.sh [--tests]
# Installs the Debian packages that are missing. Without an argument: what
# building the tool, its tests and its Debian package needs, and no more. With
# --tests also what running every test suite needs, the fuzzer and the package
# checks, and the Windows build and its tests under Wine; where those cannot be
# installed they are skipped, except in CI.
set -euo pipefail
packages=(cmake ninja-build g++ googletest libgtest-dev
          # The Debian package's dependencies, worked out from the binary.
          dpkg-dev file)
test_packages=(# The manual pages' tests, and the package's checks.
               groff-base man-db lintian
               # Fault injection in the end-to-end tests, and the benchmark's measure.
               strace time
               # A btrfs file system of subvolumes, and a squashfs image under an
               # overlay, for the end-to-end tests.
               btrfs-progs squashfs-tools
               # A small FUSE file system that the end-to-end tests build and mount.
               fuse3 libfuse3-dev pkg-config
               # A terminal for the end-to-end tests of the progress line.
               tmux
               # A share over SSH on loopback, whose server the end-to-end tests end mid-walk.
               openssh-server openssh-client sshfs
               # The fuzzer and its runtime; g++ brings the sanitizer runtimes itself.
               clang libclang-rt-14-dev)
windows_packages=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64 locales faketime)
# The 32-bit build's tests need 32-bit Wine, from the i386 architecture. It
# upgrades some amd64 libraries to the versions of their i386 twins.
windows32_packages=(wine32:i386)

case ${1-} in
'') tests=false ;;
--tests) tests=true ;;
*) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac
if $tests; then
  packages+=("${test_packages[@]}")
else
  windows_packages=()
  windows32_packages=()
fi

missing_of() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

# Wine takes code page 932 only from a Japanese locale that exists.
japanese_locale() {
  locale -a 2>/dev/null | grep -qix 'ja_JP.utf8' && return 0
  [ "$(id -u)" -eq 0 ] || return 1
  if grep -q '^# *ja_JP.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    sed -i 's/^# *ja_JP.UTF-8 UTF-8/ja_JP.UTF-8 UTF-8/' /etc/locale.gen
  elif ! grep -q '^ja_JP.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'ja_JP.UTF-8 UTF-8' >> /etc/locale.gen
  fi
  locale-gen >/dev/null
}

windows_unavailable() {
  echo "!!! $1: the Windows build and its tests under Wine cannot run on this machine" >&2
  if [ "${CI:-}" = true ]; then exit 1; fi
}

windows32_unavailable() {
  echo "!!! $1: the 32-bit Windows build's tests under Wine cannot run on this machine" >&2
  if [ "${CI:-}" = true ]; then exit 1; fi
}

mapfile -t missing < <(missing_of "${packages[@]}")
mapfile -t windows_missing < <(missing_of "${windows_packages[@]}")
mapfile -t windows32_missing < <(missing_of "${windows32_packages[@]}")

if [ "$(id -u)" -ne 0 ]; then
  if [ ${#missing[@]} -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  [ ${#windows_missing[@]} -eq 0 ] || windows_unavailable "missing ${windows_missing[*]} (run as root to install them)"
  [ ${#windows32_missing[@]} -eq 0 ] || windows32_unavailable "missing ${windows32_missing[*]} (run as root to install it)"
else
  export DEBIAN_FRONTEND=noninteractive
  if [ $((${#missing[@]} + ${#windows_missing[@]})) -ne 0 ]; then
    apt-get update -q
  fi
  if [ ${#missing[@]} -ne 0 ]; then
    apt-get install -y -q "${missing[@]}"
  fi
  if [ ${#windows_missing[@]} -ne 0 ] && ! apt-get install -y -q "${windows_missing[@]}"; then
    windows_unavailable "cannot install ${windows_missing[*]}"
  fi
  if [ ${#windows32_missing[@]} -ne 0 ] &&
     ! { dpkg --add-architecture i386 && apt-get update -q && apt-get install -y -q "${windows32_missing[@]}"; }; then
    windows32_unavailable "cannot install ${windows32_missing[*]}"
  fi
fi
if $tests && { [ ${#windows_missing[@]} -eq 0 ] || [ "$(id -u)" -eq 0 ]; }; then
  japanese_locale || windows_unavailable "no ja_JP.UTF-8 locale (run as root to generate it)"
fi
exit 0

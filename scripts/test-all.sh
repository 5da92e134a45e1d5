#!/usr/bin/env bash
# Builds the tool, builds and checks its Debian package, and runs every test
# suite: natively, under the sanitizers, then the Windows builds, each tested
# under the Wine of its width.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default
scripts/package-check.sh
ctest --preset default
cmake --preset asan
cmake --build --preset asan
ctest --preset asan
# CI also gives the fuzzer a minute; elsewhere scripts/fuzz.sh runs it on demand.
if [ "${CI:-}" = true ]; then
  scripts/fuzz.sh 60
fi

missing=()
for tool in x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix faketime; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
for tool in /usr/lib/wine/wine64 /usr/lib/wine/wineserver; do
  [ -x "$tool" ] || missing+=("$tool")
done
locale -a 2>/dev/null | grep -qix 'ja_JP.utf8' || missing+=("locale ja_JP.UTF-8")
if [ ${#missing[@]} -ne 0 ]; then
  echo "!!! WINDOWS TESTS NOT RUN: missing ${missing[*]}" >&2
  if [ "${CI:-}" = true ]; then exit 1; fi
  exit 0
fi
cmake --preset windows-x64
cmake --build --preset windows-x64
ctest --preset windows-x64
cmake --preset windows-x86
cmake --build --preset windows-x86
if [ ! -x /usr/lib/wine/wine ]; then
  echo "!!! 32-BIT WINDOWS TESTS NOT RUN: missing /usr/lib/wine/wine (wine32:i386)" >&2
  if [ "${CI:-}" = true ]; then exit 1; fi
  exit 0
fi
ctest --preset windows-x86

#!/usr/bin/env bash
# Builds the tool, builds and checks its Debian package, and runs every test
# suite: natively, under the address and the thread sanitizers, then the
# Windows builds, each tested under the Wine of its width. Every build here is
# one of the presets that treat a warning as an error.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests
cmake --preset ci
cmake --build --preset ci
scripts/package-check.sh
ctest --preset ci
# Where drive C: is /mnt/c and no private /mnt can be had, the end-to-end
# tests skip themselves; that must not pass unseen.
notRun=$(build/ci/tests/dirtot_e2e_tests --gtest_filter=EndToEnd.ReportsTheLiveTree 2>&1 |
         grep 'END-TO-END TESTS NOT RUN' || true)
if [ -n "$notRun" ]; then
  echo "$notRun" >&2
  if [ "${CI:-}" = true ]; then exit 1; fi
fi
cmake --preset asan
cmake --build --preset asan
ctest --preset asan
# The read-ahead's interleavings differ from run to run, so its tests run many
# times under each sanitizer.
build/asan/tests/dirtot_tests --gtest_brief=1 --gtest_repeat=200 \
  --gtest_filter='Readahead.Siblings*:Readahead.Readers*:Readahead.Small*:Growth.*:Sizing.*'
build/asan/tests/dirtot_tests --gtest_brief=1 --gtest_repeat=10 --gtest_filter='Readahead.*'
cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan
build/tsan/tests/dirtot_tests --gtest_brief=1 --gtest_repeat=200 \
  --gtest_filter='Readahead.Siblings*:Readahead.Readers*:Readahead.Small*:Growth.*:Sizing.*'
build/tsan/tests/dirtot_tests --gtest_brief=1 --gtest_repeat=5 --gtest_filter='Readahead.*'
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
cmake --preset ci-windows-x64
cmake --build --preset ci-windows-x64
ctest --preset ci-windows-x64
cmake --preset ci-windows-x86
cmake --build --preset ci-windows-x86
if [ ! -x /usr/lib/wine/wine ]; then
  echo "!!! 32-BIT WINDOWS TESTS NOT RUN: missing /usr/lib/wine/wine (wine32:i386)" >&2
  if [ "${CI:-}" = true ]; then exit 1; fi
  exit 0
fi
ctest --preset ci-windows-x86

#!/usr/bin/env bash
# Builds the tool, builds and checks its Debian package, and runs every test
# suite, natively and under the sanitizers.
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

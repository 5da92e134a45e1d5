#!/usr/bin/env bash
# Builds the tool and runs every test suite, natively and under the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
for preset in default asan; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
# CI also gives the fuzzer a minute; elsewhere scripts/fuzz.sh runs it on demand.
if [ "${CI:-}" = true ]; then
  scripts/fuzz.sh 60
fi

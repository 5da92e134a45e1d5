#!/usr/bin/env bash
# Builds the tool, builds and checks its Debian package, and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default
scripts/package-check.sh
ctest --preset default

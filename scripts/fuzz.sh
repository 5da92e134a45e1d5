#!/usr/bin/env bash
# Builds the fuzzer and runs it for a bounded time (seconds, 60 unless given),
# starting from the kept corpus. What it finds stays out of the repository:
# new inputs go to a scratch directory, a failing input to build/fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
scripts/install-deps.sh --tests
cmake --preset fuzz
cmake --build --preset fuzz
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p build/fuzz/crashes
build/fuzz/fuzz/dirtot_fuzzer -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -use_value_profile=1 -print_final_stats=1 -artifact_prefix=build/fuzz/crashes/ \
  "$scratch" fuzz/corpus

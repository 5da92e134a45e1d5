#!/usr/bin/env bash
# Usage: presets_test.sh CMAKE SOURCE_DIR
# A warning the code does not target (-Wnull-dereference, made to fire by a
# header forced into every file) leaves the builds a user makes, `default`
# and `package`, to finish with the warning shown, and stops the builds of
# CI and of the package check, which treat warnings as errors.
set -euo pipefail
cmake=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
flags="-Wnull-dereference -include $source/tests/packaging/null_dereference.hpp"

# preset, and what its build of the tool does with the warning
cases=(
  'default builds'
  'package builds'
  'ci fails'
  'ci-package fails'
  'asan fails'
)
status=0
for case in "${cases[@]}"; do
  read -r preset expected <<<"$case"
  log=$work/$preset.log
  (cd "$source" && "$cmake" --preset "$preset" -B "$work/$preset" "-DCMAKE_CXX_FLAGS=$flags") >"$log" 2>&1 ||
    { echo "$preset: configuring failed:"; cat "$log"; status=1; continue; }
  if "$cmake" --build "$work/$preset" --target dirtot -j 2 >"$log" 2>&1; then got=builds; else got=fails; fi
  if [ "$got" != "$expected" ]; then
    echo "$preset: the build $got, expected: $expected"
    cat "$log"
    status=1
  elif [ "$got" = builds ] && ! grep -q 'warning: null pointer dereference' "$log"; then
    echo "$preset: the build shows no warning, so it proves nothing:"
    cat "$log"
    status=1
  elif [ "$got" = fails ] && ! grep -q 'error: null pointer dereference' "$log"; then
    echo "$preset: the build fails, but not on the warning:"
    cat "$log"
    status=1
  fi
done
exit $status

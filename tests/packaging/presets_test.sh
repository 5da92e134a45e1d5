#!/usr/bin/env bash
# Usage: presets_test.sh CMAKE SOURCE_DIR native|windows
# A warning the code does not target (-Wnull-dereference, made to fire by a
# header forced into every file) leaves the builds a user makes, native or
# Windows, to finish with the warning shown, and stops the builds of CI and
# of the package check, which treat warnings as errors.
set -euo pipefail
cmake=$1 source=$2 kind=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
flags="-Wnull-dereference -include $source/tests/packaging/null_dereference.hpp"

# kind of build, preset, and what its build of the tool does with the warning
cases=(
  'native default builds'
  'native package builds'
  'native ci fails'
  'native ci-package fails'
  'native asan fails'
  'windows windows-x64 builds'
  'windows windows-x86 builds'
  'windows ci-windows-x64 fails'
  'windows ci-windows-x86 fails'
)
status=0
for case in "${cases[@]}"; do
  read -r of preset expected <<<"$case"
  [ "$of" = "$kind" ] || continue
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

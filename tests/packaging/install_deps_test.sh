#!/usr/bin/env bash
# Usage: install_deps_test.sh SOURCE_DIR
# scripts/install-deps.sh, run as root on a machine that has none of its
# packages, against stand-ins for apt-get, dpkg and the locale tools: without
# an argument it installs what the default and package builds need and nothing
# else (no Wine, no MinGW, no clang, no lintian), and changes nothing else on
# the machine; with --tests it installs also what every test suite needs.
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
log=$work/log
stand_in() { printf '#!/bin/sh\n%s\n' "$2" >"$work/bin/$1"; chmod +x "$work/bin/$1"; }
stand_in id 'echo 0'
stand_in dpkg-query 'exit 1'
stand_in apt-get "echo \"apt-get \$*\" >>'$log'"
stand_in dpkg "echo \"dpkg \$*\" >>'$log'"
stand_in locale 'echo ja_JP.utf8'
stand_in locale-gen "echo locale-gen >>'$log'"

# What the builds a user makes need: the compiler, CMake, Ninja, GoogleTest
# (the default build builds the tests), and dpkg-shlibdeps and file, with
# which CPack works out the Debian package's dependencies.
build='cmake dpkg-dev file g++ googletest libgtest-dev ninja-build'
# What the test suites, the fuzzer, the package checks and the Windows suites
# need besides.
tests='btrfs-progs clang faketime g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix groff-base
       libclang-rt-14-dev lintian locales man-db openssh-client openssh-server sshfs strace time tmux wine64'

status=0
run() {
  : >"$log"
  set +e
  env -u CI PATH="$work/bin:$PATH" bash "$source/scripts/install-deps.sh" "$@" >"$work/out" 2>&1
  code=$?
  set -e
  [ $code -eq 0 ] || { echo "install-deps.sh $*: exit $code"; cat "$work/out"; status=1; }
  installed=$(sed -n 's/^apt-get install -y -q //p' "$log" | tr ' ' '\n' | LC_ALL=C sort -u)
}

run
want=$(tr ' ' '\n' <<<"$build" | LC_ALL=C sort)
[ "$installed" = "$want" ] ||
  { printf 'install-deps.sh installs:\n%s\nexpected:\n%s\n' "$installed" "$want"; status=1; }
others=$(grep -v -e '^apt-get update' -e '^apt-get install ' "$log" || true)
[ -z "$others" ] || { printf 'install-deps.sh does more than install:\n%s\n' "$others"; status=1; }

run --tests
for package in $build $tests; do
  grep -qx -- "$package" <<<"$installed" || { echo "install-deps.sh --tests does not install $package"; status=1; }
done

set +e
PATH="$work/bin:$PATH" bash "$source/scripts/install-deps.sh" --test >"$work/out" 2>&1
code=$?
set -e
[ $code -eq 2 ] || { echo "install-deps.sh --test (a typo): exit $code, expected 2"; status=1; }
exit $status

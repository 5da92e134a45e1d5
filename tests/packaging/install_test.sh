#!/usr/bin/env bash
# Usage: install_test.sh tree|usage CMAKE BUILD_DIR SOURCE_DIR
# tree:  an install, by prefix or under DESTDIR, holds exactly the program and
#        its manual pages, English and Japanese, each as written.
# usage: the installed program prints the same usage text as the built one
#        (whose bytes the end-to-end tests pin down) and exits with 0.
set -euo pipefail
mode=$1 cmake=$2 build=$3 source=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every file and link below a directory, relative to it, sorted.
contents() { (cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort); }

expected=$'bin/dirtot\nshare/man/ja/man1/dirtot.1\nshare/man/man1/dirtot.1'
status=0

case $mode in
tree)
  "$cmake" --install "$build" --prefix "$work/prefix" >/dev/null
  got=$(contents "$work/prefix")
  [ "$got" = "$expected" ] || { printf 'install --prefix holds:\n%s\nexpected:\n%s\n' "$got" "$expected"; status=1; }
  cmp "$source/doc/dirtot.1" "$work/prefix/share/man/man1/dirtot.1" || status=1
  cmp "$source/doc/dirtot.ja.1" "$work/prefix/share/man/ja/man1/dirtot.1" || status=1
  [ -x "$work/prefix/bin/dirtot" ] || { echo "bin/dirtot is not executable"; status=1; }

  DESTDIR="$work/stage" "$cmake" --install "$build" --prefix /opt/dirtot >/dev/null
  got=$(contents "$work/stage")
  want=$(sed 's|^|opt/dirtot/|' <<<"$expected")
  [ "$got" = "$want" ] || { printf 'install under DESTDIR holds:\n%s\nexpected:\n%s\n' "$got" "$want"; status=1; }
  ;;
usage)
  "$cmake" --install "$build" --prefix "$work/prefix" >/dev/null
  for locale in C.UTF-8 C; do
    set +e
    LANG=$locale LC_ALL= LC_CTYPE= "$work/prefix/bin/dirtot" >"$work/installed.out"
    code=$?
    LANG=$locale LC_ALL= LC_CTYPE= "$build/dirtot" >"$work/built.out"
    set -e
    [ $code -eq 0 ] || { echo "LANG=$locale: installed dirtot exits with $code"; status=1; }
    cmp "$work/built.out" "$work/installed.out" || { echo "LANG=$locale: the installed usage text differs"; status=1; }
    grep -q $'^ >DIRTOT \\[PATH\\] \\[option\\]\r$' "$work/installed.out" ||
      { echo "LANG=$locale: no usage line in the installed program's output"; status=1; }
  done
  ;;
*)
  echo "unknown mode $mode"
  exit 2
  ;;
esac
exit $status

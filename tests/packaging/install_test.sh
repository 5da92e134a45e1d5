#!/usr/bin/env bash
# Usage: install_test.sh tree|usage|zip CMAKE BUILD_DIR SOURCE_DIR
# tree:  an install, by prefix or under DESTDIR, holds exactly the program and
#        its manual pages, English and Japanese, each as written.
# usage: the installed program prints the same usage text as the built one
#        (whose bytes the end-to-end tests pin down) and exits with 0.
# zip:   the Windows build's zip holds exactly the program and its READMEs,
#        each as written: the English one in ASCII, the Japanese one in UTF-8
#        with a byte order mark, so that Notepad needs no telling, both with
#        CR LF line ends.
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
zip)
  (cd "$work" && "$(dirname "$cmake")/cpack" --config "$build/CPackConfig.cmake" -B "$work/out") >"$work/cpack.log" ||
    { cat "$work/cpack.log"; exit 1; }
  zips=("$work"/out/*.zip)
  [ ${#zips[@]} -eq 1 ] && [ -f "${zips[0]}" ] || { echo "cpack made: ${zips[*]}"; exit 1; }
  got=$("$cmake" -E tar tf "${zips[0]}" | LC_ALL=C sort)
  want=$'README-windows.ja.txt\nREADME-windows.txt\ndirtot.exe'
  [ "$got" = "$want" ] || { printf 'the zip holds:\n%s\nexpected:\n%s\n' "$got" "$want"; status=1; }
  mkdir "$work/unpacked"
  (cd "$work/unpacked" && "$cmake" -E tar xf "${zips[0]}")
  for readme in README-windows.txt README-windows.ja.txt; do
    file=$work/unpacked/$readme
    cmp "$source/doc/$readme" "$file" || status=1
    ! grep -q $'[^\r]$' "$file" || { echo "$readme: a line ends without CR LF"; status=1; }
  done
  iconv -f ASCII -t ASCII "$work/unpacked/README-windows.txt" >/dev/null ||
    { echo "README-windows.txt is not ASCII"; status=1; }
  [ "$(head -c 3 "$work/unpacked/README-windows.ja.txt" | od -An -tx1 | tr -d ' ')" = efbbbf ] ||
    { echo "README-windows.ja.txt does not begin with a UTF-8 byte order mark"; status=1; }
  iconv -f UTF-8 -t UTF-8 "$work/unpacked/README-windows.ja.txt" >/dev/null ||
    { echo "README-windows.ja.txt is not UTF-8"; status=1; }
  ;;
*)
  echo "unknown mode $mode"
  exit 2
  ;;
esac
exit $status

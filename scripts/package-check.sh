#!/usr/bin/env bash
# Builds the Debian package (a warning being an error, as in CI), checks what
# it holds and what lintian says of it, then installs it into this system with
# dpkg, runs the tool and its manual page as a user would, and removes it
# again. The install and removal need root; without root, or when a dirtot
# package is already installed here, they are left out so that nothing of the
# user's is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
failures=0
passes=0
check() {
  local what=$1
  shift
  if "$@"; then
    passes=$((passes + 1))
  else
    echo "package-check: FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

cmake --preset ci-package
cmake --build --preset ci-package
rm -f build/ci-package/dirtot_*.deb
cpack --preset ci-deb
debs=(build/ci-package/dirtot_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "package-check: expected one package, found: ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
echo "package-check: $deb"

work=$(mktemp -d)
installed_here=false
cleanup() {
  if $installed_here; then dpkg -r dirtot >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# What the package holds: the program, the compressed pages, and the two
# files every Debian package documents itself with, and nothing else.
dpkg-deb -c "$deb" | awk '{print $6}' | LC_ALL=C sort >"$work/contents"
LC_ALL=C sort >"$work/expected" <<'EOF'
./usr/
./usr/bin/
./usr/bin/dirtot
./usr/share/
./usr/share/doc/
./usr/share/doc/dirtot/
./usr/share/doc/dirtot/changelog.gz
./usr/share/doc/dirtot/copyright
./usr/share/man/
./usr/share/man/ja/
./usr/share/man/ja/man1/
./usr/share/man/ja/man1/dirtot.1.gz
./usr/share/man/man1/
./usr/share/man/man1/dirtot.1.gz
EOF
check "package contents (dpkg-deb -c)" diff -u "$work/expected" "$work/contents"

field_is() { [ "$(dpkg-deb -f "$deb" "$1")" = "$2" ] || { echo "$1: $(dpkg-deb -f "$deb" "$1")" >&2; return 1; }; }
check "section utils" field_is Section utils
check "version of the project" field_is Version "$(sed -n 's/^project(dirtot VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
check "changelog names this version" [ "$(dpkg-parsechangelog -l packaging/changelog -S Version)" = "$version" ]
check "dependencies from the binary" grep -q 'libc6 (>= ' <<<"$(dpkg-deb -f "$deb" Depends)"
check "maintainer" grep -q '<.*@.*>' <<<"$(dpkg-deb -f "$deb" Maintainer)"

dpkg-deb -x "$deb" "$work/root"
for page in man1/dirtot.1:doc/dirtot.1 ja/man1/dirtot.1:doc/dirtot.ja.1; do
  packaged=$work/root/usr/share/man/${page%%:*}.gz written=${page#*:}
  check "the page $packaged is $written as written" cmp <(gzip -dc "$packaged") "$written"
  check "the page $packaged is compressed with -9n" cmp "$packaged" <(gzip -9nc "$written")
done
check "the program is stripped" grep -q ', stripped' <<<"$(file -b "$work/root/usr/bin/dirtot")"

# Tags of every severity up to info are failures; pedantic ones are shown.
check "lintian" lintian --info --pedantic --fail-on error,warning,info "$deb"

if [ "$(id -u)" -ne 0 ]; then
  echo "package-check: not root: the package is not installed into the system"
elif dpkg-query -W -f='${Status}' dirtot 2>/dev/null | grep -q 'install ok installed'; then
  echo "package-check: a dirtot package is installed already: it is left alone, and this one is not installed"
else
  # Minimal images tell dpkg to leave manual pages out; the pages are part of
  # what is checked here.
  dpkg -i --path-include='/usr/share/man/man1/dirtot.1.gz' \
    --path-include='/usr/share/man/ja/man1/dirtot.1.gz' "$deb"
  installed_here=true

  check "dirtot is on PATH from the package" [ "$(command -v dirtot)" = /usr/bin/dirtot ]
  set +e
  LANG=C.UTF-8 dirtot >"$work/usage"
  code=$?
  set -e
  check "dirtot without arguments exits with 0" [ $code -eq 0 ]
  check "dirtot prints its usage text" grep -q $'^ >DIRTOT \\[PATH\\] \\[option\\]\r$' "$work/usage"

  # A run on a small tree: the byte total does not depend on the file system.
  if [ -d /mnt/c ]; then
    echo "package-check: /mnt/c exists, so C: is not /: the run on a tree is left out"
  else
    mkdir -p "$work/tree/sub" "$work/run"
    head -c 100 /dev/zero >"$work/tree/a"
    head -c 5000 /dev/zero >"$work/tree/sub/b"
    : >"$work/tree/sub/c"
    shown="C:${work//\//\\}\\tree"
    set +e
    (cd "$work/run" && LANG=C.UTF-8 dirtot "$shown" F >"$work/report")
    code=$?
    set -e
    check "dirtot on a tree exits with 0" [ $code -eq 0 ]
    total=$(grep -F '#(' "$work/report" || true)
    check "the total line counts the tree" \
      grep -qE "^ {12}5,100#\( +[0-9,]+k\) $(sed 's/[\\.]/\\&/g' <<<"$shown") \[3 files\]"$'\r$' <<<"$total"
    check "the list file is written" cmp <(tail -n +6 "$work/run/DIRTOT.LST") <(tail -n +4 "$work/report")
  fi

  check "man finds the installed page" [ "$(man -w dirtot)" = /usr/share/man/man1/dirtot.1.gz ]
  LANG=C.UTF-8 MANWIDTH=80 man -P cat dirtot >"$work/man.out" 2>"$work/man.err" || true
  check "man dirtot shows the page" grep -q '^DIRTOT(1) .* DIRTOT(1)$' "$work/man.out"
  check "man dirtot shows every section" grep -q '^SEE ALSO$' "$work/man.out"
  check "man dirtot says nothing on standard error" [ ! -s "$work/man.err" ]
  check "man -L ja finds the installed Japanese page" \
    [ "$(man -L ja -w dirtot)" = /usr/share/man/ja/man1/dirtot.1.gz ]
  LANG=C.UTF-8 MANWIDTH=80 man -L ja -P cat dirtot >"$work/man-ja.out" 2>"$work/man-ja.err" || true
  check "man -L ja dirtot shows the Japanese page" grep -q '^DIRTOT(1) .*ユーザーコマンド.* DIRTOT(1)$' "$work/man-ja.out"
  check "man -L ja dirtot shows every section" grep -q '^関連項目$' "$work/man-ja.out"
  check "man -L ja dirtot breaks the Japanese lines" \
    [ "$(LC_ALL=C.UTF-8 wc -L <"$work/man-ja.out")" -le 80 ]
  check "man -L ja dirtot says nothing on standard error" [ ! -s "$work/man-ja.err" ]

  dpkg -r dirtot
  installed_here=false
  check "dpkg -r leaves no trace of the package" \
    [ -z "$(dpkg-query -W -f='${Status}' dirtot 2>/dev/null | grep -v '^unknown ok not-installed$' || true)" ]
  for path in /usr/bin/dirtot /usr/share/man/man1/dirtot.1.gz /usr/share/man/ja/man1/dirtot.1.gz \
              /usr/share/doc/dirtot; do
    check "dpkg -r removes $path" [ ! -e "$path" ]
  done
fi

echo "package-check: $passes passed, $failures failed"
[ $failures -eq 0 ]

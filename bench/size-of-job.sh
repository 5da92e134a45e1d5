#!/usr/bin/env bash
# Peak memory and time of the built tool over one directory of many files, at
# level 0, for a growing number of files; and of a level-F run whose report
# nearly fills the list. Run by hand after a build; the test suite does not
# run it. Usage: bench/size-of-job.sh [build directory]
set -euo pipefail
cd "$(dirname "$0")/.."
tool="$(realpath -m "${1:-build/default}/dirtot")"
if [ ! -x "$tool" ]; then
  echo "no $tool: build first (cmake --preset default && cmake --build --preset default)" >&2
  exit 1
fi
if [ ! -x /usr/bin/time ]; then
  echo "needs /usr/bin/time (scripts/install-deps.sh --tests installs it)" >&2
  exit 1
fi

work=$(mktemp -d /tmp/dirtot-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tree" "$work/cwd"

# Runs the tool on the tree at a level and prints files, seconds and peak RSS.
measure() {
  local level=$1 files=$2
  (cd "$work/cwd" && /usr/bin/time -v -o "$work/time" "$tool" "C:$work/tree" "$level" >/dev/null) || {
    echo "the run at level $level failed:" >&2
    cat "$work/time" >&2
    exit 1
  }
  awk -v files="$files" -v level="$level" '
    /Elapsed \(wall clock\)/ { n = split($NF, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i] }
    /Maximum resident set size/ { rss = $NF }
    END { printf "%6s %9d %9.2f %12d\n", level, files, s, rss }' "$work/time"
}

# Grows the tree to `count` files of 100 bytes each.
grow() {
  local from=$1 to=$2
  (cd "$work/tree" && seq -f 'file%07g' "$from" "$to" | xargs -r truncate -s 100)
}

printf '%6s %9s %9s %12s\n' level files seconds 'peak RSS KiB'
made=0
for count in 1 25000 50000 100000 200000; do
  grow $((made + 1)) "$count"
  made=$count
  measure 0 "$count"
done

# A report of about 3.2 MB: the ListBuffer is then mostly in use.
rm -rf "$work/tree" && mkdir "$work/tree"
grow 1 40000
measure F 40000

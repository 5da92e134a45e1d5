#!/usr/bin/env bash
# Peak memory and time of the built tool over one directory of many files, at
# level 0, for a growing number of files, as the root and as the one
# subdirectory of the root (where a reader thread lists it), on all processors
# and on one; beside a run that prints only the usage text; and of a level-F
# run whose report nearly fills the list. Run by hand after a build; the test suite does not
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
mkdir -p "$work/tree/wide" "$work/cwd"
processors=$(nproc)

# Prints seconds and peak RSS of the tool run as "$@" in the working directory.
timed() {
  local label=$1
  shift
  (cd "$work/cwd" && /usr/bin/time -v -o "$work/time" "$@" >/dev/null) || [ "$label" = usage ] || {
    echo "the run $* failed:" >&2
    cat "$work/time" >&2
    exit 1
  }
  awk -v label="$label" '
    /Elapsed \(wall clock\)/ { n = split($NF, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i] }
    /Maximum resident set size/ { rss = $NF }
    END { printf "%-34s %9.2f %12d\n", label, s, rss }' "$work/time"
}

# Runs the tool on the tree at a level, as root and as a subdirectory, on every processor and on one.
measure() {
  local level=$1 files=$2
  timed "$level $files as root, $processors processors" "$tool" "C:$work/tree/wide" "$level"
  timed "$level $files as subdirectory" "$tool" "C:$work/tree" "$level"
  timed "$level $files as root, 1 processor" taskset -c 0 "$tool" "C:$work/tree/wide" "$level"
}

# Grows the tree to `count` files of 100 bytes each.
grow() {
  local from=$1 to=$2
  (cd "$work/tree/wide" && seq -f 'file%07g' "$from" "$to" | xargs -r truncate -s 100)
}

printf '%-34s %9s %12s\n' 'level, files' seconds 'peak RSS KiB'
timed usage "$tool"
made=0
for count in 1 25000 200000 1000000; do
  grow $((made + 1)) "$count"
  made=$count
  measure 0 "$count"
done

# A report of about 3.2 MB: the ListBuffer is then mostly in use.
rm -rf "$work/tree/wide" && mkdir "$work/tree/wide"
grow 1 40000
timed "F 40000 as root" "$tool" "C:$work/tree/wide" F

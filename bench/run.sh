#!/usr/bin/env bash
# Builds dirtot in release mode, generates the benchmark trees and times dirtot
# against GNU du (and, on every processor, gdu) and a bare walk on them, and on
# network shares of its own (bench/shares.py) against du, gdu and ncdu; prints
# the medians and ratios, and exits 1 when a target is missed.
#
#   bench/run.sh [TREE-DIRECTORY]      (default /tmp/dirtot-bench)
#
# RUNS (default 10) sets the least number of timed runs per command, CPU
# (default 0) the core everything is pinned to. The trees take about 700 MB and
# are kept for the next run; building them the first time takes about a minute.
set -euo pipefail
cd "$(dirname "$0")/.."

tools=(hyperfine strace time gdu fuse3 libfuse3-dev pkg-config
       # The shares: their servers, their clients, the delayed link and ncdu.
       ncdu openssh-server openssh-client sshfs samba smbnetfs vde2)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
fi
scripts/install-deps.sh

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build/bench --target dirtot
# The FUSE file system the latency section mounts: the tests' own.
# shellcheck disable=SC2046
cc -O2 -o build/bench/testfs tests/support/testfs.c $(pkg-config --cflags --libs fuse3)
# The floor a walk reaches on this machine, timed beside dirtot.
cc -O2 -pthread -o build/bench/bare_walk bench/bare_walk.c

exec python3 bench/bench.py --dirtot build/bench/dirtot --testfs build/bench/testfs \
  --bare-walk build/bench/bare_walk --trees "${1:-/tmp/dirtot-bench}" \
  --cpu "${CPU:-0}" --runs "${RUNS:-10}"

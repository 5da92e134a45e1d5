#!/usr/bin/env python3
"""Network shares for the benchmark: dirtot against du -sb, gdu and ncdu on
real shares whose servers are the benchmark's own (servers.py).

sshfs -o cache=no over an sshd, and smbnetfs over an smbd, each on 127.0.0.1
and then in network namespaces of the run's own behind a link that delays
each packet by 1.2 ms each way. dirtot runs on every processor, on two and
on one, with DIRTOT_READERS unset, 1, 16 and 64; each round times every
command once, so that a drift of the machine weighs on all alike, and the
figures are medians over the rounds. The bare walk on 64 threads, which
makes only the calls the job needs, shows how fast the share answers any
client. Every tool's total is first checked against the tree itself, read
directly.

bench.py runs this section last; alone, as root, after bench/run.sh has
installed the tools and built dirtot:

    shares.py --dirtot BINARY --bare-walk BINARY [--trees DIRECTORY]
"""

import argparse
import atexit
import contextlib
import json
import os
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

import servers
from measure import run, two_cpus, drive_path, summary_totals
from servers import Unavailable

HERE = os.path.dirname(os.path.abspath(__file__))

# name: files, directories, as gentree.py builds them. A request to smbnetfs
# waits for the one before it, so its shares get smaller trees.
TREES = {"f20k": (20_000, 2_000), "f2k": (2_000, 200), "f500": (500, 50)}
# kind, link, tree, rounds.
SHARES = (("sshfs", "loopback", "f20k", 9), ("smbnetfs", "loopback", "f2k", 3),
          ("sshfs", "delayed", "f2k", 3), ("smbnetfs", "delayed", "f500", 2))
READERS = (None, 1, 16, 64)
ONE_WAY_MS = 1.2
# The kernel keeps a FUSE file system's names and attributes for a second
# (the entry_timeout and attr_timeout of sshfs and smbnetfs). A run timed
# sooner after another would find the names that one looked up, and the order
# of the commands would decide the ratios; so each waits longer than that and
# meets the share as a first run does.
CACHE_EXPIRY_S = 1.1


def make_trees(trees):
    for name, (files, dirs) in TREES.items():
        run([sys.executable, os.path.join(HERE, "gentree.py"), os.path.join(trees, name),
             "--files", str(files), "--dirs", str(dirs), "--names", "4-40"])


def tree_totals(root):
    """Files and their bytes as lstat gives them, and the directories, the root among them."""
    files, size, dirs = 0, 0, [""]
    for k_dir in dirs:
        with os.scandir(os.path.join(root, k_dir)) as it:
            for entry in it:
                if entry.is_dir(follow_symlinks=False):
                    dirs.append(os.path.join(k_dir, entry.name))
                else:
                    files += 1
                    size += entry.stat(follow_symlinks=False).st_size
    return files, size, dirs


def export_totals(path):
    """Files and bytes of the non-directories in an export of ncdu's format,
    which gdu writes too: a directory is a list, its information first."""
    def walk(node):
        if isinstance(node, dict):
            return 1, node.get("asize", 0)
        counts = [walk(child) for child in node[1:]]
        return sum(c[0] for c in counts), sum(c[1] for c in counts)
    with open(path) as f:
        return walk(json.load(f)[3])


def check_totals(say, check, label, dirtot, source, share, scratch):
    """Each tool's total on the share against the tree itself. du -sb adds
    the directories' own sizes, which are the protocol's: those it is
    checked with are stat's through the share."""
    files, size, dirs = tree_totals(source)
    with_dirs = size + sum(os.lstat(os.path.join(share, d)).st_size for d in dirs)
    out = run([dirtot, drive_path(share), "0"], capture_output=True).stdout
    du = int(run(["du", "-sb", share], capture_output=True, text=True).stdout.split()[0])
    exports = {}
    for tool, args in (("gdu", ["gdu", "-n", "-p", "-o"]), ("ncdu", ["ncdu", "-0", "-x", "-o"])):
        export = os.path.join(scratch, f"{tool}.json")
        run(args + [export, share], stdout=subprocess.DEVNULL)
        exports[tool] = export_totals(export)
    found = {"dirtot": summary_totals(out), "du -sb": du, **exports}
    wanted = {"dirtot": (files, size), "du -sb": with_dirs, "gdu": (files, size), "ncdu": (files, size)}
    say(f"  totals against the tree itself ({files:,} files of {size:,} bytes; {with_dirs:,} bytes with its "
        f"{len(dirs):,} directories for du): "
        + ", ".join(f"{tool} {check(found[tool] == wanted[tool], f'{label}: {tool} total')}"
                    + ("" if found[tool] == wanted[tool] else f" {found[tool]}") for tool in wanted))


def timed(scratch, rounds, groups):
    """Median of each (processors, command) over `rounds` rounds; a round
    runs each group's commands once in one hyperfine invocation pinned to
    its processors (None: all of them), each after the kernel's cache of the
    share has expired."""
    times = {}
    export = os.path.join(scratch, "shares.json")
    for _ in range(rounds):
        for pin, commands in groups:
            pinned = [] if pin is None else ["taskset", "-c", pin]
            run(pinned + ["hyperfine", "-N", "--style", "none", "--runs", "1",
                        "--prepare", f"sleep {CACHE_EXPIRY_S}", "--export-json", export] + commands,
                stdout=subprocess.DEVNULL)
            with open(export) as f:
                for command, result in zip(commands, json.load(f)["results"]):
                    times.setdefault((pin, command), []).extend(result["times"])
    return {key: statistics.median(t) for key, t in times.items()}


def time_rows(say, check, label, dirtot, bare, share, rounds, scratch, targets):
    q = shlex.quote
    path = q(drive_path(share))

    def with_readers(n):
        setting = "-u DIRTOT_READERS" if n is None else f"DIRTOT_READERS={n}"
        return f"env {setting} {q(dirtot)} {path} 0"

    cpus = len(os.sched_getaffinity(0))
    pins = ((None, f"all {cpus}"), (two_cpus(), f"two ({two_cpus()})"),
            (str(sorted(os.sched_getaffinity(0))[0]), f"one ({sorted(os.sched_getaffinity(0))[0]})"))
    others = {"du -sb": f"du -sb {q(share)}", "gdu -n -p -s": f"gdu -n -p -s {q(share)}",
              "ncdu -0 -x -o /dev/null": f"ncdu -0 -x -o /dev/null {q(share)}",
              "bare walk -t 64": f"{q(bare)} -t 64 {q(share)}"}
    groups = [(pin, [with_readers(n) for n in READERS] + (list(others.values()) if pin is None else []))
              for pin, _ in pins]
    t = timed(scratch, rounds, groups)
    say(f"  dirtot, level 0, median of {rounds} rounds   " + "".join(f"{name:>16}" for _, name in pins))
    for n in READERS:
        name = "as it starts" if n is None else f"DIRTOT_READERS={n}"
        say(f"    {name:38}" + "".join(f"{t[(pin, with_readers(n))] * 1000:13.1f} ms" for pin, _ in pins))
    say(f"  all {cpus} processors: " + ", ".join(f"{name} {t[(None, c)] * 1000:.1f} ms" for name, c in others.items()))
    cells = []
    for pin, name in pins:
        ratio = t[(pin, with_readers(None))] / min(t[(pin, with_readers(16))], t[(pin, with_readers(64))])
        cells.append(f"{name} {ratio:.2f}" + (f" (<= 1.10: {check(ratio <= 1.10, f'{label}, {name}: as it starts vs 16 or 64 readers')})"
                                              if targets else ""))
    say("  as it starts / the better of 16 and 64 readers: " + ", ".join(cells))
    ratio = t[(None, with_readers(None))] / t[(None, others["gdu -n -p -s"])]
    say(f"  as it starts / gdu, all {cpus} processors: {ratio:.2f}"
        + (f" (<= 0.50: {check(ratio <= 0.50, f'{label}: as it starts vs gdu')})" if targets else "")
        + f"; du -sb / as it starts: {t[(None, others['du -sb'])] / t[(None, with_readers(None))]:.1f}")
    floor = t[(None, others["bare walk -t 64"])]
    say(f"  the bare walk on 64 threads / gdu, all {cpus} processors: {floor / t[(None, others['gdu -n -p -s'])]:.2f}; "
        f"as it starts / the bare walk: {t[(None, with_readers(None))] / floor:.2f}")


def one_share(say, check, stack, dirtot, bare, trees, scratch, kind, link, tree, rounds):
    source = os.path.join(trees, tree, "t")
    files, dirs = TREES[tree]
    where = os.path.join(scratch, f"{kind}-{link}")
    os.mkdir(where)
    server_ns = client_ns = None
    address, how = "127.0.0.1", "loopback"
    if link == "delayed":
        server_ns, client_ns, address, how = servers.delayed_link(stack, os.path.join(where, "link"), ONE_WAY_MS)
        how += f"; {servers.round_trip_ms(stack, where, server_ns, client_ns, address):.2f} ms round trip measured"
    mount = os.path.join(where, "mount")
    if kind == "sshfs":
        port = servers.sshfs(stack, os.path.join(where, "state"), source, mount, address, server_ns, client_ns)
        share, what = mount, f"sshfs -o cache=no, sshd at {address}:{port}"
    else:
        share = servers.smbnetfs(stack, os.path.join(where, "state"), source, mount, address, server_ns, client_ns)
        what = f"smbnetfs, smbd at {share[len(mount) + 1:-2]}"
    label = f"{kind} {link}"
    say(f"{what} ({how}), {tree} ({files + dirs:,} entries)")
    check_totals(say, check, label, dirtot, source, share, scratch)
    time_rows(say, check, label, dirtot, bare, share, rounds, scratch, targets=(kind, link) == ("sshfs", "loopback"))


def section(say, check, dirtot, bare, trees, scratch):
    """The shares' rows; a share that cannot be set up here says why and is left out."""
    say("")
    say("network shares: servers of the benchmark's own; targets on sshfs over loopback only")
    if os.geteuid() != 0:
        say("  not measured (servers, namespaces and mounts need root)")
        return
    missing = [t for t in ("hyperfine", "du", "gdu", "ncdu", "nsenter", "ssh-keygen", "sshfs", "smbnetfs")
               if shutil.which(t) is None]
    if missing:
        say(f"  not measured (missing: {', '.join(missing)}; bench/run.sh installs them)")
        return
    make_trees(trees)
    # Ended from outside, the run still takes its servers and namespaces down.
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, lambda number, _: sys.exit(128 + number))
    for kind, link, tree, rounds in SHARES:
        say("")
        with contextlib.ExitStack() as stack:
            try:
                one_share(say, check, stack, dirtot, bare, trees, scratch, kind, link, tree, rounds)
            except Unavailable as why:
                say(f"{kind} {link}: not measured ({why})")
            except subprocess.CalledProcessError as failed:
                say(f"{kind} {link}: {check(False, f'{kind} {link} failed')} ({shlex.join(map(str, failed.cmd))} "
                    f"ended with status {failed.returncode})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dirtot", required=True)
    parser.add_argument("--bare-walk", required=True, help="bench/bare_walk.c built")
    parser.add_argument("--trees", default="/tmp/dirtot-bench")
    args = parser.parse_args()
    trees = os.path.realpath(args.trees)
    dirtot = os.path.abspath(args.dirtot)
    bare = os.path.abspath(args.bare_walk)
    scratch = tempfile.mkdtemp(prefix="dirtot-bench-shares.")
    atexit.register(shutil.rmtree, scratch, True)
    os.chdir(scratch)
    missed = []

    def check(ok, what):
        if not ok:
            missed.append(what)
        return "ok" if ok else "MISSED"

    section(lambda line: print(line, flush=True), check, dirtot, bare, trees, scratch)
    print("\nall targets met" if not missed else "\ntargets missed: " + "; ".join(missed))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())

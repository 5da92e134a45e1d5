#!/usr/bin/env python3
"""Times dirtot against GNU du on generated trees and checks the targets.

Run through bench/run.sh, which installs the tools and builds dirtot first:

    bench.py --dirtot BINARY --bare-walk BINARY [--trees DIRECTORY] [--cpu N] [--runs N]

Every comparison is one hyperfine invocation on a warm cache, pinned to one
core, so that a noisy machine slows both sides alike; the figures are medians.
A bare walk in C (bench/bare_walk.c), which makes only the calls the job
needs, is timed beside dirtot as the floor, on one processor and on two.
A section runs unpinned on every processor, where dirtot reads ahead, on the
trees and on one directory of a million files; as root
one does so on a cold cache, with the kernel's caches dropped before each run,
and a last one on a FUSE file system that answers every request after a
delay, as a drive on a network share does, on every processor, on two and on
one, against gdu. A section times runs with standard error on a pseudo-terminal,
where dirtot draws its progress line, against runs with it on /dev/null. The
last, as root, sets up network shares of its own (shares.py).
"""

import argparse
import atexit
import math
import os
import platform
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

import shares
from measure import (run, hyperfine, terminal_cost, fastest_slowest, strace_counts, stdout_writes, peak_rss, two_cpus,
                     drive_path, summary_totals)

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

# name: files, directories, name lengths. The listing tree keeps its names
# short so that the full report stays within the 4,000,000-byte list.
TREES = {
    "f20k": (20_000, 2_000, "4-40"),
    "f200k": (200_000, 20_000, "4-40"),
    "f1m": (1_000_000, 100_000, "4-40"),
    "list30k": (30_000, 3_000, "2-6"),
    "one": (1, 1, "4-40"),
    "wide1m": (1_000_000, 1, "4-40"),
}

# Runs of each command with the caches dropped before each: a cold run of du
# takes seconds.
COLD_RUNS = 5

missed = []


def check(ok, what):
    if not ok:
        missed.append(what)
    return "ok" if ok else "MISSED"


def entries(name):
    files, dirs, _ = TREES[name]
    return files + dirs


def host(trees, name):
    return os.path.join(trees, name, "t")


def bare_walk_rows(say, dirtot_cmd, bare, du, name, tree, cpu, runs, scratch):
    """dirtot at level 0 against the bare walk, the least a walk of the tree
    does, on one processor and on two, each in one hyperfine invocation."""
    q = shlex.quote
    out = run(shlex.split(dirtot_cmd), capture_output=True).stdout
    dirtot_totals = summary_totals(out)
    fields = run([bare, tree], capture_output=True, text=True).stdout.split()
    bare_totals = (int(fields[0]), int(fields[2])) if len(fields) == 4 else None
    say(f"bare walk (bench/bare_walk.c), {name}, dirtot at level 0, standard output to /dev/null")
    say(f"  files and bytes: dirtot {dirtot_totals}, bare walk {bare_totals} "
        f"(equal: {check(dirtot_totals is not None and dirtot_totals == bare_totals, 'bare walk totals vs dirtot')})")
    t0, tbare, tdu = hyperfine(cpu, runs, [dirtot_cmd, f"{q(bare)} {q(tree)}", f"{q(du)} -sb {q(tree)}"],
                               os.path.join(scratch, "bare1.json"))
    say(f"  one processor ({cpu}): dirtot 0 {t0 * 1000:.1f} ms, bare walk {tbare * 1000:.1f} ms, "
        f"du -sb {tdu * 1000:.1f} ms; dirtot {t0 / tbare:.3f} x bare walk "
        f"(<= 1.05: {check(t0 / tbare <= 1.05, 'one processor vs bare walk')})")
    pair = two_cpus()
    t0, tbare = hyperfine(pair, runs, [dirtot_cmd, f"{q(bare)} -t 2 {q(tree)}"],
                          os.path.join(scratch, "bare2.json"))
    say(f"  two processors ({pair}): dirtot 0 {t0 * 1000:.1f} ms, bare walk -t 2 {tbare * 1000:.1f} ms; "
        f"dirtot {t0 / tbare:.3f} x bare walk (<= 1.15: {check(t0 / tbare <= 1.15, 'two processors vs bare walk')})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dirtot", required=True)
    parser.add_argument("--trees", default="/tmp/dirtot-bench")
    parser.add_argument("--cpu", type=int, default=0)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--testfs", help="the tests' FUSE file system, for the latency section")
    parser.add_argument("--bare-walk", required=True, help="bench/bare_walk.c built")
    args = parser.parse_args()
    dirtot = os.path.abspath(args.dirtot)
    testfs = os.path.abspath(args.testfs) if args.testfs else None
    bare = os.path.abspath(args.bare_walk)
    trees = os.path.realpath(args.trees)
    if (trees + "/").startswith(os.path.realpath(REPO) + "/"):
        sys.exit("the trees must lie outside the repository")
    du = shutil.which("du")

    for name, (files, dirs, names) in TREES.items():
        run([sys.executable, os.path.join(HERE, "gentree.py"), os.path.join(trees, name),
             "--files", str(files), "--dirs", str(dirs), "--names", names])

    # dirtot writes DIRTOT.LST into the current directory, which must not be
    # inside a measured tree.
    scratch = tempfile.mkdtemp(prefix="dirtot-bench-run.")
    atexit.register(shutil.rmtree, scratch, True)
    os.chdir(scratch)
    q = shlex.quote

    def tool(name, level):
        return f"{q(dirtot)} {q(drive_path(host(trees, name)))} {level}"

    def du_cmd(flags, name):
        return f"{q(du)} {flags} {q(host(trees, name))}"

    report = []
    say = report.append
    version = run([du, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    say(f"machine: {platform.machine()}, Linux {platform.release()}, {os.cpu_count()} CPUs; "
        f"pinned to CPU {args.cpu}; {version}; median of at least {args.runs} runs")

    # Level 0 and 1 against du -sb.
    t0, t1, tdu = hyperfine(args.cpu, args.runs, [tool("f200k", 0), tool("f200k", 1), du_cmd("-sb", "f200k")],
                            os.path.join(scratch, "level01.json"))
    say("")
    say(f"f200k ({entries('f200k'):,} entries), standard output to /dev/null")
    say(f"  du -sb         {tdu * 1000:9.1f} ms")
    for level, t in ((0, t0), (1, t1)):
        say(f"  dirtot {level}       {t * 1000:9.1f} ms   {t / tdu:.2f} x du -sb   "
            f"(<= 0.85: {check(t / tdu <= 0.85, f'level {level} vs du -sb')})")

    say("")
    bare_walk_rows(say, tool("f200k", 0), bare, du, "f200k", host(trees, "f200k"), args.cpu, args.runs, scratch)

    # Level F to a file against du -ab to a file.
    listing = os.path.join(scratch, "listing.out")
    tf, tduf = hyperfine(args.cpu, args.runs, [tool("list30k", "F"), du_cmd("-ab", "list30k")],
                         os.path.join(scratch, "levelF.json"), output=listing)
    status = subprocess.run(shlex.split(tool("list30k", "F")), stdout=open(listing, "wb")).returncode
    size = os.path.getsize(listing)
    say("")
    say(f"list30k ({entries('list30k'):,} entries), standard output to a file "
        f"(dirtot exit status {status}, {size:,} bytes)")
    check(status == 0, "level F run ended with a status other than 0")
    say(f"  du -ab         {tduf * 1000:9.1f} ms")
    say(f"  dirtot F       {tf * 1000:9.1f} ms   {tf / tduf:.2f} x du -ab    "
        f"(<= 0.80: {check(tf / tduf <= 0.80, 'level F vs du -ab')})")

    # Growth: time per entry from 20,000 to 1,000,000 files.
    sizes = ["f20k", "f200k", "f1m"]
    times = hyperfine(args.cpu, args.runs, [tool(n, 0) for n in sizes] + [du_cmd("-sb", n) for n in sizes],
                      os.path.join(scratch, "growth.json"))
    say("")
    say("growth, time per entry (files and directories), level 0 and du -sb")
    per = [t / entries(n) * 1e9 for n, t in zip(sizes, times[:3])]
    per_du = [t / entries(n) * 1e9 for n, t in zip(sizes, times[3:])]
    for n, a, b in zip(sizes, per, per_du):
        say(f"  {n:8} {entries(n):>10,} entries   dirtot {a:7.0f} ns   du -sb {b:7.0f} ns")
    spread = max(per) / min(per) - 1
    say(f"  dirtot spread {spread * 100:.1f} %   (<= 15 %: {check(spread <= 0.15, 'growth')})")

    # System calls. The calls of a run on a tree of one directory and one file
    # are what start-up and completion cost; the rest belongs to the walk.
    say("")
    say("system calls (strace -c -f), f200k, dirtot with one reader (DIRTOT_READERS=1)")
    files, dirs, _ = TREES["f200k"]
    for label, build, tag in (("dirtot 0", lambda n: tool(n, 0), "dirtot0"),
                              ("dirtot 1", lambda n: tool(n, 1), "dirtot1"),
                              ("du -sb", lambda n: du_cmd("-sb", n), "du")):
        calls, by_name = strace_counts(scratch, shlex.split(build("f200k")), tag, args.cpu)
        base, base_by_name = strace_counts(scratch, shlex.split(build("one")), tag + "-one", args.cpu)
        total = sum(calls.values())
        walk_other = (total - by_name) - (sum(base.values()) - base_by_name)
        per_file = (by_name - base_by_name) / (files - 1)
        per_dir = walk_other / (dirs - 1)
        top = ", ".join(f"{k} {v:,}" for k, v in sorted(calls.items(), key=lambda kv: -kv[1])[:6])
        say(f"  {label:8}  {total:,} calls, {total / (files + dirs):.2f} per entry: {top}")
        line = f"            walk only: stat calls on names per file {per_file:.2f}, other calls per directory {per_dir:.2f}"
        # The heap grows a step or two with the depth of the tree, which
        # shows as a few calls in a hundred thousand.
        if tag != "du":
            line += (f"   (1 per file: {check(round(per_file, 2) == 1, f'one stat per file, {label}')}; "
                     f"<= 5 per directory: {check(round(per_dir, 2) <= 5, f'calls per directory, {label}')})")
        say(line)

    # Writes to standard output when it is a file.
    say("")
    for label, command in (("dirtot F", tool("list30k", "F")), ("du -ab", du_cmd("-ab", "list30k"))):
        writes, written = stdout_writes(scratch, shlex.split(command), listing, args.cpu)
        line = (f"writes to standard output, {label:8}: {writes:5} for {written:,} bytes, "
                f"{written / max(writes, 1) / 1024:.1f} KiB each")
        if label.startswith("dirtot"):
            allowed = math.ceil(written / 65536)
            line += f"   (<= {allowed}: {check(0 < writes <= allowed, 'writes')})"
        say(line)

    # Peak memory against a run that prints only the usage text.
    say("")
    usage = peak_rss(scratch, [dirtot], args.cpu)
    say(f"peak resident memory (page tables and ru_maxrss), pinned; usage text only: {usage:,} KiB")
    for level in (0, 1):
        rss = [peak_rss(scratch, shlex.split(tool(n, level)), args.cpu) for n in sizes]
        over = max(rss) - usage
        growth = rss[-1] - rss[0]
        cells = "   ".join(f"{n} {r:,} KiB" for n, r in zip(sizes, rss))
        say(f"  level {level}: {cells}   +{over:,} KiB over usage (<= 3,072: "
            f"{check(over <= 3072, f'memory at level {level}')}), "
            f"{growth:+,} KiB from 20k to 1M (flat: {check(growth <= 256, f'memory growth at level {level}')})")

    # Every processor this process may use, nothing pinned: the listings are
    # read ahead by a thread per processor, and gdu, a parallel peer, runs alike.
    cpus = len(os.sched_getaffinity(0))
    gdu = shutil.which("gdu")
    say("")
    say(f"read-ahead: all {cpus} processors unpinned, f200k, standard output to /dev/null")
    commands = [tool("f200k", 0), tool("f200k", 1), du_cmd("-sb", "f200k"),
                f"{q(gdu)} -n -p -s {q(host(trees, 'f200k'))}"]
    t0, t1, tdu, tgdu = hyperfine(None, args.runs, commands, os.path.join(scratch, "parallel.json"))
    say(f"  du -sb         {tdu * 1000:9.1f} ms")
    say(f"  gdu -n -p -s   {tgdu * 1000:9.1f} ms   {tgdu / tdu:.2f} x du -sb")
    for level, t in ((0, t0), (1, t1)):
        say(f"  dirtot {level}       {t * 1000:9.1f} ms   {t / tdu:.2f} x du -sb "
            f"(<= 0.10: {check(t / tdu <= 0.10, f'all processors, level {level} vs du -sb')})   "
            f"{t / tgdu:.2f} x gdu (<= 0.30: {check(t / tgdu <= 0.30, f'all processors, level {level} vs gdu')})")
    pair = two_cpus()
    t0, tdu = hyperfine(pair, args.runs, [tool("f200k", 0), du_cmd("-sb", "f200k")],
                        os.path.join(scratch, "pair.json"))
    say(f"  two processors ({pair}): dirtot 0 {t0 * 1000:.1f} ms, du -sb {tdu * 1000:.1f} ms, "
        f"{t0 / tdu:.2f} x (<= 0.50: {check(t0 / tdu <= 0.50, 'two processors vs du -sb')})")
    tf, tduf = hyperfine(None, args.runs, [tool("list30k", "F"), du_cmd("-ab", "list30k")],
                         os.path.join(scratch, "parallelF.json"), output=listing)
    say(f"  list30k, level F to a file: dirtot {tf * 1000:.1f} ms, du -ab {tduf * 1000:.1f} ms, "
        f"{tf / tduf:.2f} x (<= 0.40: {check(tf / tduf <= 0.40, 'all processors, level F vs du -ab')})")
    rss = [peak_rss(scratch, shlex.split(tool(n, 0)), runs=9) for n in ("f200k", "f1m")]
    say(f"  peak resident memory, level 0, median of 9 runs: f200k {rss[0]:,} KiB   f1m {rss[1]:,} KiB   "
        f"+{rss[1] - usage:,} KiB over usage (<= 16,384: {check(rss[1] - usage <= 16384, 'memory on all processors')}), "
        f"{rss[1] - rss[0]:+,} KiB from 200k to 1M (flat: {check(rss[1] - rss[0] <= 256, 'memory growth on all processors')})")
    # One directory of a million files: one reader lists it, and every reader sizes its entries.
    tw, tduw = hyperfine(None, args.runs, [tool("wide1m", 0), du_cmd("-sb", "wide1m")],
                         os.path.join(scratch, "wide.json"))
    rw = peak_rss(scratch, shlex.split(tool("wide1m", 0)), runs=9)
    say(f"  wide1m (1,000,000 files in one directory), level 0: dirtot {tw * 1000:.1f} ms, du -sb {tduw * 1000:.1f} ms, "
        f"{tw / tduw:.2f} x (<= 0.30: {check(tw / tduw <= 0.30, 'one wide directory vs du -sb')}); "
        f"peak memory {rw:,} KiB, +{rw - usage:,} KiB over usage "
        f"(<= 3,072: {check(rw - usage <= 3072, 'memory in one wide directory')})")

    # Standard error on a terminal: dirtot reads a clock as it walks and
    # draws its progress line once the walk has run a second.
    say("")
    say("progress line: standard error on a pseudo-terminal against /dev/null, level 0, runs in turns")
    first = sorted(os.sched_getaffinity(0))[0]
    # On one processor the walk of f1m takes seconds, and the line is drawn.
    for name, label, pin, runs in (("f200k", f"all {cpus} processors", None, max(args.runs, 20)),
                                   ("f1m", f"all {cpus} processors", None, max(args.runs, 20)),
                                   ("f200k", "one processor", first, max(args.runs, 20)),
                                   ("f1m", "one processor", first, args.runs)):
        tt, tn = terminal_cost(shlex.split(tool(name, 0)), runs, pin)
        say(f"  {name}, {label}: terminal {tt * 1000:.1f} ms, /dev/null {tn * 1000:.1f} ms, {tt / tn:.3f} x "
            f"(<= 1.03: {check(tt / tn <= 1.03, f'progress line, {name}, {label}')})")

    # Cold cache: the kernel's caches dropped before each run, which needs root.
    say("")
    if os.access("/proc/sys/vm/drop_caches", os.W_OK):
        cold = os.path.join(scratch, "cold.json")
        commands = [tool("f200k", 0), du_cmd("-sb", "f200k"), f"{q(gdu)} -n -p -s {q(host(trees, 'f200k'))}"]
        t0, tdu, tgdu = hyperfine(None, COLD_RUNS, commands, cold,
                                  prepare="sh -c 'sync; echo 3 > /proc/sys/vm/drop_caches'")
        (a0, b0), (adu, bdu), (agdu, bgdu) = fastest_slowest(cold)
        say(f"cold cache: all {cpus} processors unpinned, f200k, level 0, median of {COLD_RUNS} runs (fastest-slowest)")
        say(f"  du -sb         {tdu * 1000:9.1f} ms   ({adu * 1000:.0f}-{bdu * 1000:.0f})")
        say(f"  gdu -n -p -s   {tgdu * 1000:9.1f} ms   ({agdu * 1000:.0f}-{bgdu * 1000:.0f})   {tgdu / tdu:.2f} x du -sb")
        say(f"  dirtot 0       {t0 * 1000:9.1f} ms   ({a0 * 1000:.0f}-{b0 * 1000:.0f})   {t0 / tdu:.2f} x du -sb "
            f"(<= 0.20: {check(t0 / tdu <= 0.20, 'cold cache vs du -sb')})   "
            f"{t0 / tgdu:.2f} x gdu (<= 0.80: {check(t0 / tgdu <= 0.80, 'cold cache vs gdu')})")
    else:
        say("cold cache: not measured (dropping the kernel's caches needs root)")

    # A drive that answers each request after a delay, nothing cached: the
    # tests' FUSE file system over f20k, 64 requests served at once.
    say("")
    if testfs and os.geteuid() == 0 and os.path.exists("/dev/fuse"):
        mount = os.path.join(scratch, "slow")
        os.mkdir(mount)
        for delay in (100, 1000):
            server = subprocess.Popen([testfs, "delay", host(trees, "f20k"), mount, str(delay)],
                                      stderr=subprocess.DEVNULL)
            try:
                for _ in range(200):
                    if os.stat(mount).st_dev != os.stat(scratch).st_dev:
                        break
                    time.sleep(0.025)
                say(f"latency {delay} us per request, FUSE over f20k, level 0, median of 3 runs")
                slow = f"{q(dirtot)} {q(drive_path(mount))} 0"
                gdu_slow = f"{q(gdu)} -n -p -s {q(mount)}"
                pair = two_cpus()
                for label, pin in ((f"all {cpus} processors", None), (f"two processors ({pair})", pair),
                                   ("one processor", str(sorted(os.sched_getaffinity(0))[0]))):
                    # Nothing is cached, so no run warms the next: none is left out. Beside
                    # dirtot as it starts, 64 readers from the start: what growing readers
                    # must reach by themselves.
                    t, t64, tg = hyperfine(pin, 3, [slow, f"env DIRTOT_READERS=64 {slow}", gdu_slow],
                                           os.path.join(scratch, f"slow{delay}.json"), prepare="true")
                    line = (f"  {label}: dirtot {t * 1000:.1f} ms, with 64 readers {t64 * 1000:.1f} ms, "
                            f"gdu {tg * 1000:.1f} ms, {t / tg:.2f} x gdu "
                            f"(<= 0.30: {check(t / tg <= 0.30, f'{delay} us per request, {label}, vs gdu')})")
                    if delay == 1000:
                        line += (f", {t / t64:.2f} x 64 readers "
                                 f"(<= 1.10: {check(t / t64 <= 1.10, f'{delay} us per request, {label}, vs 64 readers')})")
                    say(line)
            finally:
                subprocess.run(["umount", mount], check=False)
                server.wait()
    else:
        say("latency: not measured (it needs root, /dev/fuse and the tests' FUSE file system)")

    shares.section(say, check, dirtot, bare, trees, scratch)

    print("\n" + "=" * 78)
    print("\n".join(report))
    print("\nall targets met" if not missed else "\ntargets missed: " + "; ".join(missed))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())

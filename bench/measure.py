"""How the benchmark measures: hyperfine invocations pinned to processors,
standard error on a pseudo-terminal, system calls counted by strace, peak
memory, and the paths and totals of dirtot's runs, for bench.py and shares.py."""

import fcntl
import json
import os
import pty
import re
import struct
import subprocess
import sys
import statistics
import termios
import threading
import time

# The calls that ask for an entry's attributes, on every architecture.
STAT_CALLS = {"statx", "newfstatat", "fstatat64", "stat", "lstat", "fstat", "stat64", "lstat64", "fstat64"}


def run(args, **kw):
    return subprocess.run(args, check=True, **kw)


def hyperfine(cpu, runs, commands, export, output=None, prepare=None):
    """One invocation, pinned to the CPUs named (None: every one this process
    may use); returns the median in seconds of each command. With `prepare`
    that command runs before each timed run, and there is no warm-up."""
    pin = [] if cpu is None else ["taskset", "-c", str(cpu)]
    args = pin + ["hyperfine", "-N", "--style", "basic", "--min-runs", str(runs), "--export-json", export]
    args += ["--warmup", "3"] if prepare is None else ["--prepare", prepare, "--max-runs", str(runs)]
    if output:
        args.append(f"--output={output}")
    run(args + commands)
    with open(export) as f:
        return [r["median"] for r in json.load(f)["results"]]


def terminal_cost(command, runs, cpu=None):
    """Medians in seconds of runs with standard error on a pseudo-terminal of
    100 columns and on /dev/null, taken in turns so that a drift of the
    machine weighs on both alike."""
    pin = [] if cpu is None else ["taskset", "-c", str(cpu)]
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))

    def drain():
        # The terminal's buffer must not fill and stop the tool.
        try:
            while os.read(master, 65536):
                pass
        except OSError:
            pass

    reader = threading.Thread(target=drain)
    reader.start()
    times = {"terminal": [], "null": []}
    try:
        for turn in range(runs + 2):
            order = ("terminal", "null") if turn % 2 == 0 else ("null", "terminal")
            for where in order:
                start = time.perf_counter()
                run(pin + command, stdout=subprocess.DEVNULL,
                    stderr=slave if where == "terminal" else subprocess.DEVNULL)
                # The first two turns warm the cache.
                if turn >= 2:
                    times[where].append(time.perf_counter() - start)
    finally:
        os.close(slave)
        reader.join()
        os.close(master)
    return statistics.median(times["terminal"]), statistics.median(times["null"])


def fastest_slowest(export):
    """The fastest and the slowest run of each command of a hyperfine export."""
    with open(export) as f:
        return [(min(r["times"]), max(r["times"])) for r in json.load(f)["results"]]


def strace_counts(scratch, command, tag, cpu):
    """Calls by system call name, and how many stat-like calls took a name.
    dirtot counts with one reader: the tracer stops every call, so the tool
    would see a file system that mostly keeps it waiting and start readers
    as it does for a slow share, whose calls are not those of the walk."""
    env = dict(os.environ, DIRTOT_READERS="1")
    summary = os.path.join(scratch, f"strace-c-{tag}.txt")
    command = ["taskset", "-c", str(cpu)] + command
    run(["strace", "-c", "-f", "-o", summary] + command, stdout=subprocess.DEVNULL, env=env)
    calls = {}
    with open(summary) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and re.fullmatch(r"[\d.]+", fields[0]) and fields[-1] != "total":
                calls[fields[-1]] = int(fields[3])
    log = os.path.join(scratch, f"strace-stat-{tag}.txt")
    run(["strace", "-f", "-qq", "-e", "trace=" + ",".join(sorted(STAT_CALLS)), "-o", log]
        + command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    by_name = 0
    with open(log) as f:
        for line in f:
            # The path is the first quoted argument; "" is a call on a descriptor.
            m = re.search(r'\b(\w+)\((?:[^,"]*, )?"(.)', line)
            if m and m.group(1) in STAT_CALLS and m.group(2) != '"':
                by_name += 1
    return calls, by_name


def stdout_writes(scratch, command, output, cpu):
    """How many writes a run makes to standard output, a file, and their bytes."""
    log = os.path.join(scratch, "strace-write.txt")
    command = ["taskset", "-c", str(cpu)] + command
    with open(output, "wb") as out:
        run(["strace", "-f", "-qq", "-s", "0", "-e", "trace=write", "-o", log] + command, stdout=out)
    with open(log) as f:
        writes = sum(1 for line in f if re.match(r"\d+\s+write\(1,", line))
    return writes, os.path.getsize(output)


def peak_rss(scratch, command, pin=None, runs=1):
    """Peak resident memory in KiB; the median of `runs` runs, since with
    threads it varies from run to run with how their work fell. The kernel's
    own peak (ru_maxrss, from /usr/bin/time) comes from counts each processor
    keeps apart and adds in now and then, so for a process of many threads it
    reads low, by megabytes on 15 processors; so the resident memory is also
    read from the page tables (/proc/PID/smaps_rollup) over and over while the
    command runs, by a thread kept off the processor it is pinned to, and the
    larger of the two is the run's peak."""
    out = os.path.join(scratch, "time.txt")
    pinned = [] if pin is None else ["taskset", "-c", str(pin)]
    # A tree read a while ago may have left the page cache in part; a run
    # that meets it so rightly starts more readers, with their memory, and
    # measures the cold case instead of the one asked for.
    run(pinned + command, stdout=subprocess.DEVNULL)
    peaks = []
    for _ in range(runs):
        timer = subprocess.Popen(pinned + ["/usr/bin/time", "-f", "%M", "-o", out] + command,
                                 stdout=subprocess.DEVNULL)
        sampled = [0]

        def sample():
            if pin is not None:
                others = os.sched_getaffinity(0) - set(cpu_list(pin))
                if others:
                    os.sched_setaffinity(0, others)
            # The command is /usr/bin/time's one child; it is read until it is gone.
            child = None
            while child is None and timer.poll() is None:
                try:
                    with open(f"/proc/{timer.pid}/task/{timer.pid}/children") as f:
                        ids = f.read().split()
                except OSError:
                    ids = []
                child = ids[0] if ids else None
            while child is not None:
                try:
                    with open(f"/proc/{child}/smaps_rollup") as f:
                        found = re.search(r"^Rss:\s+(\d+) kB", f.read(), re.M)
                except OSError:
                    break
                if not found:
                    break
                sampled[0] = max(sampled[0], int(found.group(1)))

        sampler = threading.Thread(target=sample)
        sampler.start()
        if timer.wait() != 0:
            raise subprocess.CalledProcessError(timer.returncode, command)
        sampler.join()
        with open(out) as f:
            peaks.append(max(int(f.read().split()[-1]), sampled[0]))
    return statistics.median_low(peaks)


def cpu_list(cpus_text):
    """The processors of a taskset list such as "0", "0,1" or "2-4"."""
    cpus = []
    for item in str(cpus_text).split(","):
        first, _, last = item.partition("-")
        cpus.extend(range(int(first), int(last or first) + 1))
    return cpus


def two_cpus():
    """The first two processors this process may use, as taskset takes them."""
    return ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2])


def drive_path(path):
    """The path as dirtot takes it: C: stands for / unless /mnt/c is a directory."""
    if os.path.isdir("/mnt/c"):
        if not (path + "/").startswith("/mnt/c/"):
            sys.exit(f"C: is /mnt/c on this machine; put the trees below it (--trees)")
        path = path[len("/mnt/c"):]
    return "C:" + path.replace("/", "\\")


def summary_totals(output):
    """Files and bytes from dirtot's level-0 summary: the first two numbers
    after the bracketed path, read as bytes so that the texts' encoding does
    not matter. The heading's [file.count] has none after it."""
    for line in output.splitlines():
        numbers = re.findall(rb"\d[\d,]*", line.rpartition(b"]")[2])
        if b"]" in line and len(numbers) >= 2:
            return tuple(int(n.replace(b",", b"")) for n in numbers[:2])
    return None

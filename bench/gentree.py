#!/usr/bin/env python3
"""Builds a reproducible tree of directories and files for the benchmark.

The same seed and the same shape give the same names, the same nesting and the
same sizes on every run. Files are mostly sparse (their size is set, not
written), so even a million of them build in about a minute and take little
disk space.

    gentree.py DIRECTORY --files N --dirs M [--depth D] [--names A-B] [--seed S]

DIRECTORY must not exist yet, or must hold an earlier tree built by this
program (it is then removed first).
"""

import argparse
import bisect
import os
import random
import shutil
import sys

# Bytes that names are made of; no name starts with a dot, since dirtot skips
# such names and du would not, and the two must do the same work.
NAME_BYTES = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+=~"
MARKER = ".dirtot-bench-tree"

MAX_SIZE = 64 * 1024
# One file in this many gets real bytes (at most WRITTEN_LIMIT of them), so
# the tree is not sparse throughout.
WRITTEN_EVERY = 50
WRITTEN_LIMIT = 4096


def below(rng, n):
    """A whole number in [0, n), from rng.random() alone so that it stays the
    same across Python versions."""
    return min(int(rng.random() * n), n - 1)


def make_name(rng, low, high, serial):
    """A name of low to high bytes (plus a short serial that keeps names unique
    within their directory)."""
    length = low + below(rng, high - low + 1)
    tag = format(serial, "x")
    body = "".join(NAME_BYTES[below(rng, len(NAME_BYTES))] for _ in range(max(1, length - len(tag) - 1)))
    return body + "_" + tag


def file_size(rng):
    """Sizes from 0 to 64 KiB: many small files, a few empty, some large."""
    pick = rng.random()
    if pick < 0.05:
        return 0
    if pick < 0.60:
        return 1 + below(rng, 4096)
    if pick < 0.90:
        return 4096 + below(rng, 16 * 1024)
    return below(rng, MAX_SIZE + 1)


def build(root, files, dirs, depth, low, high, seed):
    rng = random.Random(seed)

    # The directory tree: each new directory hangs below one chosen at random
    # among those not yet at the deepest level, so the shape is bushy near the
    # top and reaches the full depth along many branches.
    paths = [root]
    levels = [0]
    open_parents = [0]
    children = [0]
    for _ in range(dirs - 1):
        parent = open_parents[below(rng, len(open_parents))]
        name = make_name(rng, low, high, children[parent])
        children[parent] += 1
        paths.append(os.path.join(paths[parent], name))
        levels.append(levels[parent] + 1)
        children.append(0)
        if levels[-1] < depth:
            open_parents.append(len(paths) - 1)

    # Files go to directories at random, with one directory in a hundred
    # drawing twenty times its share, so that some listings span many reads.
    weights = [20.0 if below(rng, 100) == 0 else 1.0 for _ in paths]
    cumulative = []
    total = 0.0
    for w in weights:
        total += w
        cumulative.append(total)
    placed = [[] for _ in paths]
    for _ in range(files):
        at = bisect.bisect_left(cumulative, rng.random() * total)
        placed[min(at, len(paths) - 1)].append(file_size(rng))

    os.makedirs(root)
    for path in paths[1:]:
        os.mkdir(path)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
    written = b"x" * WRITTEN_LIMIT
    serial = 0
    for index, sizes in enumerate(placed):
        base = paths[index]
        for size in sizes:
            # Serials continue after the subdirectories' so no name repeats.
            name = make_name(rng, low, high, children[index] + serial)
            serial += 1
            fd = os.open(os.path.join(base, name), flags, 0o644)
            try:
                if size and below(rng, WRITTEN_EVERY) == 0:
                    os.write(fd, written[:min(size, WRITTEN_LIMIT)])
                if size:
                    os.ftruncate(fd, size)
            finally:
                os.close(fd)
    return len(paths)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory")
    parser.add_argument("--files", type=int, required=True)
    parser.add_argument("--dirs", type=int, required=True)
    parser.add_argument("--depth", type=int, default=8)
    parser.add_argument("--names", default="4-40", help="name lengths, LOW-HIGH bytes")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    low, high = (int(x) for x in args.names.split("-"))
    if not 2 <= low <= high <= 200 or args.dirs < 1 or args.files < 0 or args.depth < 1:
        parser.error("bad shape")

    root = os.path.abspath(args.directory)
    tree = os.path.join(root, "t")
    marker_path = os.path.join(root, MARKER)
    shape = (f"gentree 1 files={args.files} dirs={args.dirs} depth={args.depth} "
             f"names={args.names} seed={args.seed}\n")
    # The whole tree lives below one extra level holding a marker, so that a
    # directory is removed only when this program made it, and a tree of the
    # same shape is kept rather than built again.
    if os.path.lexists(root):
        if not os.path.exists(marker_path):
            sys.exit(f"{root} exists and was not made by {sys.argv[0]}")
        with open(marker_path) as marker:
            if marker.read() == shape:
                print(f"{tree}: up to date")
                return
        shutil.rmtree(root)
    os.makedirs(root)
    with open(marker_path, "w") as marker:
        marker.write("incomplete\n")
    count = build(tree, args.files, args.dirs, args.depth, low, high, args.seed)
    # The shape goes in last: a tree whose build was interrupted does not
    # match it, so it is built again next time.
    with open(marker_path, "w") as marker:
        marker.write(shape)
    print(f"{tree}: {args.files} files in {count} directories")


if __name__ == "__main__":
    main()

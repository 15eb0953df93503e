# SPDX-License-Identifier: MIT
"""Packed files beside zstd alone and the plain list, side by side in one run.

For each list (a plain sorted list; its coded form made by trunc):
sizes of fc-pack -L against zstd -L of the coded stream as one frame and
of the plain list, at levels 3 and 19; then, in alternating runs (medians,
wall time, output to /dev/null), fc-pack -L -T0 against zstd -L -T0 of the
coded stream, fc-unpack (and -t) against zstd -d (and -t) of the packed
file, and fc-look PREFIX on the packed file against LC_ALL=C look PREFIX
on the plain list, per query with process start, for prefixes early, in
the middle, late and absent.

Usage: python3 bench/packed.py TRUNC PACK UNPACK LOOK RUNS LIST...
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time


def wall(command, stdin=None):
    """Seconds a command takes, its output to /dev/null."""
    with open(stdin or os.devnull, "rb") as f, open(os.devnull, "wb") as out:
        start = time.perf_counter()
        subprocess.run(command, stdin=f, stdout=out, check=False)
        return time.perf_counter() - start


def race(runs, jobs):
    """Medians of alternating runs of each (name, command, stdin)."""
    times = {name: [] for name, _, _ in jobs}
    for _ in range(runs):
        for name, command, stdin in jobs:
            times[name].append(wall(command, stdin))
    return {name: statistics.median(t) for name, t in times.items()}


def size_of(command, stdin):
    with open(stdin, "rb") as f:
        return len(subprocess.run(command, stdin=f, stdout=subprocess.PIPE, check=True).stdout)


def show(title, medians, base):
    print(f"  {title}")
    for name, t in medians.items():
        print(f"    {name:<34} {t * 1000:9.2f} ms  {t / medians[base]:5.2f}x")


def main():
    trunc, pack, unpack, look, runs = sys.argv[1:6]
    runs = int(runs)
    for listing in sys.argv[6:]:
        with tempfile.TemporaryDirectory() as work:
            coded = os.path.join(work, "list.fc")
            with open(listing, "rb") as f, open(coded, "wb") as out:
                subprocess.run([trunc], stdin=f, stdout=out, check=True)
            plain_size, coded_size = os.path.getsize(listing), os.path.getsize(coded)
            with open(listing, "rb") as f:
                lines = f.read().split(b"\n")[:-1]
            print(f"{listing}: {len(lines)} lines, {plain_size / 1e6:.1f} MB plain, {coded_size / 1e6:.2f} MB coded")
            print(f"  {'level':<6} {'fc-pack':>12} {'zstd coded':>12} {'ratio':>6} {'zstd plain':>12} {'ratio':>6}")
            packed = {}
            for level in (3, 19):
                packed[level] = os.path.join(work, f"list-{level}.fcz")
                with open(coded, "rb") as f, open(packed[level], "wb") as out:
                    subprocess.run([pack, f"-{level}", "-T0"], stdin=f, stdout=out, check=True)
                mine = os.path.getsize(packed[level])
                alone = size_of(["zstd", "-q", f"-{level}", "-T0", "-c"], coded)
                plain = size_of(["zstd", "-q", f"-{level}", "-T0", "-c"], listing)
                print(f"  -{level:<5} {mine:12d} {alone:12d} {mine / alone:6.3f} {plain:12d} {mine / plain:6.3f}")
                back = subprocess.run([unpack, packed[level]], stdout=subprocess.PIPE, check=True).stdout
                with open(coded, "rb") as f:
                    assert back == f.read(), "fc-unpack did not give the coded stream back"
            for level in (3, 19):
                show(f"compress at -{level}, -T0 (median of {runs})",
                     race(runs, [(f"fc-pack -{level} -T0", [pack, f"-{level}", "-T0"], coded),
                                 (f"zstd -{level} -T0 of the coded stream", ["zstd", "-q", f"-{level}", "-T0", "-c"],
                                  coded)]),
                     f"zstd -{level} -T0 of the coded stream")
            zst = os.path.join(work, "list.fc.zst")
            subprocess.run(["zstd", "-q", "-19", "-T0", coded, "-o", zst], check=True)
            show(f"decompress the -19 files (median of {runs})",
                 race(runs, [("fc-unpack", [unpack, packed[19]], None),
                             ("fc-unpack -T1", [unpack, "-T1", packed[19]], None),
                             ("zstd -d of the packed file", ["zstd", "-qdc", packed[19]], None),
                             ("zstd -d of one frame", ["zstd", "-qdc", zst], None),
                             ("fc-unpack -t", [unpack, "-t", packed[19]], None),
                             ("zstd -t of the packed file", ["zstd", "-qt", packed[19]], None)]),
                 "zstd -d of the packed file")
            prefixes = []
            for at in (1, 50, 99):
                line = lines[len(lines) * at // 100]
                prefixes.append(line[: line.rfind(b"/") + 1] if b"/" in line else line[:3])
            prefixes.append(lines[-1] + b"~")
            for prefix in prefixes:
                p = os.fsdecode(prefix)
                show(f"lookup {p!r} (median of {runs}, with process start)",
                     race(runs, [("fc-look, packed -19", [look, prefix, packed[19]], None),
                                 ("fc-look, packed -3", [look, prefix, packed[3]], None),
                                 ("LC_ALL=C look, plain list", ["env", "LC_ALL=C", "look", prefix, listing], None),
                                 ("fc-look, coded, no index", [look, prefix, coded], None)]),
                     "LC_ALL=C look, plain list")


if __name__ == "__main__":
    main()

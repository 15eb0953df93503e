# SPDX-License-Identifier: MIT
"""fc-look on a large packed list beside look(1) on the plain one, per query.

The plain sorted list is coded and packed at levels 3 and 19 with the
default blocks and with any block sizes given; then, for prefixes taken at
six places through the list (the directory of the line there, and one past
the end), each command is run in turn, RUNS times over (alternating, with
process start, output to /dev/null), and the medians of wall and CPU time
(user + system of the child) are printed against LC_ALL=C look.

Usage: python3 bench/packed_look.py TRUNC PACK LOOK RUNS LIST [SIZE...]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time


def run(argv):
    """Wall and CPU seconds of one run, its output to /dev/null."""
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        out = os.open(os.devnull, os.O_WRONLY)
        os.dup2(out, 1)
        os.execvp(argv[0], argv)
    _, _, usage = os.wait4(pid, 0)
    return time.perf_counter() - start, usage.ru_utime + usage.ru_stime


def prefixes(listing):
    size = os.path.getsize(listing)
    found = []
    with open(listing, "rb") as f:
        for i in range(5):
            f.seek(size * (2 * i + 1) // 10)
            f.readline()
            line = f.readline().rstrip(b"\n")
            found.append(line[: line.rfind(b"/") + 1] if b"/" in line else line[:3])
    return found + [b"\xff~"]


def main():
    trunc, pack, look, runs, listing = sys.argv[1:6]
    sizes = sys.argv[6:]
    runs = int(runs)
    with tempfile.TemporaryDirectory() as work:
        coded = os.path.join(work, "list.fc")
        with open(listing, "rb") as f, open(coded, "wb") as out:
            subprocess.run([trunc], stdin=f, stdout=out, check=True)
        jobs = []
        for level in (3, 19):
            for size in [None] + sizes:
                name = f"fc-look -{level}" + (f" -B {size}" if size else " (default blocks)")
                packed = os.path.join(work, f"list-{level}-{size}.fcz")
                with open(coded, "rb") as f, open(packed, "wb") as out:
                    subprocess.run([pack, f"-{level}", "-T0"] + (["-B", size] if size else []), stdin=f, stdout=out,
                                   check=True)
                jobs.append((name, packed, os.path.getsize(packed)))
        print(f"{listing}: {os.path.getsize(listing) / 1e6:.0f} MB plain, {os.path.getsize(coded) / 1e6:.0f} MB coded;"
              f" median of {runs}, with process start")
        for name, _, size in jobs:
            print(f"  {name:<34} {size:12d} bytes")
        for prefix in prefixes(listing):
            commands = [(name, [look, prefix, packed]) for name, packed, _ in jobs]
            commands.append(("LC_ALL=C look, plain", ["env", "LC_ALL=C", "look", prefix, listing]))
            wall = {name: [] for name, _ in commands}
            cpu = {name: [] for name, _ in commands}
            for _ in range(runs):
                for name, argv in commands:
                    w, c = run(argv)
                    wall[name].append(w)
                    cpu[name].append(c)
            base_wall = statistics.median(wall["LC_ALL=C look, plain"])
            base_cpu = statistics.median(cpu["LC_ALL=C look, plain"])
            print(f"  lookup {os.fsdecode(prefix)!r}")
            for name, _ in commands:
                w, c = statistics.median(wall[name]), statistics.median(cpu[name])
                print(f"    {name:<34} {w * 1000:7.2f} ms {w / base_wall:5.2f}x   CPU {c * 1000:6.2f} ms"
                      f" {c / base_cpu:5.2f}x")


if __name__ == "__main__":
    main()

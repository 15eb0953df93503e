# SPDX-License-Identifier: MIT
# The Python module's speed beside the programs', in CPU time (the median of
# RUNS runs): frontcode.decode of a coded list against fc-expand on it (in
# wall time too), frontcode.encode against fc-trunc, and iterating
# frontcode.open(coded) by lines against iterating open(plain). The programs' times are whole runs
# (their reads included); the module's exclude reading the file into memory.
# Usage: python3 bench/python.py TRUNC EXPAND PLAIN CODED [RUNS]
import os
import statistics
import subprocess
import sys
import time

import frontcode

trunc, expand, plain_path, coded_path = sys.argv[1:5]
runs = int(sys.argv[5]) if len(sys.argv) > 5 else 7


def program_cpu(program, path):
    with open(path, "rb") as source, open(os.devnull, "wb") as sink:
        before = os.times()
        subprocess.run([program], stdin=source, stdout=sink, check=True)
        after = os.times()
    return (after.children_user - before.children_user) + (after.children_system - before.children_system)


# The call alone: its result is let go after the clock stops (dropping
# 157 MB of lines unmaps them, 23-30 ms more here, whoever made them).
def cpu(work):
    start = time.process_time()
    result = work()
    elapsed = time.process_time() - start
    del result
    return elapsed


def wall(work):
    start = time.perf_counter()
    result = work()
    elapsed = time.perf_counter() - start
    del result
    return elapsed


def program_wall(program, path):
    with open(path, "rb") as source, open(os.devnull, "wb") as sink:
        start = time.perf_counter()
        subprocess.run([program], stdin=source, stdout=sink, check=True)
        return time.perf_counter() - start


def iterate(opener, path):
    def run():
        with opener(path) as f:
            for _ in f:
                pass
    return run


plain = open(plain_path, "rb").read()
coded = open(coded_path, "rb").read()
assert frontcode.decode(coded) == plain
rows = [
    ("frontcode.decode / fc-expand", lambda: cpu(lambda: frontcode.decode(coded)), lambda: program_cpu(expand, coded_path), 1.2),
    # Threads size the object and fault its pages in: the wall time is the gain.
    ("frontcode.decode / fc-expand, wall time", lambda: wall(lambda: frontcode.decode(coded)),
     lambda: program_wall(expand, coded_path), 1.5),
    ("frontcode.encode / fc-trunc", lambda: cpu(lambda: frontcode.encode(plain)), lambda: program_cpu(trunc, plain_path), 1.2),
    ("iter frontcode.open(coded) / iter open(plain)", lambda: cpu(iterate(frontcode.open, coded_path)),
     lambda: cpu(iterate(lambda p: open(p, "rb"), plain_path)), 1.5),
]
print(f"{'python row':48} {'ours s':>8} {'base s':>8} {'ratio':>6}  target")
for name, ours, base, target in rows:
    a, b = [], []
    for _ in range(runs):  # alternating
        a.append(ours())
        b.append(base())
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"{name:48} {ma:8.3f} {mb:8.3f} {ma / mb:6.2f}  <= {target}")

# SPDX-License-Identifier: MIT
# Programs side by side in CPU time (user + system, from the children's
# resource usage), each reading one file and writing to /dev/null, in
# alternating order: the median user, system and total time of each, and
# the median of its per-run ratios to the first program.
# Usage: python3 bench/cpu_runs.py FILE RUNS PROGRAM... (a PROGRAM may hold
# arguments: "wc -l")
import os
import resource
import statistics
import subprocess
import sys

path, runs, *programs = sys.argv[1:]
runs = int(runs)
times = {p: [] for p in programs}
for r in range(runs):
    for program in programs if r % 2 == 0 else programs[::-1]:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        with open(path, "rb") as f, open(os.devnull, "wb") as null:
            subprocess.run(program.split(), stdin=f, stdout=null, check=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        times[program].append((after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime))

print(f"{os.path.basename(path)}: {runs} alternating runs, load {os.getloadavg()[0]:.0f}, CPU ms")
print(f"{'program':40} {'user':>7} {'system':>7} {'total':>7} {'/ first':>8}")
first = times[programs[0]]
for program in programs:
    t = times[program]
    ratio = statistics.median((u + s) / (fu + fs) for (u, s), (fu, fs) in zip(t, first))
    print(f"{program:40} {statistics.median(u for u, _ in t) * 1e3:7.1f} {statistics.median(s for _, s in t) * 1e3:7.1f} "
          f"{statistics.median(u + s for u, s in t) * 1e3:7.1f} {ratio:8.3f}")

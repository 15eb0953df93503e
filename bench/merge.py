# SPDX-License-Identifier: MIT
"""fc-merge beside the pipeline it stands for, on coded parts of a list.

The list is cut into sorted parts two ways: every k-th line for 2, 8 and
256 parts (the parts interleave line by line) and eight ranges one after
another. Each
part is coded; then, in alternating runs, merge part*.fc and
LC_ALL=C sort -m <(expand < part1.fc) ... | trunc, both to /dev/null, are
timed (wall and CPU, user + system, of everything each starts), after a
check that both give the same bytes. Prints medians and the ratios, and
fc-merge's CPU time on 256 parts over that on 2 (the choice's growth).

Usage: python3 bench/merge.py TRUNC EXPAND MERGE LIST RUNS
"""

import os
import shlex
import statistics
import subprocess
import sys
import tempfile

from timing import timed

INTERLEAVED = (2, 8, 256)
RANGES = 8


def main():
    trunc, expand, merge, listing, runs = sys.argv[1:6]
    runs = int(runs)
    with open(listing, "rb") as f:
        lines = f.read().splitlines(keepends=True)
    with tempfile.TemporaryDirectory() as work:
        cuts = {f"1 line in {k}": [lines[i::k] for i in range(k)] for k in INTERLEAVED}
        cuts[f"{RANGES} ranges"] = [lines[len(lines) * i // RANGES : len(lines) * (i + 1) // RANGES]
                                    for i in range(RANGES)]
        cpu_of = {}
        print(f"list: {len(lines)} lines, {sum(map(len, lines)) // 1000000} MB; median of {runs} runs")
        print(f"{'parts':<18} {'job':<22} {'wall s':>8} {'cpu s':>8}")
        for name, parts in cuts.items():
            coded = []
            for i, part in enumerate(parts):
                path = os.path.join(work, f"{name.split()[1]}-part{i}.fc")
                with open(path, "wb") as out:
                    subprocess.run([trunc], input=b"".join(part), stdout=out, check=True)
                coded.append(path)
            merged = f"{shlex.quote(merge)} {' '.join(map(shlex.quote, coded))}"
            piped = ("LC_ALL=C sort -m " + " ".join(f"<({shlex.quote(expand)} < {shlex.quote(p)})" for p in coded)
                     + f" | {shlex.quote(trunc)}")
            a = subprocess.run(["bash", "-c", merged], stdout=subprocess.PIPE, check=True).stdout
            b = subprocess.run(["bash", "-c", piped], stdout=subprocess.PIPE, check=True).stdout
            if a != b:
                sys.exit("merge.py: fc-merge and the pipeline differ")
            samples = {"fc-merge": [], "sort -m pipeline": []}
            for _ in range(runs):
                samples["fc-merge"].append(timed(merged + " > /dev/null"))
                samples["sort -m pipeline"].append(timed(piped + " > /dev/null"))
            medians = {job: (statistics.median(w for w, _ in s), statistics.median(c for _, c in s))
                       for job, s in samples.items()}
            for job, (wall, cpu) in medians.items():
                print(f"{name:<18} {job:<22} {wall:8.3f} {cpu:8.3f}")
            (mw, mc), (pw, pc) = medians["fc-merge"], medians["sort -m pipeline"]
            print(f"{name:<18} {'fc-merge / pipeline':<22} {mw / pw:8.2f} {mc / pc:8.2f}")
            cpu_of[len(parts)] = mc
        first, last = INTERLEAVED[0], INTERLEAVED[-1]
        print(f"fc-merge CPU, {last} parts / {first} parts: {cpu_of[last] / cpu_of[first]:.2f}")


if __name__ == "__main__":
    main()

# SPDX-License-Identifier: MIT
"""split-ranges beside 12 parallel dd's writing the same bytes into 12 files.

In alternating runs: split-ranges N LIST PREFIX, then N dd's started at
once, each copying a Nth of LIST into a file of its own (the pace of the
disk and the page cache for the same bytes out). Prints the medians of
wall and CPU time (user + system, of everything each starts), the ratio,
and split-ranges' peak resident memory.

Usage: python3 bench/split.py SPLIT LIST N RUNS
"""

import os
import resource
import statistics
import subprocess
import sys
import tempfile

from timing import timed_call


def main():
    split, listing, ranges, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    size = os.path.getsize(listing)
    mib = -(-size // (1 << 20))
    per = -(-mib // ranges)
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(listing))) as work:
        def split_run():
            subprocess.run([split, str(ranges), listing, os.path.join(work, "range")], check=True)

        def dd_run():
            procs = [subprocess.Popen(["dd", f"if={listing}", f"of={os.path.join(work, f'dd.{i}')}", "bs=1M",
                                       f"skip={i * per}", f"count={per}", "status=none"]) for i in range(ranges)]
            for p in procs:
                if p.wait() != 0:
                    sys.exit("split.py: dd failed")

        samples = {"split-ranges": [], f"{ranges} dd's": []}
        for _ in range(runs):
            samples["split-ranges"].append(timed_call(split_run))
            samples[f"{ranges} dd's"].append(timed_call(dd_run))
        # The peak of the children so far: split-ranges' (a dd's is far less).
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    print(f"list: {size // 1000000} MB into {ranges} ranges; median of {runs} runs")
    print(f"{'job':<14} {'wall s':>8} {'cpu s':>8}")
    medians = {}
    for job, s in samples.items():
        medians[job] = (statistics.median(w for w, _ in s), statistics.median(c for _, c in s))
        print(f"{job:<14} {medians[job][0]:8.3f} {medians[job][1]:8.3f}")
    (sw, sc), (dw, dc) = medians["split-ranges"], medians[f"{ranges} dd's"]
    print(f"{'ratio':<14} {sw / dw:8.2f} {sc / dc:8.2f}")
    print(f"split-ranges peak RSS: {peak:.0f} MiB")


if __name__ == "__main__":
    main()

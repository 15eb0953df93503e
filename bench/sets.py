# SPDX-License-Identifier: MIT
"""Set operations, counts and batched merges beside the tools they replace.

From a sorted path list, in alternating runs after a check that both sides
give the same bytes (or number), the median wall and CPU time (user +
system of everything each starts):

- fc-merge --intersect and --subtract of two lists of about 80 MB (two
  overlapping stretches of the list, each less one line in twenty) against
  comm -12 and comm -23 of the decoded lists piped to trunc;
- fc-look -c with and without an index against LC_ALL=C look | wc -l on the
  plain list, on four copies of a stretch of the list under /copy1 to
  /copy4 (1.7 million lines), for a prefix of every line and of one copy;
- fc-merge of 1,000 coded parts under ulimit -n 64, in batches through
  TMPDIR, against LC_ALL=C sort -m --batch-size=56 of the plain parts piped
  to trunc.

Usage: python3 bench/sets.py TRUNC EXPAND MERGE LOOK INDEX LIST RUNS
"""

import os
import shlex
import statistics
import subprocess
import sys
import tempfile

import timing

TWO_LISTS_BYTES = 80 * 1000 * 1000
COPIES_LINES = 1_700_000
PARTS = 1000


def timed(command):
    return timing.timed(command, env=dict(os.environ, LC_ALL="C"))


def output(command):
    return subprocess.run(["bash", "-c", command], check=True, stdout=subprocess.PIPE,
                          env=dict(os.environ, LC_ALL="C")).stdout


def side_by_side(title, jobs, runs):
    """jobs: (name, command) pairs, the first the one measured against the
    last; every command's output is compared first."""
    outputs = {name: output(command) for name, command in jobs}
    if len(set(outputs.values())) != 1:
        sys.exit(f"sets.py: {title}: the jobs differ: " + ", ".join(f"{n}: {len(o)} bytes" for n, o in outputs.items()))
    samples = {name: [] for name, _ in jobs}
    for _ in range(runs):
        for name, command in jobs:
            samples[name].append(timed(command + " > /dev/null"))
    medians = {n: (statistics.median(w for w, _ in s), statistics.median(c for _, c in s)) for n, s in samples.items()}
    for name, (wall, cpu) in medians.items():
        print(f"{title:<34} {name:<36} {wall:8.3f} {cpu:8.3f}")
    (fw, fc), (lw, lc) = medians[jobs[0][0]], medians[jobs[-1][0]]
    print(f"{title:<34} {jobs[0][0] + ' / ' + jobs[-1][0]:<36} {fw / lw:8.3f} {fc / lc:8.3f}")


def write(path, lines):
    with open(path, "wb") as f:
        f.writelines(lines)


def code(trunc, plain, coded):
    with open(plain, "rb") as i, open(coded, "wb") as o:
        subprocess.run([trunc], stdin=i, stdout=o, check=True)


def main():
    trunc, expand, merge, look, index, listing, runs = sys.argv[1:8]
    runs = int(runs)
    q = shlex.quote
    with open(listing, "rb") as f:
        lines = f.read().splitlines(keepends=True)
    with tempfile.TemporaryDirectory() as work:
        w = lambda name: os.path.join(work, name)  # noqa: E731
        print(f"median of {runs} runs; wall s, cpu s")

        # Two lists of about 80 MB, overlapping, each less a line in twenty.
        n, size = 0, 0
        while n < len(lines) and size < TWO_LISTS_BYTES:
            size += len(lines[n])
            n += 1
        shift = n // 10
        old = [line for i, line in enumerate(lines[:n]) if i % 20 != 0]
        new = [line for i, line in enumerate(lines[shift:shift + n]) if i % 20 != 7]
        write(w("old"), old)
        write(w("new"), new)
        code(trunc, w("old"), w("old.fc"))
        code(trunc, w("new"), w("new.fc"))
        print(f"two lists: {len(old)} and {len(new)} lines, {os.path.getsize(w('old')) // 1000000} and "
              f"{os.path.getsize(w('new')) // 1000000} MB")
        for option, columns in (("--intersect", "-12"), ("--subtract", "-23")):
            side_by_side(f"fc-merge {option}", [
                (f"fc-merge {option}", f"{q(merge)} {option} {q(w('new.fc'))} {q(w('old.fc'))}"),
                (f"comm {columns} | trunc", f"comm {columns} <({q(expand)} < {q(w('new.fc'))}) "
                                            f"<({q(expand)} < {q(w('old.fc'))}) | {q(trunc)}"),
            ], runs)

        # Four copies of a stretch under /copy1 to /copy4.
        stretch = lines[:COPIES_LINES // 4]
        copies = [b"/copy%d" % c + line for c in range(1, 5) for line in stretch]
        write(w("copies"), copies)
        code(trunc, w("copies"), w("copies.fc"))
        os.link(w("copies.fc"), w("plain-copies.fc"))  # the same file, no index beside it
        subprocess.run([index, w("copies.fc")], check=True)
        print(f"copies: {len(copies)} lines, {os.path.getsize(w('copies')) // 1000000} MB plain, "
              f"{os.path.getsize(w('copies.fc')) // 1000000} MB coded")
        for prefix in ("/copy", "/copy2"):
            side_by_side(f"count {prefix}", [
                ("fc-look -c, index", f"{q(look)} -c {prefix} {q(w('copies.fc'))}"),
                ("fc-look -c, no index", f"{q(look)} -c {prefix} {q(w('plain-copies.fc'))}"),
                ("fc-look | wc -l, index", f"{q(look)} {prefix} {q(w('copies.fc'))} | wc -l"),
                ("look | wc -l", f"look {prefix} {q(w('copies'))} | wc -l"),
            ], runs)

        # A thousand parts past the open-file limit.
        os.mkdir(w("parts"))
        os.mkdir(w("tmp"))
        part_lines = lines[:n // 2]
        for i in range(PARTS):
            write(w(f"parts/{i:04}"), part_lines[i::PARTS])
            code(trunc, w(f"parts/{i:04}"), w(f"parts/{i:04}.fc"))
        print(f"parts: {PARTS} of {len(part_lines)} lines, {sum(map(len, part_lines)) // 1000000} MB plain")
        limit = f"ulimit -n 64 && TMPDIR={q(w('tmp'))} "
        side_by_side("1000 parts, ulimit -n 64", [
            ("fc-merge", limit + f"{q(merge)} {q(w('parts'))}/*.fc"),
            ("sort -m --batch-size=56 | trunc", limit + f"sort -m --batch-size=56 -T {q(w('tmp'))} "
                                                       f"$(ls {q(w('parts'))}/* | grep -v fc$) | {q(trunc)}"),
        ], runs)


if __name__ == "__main__":
    main()

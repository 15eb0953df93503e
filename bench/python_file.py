# SPDX-License-Identifier: MIT
# The module's file objects beside plain files, line by line, in CPU time
# (the median of RUNS runs, the two alternating): one write() a line and
# writelines() of all lines, into frontcode.open(p, mode) against open(p,
# mode); and iterating the lines of the coded file against the plain one;
# each in binary and text mode, and in text mode over short lines too.
# Writes go to files in TMPDIR.
# Usage: python3 bench/python_file.py PLAIN [RUNS]
import os
import statistics
import sys
import tempfile
import time

import frontcode

plain_path = sys.argv[1]
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
folder = tempfile.mkdtemp()
coded_path = os.path.join(folder, "lines.fc")
out_path = os.path.join(folder, "out")

with open(plain_path, "rb") as f:
    lines_b = f.readlines()
lines_t = [line.decode("utf-8", "surrogateescape") for line in lines_b]
with frontcode.open(coded_path, "wb") as f:
    f.writelines(lines_b)
# Short lines, where the text wrapper's work per line shows: 300,000 hex
# keys of about 10 bytes, sorted.
short_path = os.path.join(folder, "short")
short_coded_path = short_path + ".fc"
short = sorted(b"%x\n" % (i * 2654435761 % (1 << 40)) for i in range(300000))
with open(short_path, "wb") as f:
    f.writelines(short)
with frontcode.open(short_coded_path, "wb") as f:
    f.writelines(short)
text = {"encoding": "utf-8", "errors": "surrogateescape"}


def cpu(work):
    start = time.process_time()
    work()
    return time.process_time() - start


def write_each(opener, mode, lines):
    def run():
        with opener(out_path, mode, **(text if "t" in mode else {})) as f:
            write = f.write
            for line in lines:
                write(line)
    return run


def write_all(opener, mode, lines):
    def run():
        with opener(out_path, mode, **(text if "t" in mode else {})) as f:
            f.writelines(lines)
    return run


def iterate(opener, path, mode):
    def run():
        with opener(path, mode, **(text if "t" in mode else {})) as f:
            for _ in f:
                pass
    return run


rows = [
    ("write a line at a time, wb", write_each(frontcode.open, "wb", lines_b), write_each(open, "wb", lines_b), 2.0),
    ("write a line at a time, wt", write_each(frontcode.open, "wt", lines_t), write_each(open, "wt", lines_t), 2.0),
    ("writelines, wb", write_all(frontcode.open, "wb", lines_b), write_all(open, "wb", lines_b), 1.0),
    ("writelines, wt", write_all(frontcode.open, "wt", lines_t), write_all(open, "wt", lines_t), 1.0),
    ("iterate the lines, rb", iterate(frontcode.open, coded_path, "rb"), iterate(open, plain_path, "rb"), 1.3),
    ("iterate the lines, rt", iterate(frontcode.open, coded_path, "rt"), iterate(open, plain_path, "rt"), 1.5),
    ("iterate short lines, rt", iterate(frontcode.open, short_coded_path, "rt"), iterate(open, short_path, "rt"), 1.3),
]
print(f"{len(lines_b)} lines, {sum(map(len, lines_b))} bytes")
print(f"{'frontcode.open / open':30} {'ours s':>8} {'plain s':>8} {'ratio':>6}  target")
for name, ours, base, target in rows:
    a, b = [], []
    for _ in range(runs):
        a.append(cpu(ours))
        b.append(cpu(base))
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"{name:30} {ma:8.3f} {mb:8.3f} {ma / mb:6.2f}  <= {target}")
for name in os.listdir(folder):
    os.remove(os.path.join(folder, name))
os.rmdir(folder)

# SPDX-License-Identifier: MIT
# Two builds of the programs side by side in CPU time (user + system, from
# the children's resource usage), alternating, from a file and through
# pipes (cat f | program | cat, the program's own CPU time only): the
# median of each and of the per-pair ratios (new / base).
# Usage: python3 bench/cpu_compare.py BASE_BUILD NEW_BUILD DATA... (RUNS=15)
import os
import resource
import statistics
import subprocess
import sys
import tempfile

base, new, *data = sys.argv[1:]
runs = int(os.environ.get("RUNS", "15"))


def program_in(build, name):
    """The program in a build folder; builds of commits from before the
    programs moved to cli/ have it in a folder of its name."""
    path = os.path.join(build, "cli", name)
    return path if os.access(path, os.X_OK) else os.path.join(build, name, name)


def cpu(program, path, piped):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(path, "rb") as f, open(os.devnull, "wb") as null:
        if piped:
            cat = subprocess.Popen(["cat", path], stdout=subprocess.PIPE)
            prog = subprocess.Popen([program], stdin=cat.stdout, stdout=subprocess.PIPE)
            cat.stdout.close()
            sink = subprocess.Popen(["cat"], stdin=prog.stdout, stdout=null)
            prog.stdout.close()
            cat.wait()
            sink.wait()
            # Only the program's own time: wait for it alone last.
            mid = resource.getrusage(resource.RUSAGE_CHILDREN)
            prog.wait()
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            return (after.ru_utime - mid.ru_utime) + (after.ru_stime - mid.ru_stime)
        subprocess.run([program], stdin=f, stdout=null, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


print(f"{'job':34} {'base ms':>9} {'new ms':>9} {'ratio':>7}  (CPU time, {runs} pairs)")
with tempfile.TemporaryDirectory() as work:
    for path in data:
        name = os.path.basename(path)
        coded = os.path.join(work, name + ".fc")
        with open(path, "rb") as f, open(coded, "wb") as out:
            subprocess.run([program_in(base, "trunc")], stdin=f, stdout=out, check=True)
        for program, source in (("trunc", path), ("expand", coded)):
            for piped in (False, True):
                b, n, ratios = [], [], []
                for r in range(runs):
                    pair = [program_in(base, program), program_in(new, program)]
                    order = pair if r % 2 == 0 else pair[::-1]
                    t = {p: cpu(p, source, piped) for p in order}
                    b.append(t[pair[0]])
                    n.append(t[pair[1]])
                    ratios.append(t[pair[1]] / max(t[pair[0]], 1e-6))
                job = f"{program}, {name}" + (", piped" if piped else "")
                print(f"{job:34} {statistics.median(b) * 1000:9.1f} {statistics.median(n) * 1000:9.1f}"
                      f" {statistics.median(ratios):7.3f}", flush=True)

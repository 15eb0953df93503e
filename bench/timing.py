# SPDX-License-Identifier: MIT
# Wall and CPU time of what the benchmarks run, CPU from the children's
# resource usage (user + system of every process they start).
import resource
import subprocess
import time


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed_call(run):
    """Wall and CPU seconds of run(), which waits for what it starts."""
    cpu = children_cpu()
    start = time.perf_counter()
    run()
    return time.perf_counter() - start, children_cpu() - cpu


def timed(command, env=None):
    """Wall and CPU seconds of a bash command line and all it starts."""
    return timed_call(lambda: subprocess.run(["bash", "-c", command], check=True, env=env))

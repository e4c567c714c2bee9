"""The exact dense fit of two or more builds, side by side.

Each build is a folder that holds the package (`mirask/` with its native
library), as the test stage does. Every run is a child interpreter pinned to
one core (taskset) that loads the saved data and times one fit on one thread:
float32 make_classification data, 50 features (10 informative),
max_features 7, bootstrap. With --jobs J the fit runs on J workers, pinned to
cores 0 to J - 1. The builds run one after the other in every repeat, in
reversed order every other repeat, so that a slow spell of the machine hits
all of them alike. Each build's median fit time is reported, and beside it
the median over repeats of its time divided by the first build's time in the
same repeat: the runs of one repeat are seconds apart, so that ratio sees
less of the machine's drift. A build may be named twice, as a control whose
ratio should be 1. Every run's predict_proba digest must be the same for all
builds (the same bits).

Run: python bench/bench_exact_ab.py STAGE_A STAGE_B [...] [--rows N] [--trees T] [--repeats R]
     [--core C | --jobs J]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

CHILD = r"""
import hashlib, sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
from mirask._core import NativeForest
folder, trees, jobs = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
x, y = np.load(f"{folder}/x.npy"), np.load(f"{folder}/y.npy")
forest = NativeForest()
start = time.perf_counter()
forest.fit(x, y, trees, 7, 0, bootstrap=True, n_jobs=jobs)
seconds = time.perf_counter() - start
digest = hashlib.sha256(np.asarray(forest.predict_proba(x[:1000])).tobytes()).hexdigest()[:16]
print(seconds, digest)
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("stages", nargs="+", help="folders holding the mirask package of each build")
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--trees", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--core", type=int, default=0, help="the core every one-thread run is pinned to")
    parser.add_argument("--jobs", type=int, default=1, help="workers of each fit")
    args = parser.parse_args()
    from sklearn.datasets import make_classification

    with tempfile.TemporaryDirectory() as folder:
        x, y = make_classification(n_samples=args.rows, n_features=50, n_informative=10, random_state=0)
        np.save(os.path.join(folder, "x.npy"), np.ascontiguousarray(x, dtype=np.float32))
        np.save(os.path.join(folder, "y.npy"), y.astype(np.int64))
        cores = str(args.core) if args.jobs == 1 else f"0-{args.jobs - 1}"
        builds = list(range(len(args.stages)))
        times = [[] for _ in builds]
        digests = set()
        for repeat in range(args.repeats):
            for build in builds if repeat % 2 == 0 else builds[::-1]:
                command = ["taskset", "-c", cores, sys.executable, "-c", CHILD,
                           os.path.abspath(args.stages[build]), folder, str(args.trees), str(args.jobs)]
                done = subprocess.run(command, capture_output=True, text=True, check=True)
                seconds, digest = done.stdout.split()
                times[build].append(float(seconds))
                digests.add(digest)
    threads = f"one thread on core {args.core}" if args.jobs == 1 else f"{args.jobs} workers on cores {cores}"
    print(f"float32 {args.rows} x 50, {args.trees} trees, max_features 7, {threads}; "
          f"{args.repeats} interleaved repeats")
    print("  median     x median   median of per-repeat ratios")
    first = statistics.median(times[0])
    for build in builds:
        runs = times[build]
        median = statistics.median(runs)
        paired = statistics.median(t / t0 for t, t0 in zip(runs, times[0]))
        print(f"{median:8.3f} s  x {median / first:.4f}  x {paired:.4f}  "
              f"(min {min(runs):.3f}, max {max(runs):.3f})  {args.stages[build]}")
    if len(digests) != 1:
        raise SystemExit(f"the builds' predictions differ: {sorted(digests)}")


if __name__ == "__main__":
    main()

"""The exact dense fit of two or more builds, side by side.

Each build is a folder that holds the package (`mirask/` with its native
library), as the test stage does. Every run is a child interpreter pinned to
one core (taskset) that loads the saved data and times one fit on one thread:
float32 make_classification data, 50 features (10 informative),
max_features 7, bootstrap. The builds run one after the other in every
repeat, in reversed order every other repeat, so that a slow spell of the
machine hits all of them alike; the median of each build's fit times is
reported with its ratio to the first build's. Every run's predict_proba
digest must be the same for all builds (the same bits).

Run: python bench/bench_exact_ab.py STAGE_A STAGE_B [...] [--rows N] [--trees T] [--repeats R] [--core C]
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
folder, trees = sys.argv[2], int(sys.argv[3])
x, y = np.load(f"{folder}/x.npy"), np.load(f"{folder}/y.npy")
forest = NativeForest()
start = time.perf_counter()
forest.fit(x, y, trees, 7, 0, bootstrap=True, n_jobs=1)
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
    parser.add_argument("--core", type=int, default=0, help="the core every run is pinned to")
    args = parser.parse_args()
    from sklearn.datasets import make_classification

    with tempfile.TemporaryDirectory() as folder:
        x, y = make_classification(n_samples=args.rows, n_features=50, n_informative=10, random_state=0)
        np.save(os.path.join(folder, "x.npy"), np.ascontiguousarray(x, dtype=np.float32))
        np.save(os.path.join(folder, "y.npy"), y.astype(np.int64))
        times = {stage: [] for stage in args.stages}
        digests = set()
        for repeat in range(args.repeats):
            order = args.stages if repeat % 2 == 0 else args.stages[::-1]
            for stage in order:
                command = ["taskset", "-c", str(args.core), sys.executable, "-c", CHILD, os.path.abspath(stage),
                           folder, str(args.trees)]
                done = subprocess.run(command, capture_output=True, text=True, check=True)
                seconds, digest = done.stdout.split()
                times[stage].append(float(seconds))
                digests.add(digest)
    print(f"float32 {args.rows} x 50, {args.trees} trees, max_features 7, one thread on core {args.core}; "
          f"median of {args.repeats} interleaved runs")
    first = statistics.median(times[args.stages[0]])
    for stage in args.stages:
        runs = times[stage]
        median = statistics.median(runs)
        print(f"{median:8.3f} s  x {median / first:.4f}  (min {min(runs):.3f}, max {max(runs):.3f})  {stage}")
    if len(digests) != 1:
        raise SystemExit(f"the builds' predictions differ: {sorted(digests)}")


if __name__ == "__main__":
    main()

"""Thread scaling of histogram fits: time at n_jobs = processors over time at
n_jobs = 1, for a forest of one tree and one of four trees (255 bins, 200k x
100 float32 by default). One tree can only be sped up by its node histograms
running on every thread, four trees by tree workers and histograms together.

Repeats run interleaved (1 thread, all threads, 1 thread, ...) so that load
from elsewhere on the machine touches both sides alike; medians are printed
with their ratio. Every fit of one forest size must give the same trees
whatever the thread count, which the benchmark checks on the predictions.

Run: python bench/bench_thread_scaling.py [rows] [cols] [repeats]
"""

import os
import statistics
import sys
import time

import numpy as np

from mirask import _core


def timed_fit(x, y, trees, n_jobs):
    forest = _core.NativeForest()
    start = time.perf_counter()
    forest.fit(x, y, trees, 10, 0, max_bins=255, n_jobs=n_jobs)
    return time.perf_counter() - start, forest


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    cols = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    cores = len(os.sched_getaffinity(0))
    rng = np.random.default_rng(0)
    x = rng.standard_normal((rows, cols)).astype(np.float32)
    y = ((x[:, 0] + x[:, 1] * x[:, 2] + 0.5 * rng.standard_normal(rows)) > 0).astype(np.int64)
    probe = x[:2000]
    print(f"{rows} x {cols} float32, 255 bins, {cores} processors, {repeats} interleaved repeats")
    for trees in (1, 4):
        times = {1: [], cores: []}
        predictions = {}
        for _ in range(repeats):
            for jobs in (1, cores):
                seconds, forest = timed_fit(x, y, trees, jobs)
                times[jobs].append(seconds)
                predicted = forest.predict(probe)
                predictions.setdefault(jobs, predicted)
                if not np.array_equal(predictions[jobs], predicted):
                    raise SystemExit("predictions differ between repeats")
        if not np.array_equal(predictions[1], predictions[cores]):
            raise SystemExit(f"{trees} tree(s): predictions differ between n_jobs=1 and n_jobs={cores}")
        one = statistics.median(times[1])
        many = statistics.median(times[cores])
        print(f"{trees} tree(s): n_jobs=1 {one:7.3f} s   n_jobs={cores} {many:7.3f} s   "
              f"ratio {many / one:5.3f}   speed-up {one / many:4.1f}x")


if __name__ == "__main__":
    main()

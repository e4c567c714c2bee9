"""Histogram binning throughput: mirask's native binning against NumPy.

mirask bins a float64 matrix inside `fit(..., max_bins=255)`; both sides are
timed by wall clock around Python calls. The binning time of mirask is the
wall time of a fit of one tree of depth 0 (so no training to speak of) less
the wall time of the same fit stopped by an unknown criterion, which fails
right after the row sort and the label gathers, before the training data is
built: what is left is the check for infinite values, the quantile edges, the
row-major u8 codes of the rows in training order (the layout a histogram fit
trains on) and the fit's short remaining steps (the memory plan, a one-leaf
tree, the store-back). The stopped fit runs right before each full fit and
the difference is taken per pair. The NumPy reference does the same job on
one thread: the check for infinite values, 254 quantile edges per column with
np.quantile and every cell coded with np.searchsorted into a row-major
matrix. The headline compares mirask on one thread (n_jobs=1) with that
reference; mirask on every core stands beside it. Each round runs every
measurement once, in the same order, so that a slow spell of the machine
touches all of them alike; medians over the rounds.

Run: python bench/bench_binning.py [--quick] [--repeats R] [rows] [cols]
"""

import argparse
import os
import statistics
import time

import numpy as np

from mirask import _core


def stopped_fit_seconds(x, y):
    forest = _core.NativeForest()
    start = time.perf_counter()
    try:
        forest.fit(x, y, 1, 1, 0, criterion="none", max_depth=0, bootstrap=False, max_bins=255)
    except ValueError as error:
        assert str(error) == "unsupported criterion", error
    else:
        raise AssertionError("the fit did not stop at the criterion check")
    return time.perf_counter() - start


def native_binning_seconds(x, y, n_jobs):
    stopped = stopped_fit_seconds(x, y)
    forest = _core.NativeForest()
    start = time.perf_counter()
    forest.fit(x, y, 1, 1, 0, max_depth=0, bootstrap=False, max_bins=255, n_jobs=n_jobs)
    return time.perf_counter() - start - stopped


def numpy_binning_seconds(x):
    start = time.perf_counter()
    if np.isinf(x).any():
        raise ValueError("infinite value in x")
    quantiles = np.linspace(0, 1, 256)[1:-1]
    codes = np.empty(x.shape, dtype=np.uint8)
    for j in range(x.shape[1]):
        edges = np.unique(np.quantile(x[:, j], quantiles))
        codes[:, j] = np.searchsorted(edges, x[:, j], side="left")
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rows", type=int, nargs="?", default=1_000_000)
    parser.add_argument("cols", type=int, nargs="?", default=50)
    parser.add_argument("--quick", action="store_true", help="50,000 x 20: a smoke run")
    parser.add_argument("--repeats", type=int, default=5, help="interleaved rounds (default 5)")
    args = parser.parse_args()
    rows, cols = (50_000, 20) if args.quick else (args.rows, args.cols)
    rng = np.random.default_rng(0)
    x = rng.standard_normal((rows, cols))
    y = (x[:, 0] > 0).astype(np.int64)
    cells = rows * cols
    cores = len(os.sched_getaffinity(0))
    times = {"numpy": [], 1: [], cores: []}
    for _ in range(args.repeats):
        times["numpy"].append(numpy_binning_seconds(x))
        for jobs in (1, cores):
            times[jobs].append(native_binning_seconds(x, y, jobs))
    numpy_s, one_s, all_s = (statistics.median(times[key]) for key in ("numpy", 1, cores))
    print(f"{rows} x {cols} float64; median of {args.repeats} interleaved rounds, wall clock on both sides; "
          f"ratio = NumPy time / mirask time")
    print(f"{'':34} {'s':>8} {'Mcells/s':>9} {'ratio':>6}")
    print(f"{'numpy quantile+searchsorted, 1 thread':34} {numpy_s:8.3f} {cells / numpy_s / 1e6:9.1f}")
    print(f"{'mirask n_jobs=1':34} {one_s:8.3f} {cells / one_s / 1e6:9.1f} {numpy_s / one_s:6.1f}")
    print(f"{f'mirask n_jobs={cores} (every core)':34} {all_s:8.3f} {cells / all_s / 1e6:9.1f} {numpy_s / all_s:6.1f}")


if __name__ == "__main__":
    main()

"""Histogram binning throughput: mirask's native binning against NumPy.

mirask bins a float64 matrix inside `fit(..., max_bins=255)`. The binning
time is read from the fit profile: "data_preparation_seconds" (the input
check, quantile edges, u8 codes and the per-feature layout, plus label and
weight gathers in training order, which are linear in the rows and small)
minus "bin_layout_conversion_seconds" (the layout step, which NumPy does not
do); a forest of one tree of depth 0 keeps training out of it, and the row
sort is its own profile entry. The NumPy reference computes 254 quantile
edges per column with np.quantile and codes every cell with np.searchsorted,
on one thread. The headline compares mirask on one thread (n_jobs=1) with
that reference; mirask on every core stands beside it. Medians of 3 runs.

Run: python bench/bench_binning.py [--quick] [rows] [cols]
"""

import argparse
import os
import statistics
import time

import numpy as np

from mirask import _core


def native_binning_seconds(x, y, n_jobs):
    os.environ["MIRASK_PROFILE_FIT"] = "1"
    try:
        forest = _core.NativeForest()
        forest.fit(x, y, 1, 1, 0, max_depth=0, bootstrap=False, max_bins=255, n_jobs=n_jobs)
    finally:
        del os.environ["MIRASK_PROFILE_FIT"]
    profile = forest.fit_profile()
    return profile["data_preparation_seconds"] - profile["bin_layout_conversion_seconds"]


def numpy_binning_seconds(x):
    start = time.perf_counter()
    quantiles = np.linspace(0, 1, 256)[1:-1]
    codes = np.empty(x.shape, dtype=np.uint8)
    for j in range(x.shape[1]):
        edges = np.unique(np.quantile(x[:, j], quantiles))
        codes[:, j] = np.searchsorted(edges, x[:, j], side="left")
    return time.perf_counter() - start


def median_of(runs, measure, *args):
    return statistics.median(measure(*args) for _ in range(runs))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rows", type=int, nargs="?", default=1_000_000)
    parser.add_argument("cols", type=int, nargs="?", default=50)
    parser.add_argument("--quick", action="store_true", help="50,000 x 20: a smoke run")
    args = parser.parse_args()
    rows, cols = (50_000, 20) if args.quick else (args.rows, args.cols)
    rng = np.random.default_rng(0)
    x = rng.standard_normal((rows, cols))
    y = (x[:, 0] > 0).astype(np.int64)
    cells = rows * cols
    cores = os.cpu_count() or 1
    numpy_s = median_of(3, numpy_binning_seconds, x)
    one_s = median_of(3, native_binning_seconds, x, y, 1)
    all_s = median_of(3, native_binning_seconds, x, y, cores)
    print(f"{rows} x {cols} float64; median of 3 runs; ratio = NumPy time / mirask time")
    print(f"{'':34} {'s':>8} {'Mcells/s':>9} {'ratio':>6}")
    print(f"{'numpy quantile+searchsorted, 1 thread':34} {numpy_s:8.3f} {cells / numpy_s / 1e6:9.1f}")
    print(f"{'mirask n_jobs=1':34} {one_s:8.3f} {cells / one_s / 1e6:9.1f} {numpy_s / one_s:6.1f}")
    print(f"{f'mirask n_jobs={cores} (every core)':34} {all_s:8.3f} {cells / all_s / 1e6:9.1f} {numpy_s / all_s:6.1f}")


if __name__ == "__main__":
    main()

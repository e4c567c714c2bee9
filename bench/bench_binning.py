"""Histogram binning throughput: mirask's native binning against NumPy.

mirask bins a float64 matrix inside `fit(..., max_bins=255)`; a forest of one
tree of depth 0 makes training negligible, so the fit profile's
"data_preparation_seconds" is the binning time (edges and u8 codes). The NumPy
route computes 254 quantile edges per column with np.quantile and codes every
cell with np.searchsorted. Prints cells per second and the ratio.

Run: python bench/bench_binning.py [rows] [cols]
"""

import os
import sys
import time

import numpy as np

from mirask import _core


def native_binning_seconds(x, y, n_jobs):
    os.environ["MIRASK_PROFILE_FIT"] = "1"
    forest = _core.NativeForest()
    forest.fit(x, y, 1, 1, 0, max_depth=0, bootstrap=False, max_bins=255, n_jobs=n_jobs)
    del os.environ["MIRASK_PROFILE_FIT"]
    return forest.fit_profile()["data_preparation_seconds"]


def numpy_binning_seconds(x):
    start = time.perf_counter()
    quantiles = np.linspace(0, 1, 256)[1:-1]
    codes = np.empty(x.shape, dtype=np.uint8)
    for j in range(x.shape[1]):
        edges = np.unique(np.quantile(x[:, j], quantiles))
        codes[:, j] = np.searchsorted(edges, x[:, j], side="left")
    return time.perf_counter() - start


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    cols = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    rng = np.random.default_rng(0)
    x = rng.standard_normal((rows, cols))
    y = (x[:, 0] > 0).astype(np.int64)
    cells = rows * cols
    cores = os.cpu_count() or 1
    numpy_s = numpy_binning_seconds(x)
    print(f"{rows} x {cols} float64, {cores} cores")
    print(f"numpy quantile+searchsorted: {numpy_s:8.3f} s  {cells / numpy_s / 1e6:8.1f} Mcells/s")
    for jobs in sorted({1, cores}):
        native_s = native_binning_seconds(x, y, jobs)
        print(f"mirask n_jobs={jobs:<3}            : {native_s:8.3f} s  {cells / native_s / 1e6:8.1f} Mcells/s"
              f"  speed-up vs numpy {numpy_s / native_s:5.1f}x")


if __name__ == "__main__":
    main()

"""Canonical row order of fit against a stable numpy.lexsort of the same rows.

Every dense fit sorts its rows lexicographically by the columns, then the
label. The native time is the fit profile's "canonical_sort_seconds" of a fit
that stops at the criterion check, right after the sort and the input copy,
so no tree is grown. The NumPy route is np.lexsort over the label and every
column (stable, NaN last), the same permutation. Prints both times and the
ratio lexsort / native (above 1: native is faster).

Run: python bench/bench_canonical_order.py [rows]
"""

import os
import sys
import time

import numpy as np

from mirask import _core


def native_sort_seconds(x, y):
    os.environ["MIRASK_PROFILE_FIT"] = "1"
    try:
        forest = _core.NativeForest()
        try:
            forest.fit(x, y, 1, 1, 0, criterion="none")
        except ValueError as error:
            assert str(error) == "unsupported criterion", error
        return forest.fit_profile()["canonical_sort_seconds"]
    finally:
        del os.environ["MIRASK_PROFILE_FIT"]


def lexsort_seconds(x, y):
    start = time.perf_counter()
    np.lexsort((y,) + tuple(x[:, c] for c in range(x.shape[1] - 1, -1, -1)))
    return time.perf_counter() - start


def best_of(runs, measure, *args):
    return min(measure(*args) for _ in range(runs))


def matrices(rows, rng):
    yield "continuous", rng.standard_normal((rows, 1))
    yield "continuous", rng.standard_normal((rows, 30))
    yield "binary", rng.integers(0, 2, (rows, 1)).astype(np.float64)
    yield "binary", rng.integers(0, 2, (rows, 30)).astype(np.float64)
    yield "small ints", rng.integers(0, 10, (rows, 8)).astype(np.float64)
    x = rng.standard_normal((rows, 10))
    x[rng.random(x.shape) < 0.3] = np.nan
    yield "30% NaN", x
    yield "continuous f32", rng.standard_normal((rows, 10)).astype(np.float32)
    yield "one-hot first", np.hstack([np.zeros((rows, 3)), rng.standard_normal((rows, 5))])


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rng = np.random.default_rng(0)
    y = rng.integers(0, 2, rows).astype(np.int64)
    print(f"{rows} rows; best of 3 runs")
    print(f"{'data':>16} {'cols':>5} {'lexsort s':>10} {'native s':>10} {'ratio':>7}")
    for name, x in matrices(rows, rng):
        lexsort_s = best_of(3, lexsort_seconds, x, y)
        native_s = best_of(3, native_sort_seconds, x, y)
        print(f"{name:>16} {x.shape[1]:5d} {lexsort_s:10.4f} {native_s:10.4f} {lexsort_s / native_s:7.2f}")


if __name__ == "__main__":
    main()

"""Canonical row order of fit against the fastest NumPy route to the same order.

Every dense fit sorts its rows lexicographically by the columns, then the
label (a stable sort: rows equal in everything keep ascending index). Both
sides are timed by wall clock around Python calls. The native time is that of
a fit that stops at the criterion check, right after the sort and the label
gathers, so no tree is grown; it runs with max_bins=255, whose fit reads x in
place, so that x is not copied into the order before the check (the order is
the same in every mode).

NumPy gets the same permutation several ways, and each column mix is
compared against the fastest that applies to it:
- lexsort: np.lexsort over the label and every column;
- argsort+ties: constant columns dropped, a stable argsort of the first
  remaining column, then np.lexsort over the other columns and the label for
  the rows whose first values tie (a plain argsort when there are no ties);
- packed key: when every column holds few distinct values, their ranks
  (np.unique) and the label packed into one int64 key and one stable argsort.
Every route's order is checked against the order the fit stores
(`training_order()`). For each column mix, every round runs every route and
the native fit once, in the same order, so that a slow spell of the machine
touches all of them alike; times are medians over the rounds. Ratios are
NumPy / native: above 1, native is faster.

Run: python bench/bench_canonical_order.py [--quick] [--repeats R] [rows]
"""

import argparse
import math
import statistics
import time

import numpy as np

from mirask import _core


def native_sort_seconds(x, y):
    forest = _core.NativeForest()
    start = time.perf_counter()
    try:
        forest.fit(x, y, 1, 1, 0, criterion="none", max_bins=255)
    except ValueError as error:
        assert str(error) == "unsupported criterion", error
    else:
        raise AssertionError("the fit did not stop at the criterion check")
    return time.perf_counter() - start


def native_order(x, y):
    forest = _core.NativeForest()
    forest.fit(x, y, 1, 1, 0, max_depth=0, bootstrap=False, max_bins=255)
    return np.asarray(forest.training_order())


def lexsort_order(x, y):
    return np.lexsort((y,) + tuple(x[:, c] for c in range(x.shape[1] - 1, -1, -1)))


def argsort_ties_order(x, y):
    # Every row ties on a constant column, so such columns cannot change the
    # order and are dropped first.
    varying = [c for c in range(x.shape[1])
               if not (np.all(x[:, c] == x[0, c]) or np.all(np.isnan(x[:, c])))]
    if not varying:
        return np.argsort(y, kind="stable")
    x = x[:, varying]
    order = np.argsort(x[:, 0], kind="stable")
    first = x[order, 0]
    same = (first[1:] == first[:-1]) | (np.isnan(first[1:]) & np.isnan(first[:-1]))
    if not same.any():
        return order
    # Positions of a tie group are contiguous and groups ascend, so sorting
    # the tied positions by (group, later columns, label) keeps every group in
    # place; the stable sort keeps ascending rows within equal keys.
    group = np.concatenate(([0], np.cumsum(~same)))
    tied = np.flatnonzero(np.concatenate(([False], same)) | np.concatenate((same, [False])))
    rows = order[tied]
    keys = (y[rows],) + tuple(x[rows, c] for c in range(x.shape[1] - 1, 0, -1)) + (group[tied],)
    order[tied] = rows[np.lexsort(keys)]
    return order


def packed_key_order(x, y):
    # Ranks of each column's values (NaN last, -0.0 equal to 0.0), most
    # significant first, then the label; None when they do not fit in 63 bits.
    key = np.zeros(x.shape[0], dtype=np.int64)
    bits = 0
    for column in [x[:, c] for c in range(x.shape[1])] + [y]:
        values, ranks = np.unique(column, return_inverse=True)
        width = max(1, math.ceil(math.log2(len(values))))
        bits += width
        if bits > 63:
            return None
        key = (key << width) | ranks.reshape(-1).astype(np.int64)
    return np.argsort(key, kind="stable")


ROUTES = {"lexsort": lexsort_order, "argsort+ties": argsort_ties_order, "packed key": packed_key_order}


def timed(route, x, y):
    start = time.perf_counter()
    order = route(x, y)
    return time.perf_counter() - start, order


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
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rows", type=int, nargs="?", default=1_000_000)
    parser.add_argument("--quick", action="store_true", help="20,000 rows: a smoke run")
    parser.add_argument("--repeats", type=int, default=5, help="interleaved rounds (default 5)")
    args = parser.parse_args()
    rows = 20_000 if args.quick else args.rows
    runs = args.repeats
    rng = np.random.default_rng(0)
    y = rng.integers(0, 2, rows).astype(np.int64)
    print(f"{rows} rows; median of {runs} interleaved rounds, wall clock on both sides; every order checked "
          f"against training_order()")
    print(f"{'data':>16} {'cols':>5} {'lexsort s':>10} {'fastest NumPy':>14} {'s':>8} {'native s':>9} "
          f"{'x lexsort':>9} {'x fastest':>9}")
    for name, x in matrices(rows, rng):
        expected = native_order(x, y)
        times = {route_name: [] for route_name in ROUTES}
        applies = dict(ROUTES)
        native_times = []
        for _ in range(runs):
            for route_name, route in list(applies.items()):
                elapsed, order = timed(route, x, y)
                if order is None:
                    del applies[route_name]
                    continue
                assert np.array_equal(order, expected), f"{route_name} differs from the fit's order on {name}"
                times[route_name].append(elapsed)
            native_times.append(native_sort_seconds(x, y))
        seconds = {route_name: statistics.median(t) for route_name, t in times.items() if t}
        native_s = statistics.median(native_times)
        fastest = min(seconds, key=seconds.get)
        print(f"{name:>16} {x.shape[1]:5d} {seconds['lexsort']:10.4f} {fastest:>14} {seconds[fastest]:8.4f} "
              f"{native_s:9.4f} {seconds['lexsort'] / native_s:9.2f} {seconds[fastest] / native_s:9.2f}",
              flush=True)


if __name__ == "__main__":
    main()

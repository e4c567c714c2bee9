"""gain_importances against scikit-learn's ExtraTreesClassifier on the same virtual matrix.

The virtual matrix is the real columns followed by as many shadow columns,
each a row-permuted copy of a real column. mirask reads the shadows through
the row maps without materialising them; scikit-learn is given the matrix
NumPy builds, timed on its own ("build"), and fits ExtraTreesClassifier with
the same tree count and depth, max_features = floor(sqrt(columns))
(scikit-learn's "sqrt"), bootstrap=True and every core, then reads
feature_importances_ ("fit"). The repeats of the two sides are interleaved,
so a change in the machine's load hits both alike, and every time shown is
the median over the repeats. Ratios are mirask / scikit-learn (below 1:
mirask is faster), once against build + fit and once against the fit alone.

Run: python bench/bench_gain_importances.py [--quick] [--repeats R] [--trees T] [--depth D]
"""

import argparse
import math
import os
import statistics
import time

import numpy as np
from sklearn.datasets import make_classification
from sklearn.ensemble import ExtraTreesClassifier

from mirask import _tovrel_core


def virtual_matrix_inputs(rows, real_cols):
    informative = max(2, real_cols // 10)
    x, y = make_classification(n_samples=rows, n_features=real_cols, n_informative=informative, n_redundant=0,
                               shuffle=False, random_state=0)
    rng = np.random.default_rng(1)
    active = np.arange(real_cols, dtype=np.int64)
    sources = np.arange(real_cols, dtype=np.int64)
    permutations = np.stack([rng.permutation(rows) for _ in range(real_cols)]).astype(np.int64)
    return np.ascontiguousarray(x), y.astype(np.int64), active, sources, permutations, informative


def timed(run):
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def compare(rows, real_cols, trees, depth, repeats):
    x, y, active, sources, permutations, informative = virtual_matrix_inputs(rows, real_cols)
    columns = len(active) + len(sources)
    max_features = math.isqrt(columns)

    def run_mirask():
        return _tovrel_core.gain_importances(x, y, active, sources, permutations, trees, depth, 7, 255, 11)

    def build_matrix():
        shadows = np.column_stack([x[permutations[k], sources[k]] for k in range(len(sources))])
        return np.hstack([x[:, active], shadows])

    def fit_sklearn(matrix):
        forest = ExtraTreesClassifier(n_estimators=trees, max_depth=depth, max_features=max_features,
                                      bootstrap=True, n_jobs=-1, random_state=7)
        forest.fit(matrix, y)
        return forest.feature_importances_

    times = {"mirask": [], "prep": [], "train": [], "build": [], "fit": []}
    for _ in range(repeats):
        seconds, (importances, prep_s, train_s) = timed(run_mirask)
        times["mirask"].append(seconds)
        times["prep"].append(prep_s)
        times["train"].append(train_s)
        seconds, matrix = timed(build_matrix)
        times["build"].append(seconds)
        seconds, sklearn_importances = timed(lambda: fit_sklearn(matrix))
        times["fit"].append(seconds)
        del matrix
    importances = np.asarray(importances)
    medians = {name: statistics.median(values) for name, values in times.items()}
    with_build = [m / (b + f) for m, b, f in zip(times["mirask"], times["build"], times["fit"])]
    fit_only = [m / f for m, f in zip(times["mirask"], times["fit"])]
    return {
        "shape": f"{rows} x ({real_cols} + {real_cols})",
        "max_features": max_features,
        **medians,
        "ratio": statistics.median(with_build),
        "ratio_fit": statistics.median(fit_only),
        "informative": (importances[:informative].sum(), sklearn_importances[:informative].sum()),
        "best_shadow": (importances[real_cols:].max(), sklearn_importances[real_cols:].max()),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="2,000 x (20 + 20) columns, 20 trees: a smoke run")
    parser.add_argument("--repeats", type=int, default=None, help="interleaved repeats per side (default 3)")
    parser.add_argument("--trees", type=int, default=None)
    parser.add_argument("--depth", type=int, default=10)
    args = parser.parse_args()
    if args.quick:
        sizes, trees, repeats = [(2_000, 20)], args.trees or 20, args.repeats or 1
    else:
        sizes, trees, repeats = [(10_000, 100), (100_000, 200)], args.trees or 100, args.repeats or 3
    cores = len(os.sched_getaffinity(0))
    print(f"{trees} trees, depth {args.depth}, bootstrap, {cores} cores, median of {repeats} interleaved "
          f"repeats; ratio = mirask / scikit-learn (build + fit, and fit alone; median of the per-repeat ratios)")
    print(f"{'rows x (real + shadow)':>24} {'mtry':>4} {'mirask s':>9} {'(prep':>7} {'train)':>7} "
          f"{'build s':>8} {'fit s':>8} {'ratio':>6} {'fit only':>8}  {'informative mk/sk':>18}  "
          f"{'best shadow mk/sk':>18}")
    for rows, real_cols in sizes:
        r = compare(rows, real_cols, trees, args.depth, repeats)
        print(f"{r['shape']:>24} {r['max_features']:4d} {r['mirask']:9.3f} {r['prep']:7.3f} {r['train']:7.3f} "
              f"{r['build']:8.3f} {r['fit']:8.3f} {r['ratio']:6.3f} {r['ratio_fit']:8.3f}  "
              f"{r['informative'][0]:8.3f} / {r['informative'][1]:.3f}  "
              f"{r['best_shadow'][0]:8.4f} / {r['best_shadow'][1]:.4f}", flush=True)


if __name__ == "__main__":
    main()

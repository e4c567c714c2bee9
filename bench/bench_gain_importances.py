"""gain_importances against scikit-learn's ExtraTreesClassifier on the same virtual matrix.

The virtual matrix is the real columns followed by as many shadow columns,
each a row-permuted copy of a real column, built with NumPy. mirask reads the
shadows through the row maps without materialising them; scikit-learn is
given the matrix NumPy builds (the build is inside its timing) and fits
ExtraTreesClassifier with the same tree count and depth, max_features =
floor(sqrt(columns)) (scikit-learn's "sqrt"), bootstrap=True and every core,
then reads feature_importances_. Each side is timed end to end, best of
`repeats`. Ratio = mirask / scikit-learn (below 1: mirask is faster).

Run: python bench/bench_gain_importances.py [--quick] [--trees T] [--depth D]
"""

import argparse
import math
import os
import time

import numpy as np
from sklearn.datasets import make_classification
from sklearn.ensemble import ExtraTreesClassifier

from mirask import _tovrel_core


def best_seconds(run, repeats):
    best, best_result = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        elapsed = time.perf_counter() - start
        if elapsed < best:
            best, best_result = elapsed, result
    return best, best_result


def virtual_matrix_inputs(rows, real_cols):
    informative = max(2, real_cols // 10)
    x, y = make_classification(n_samples=rows, n_features=real_cols, n_informative=informative, n_redundant=0,
                               shuffle=False, random_state=0)
    rng = np.random.default_rng(1)
    active = np.arange(real_cols, dtype=np.int64)
    sources = np.arange(real_cols, dtype=np.int64)
    permutations = np.stack([rng.permutation(rows) for _ in range(real_cols)]).astype(np.int64)
    return np.ascontiguousarray(x), y.astype(np.int64), active, sources, permutations, informative


def compare(rows, real_cols, trees, depth, repeats):
    x, y, active, sources, permutations, informative = virtual_matrix_inputs(rows, real_cols)
    columns = len(active) + len(sources)
    max_features = math.isqrt(columns)

    def run_mirask():
        return _tovrel_core.gain_importances(x, y, active, sources, permutations, trees, depth, 7, 255, 11)

    def run_sklearn():
        shadows = np.column_stack([x[permutations[k], sources[k]] for k in range(len(sources))])
        matrix = np.hstack([x[:, active], shadows])
        forest = ExtraTreesClassifier(n_estimators=trees, max_depth=depth, max_features=max_features,
                                      bootstrap=True, n_jobs=-1, random_state=7)
        forest.fit(matrix, y)
        return forest.feature_importances_

    mirask_s, (importances, prep_s, train_s) = best_seconds(run_mirask, repeats)
    sklearn_s, sklearn_importances = best_seconds(run_sklearn, repeats)
    importances = np.asarray(importances)
    return {
        "shape": f"{rows} x ({real_cols} + {real_cols})",
        "max_features": max_features,
        "mirask": mirask_s, "prep": prep_s, "train": train_s, "sklearn": sklearn_s,
        "informative": (importances[:informative].sum(), sklearn_importances[:informative].sum()),
        "best_shadow": (importances[real_cols:].max(), sklearn_importances[real_cols:].max()),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="2,000 x (20 + 20) columns, 20 trees: a smoke run")
    parser.add_argument("--trees", type=int, default=None)
    parser.add_argument("--depth", type=int, default=10)
    args = parser.parse_args()
    if args.quick:
        sizes, trees, repeats = [(2_000, 20)], args.trees or 20, 1
    else:
        sizes, trees, repeats = [(10_000, 100), (100_000, 200)], args.trees or 200, 2
    print(f"{trees} trees, depth {args.depth}, bootstrap, {os.cpu_count()} cores, best of {repeats}; "
          f"ratio = mirask / scikit-learn")
    print(f"{'rows x (real + shadow)':>24} {'mtry':>4} {'mirask s':>9} {'(prep':>7} {'train)':>7} "
          f"{'sklearn s':>9} {'ratio':>6}  {'informative share mk/sk':>24}  {'best shadow mk/sk':>18}")
    for rows, real_cols in sizes:
        r = compare(rows, real_cols, trees, args.depth, repeats)
        print(f"{r['shape']:>24} {r['max_features']:4d} {r['mirask']:9.3f} {r['prep']:7.3f} {r['train']:7.3f} "
              f"{r['sklearn']:9.3f} {r['mirask'] / r['sklearn']:6.3f}  "
              f"{r['informative'][0]:11.3f} / {r['informative'][1]:.3f}  "
              f"{r['best_shadow'][0]:8.4f} / {r['best_shadow'][1]:.4f}", flush=True)


if __name__ == "__main__":
    main()

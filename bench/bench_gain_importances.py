"""One gain_importances call against scikit-learn's extremely randomised forest.

mirask trains one extremely randomised forest over real columns followed by
shadow columns (row-permuted copies) without materialising the shadows and
returns per-tree-normalised gain importances. The scikit-learn route builds
the same matrix explicitly, fits ExtraTreesClassifier(max_features="sqrt",
bootstrap=True) with the same tree count and depth on every core, and reads
feature_importances_. Each side is timed end to end, best of `repeats`;
prints seconds and the ratio.

Run: python bench/bench_gain_importances.py [rows] [real_cols] [shadow_cols] [trees] [depth]
"""

import os
import sys
import time

import numpy as np
from sklearn.datasets import make_classification
from sklearn.ensemble import ExtraTreesClassifier

from mirask import _tovrel_core


def best_seconds(run, repeats):
    best = float("inf")
    best_result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        elapsed = time.perf_counter() - start
        if elapsed < best:
            best, best_result = elapsed, result
    return best, best_result


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    real_cols = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    shadow_cols = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    trees = int(sys.argv[4]) if len(sys.argv) > 4 else 200
    depth = int(sys.argv[5]) if len(sys.argv) > 5 else 10
    repeats = 3
    bins = 255

    x, y = make_classification(n_samples=rows, n_features=real_cols, n_informative=max(2, real_cols // 5),
                               n_redundant=0, shuffle=False, random_state=0)
    x = np.ascontiguousarray(x, dtype=np.float64)
    y = y.astype(np.int64)
    rng = np.random.default_rng(1)
    active = np.arange(real_cols, dtype=np.int64)
    sources = rng.integers(0, real_cols, size=shadow_cols).astype(np.int64)
    permutations = np.stack([rng.permutation(rows) for _ in range(shadow_cols)]).astype(np.int64)

    def run_mirask():
        return _tovrel_core.gain_importances(x, y, active, sources, permutations, trees, depth, 7, bins, 11)

    def run_sklearn():
        shadows = np.column_stack([x[permutations[k], sources[k]] for k in range(shadow_cols)])
        matrix = np.hstack([x[:, active], shadows])
        forest = ExtraTreesClassifier(n_estimators=trees, max_depth=depth, max_features="sqrt", bootstrap=True,
                                      n_jobs=-1, random_state=7)
        forest.fit(matrix, y)
        return forest.feature_importances_

    mirask_s, (importances, prep_s, train_s) = best_seconds(run_mirask, repeats)
    sklearn_s, sklearn_importances = best_seconds(run_sklearn, repeats)

    n_features = real_cols + shadow_cols
    print(f"{rows} rows x ({real_cols} real + {shadow_cols} shadow) columns, {trees} trees, depth {depth}, "
          f"{os.cpu_count()} cores")
    print(f"mirask gain_importances      : {mirask_s:8.3f} s  (preparation {prep_s:.3f} s, training {train_s:.3f} s)")
    print(f"sklearn ExtraTreesClassifier : {sklearn_s:8.3f} s")
    print(f"sklearn / mirask             : {sklearn_s / mirask_s:8.2f}x")
    informative = max(2, real_cols // 5)
    print(f"importance share of the {informative} informative columns: "
          f"mirask {sum(importances[:informative]):.3f}, sklearn {sklearn_importances[:informative].sum():.3f}; "
          f"best shadow: mirask {max(importances[real_cols:n_features]):.4f}, "
          f"sklearn {sklearn_importances[real_cols:].max():.4f}")


if __name__ == "__main__":
    main()

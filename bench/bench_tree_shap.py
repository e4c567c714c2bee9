"""Native TreeSHAP against shap.TreeExplainer on forests of the same size.

Both explain the forest's class probabilities with path-dependent TreeSHAP
(shap's default without background data) on the same trees: mirask's forest
(100 trees, max_depth 10) is exported through shap_tree_arrays into shap's
dictionary model form, and the same 1,000 rows are explained by tree_shap and
by shap.TreeExplainer(...).shap_values; the largest difference of the values
shows the two compute the same thing. Also times shap_importances on one and
on every core, and, for scale, shap on a scikit-learn forest fitted with the
same settings. Ratios are mirask / shap on the same trees.

Run: python bench/bench_tree_shap.py [--quick] [--rows N] [--trees T] [--max-depth D]
"""

import argparse
import os
import time

import numpy as np
import shap
from sklearn.ensemble import RandomForestClassifier

from mirask import _core


def best_of(repeats, function):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def exported_ensemble(forest, n_trees):
    trees = []
    for left, right, feature, threshold, cover, values, missing_left in forest.shap_tree_arrays():
        left = np.asarray(left, dtype=np.int32)
        right = np.asarray(right, dtype=np.int32)
        trees.append(
            {
                "children_left": left,
                "children_right": right,
                "children_default": np.where(np.asarray(missing_left) == 1, left, right).astype(np.int32),
                "features": np.asarray(feature, dtype=np.int32),
                "thresholds": np.asarray(threshold, dtype=np.float64),
                "values": np.asarray(values, dtype=np.float64).reshape(len(left), -1) / n_trees,
                "node_sample_weight": np.asarray(cover, dtype=np.float64),
            }
        )
    return {"trees": trees, "tree_output": "raw_value", "input_dtype": np.float64}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="100 rows, 20 trees: a smoke run")
    parser.add_argument("--rows", type=int, default=None, help="rows to explain (default 1000)")
    parser.add_argument("--trees", type=int, default=None, help="trees (default 100)")
    parser.add_argument("--max-depth", type=int, default=10)
    args = parser.parse_args()
    explained = args.rows or (100 if args.quick else 1000)
    n_trees = args.trees or (20 if args.quick else 100)
    max_depth = args.max_depth
    repeats = 1 if args.quick else 3
    cores = os.cpu_count() or 1
    rows, cols, classes = 20000, 20, 3
    rng = np.random.default_rng(0)
    x = rng.standard_normal((rows, cols))
    score = x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + 0.3 * rng.standard_normal(rows)
    y = np.digitize(score, np.quantile(score, [1 / 3, 2 / 3])).astype(np.int64)
    max_features = int(np.sqrt(cols))
    x_explain = np.ascontiguousarray(x[:explained])

    forest = _core.NativeForest()
    forest.fit(x, y, n_trees, max_features, 0, max_depth=max_depth, n_jobs=cores)
    sklearn_forest = RandomForestClassifier(
        n_estimators=n_trees, max_depth=max_depth, max_features=max_features, random_state=0, n_jobs=-1
    ).fit(x, y)
    nodes = sum(len(arrays[0]) for arrays in forest.shap_tree_arrays())
    sklearn_nodes = sum(tree.tree_.node_count for tree in sklearn_forest.estimators_)

    exported = exported_ensemble(forest, n_trees)
    shap_s, shap_values = best_of(
        repeats, lambda: shap.TreeExplainer(exported).shap_values(x_explain, check_additivity=False))
    native_s, (native_values, _) = best_of(repeats, lambda: forest.tree_shap(x_explain))
    # shap returns rows x features x classes, as tree_shap does.
    difference = np.max(np.abs(np.asarray(native_values) - np.asarray(shap_values)))
    sklearn_s, _ = best_of(
        repeats, lambda: shap.TreeExplainer(sklearn_forest).shap_values(x_explain, check_additivity=False))

    print(f"{explained} rows explained, {cols} features, {classes} classes, {n_trees} trees, max_depth {max_depth}, "
          f"{cores} cores, best of {repeats}; ratio = mirask / shap (below 1: mirask is faster)")
    print(f"nodes: mirask {nodes}, scikit-learn {sklearn_nodes}; "
          f"largest |mirask - shap| on the same trees {difference:.2e}")
    print(f"{'':40} {'seconds':>8} {'ratio':>7}")
    print(f"{'shap.TreeExplainer, mirask trees':40} {shap_s:8.3f} {1.0:7.3f}")
    print(f"{'mirask tree_shap (calling thread)':40} {native_s:8.3f} {native_s / shap_s:7.3f}")
    for jobs in sorted({1, cores}):
        importance_s, _ = best_of(repeats, lambda: forest.shap_importances(x_explain, n_jobs=jobs))
        label = f"mirask shap_importances n_jobs={jobs}"
        print(f"{label:40} {importance_s:8.3f} {importance_s / shap_s:7.3f}")
    print(f"{'shap.TreeExplainer, sklearn forest':40} {sklearn_s:8.3f} {sklearn_s / shap_s:7.3f}")


if __name__ == "__main__":
    main()

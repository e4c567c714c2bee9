"""Native TreeSHAP against shap.TreeExplainer on forests of the same size.

Both explain the forest's class probabilities with path-dependent TreeSHAP
(shap's default without background data). mirask's forest and a
scikit-learn RandomForestClassifier are fitted with the same settings (trees,
depth, max_features, bootstrap) on the same data, and the same rows are
explained. Also times mirask's threaded shap_importances and, as a check that
the comparison is like for like, shap.TreeExplainer on mirask's own exported
trees. Prints seconds and the ratios.

Run: python bench/bench_tree_shap.py [rows_explained] [trees] [max_depth]
"""

import os
import sys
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
    explained = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    n_trees = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    max_depth = int(sys.argv[3]) if len(sys.argv) > 3 else 12
    rows, cols, classes = 20000, 20, 3
    rng = np.random.default_rng(0)
    x = rng.standard_normal((rows, cols))
    score = x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + 0.3 * rng.standard_normal(rows)
    y = np.digitize(score, np.quantile(score, [1 / 3, 2 / 3])).astype(np.int64)
    max_features = int(np.sqrt(cols))
    x_explain = np.ascontiguousarray(x[:explained])

    forest = _core.NativeForest()
    forest.fit(x, y, n_trees, max_features, 0, max_depth=max_depth, n_jobs=os.cpu_count() or 1)
    sklearn_forest = RandomForestClassifier(
        n_estimators=n_trees, max_depth=max_depth, max_features=max_features, random_state=0, n_jobs=-1
    ).fit(x, y)
    nodes = sum(len(arrays[0]) for arrays in forest.shap_tree_arrays())
    sklearn_nodes = sum(tree.tree_.node_count for tree in sklearn_forest.estimators_)

    native_s, _ = best_of(3, lambda: forest.tree_shap(x_explain))
    shap_s, _ = best_of(3, lambda: shap.TreeExplainer(sklearn_forest).shap_values(x_explain, check_additivity=False))
    exported = exported_ensemble(forest, n_trees)
    shap_own_s, _ = best_of(3, lambda: shap.TreeExplainer(exported).shap_values(x_explain, check_additivity=False))

    print(f"{explained} rows x {cols} features, {classes} classes, {n_trees} trees, max_depth {max_depth}")
    print(f"nodes: mirask {nodes}, scikit-learn {sklearn_nodes}")
    print(f"shap.TreeExplainer, sklearn forest   : {shap_s:8.3f} s")
    print(f"shap.TreeExplainer, mirask's trees   : {shap_own_s:8.3f} s")
    print(f"mirask tree_shap (one thread)        : {native_s:8.3f} s  ratio shap/mirask {shap_s / native_s:5.2f}x"
          f" (same trees: {shap_own_s / native_s:5.2f}x)")
    for jobs in sorted({1, os.cpu_count() or 1}):
        importance_s, _ = best_of(3, lambda: forest.shap_importances(x_explain, n_jobs=jobs))
        print(f"mirask shap_importances n_jobs={jobs:<3} : {importance_s:8.3f} s  ratio shap/mirask"
              f" {shap_s / importance_s:5.2f}x")


if __name__ == "__main__":
    main()

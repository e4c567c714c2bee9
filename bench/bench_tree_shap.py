"""Native TreeSHAP against shap.TreeExplainer on forests of the same size.

Both explain the forest's class probabilities with path-dependent TreeSHAP
(shap's default without background data) on the same trees: mirask's forest
(100 trees, max_depth 10) is exported through shap_tree_arrays into shap's
dictionary model form, and the same 1,000 rows are explained by tree_shap and
by shap.TreeExplainer(...).shap_values; the largest difference of the values
shows the two compute the same thing.

shap's side is timed in two parts, the TreeExplainer build (reading the
model) and shap_values, and both are printed. mirask has no separate build:
every tree_shap and shap_importances call flattens the stored forest itself,
so each mirask row has two ratios, against shap_values alone and against
build + shap_values.

Thread counts match on every line. shap's TreeSHAP runs on one thread, so
tree_shap (calling thread) and shap_importances n_jobs=1 are set against shap
on one thread (NumPy's pools held to one thread too), and shap_importances on
every core against shap_values of the same rows split into one chunk per core
over as many forked processes (their explainer is built before the pool
starts and their first call is not timed, so neither the build nor the
process start is). The importance
references add the NumPy reduction of shap's values to what shap_importances
returns (the class-averaged absolute values summed over rows, normalised),
and the two importances are checked to agree. For scale, shap on a
scikit-learn forest fitted with the same settings.

Each round runs every measurement once, in the same order, so that a slow
spell of the machine touches all of them alike; every time printed is the
median over the rounds. Ratios are mirask / shap (below 1: mirask is faster).

Run: python bench/bench_tree_shap.py [--quick] [--rows N] [--trees T] [--max-depth D] [--repeats R]
"""

import argparse
import multiprocessing
import os
import statistics
import time

import numpy as np
import shap
from sklearn.ensemble import RandomForestClassifier
from threadpoolctl import threadpool_limits

from mirask import _core


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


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


def shap_values(explainer, x):
    return np.asarray(explainer.shap_values(x, check_additivity=False))


def importances_from(values):
    # shap_importances: the class-averaged absolute values summed over rows,
    # normalised to sum to 1.
    totals = np.abs(values).mean(axis=2).sum(axis=0)
    return totals / totals.sum()


# The explainer each forked worker inherits; set before the pool starts.
_worker_explainer = None


def worker_shap_values(rows):
    return shap_values(_worker_explainer, rows)


def main():
    global _worker_explainer
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="100 rows, 20 trees, 1 round: a smoke run")
    parser.add_argument("--rows", type=int, default=None, help="rows to explain (default 1000)")
    parser.add_argument("--trees", type=int, default=None, help="trees (default 100)")
    parser.add_argument("--max-depth", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=None, help="interleaved rounds (default 5, quick 1)")
    args = parser.parse_args()
    explained = args.rows or (100 if args.quick else 1000)
    n_trees = args.trees or (20 if args.quick else 100)
    max_depth = args.max_depth
    repeats = args.repeats or (1 if args.quick else 5)
    cores = len(os.sched_getaffinity(0))
    rows, cols, classes = 20000, 20, 3
    rng = np.random.default_rng(0)
    x = rng.standard_normal((rows, cols))
    score = x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + 0.3 * rng.standard_normal(rows)
    y = np.digitize(score, np.quantile(score, [1 / 3, 2 / 3])).astype(np.int64)
    max_features = int(np.sqrt(cols))
    x_explain = np.ascontiguousarray(x[:explained])
    chunks = np.array_split(x_explain, min(cores, explained))

    forest = _core.NativeForest()
    forest.fit(x, y, n_trees, max_features, 0, max_depth=max_depth, n_jobs=cores)
    sklearn_forest = RandomForestClassifier(
        n_estimators=n_trees, max_depth=max_depth, max_features=max_features, random_state=0, n_jobs=-1
    ).fit(x, y)
    nodes = sum(len(arrays[0]) for arrays in forest.shap_tree_arrays())
    sklearn_nodes = sum(tree.tree_.node_count for tree in sklearn_forest.estimators_)
    exported = exported_ensemble(forest, n_trees)

    times = {}

    def record(name, seconds):
        times.setdefault(name, []).append(seconds)

    # NumPy's pools stay at one thread for shap, in the forked workers too;
    # mirask's native threads are its own and not limited by this.
    limits = threadpool_limits(limits=1)
    _worker_explainer = shap.TreeExplainer(exported)
    pool = multiprocessing.get_context("fork").Pool(len(chunks))
    try:
        # The workers' first call is not timed.
        pool.map(worker_shap_values, chunks)
        for _ in range(repeats):
            seconds, explainer = timed(lambda: shap.TreeExplainer(exported))
            record("shap build", seconds)
            seconds, values = timed(lambda: shap_values(explainer, x_explain))
            record("shap values", seconds)
            seconds, reference = timed(lambda: importances_from(values))
            record("reduction", seconds)
            seconds, (native_values, _) = timed(lambda: forest.tree_shap(x_explain))
            record("tree_shap", seconds)
            seconds, native_importances = timed(lambda: forest.shap_importances(x_explain, n_jobs=1))
            record("importances 1", seconds)
            seconds, parts = timed(lambda: pool.map(worker_shap_values, chunks))
            record("shap values pool", seconds)
            pool_values = np.concatenate(parts, axis=0)
            seconds, pool_reference = timed(lambda: importances_from(pool_values))
            record("pool reduction", seconds)
            seconds, native_importances_all = timed(lambda: forest.shap_importances(x_explain, n_jobs=cores))
            record("importances all", seconds)
            seconds, sklearn_explainer = timed(lambda: shap.TreeExplainer(sklearn_forest))
            record("sklearn build", seconds)
            seconds, _ = timed(lambda: shap_values(sklearn_explainer, x_explain))
            record("sklearn values", seconds)
    finally:
        pool.terminate()
        limits.restore_original_limits()

    # shap returns rows x features x classes, as tree_shap does.
    difference = np.max(np.abs(np.asarray(native_values) - values))
    assert np.array_equal(pool_values, values), "shap's values differ between one process and the pool"
    importance_difference = max(np.max(np.abs(np.asarray(native_importances) - reference)),
                                np.max(np.abs(np.asarray(native_importances_all) - pool_reference)))
    m = {name: statistics.median(seconds) for name, seconds in times.items()}

    print(f"{explained} rows explained, {cols} features, {classes} classes, {n_trees} trees, max_depth {max_depth}, "
          f"{cores} cores, median of {repeats} interleaved rounds; ratio = mirask / shap (below 1: mirask is faster)")
    print(f"nodes: mirask {nodes}, scikit-learn {sklearn_nodes}; on the same trees largest |mirask - shap| "
          f"{difference:.2e} (values), {importance_difference:.2e} (importances)")
    print(f"{'':52} {'seconds':>8} {'x values':>9} {'x build+values':>15}")

    def line(label, seconds, values_s=None, build_s=0.0):
        ratios = f"{seconds / values_s:9.3f} {seconds / (build_s + values_s):15.3f}" if values_s else ""
        print(f"{label:52} {seconds:8.3f} {ratios}".rstrip())

    line("shap.TreeExplainer build, mirask trees", m["shap build"])
    line("shap_values, mirask trees, 1 thread", m["shap values"])
    line("mirask tree_shap (calling thread)", m["tree_shap"], m["shap values"], m["shap build"])
    line("shap_values + reduction, 1 thread", m["shap values"] + m["reduction"])
    line("mirask shap_importances n_jobs=1", m["importances 1"], m["shap values"] + m["reduction"],
         m["shap build"])
    line(f"shap_values + reduction, {len(chunks)} forked processes", m["shap values pool"] + m["pool reduction"])
    line(f"mirask shap_importances n_jobs={cores}", m["importances all"],
         m["shap values pool"] + m["pool reduction"], m["shap build"])
    line("shap.TreeExplainer build, sklearn forest", m["sklearn build"])
    line("shap_values, sklearn forest, 1 thread", m["sklearn values"])
    print(f"sklearn forest / mirask trees, shap_values on 1 thread: {m['sklearn values'] / m['shap values']:.3f}")


if __name__ == "__main__":
    main()

"""NativeForest fit and predict_proba against scikit-learn's RandomForestClassifier.

On make_classification data (50 features, 10 informative) every model is
trained with 100 trees, max_features = floor(sqrt(50)) = 7, bootstrap and all
cores: NativeForest exact, NativeForest max_bins=255 and
RandomForestClassifier. Each model runs in a child interpreter of its own,
which makes the data, fits, predicts the held-out quarter and reports its
times and accuracy; the child's peak resident memory comes from
getrusage(RUSAGE_CHILDREN) after it has exited, so native allocations count
(tracemalloc sees only Python's). Ratios are mirask / scikit-learn: below 1
is faster or smaller.

Run: python bench/bench_fit_predict.py [--quick]
"""

import argparse
import json
import math
import os
import subprocess
import sys

CHILD = r"""
import json, sys, time
import numpy as np
from sklearn.datasets import make_classification

rows, features, trees, model = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
cores = int(sys.argv[5])
max_features = int(sys.argv[6])
x, y = make_classification(n_samples=rows, n_features=features, n_informative=10, random_state=0)
y = y.astype(np.int64)
split = rows * 3 // 4
x_train, y_train, x_test, y_test = x[:split], y[:split], x[split:], y[split:]

if model == "sklearn":
    from sklearn.ensemble import RandomForestClassifier
    forest = RandomForestClassifier(n_estimators=trees, max_features=max_features, bootstrap=True,
                                    n_jobs=cores, random_state=0)
    fit = lambda: forest.fit(x_train, y_train)
    proba = lambda: forest.predict_proba(x_test)
else:
    from mirask._core import NativeForest
    settings = {"max_bins": 255} if model == "mirask max_bins=255" else {}
    forest = NativeForest()
    fit = lambda: forest.fit(x_train, y_train, trees, max_features, 0, bootstrap=True, n_jobs=cores, **settings)
    proba = lambda: np.asarray(forest.predict_proba(x_test))

start = time.perf_counter()
fit()
fit_seconds = time.perf_counter() - start
start = time.perf_counter()
probabilities = proba()
predict_seconds = time.perf_counter() - start
accuracy = float(np.mean(np.argmax(probabilities, axis=1) == y_test))
print(json.dumps({"fit": fit_seconds, "predict": predict_seconds, "accuracy": accuracy}))
"""

MODELS = ["sklearn", "mirask exact", "mirask max_bins=255"]


def run_model(rows, features, trees, model, cores, max_features):
    # RUSAGE_CHILDREN reports the largest peak of all waited-for children, so
    # each reading is taken in a fresh intermediate process with one child.
    script = (
        "import resource, subprocess, sys, json\n"
        "done = subprocess.run(sys.argv[1:], capture_output=True, text=True)\n"
        "if done.returncode: sys.stderr.write(done.stderr); sys.exit(done.returncode)\n"
        "result = json.loads(done.stdout.strip().splitlines()[-1])\n"
        "result['peak_mib'] = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024\n"
        "print(json.dumps(result))\n"
    )
    command = [sys.executable, "-c", script, sys.executable, "-c", CHILD,
               str(rows), str(features), str(trees), model, str(cores), str(max_features)]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode:
        raise SystemExit(f"{model} at {rows} rows failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="20,000 rows and 20 trees: a smoke run")
    parser.add_argument("--rows", type=int, nargs="+", default=None, help="row counts (default 200000 1000000)")
    args = parser.parse_args()
    features = 50
    sizes, trees = ([20_000], 20) if args.quick else ([200_000, 1_000_000], 100)
    if args.rows:
        sizes = args.rows
    cores = os.cpu_count() or 1
    max_features = math.isqrt(features)
    print(f"make_classification, {features} features (10 informative), {trees} trees, max_features "
          f"{max_features}, bootstrap, {cores} cores; 3/4 train, 1/4 held out")
    print("ratio = mirask / scikit-learn (below 1: faster or smaller)")
    header = (f"{'rows':>9} {'model':>20} {'fit s':>8} {'x':>5} {'proba s':>8} {'x':>5} "
              f"{'peak MiB':>9} {'x':>5} {'accuracy':>8}")
    print(header)
    for rows in sizes:
        results = {model: run_model(rows, features, trees, model, cores, max_features) for model in MODELS}
        reference = results["sklearn"]
        for model in MODELS:
            r = results[model]
            print(f"{rows:9d} {model:>20} {r['fit']:8.2f} {r['fit'] / reference['fit']:5.2f} "
                  f"{r['predict']:8.3f} {r['predict'] / reference['predict']:5.2f} "
                  f"{r['peak_mib']:9.0f} {r['peak_mib'] / reference['peak_mib']:5.2f} {r['accuracy']:8.4f}",
                  flush=True)


if __name__ == "__main__":
    main()

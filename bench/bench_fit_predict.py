"""NativeForest fit and predict_proba against scikit-learn's RandomForestClassifier.

On make_classification data (50 features, 10 informative) every model is
trained with 100 trees, max_features = floor(sqrt(50)) = 7 and bootstrap:
NativeForest exact, NativeForest max_bins=255 and RandomForestClassifier.
Fits use every core for every model. predict_proba is compared on one thread
for both (NativeForest predicts on the calling thread; scikit-learn gets
n_jobs=1 and a one-thread limit on its native pools), with scikit-learn's
all-cores time beside it.

The data is made once and saved to .npy files; each run is a child
interpreter of its own that loads them and imports its libraries, then resets
its peak resident memory to the current size (Linux: /proc/self/clear_refs),
so the reported peak is what the model's fit and prediction added (native
allocations included). Each model runs several times, interleaved across
models so that a slow spell of the machine hits all of them alike, and the
median of each figure is reported.
Ratios are mirask / scikit-learn: below 1 is faster or smaller.

Run: python bench/bench_fit_predict.py [--quick] [--rows N ...] [--repeats R]
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

CHILD = r"""
import json, resource, sys, time
import numpy as np

folder, model, cores, trees, max_features = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
x_train, y_train, x_test, y_test = (np.load(f"{folder}/{name}.npy") for name in ("x_train", "y_train", "x_test", "y_test"))

if model == "sklearn":
    from sklearn.ensemble import RandomForestClassifier
    from threadpoolctl import threadpool_limits
    forest = RandomForestClassifier(n_estimators=trees, max_features=max_features, bootstrap=True,
                                    n_jobs=cores, random_state=0)
    fit = lambda: forest.fit(x_train, y_train)
    def proba_one_thread():
        forest.set_params(n_jobs=1)
        with threadpool_limits(limits=1):
            return forest.predict_proba(x_test)
    def proba_all_cores():
        forest.set_params(n_jobs=cores)
        return forest.predict_proba(x_test)
else:
    from mirask._core import NativeForest
    settings = {"max_bins": 255} if model == "mirask max_bins=255" else {}
    forest = NativeForest()
    fit = lambda: forest.fit(x_train, y_train, trees, max_features, 0, bootstrap=True, n_jobs=cores, **settings)
    proba_one_thread = lambda: np.asarray(forest.predict_proba(x_test))
    proba_all_cores = None

def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])

# Reset the peak to the current resident size (Linux), so that transient
# peaks of the imports and the load do not hide the model's own.
try:
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    baseline_kib = status_kib("VmRSS")
    peak_now = lambda: status_kib("VmHWM")
except OSError:
    baseline_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    peak_now = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
fit()
fit_seconds = time.perf_counter() - start
start = time.perf_counter()
probabilities = proba_one_thread()
proba_seconds = time.perf_counter() - start
proba_all_seconds = None
if proba_all_cores is not None:
    start = time.perf_counter()
    proba_all_cores()
    proba_all_seconds = time.perf_counter() - start
peak_kib = peak_now()
accuracy = float(np.mean(np.argmax(probabilities, axis=1) == y_test))
print(json.dumps({"fit": fit_seconds, "proba": proba_seconds, "proba_all": proba_all_seconds,
                  "peak_mib": (peak_kib - baseline_kib) / 1024, "accuracy": accuracy}))
"""

MODELS = ["sklearn", "mirask exact", "mirask max_bins=255"]


def save_data(folder, rows, features):
    from sklearn.datasets import make_classification

    x, y = make_classification(n_samples=rows, n_features=features, n_informative=10, random_state=0)
    split = rows * 3 // 4
    arrays = {"x_train": x[:split], "y_train": y[:split].astype(np.int64), "x_test": x[split:],
              "y_test": y[split:].astype(np.int64)}
    for name, array in arrays.items():
        np.save(os.path.join(folder, f"{name}.npy"), np.ascontiguousarray(array))


def run_model(folder, model, cores, trees, max_features):
    command = [sys.executable, "-c", CHILD, folder, model, str(cores), str(trees), str(max_features)]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode:
        raise SystemExit(f"{model} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def medians(runs):
    return {key: statistics.median(run[key] for run in runs) if runs[0][key] is not None else None
            for key in runs[0]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="20,000 rows and 20 trees: a smoke run")
    parser.add_argument("--rows", type=int, nargs="+", default=None, help="row counts (default 200000 1000000)")
    parser.add_argument("--repeats", type=int, default=None, help="runs per model (default 5, quick 3)")
    args = parser.parse_args()
    features = 50
    sizes, trees, repeats = ([20_000], 20, 3) if args.quick else ([200_000, 1_000_000], 100, 5)
    sizes = args.rows or sizes
    repeats = args.repeats or repeats
    cores = len(os.sched_getaffinity(0))
    max_features = math.isqrt(features)
    print(f"make_classification, {features} features (10 informative), {trees} trees, max_features "
          f"{max_features}, bootstrap; fit on {cores} cores; 3/4 train, 1/4 held out; median of {repeats} "
          f"interleaved runs")
    print("ratio x = mirask / scikit-learn (below 1: faster or smaller); proba 1T: one thread for both; "
          "peak: the model's own, above the loaded data")
    header = (f"{'rows':>9} {'model':>20} {'fit s':>8} {'x':>5} {'proba 1T s':>10} {'x':>5} "
              f"{'proba all s':>11} {'peak MiB':>9} {'x':>5} {'accuracy':>8}")
    print(header)
    for rows in sizes:
        with tempfile.TemporaryDirectory() as folder:
            save_data(folder, rows, features)
            runs = {model: [] for model in MODELS}
            for _ in range(repeats):
                for model in MODELS:
                    runs[model].append(run_model(folder, model, cores, trees, max_features))
        results = {model: medians(model_runs) for model, model_runs in runs.items()}
        reference = results["sklearn"]
        for model in MODELS:
            r = results[model]
            proba_all = f"{r['proba_all']:11.3f}" if r["proba_all"] is not None else f"{'':>11}"
            peak_ratio = r["peak_mib"] / reference["peak_mib"] if reference["peak_mib"] > 0 else math.nan
            print(f"{rows:9d} {model:>20} {r['fit']:8.2f} {r['fit'] / reference['fit']:5.2f} "
                  f"{r['proba']:10.3f} {r['proba'] / reference['proba']:5.2f} {proba_all} "
                  f"{r['peak_mib']:9.0f} {peak_ratio:5.2f} {r['accuracy']:8.4f}", flush=True)


if __name__ == "__main__":
    main()

"""Fit time and added memory on wide data: NativeForest max_bins=255 and
NativeForest exact against scikit-learn's RandomForestClassifier (exact splits).

The data (make_classification, float32, 30000 x 1000 by default, 20
informative features) is built once and saved to a temporary .npy pair. Each
fit runs in a child interpreter of its own, which loads the arrays and imports its
model, resets its peak resident memory to the current size (Linux:
/proc/self/clear_refs) and reads that size as the baseline, fits 100 trees
with max_features 31, bootstrap and n_jobs = all cores, and reports the fit's
wall time and its added peak memory (the peak resident size, VmHWM, minus the
baseline), so transient peaks of the imports and the load are not counted.
The three models alternate for --repeats rounds; medians and the ratios
mirask / scikit-learn are printed (below 1 is faster or smaller): the 255-bin
fit against scikit-learn's exact fit, and beside it exact against exact.

Run: python bench/bench_wide_fit.py [--quick] [--repeats N]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

CHILD = r"""
import json, sys, time
import numpy as np

x_path, y_path, model, trees, max_features, cores = sys.argv[1:7]
trees, max_features, cores = int(trees), int(max_features), int(cores)
x = np.load(x_path)
y = np.load(y_path)

# VmHWM is the peak of this process image alone; getrusage's maxrss would
# carry the parent's peak over the exec.
def status_kib(key):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError("no " + key)

if model == "sklearn":
    from sklearn.ensemble import RandomForestClassifier
    forest = RandomForestClassifier(n_estimators=trees, max_features=max_features, bootstrap=True,
                                    n_jobs=cores, random_state=0)
    fit = lambda: forest.fit(x, y)
else:
    from mirask._core import NativeForest
    settings = {"max_bins": 255} if model == "mirask max_bins=255" else {}
    forest = NativeForest()
    fit = lambda: forest.fit(x, y, trees, max_features, 0, bootstrap=True, n_jobs=cores, **settings)

# Reset the peak to the current resident size, so that transient peaks of the
# imports and the load do not hide the fit's own; the baseline holds the data
# and the imported libraries. Without clear_refs the peak is the process's.
try:
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
except OSError:
    pass
baseline = status_kib("VmRSS")

start = time.perf_counter()
fit()
seconds = time.perf_counter() - start
peak = status_kib("VmHWM")
print(json.dumps({"fit": seconds, "added_mib": max(peak - baseline, 0) / 1024}))
"""

MODELS = ["sklearn", "mirask max_bins=255", "mirask exact"]


def run_child(x_path, y_path, model, trees, max_features, cores):
    command = [sys.executable, "-c", CHILD, x_path, y_path, model, str(trees), str(max_features), str(cores)]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode:
        raise SystemExit(f"{model} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small smoke size (3000 x 200, 20 trees)")
    parser.add_argument("--repeats", type=int, default=None, help="interleaved rounds (default 3, quick 1)")
    args = parser.parse_args()
    if args.quick:
        rows, features, trees, max_features = 3000, 200, 20, 14
    else:
        rows, features, trees, max_features = 30000, 1000, 100, 31
    repeats = args.repeats if args.repeats is not None else (1 if args.quick else 3)
    cores = len(os.sched_getaffinity(0))

    from sklearn.datasets import make_classification

    x, y = make_classification(n_samples=rows, n_features=features, n_informative=20, random_state=0)
    with tempfile.TemporaryDirectory() as folder:
        x_path = os.path.join(folder, "x.npy")
        y_path = os.path.join(folder, "y.npy")
        np.save(x_path, np.ascontiguousarray(x, dtype=np.float32))
        np.save(y_path, y.astype(np.int64))
        del x, y
        results = {model: [] for model in MODELS}
        for round_index in range(repeats):
            for model in MODELS:
                result = run_child(x_path, y_path, model, trees, max_features, cores)
                results[model].append(result)
                print(f"round {round_index + 1}: {model:22s} fit {result['fit']:8.2f} s  "
                      f"added {result['added_mib']:8.1f} MiB", flush=True)

    print(f"\n{rows} x {features} float32, {trees} trees, max_features {max_features}, "
          f"n_jobs {cores}, {repeats} rounds (medians)")
    medians = {}
    for model in MODELS:
        fit = statistics.median(r["fit"] for r in results[model])
        added = statistics.median(r["added_mib"] for r in results[model])
        medians[model] = (fit, added)
        print(f"  {model:22s} fit {fit:8.2f} s  added {added:8.1f} MiB")
    base_fit, base_added = medians["sklearn"]
    ratio = lambda value, base: value / base if base else float("nan")
    for model, label in (("mirask max_bins=255", "255 bins / exact"), ("mirask exact", "exact / exact")):
        fit, added = medians[model]
        print(f"  ratio mirask / sklearn, {label:16s}: time {ratio(fit, base_fit):.2f}x, "
              f"added memory {ratio(added, base_added):.2f}x")


if __name__ == "__main__":
    main()

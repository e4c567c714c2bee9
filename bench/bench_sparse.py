"""NativeForest on compressed-sparse-row input against scikit-learn's forests.

Three CSR float64 shapes of the kind sparse users have:

- text: 20,000 x 20,000 bag of words, tokens drawn from a Zipf vocabulary
  (50 draws per row, about 41 distinct stored per row); 20 trees,
  max_features 141;
- onehot: 100,000 x 500, nine categorical fields one-hot coded (9 stored per
  row); 50 trees, max_features 22;
- wide: 200,000 x 100,000 with 10 stored cells per row at random columns;
  8 trees of max_depth 4, max_features 316.

Every shape is fitted by NativeForest in exact mode, with max_bins=255 and
with extra_trees=True, and by scikit-learn's RandomForestClassifier (the
reference of the first two) and ExtraTreesClassifier with bootstrap=True (the
reference of the third), with the same trees, max_features, depth limit and
bootstrap, on every core. predict_proba of 5,000 held-out CSR rows runs on
one thread for both, a few times per run (the run reports the median) (NativeForest predicts on the calling thread;
scikit-learn gets n_jobs=1 and a one-thread limit on its native pools).
Dense figures are bench_fit_predict.py's.

The data is made once per shape and saved; each run is a child interpreter
of its own that loads it and imports its libraries, then resets its peak
resident memory to the current size (Linux: /proc/self/clear_refs), so the
reported peak is what the model's fit and prediction added. Runs are
interleaved across models so that a slow spell of the machine hits all of
them alike, and the median of each figure is reported. Ratios are mirask /
scikit-learn: below 1 is faster or smaller.

Run: python bench/bench_sparse.py [--quick] [--shapes text onehot wide] [--models ...] [--repeats R]
                                  [--predict-repeats P]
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
import scipy.sparse as sp

CHILD = r"""
import json, resource, sys, time
import numpy as np
import scipy.sparse as sp

folder, model = sys.argv[1], sys.argv[2]
cores, trees, max_features, max_depth, predict_repeats = map(int, sys.argv[3:8])
x_train, x_test = sp.load_npz(f"{folder}/x_train.npz").tocsr(), sp.load_npz(f"{folder}/x_test.npz").tocsr()
y_train, y_test = np.load(f"{folder}/y_train.npy"), np.load(f"{folder}/y_test.npy")

if model.startswith("sklearn"):
    from sklearn.ensemble import ExtraTreesClassifier, RandomForestClassifier
    from threadpoolctl import threadpool_limits
    kind = ExtraTreesClassifier if model == "sklearn extra" else RandomForestClassifier
    forest = kind(n_estimators=trees, max_features=max_features, bootstrap=True, n_jobs=cores, random_state=0,
                  max_depth=max_depth or None)
    fit = lambda: forest.fit(x_train, y_train)
    def proba_one_thread():
        forest.set_params(n_jobs=1)
        with threadpool_limits(limits=1):
            return forest.predict_proba(x_test)
else:
    from mirask._core import NativeForest
    settings = {"mirask exact": {}, "mirask max_bins=255": {"max_bins": 255},
                "mirask extra": {"extra_trees": True}}[model]
    if max_depth:
        settings["max_depth"] = max_depth
    forest = NativeForest()
    fit = lambda: forest.fit(x_train, y_train, trees, max_features, 0, bootstrap=True, n_jobs=cores, **settings)
    proba_one_thread = lambda: np.asarray(forest.predict_proba(x_test))

def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])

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
proba_times = []
for _ in range(predict_repeats):
    start = time.perf_counter()
    probabilities = proba_one_thread()
    proba_times.append(time.perf_counter() - start)
proba_seconds = sorted(proba_times)[len(proba_times) // 2]
peak_kib = peak_now()
accuracy = float(np.mean(np.argmax(probabilities, axis=1) == y_test))
print(json.dumps({"fit": fit_seconds, "proba": proba_seconds, "peak_mib": (peak_kib - baseline_kib) / 1024,
                  "accuracy": accuracy}))
"""

MIRASK_MODELS = ["mirask exact", "mirask max_bins=255", "mirask extra"]
REFERENCE = {"mirask exact": "sklearn", "mirask max_bins=255": "sklearn", "mirask extra": "sklearn extra"}
TEST_ROWS = 5000


def binary_labels(score, rng):
    score = score + 0.5 * np.std(score) * rng.standard_normal(len(score))
    return (score > np.median(score)).astype(np.int64)


def text_like(rng, rows, vocabulary=20_000, draws=50):
    p = 1.0 / np.arange(1, vocabulary + 1)
    tokens = rng.choice(vocabulary, size=rows * draws, p=p / p.sum())
    x = sp.csr_matrix((np.ones(len(tokens)), (np.repeat(np.arange(rows), draws), tokens)),
                      shape=(rows, vocabulary))  # repeated tokens sum into counts
    topic = np.zeros(vocabulary)
    topic[rng.choice(np.arange(50, 3000), 300, replace=False)] = rng.standard_normal(300)
    return x, binary_labels(x @ topic, rng)


def onehot_like(rng, rows, columns=500, fields=9):
    sizes = np.full(fields, columns // fields)
    sizes[: columns - sizes.sum()] += 1
    offsets = np.concatenate([[0], np.cumsum(sizes)[:-1]])
    cells = np.empty((rows, fields), dtype=np.int64)
    for field, (size, offset) in enumerate(zip(sizes, offsets)):
        p = 1.0 / np.arange(1, size + 1) ** 0.8  # skewed category frequencies
        cells[:, field] = offset + rng.choice(size, size=rows, p=p / p.sum())
    x = sp.csr_matrix((np.ones(rows * fields), cells.ravel(), np.arange(0, rows * fields + 1, fields)),
                      shape=(rows, columns))
    return x, binary_labels(x @ rng.standard_normal(columns), rng)


def wide(rng, rows, columns=100_000, per_row=10):
    cells = np.sort(rng.integers(0, columns, (rows, per_row)), axis=1)
    keep = np.ones(cells.shape, dtype=bool)
    keep[:, 1:] = cells[:, 1:] != cells[:, :-1]  # a column drawn twice in a row is stored once
    indptr = np.concatenate([[0], np.cumsum(keep.sum(axis=1))])
    x = sp.csr_matrix((rng.standard_normal(int(keep.sum())), cells[keep], indptr), shape=(rows, columns))
    effect = np.zeros(columns)
    effect[:2000] = rng.standard_normal(2000)
    return x, binary_labels(x @ effect, rng)


# name: (maker, training rows, quick training rows, trees, max_features, max_depth or 0 for none)
SHAPES = {
    "text": (text_like, 20_000, 5_000, 20, 141, 0),
    "onehot": (onehot_like, 100_000, 20_000, 50, 22, 0),
    "wide": (wide, 200_000, 40_000, 8, 316, 4),
}


def save_data(folder, shape, rows):
    maker = SHAPES[shape][0]
    x, y = maker(np.random.default_rng(0), rows + TEST_ROWS)
    x = x.tocsr()
    x.sort_indices()
    sp.save_npz(os.path.join(folder, "x_train.npz"), x[:rows], compressed=False)
    sp.save_npz(os.path.join(folder, "x_test.npz"), x[rows:], compressed=False)
    np.save(os.path.join(folder, "y_train.npy"), y[:rows])
    np.save(os.path.join(folder, "y_test.npy"), y[rows:])
    return x[:rows].nnz / rows


def run_model(folder, model, cores, trees, max_features, max_depth, predict_repeats):
    command = [sys.executable, "-c", CHILD, folder, model] + [
        str(v) for v in (cores, trees, max_features, max_depth, predict_repeats)]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode:
        raise SystemExit(f"{model} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def medians(runs):
    return {key: statistics.median(run[key] for run in runs) for key in runs[0]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a quarter to a fifth of the rows, 3 runs: a smoke run")
    parser.add_argument("--shapes", nargs="+", choices=list(SHAPES), default=list(SHAPES))
    parser.add_argument("--models", nargs="+", choices=MIRASK_MODELS, default=MIRASK_MODELS,
                        help="mirask modes to run (their scikit-learn references run with them)")
    parser.add_argument("--repeats", type=int, default=None, help="runs per model (default 5, quick 3)")
    parser.add_argument("--predict-repeats", type=int, default=5,
                        help="predict_proba calls per run, of which the run reports the median (default 5)")
    args = parser.parse_args()
    repeats = args.repeats or (3 if args.quick else 5)
    cores = len(os.sched_getaffinity(0))
    models = sorted({REFERENCE[m] for m in args.models}) + [m for m in MIRASK_MODELS if m in args.models]
    print(f"CSR float64; fit on {cores} cores for every model, bootstrap; predict_proba of {TEST_ROWS} held-out "
          f"rows on one thread for both (median of {args.predict_repeats} calls per run); median of {repeats} "
          f"interleaved runs")
    print("ratio x = mirask / scikit-learn (below 1: faster or smaller); references: RandomForestClassifier for "
          "exact and max_bins=255, ExtraTreesClassifier(bootstrap=True) for extra; peak: the model's own")
    print(f"{'shape':>7} {'rows':>7} {'cols':>7} {'nnz/row':>7} {'model':>20} {'fit s':>8} {'x':>6} "
          f"{'proba 1T s':>10} {'x':>6} {'peak MiB':>9} {'x':>6} {'accuracy':>8}")
    for shape in args.shapes:
        maker, rows, quick_rows, trees, max_features, max_depth = SHAPES[shape]
        rows = quick_rows if args.quick else rows
        with tempfile.TemporaryDirectory() as folder:
            stored_per_row = save_data(folder, shape, rows)
            columns = sp.load_npz(os.path.join(folder, "x_test.npz")).shape[1]
            runs = {model: [] for model in models}
            for _ in range(repeats):
                for model in models:
                    runs[model].append(run_model(folder, model, cores, trees, max_features, max_depth,
                                                 args.predict_repeats))
        results = {model: medians(model_runs) for model, model_runs in runs.items()}
        for model in models:
            r = results[model]
            reference = results[REFERENCE.get(model, model)]
            ratio = lambda key: r[key] / reference[key] if reference[key] > 0 else math.nan
            print(f"{shape:>7} {rows:7d} {columns:7d} {stored_per_row:7.1f} {model:>20} {r['fit']:8.2f} "
                  f"{ratio('fit'):6.2f} {r['proba']:10.3f} {ratio('proba'):6.2f} {r['peak_mib']:9.0f} "
                  f"{ratio('peak_mib'):6.2f} {r['accuracy']:8.4f}", flush=True)


if __name__ == "__main__":
    main()

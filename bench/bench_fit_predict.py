"""NativeForest fit and predict against scikit-learn with matched settings.

Each case trains a mirask forest and the scikit-learn forest of the same kind
(RandomForestClassifier, or ExtraTreesClassifier for extra_trees) with the same
tree count, max_features, bootstrap and thread count, then predicts held-out
rows with both. Prints the times, the ratios scikit-learn / mirask (above 1:
mirask is faster) and both held-out accuracies. mirask's histogram mode has no
scikit-learn counterpart; it is compared with the exact RandomForestClassifier.

Run: python bench/bench_fit_predict.py [trees]
"""

import math
import os
import sys
import time

import numpy as np
from sklearn.datasets import load_breast_cancer, load_digits, make_classification
from sklearn.ensemble import ExtraTreesClassifier, RandomForestClassifier
from sklearn.model_selection import train_test_split

from mirask._core import NativeForest


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def data_sets():
    yield "breast_cancer", load_breast_cancer(return_X_y=True)
    yield "digits", load_digits(return_X_y=True)
    yield "synthetic 20000x20", make_classification(n_samples=20000, n_features=20, n_informative=10,
                                                    n_classes=3, random_state=0)
    yield "synthetic 100000x50", make_classification(n_samples=100000, n_features=50, n_informative=15,
                                                     random_state=0)


MODES = [
    ("exact", {}, RandomForestClassifier),
    ("histogram 64", {"max_bins": 64}, RandomForestClassifier),
    ("extra trees", {"extra_trees": True, "bootstrap": False}, ExtraTreesClassifier),
]


def main():
    trees = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    cores = os.cpu_count() or 1
    print(f"{trees} trees, {cores} cores; ratio = scikit-learn time / mirask time")
    header = (f"{'data':>20} {'mode':>13} {'jobs':>4} {'fit mk':>8} {'fit sk':>8} {'fit x':>6} "
              f"{'pred mk':>8} {'pred sk':>8} {'pred x':>6} {'acc mk':>7} {'acc sk':>7}")
    print(header)
    for name, (x, y) in data_sets():
        x_train, x_test, y_train, y_test = train_test_split(x, y, test_size=0.3, random_state=0)
        y_train = y_train.astype(np.int64)
        max_features = max(1, int(math.sqrt(x.shape[1])))
        for mode, settings, reference_type in MODES:
            bootstrap = settings.get("bootstrap", True)
            for jobs in sorted({1, cores}):
                forest = NativeForest()
                fit_mk, _ = timed(lambda: forest.fit(x_train, y_train, trees, max_features, 0, n_jobs=jobs,
                                                     **settings))
                pred_mk, labels = timed(lambda: forest.predict(x_test))
                reference = reference_type(n_estimators=trees, max_features=max_features, bootstrap=bootstrap,
                                           n_jobs=jobs, random_state=0)
                fit_sk, _ = timed(lambda: reference.fit(x_train, y_train))
                pred_sk, reference_labels = timed(lambda: reference.predict(x_test))
                acc_mk = np.mean(np.array(labels) == y_test)
                acc_sk = np.mean(reference_labels == y_test)
                print(f"{name:>20} {mode:>13} {jobs:4d} {fit_mk:8.3f} {fit_sk:8.3f} {fit_sk / fit_mk:6.2f} "
                      f"{pred_mk:8.3f} {pred_sk:8.3f} {pred_sk / pred_mk:6.2f} {acc_mk:7.4f} {acc_sk:7.4f}")


if __name__ == "__main__":
    main()

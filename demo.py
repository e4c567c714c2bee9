"""A first look at mirask: train a NativeForest on the breast-cancer data set,
check it on held-out rows and show the fit profile.

Set MIRASK_PROFILE_FIT (any value) to have fit record its phase timings and
counters; this script sets it for its one profiled fit.
"""

import os

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.model_selection import train_test_split

from mirask._core import NativeForest

x, y = load_breast_cancer(return_X_y=True)
x_train, x_test, y_train, y_test = train_test_split(x, y, test_size=0.3, random_state=0, stratify=y)

forest = NativeForest()
print("new forest: is_fitted() =", forest.is_fitted())

os.environ["MIRASK_PROFILE_FIT"] = "1"
forest.fit(x_train, y_train.astype(np.int64), n_estimators=200, max_features=5, random_state=0, n_jobs=4)
del os.environ["MIRASK_PROFILE_FIT"]

predicted = np.array(forest.predict(x_test))
print(f"fitted on {len(y_train)} rows x {x.shape[1]} features: is_fitted() = {forest.is_fitted()}")
print(f"held-out accuracy: {np.mean(predicted == y_test):.4f} on {len(y_test)} rows")
print("first five rows:")
for row, (label, proba) in enumerate(zip(predicted[:5], forest.predict_proba(x_test[:5]))):
    print(f"  row {row}: predicted {label} (true {y_test[row]}), vote fractions {proba}")
print("training_order()[:10]:", forest.training_order()[:10])
print("fit_profile():")
for key, value in sorted(forest.fit_profile().items()):
    print(f"  {key:<38} {value:.6g}")

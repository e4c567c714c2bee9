"""Exact results of the extremely randomised binned forests, pinned to the
bit: the shadow-feature importances of single trees (one worker, so the
merge order cannot move a bit) over permuted, repeated and mixed row maps,
and the binned extra-trees classifier under the weight forms that take
different summation paths (unit, fractional, integral and class-balanced
weights, missing values, no bootstrap). The digests are SHA-256 of the
float64 bytes."""

import hashlib

import numpy as np
import pytest

from mirask import _tovrel_core
from mirask._core import NativeForest


def digest(values):
    return hashlib.sha256(np.ascontiguousarray(values, dtype=np.float64).tobytes()).hexdigest()


def shadow_call(rows, real, *, classes=2, levels=None, row_maps="permutation", seed=3, trees=1, depth=10,
                bins=255):
    rng = np.random.default_rng(rows + real + classes)
    x = rng.standard_normal((rows, real))
    if levels is not None:
        x = np.floor(x * levels / 2)  # few distinct values: narrow code ranges and constant nodes
    score = x[:, 0] + 0.5 * x[:, 1] + 0.3 * rng.standard_normal(rows)
    y = np.digitize(score, np.quantile(score, np.linspace(0, 1, classes + 1)[1:-1])).astype(np.int64)
    active = np.arange(real, dtype=np.int64)
    if row_maps == "permutation":
        sources = active.copy()
        maps = np.stack([rng.permutation(rows) for _ in range(real)])
    else:  # repeated sources, row maps that repeat and miss rows, with "mixed" every other one a permutation
        sources = np.arange(real + 2, dtype=np.int64) % real
        maps = rng.integers(0, rows, (real + 2, rows))
        if row_maps == "mixed":
            maps[::2] = [rng.permutation(rows) for _ in range(0, real + 2, 2)]
    importances, _, _ = _tovrel_core.gain_importances(x, y, active, sources, maps.astype(np.int64), trees, depth,
                                                      seed, bins, 11)
    return np.asarray(importances)


SMALL_IMPORTANCES = [
    "0x1.3d9516b20f20fp-1",
    "0x1.40d05455068b3p-3",
    "0x1.dd0ebd74a90e2p-6",
    "0x1.4042409b3690dp-6",
    "0x1.72ab7eec88a2fp-5",
    "0x1.0d93d825f523fp-6",
    "0x1.413b07f2521bfp-6",
    "0x1.4fe119a9432e9p-5",
    "0x1.261627fa04a78p-5",
    "0x1.097527ce1fba7p-6",
]


def test_small_call_is_exact():
    assert [v.hex() for v in shadow_call(300, 5, depth=8, bins=32)] == SMALL_IMPORTANCES


SHADOW_DIGESTS = {
    "binary": "4040c70a517ed22e27c03741c7206ff74ebad86088c0d2b49e284b48070c1d18",
    "binary-other-seed": "dd18dda3704994f3af8e63de12b2c6f24627ae2bc441ef5ef0007344898e7141",
    "few-levels": "d81dab41c70419f450c086d4e3ea18e94031bba727b2b5ef022925416dccb18f",
    "three-classes": "6f0f96e764b07d09172b3678731784cabd89bc41fd3af8cb94f6138c30bd2b96",
    "repeated-row-maps": "2e86b82650b31315277e25b3c1b786c45be733127824221186443eebd3237c4b",
    "mixed-row-maps": "35298ff060d0f446555c78f9ba9aaaef47445a7fbac89069cc755952306a3977",
    "deep": "923490edfdefc2ed0abc367a0668ed130baddd6733e9b66614bbe7715c86adb4",
}

SHADOW_CASES = {
    "binary": dict(rows=3000, real=24),
    "binary-other-seed": dict(rows=3000, real=24, seed=12),
    "few-levels": dict(rows=2000, real=16, levels=4, bins=16),
    "three-classes": dict(rows=2000, real=12, classes=3),
    "repeated-row-maps": dict(rows=1500, real=10, row_maps="repeated"),
    "mixed-row-maps": dict(rows=1500, real=10, row_maps="mixed"),
    "deep": dict(rows=4000, real=8, depth=40),
}


@pytest.mark.parametrize("case", SHADOW_CASES)
def test_single_tree_importances_are_exact(case):
    assert digest(shadow_call(**SHADOW_CASES[case])) == SHADOW_DIGESTS[case]


MANY_TREES = [
    0.3961561842238544, 0.12947065525784862, 0.01350184659730533, 0.019429321385470624,
    0.01547348816923321, 0.011271598637452793, 0.012853170821934377, 0.014787626019894987,
    0.01985468783931311, 0.017135283568719264, 0.011412890759441607, 0.02040522377341526,
    0.015114934221565283, 0.017826278784519898, 0.016918848828866278, 0.015089136804694252,
    0.014332256395609902, 0.017853768159314665, 0.015351508145036994, 0.018093073222218654,
    0.014216026286485321, 0.017081954469661684, 0.019217585967326496, 0.019378160219738254,
    0.015043857493677265, 0.01643268636182187, 0.010878402515712857, 0.012102054122292474,
    0.013386663049681636, 0.015639214985999014, 0.014747902621175315, 0.019543710290718237,
]


def test_many_trees_match_to_rounding():
    importances = shadow_call(2000, 16, trees=12)
    np.testing.assert_allclose(importances, MANY_TREES, rtol=1e-12, atol=0)


FOREST_DIGESTS = {
    "unit": "228ded634db81f6a4d06c9adccee4c91ee5f14083909ad862251f729c6121f0f",
    "fractional": "e142fe462373a54257c4ca024f4ac5d756387a9ab7a1e7182e45b74e011e7817",
    "integral": "dd431d78ecb54e049e884db349fd5a4497c60b9991cf68f790decae9c79c9408",
    "balanced": "853e832e4a29948e106b6c2abe6014a98cd1a4b823eac0074a2cb458cc001034",
    "missing": "316febf566a182efd199bd36f35ac337372780eb8718b1dce8b9afcedb1e2c1f",
    "no-bootstrap": "c42315453ff0260ca8ee5cbc613087bdbdbd4ee67006025d9b4e60dd98f1fdd1",
}

FOREST_CASES = ["unit", "fractional", "integral", "balanced", "missing", "no-bootstrap"]


@pytest.mark.parametrize("case", FOREST_CASES)
def test_binned_extra_trees_classifier_is_exact(case):
    rng = np.random.default_rng(5)
    x = rng.standard_normal((1500, 10))
    y = (x[:, 0] + x[:, 1] * x[:, 2] > 0).astype(np.int64)
    settings = dict(extra_trees=True, max_bins=64, extra_trees_backend="binned", n_jobs=1)
    if case == "fractional":
        settings["sample_weight"] = rng.uniform(0.1, 3.0, len(y))
    elif case == "integral":
        settings["sample_weight"] = rng.integers(0, 4, len(y)).astype(np.float64)
    elif case == "balanced":
        settings["balanced_subsample"] = True
    elif case == "missing":
        x[rng.random(x.shape) < 0.15] = np.nan
    elif case == "no-bootstrap":
        settings["bootstrap"] = False
    forest = NativeForest()
    forest.fit(x, y, 6, 3, 9, max_depth=12, **settings)
    proba = np.asarray(forest.predict_proba(x[:400]))
    gains = np.asarray(forest.feature_importances())
    assert digest(np.concatenate([proba.ravel(), gains])) == FOREST_DIGESTS[case]

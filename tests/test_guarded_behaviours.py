"""Rules that no other path pins down: how sample weights are checked,
signed zeros and neighbouring doubles in every split mode, and the per-fit
scope of the randomised search's buffer peak."""

import math

import numpy as np
import pytest
import scipy.sparse as sp

from mirask._core import NativeForest

FINITE = "sample_weight must contain finite non-negative values"
ALL_ZERO = "sample_weight cannot be all zero"
SUM = "sample_weight sum must be finite"

X = np.arange(8.0).reshape(4, 2)
Y = np.array([0, 1, 0, 1], dtype=np.int64)


@pytest.mark.parametrize(
    "weights, message",
    [
        pytest.param([1e308, 1e308, 0.0, 0.0], SUM, id="sum-overflows"),
        pytest.param([0.0, -1e-300, 0.0, 0.0], FINITE, id="negative-before-all-zero"),
        pytest.param([1.0, math.inf, 0.0, 0.0], FINITE, id="inf-before-sum"),
        pytest.param([1.0, -math.inf, 1e308, 1e308], FINITE, id="minus-inf-before-sum"),
        pytest.param([-0.0, 0.0, -0.0, 0.0], ALL_ZERO, id="signed-zeros-are-all-zero"),
        pytest.param([-0.0, 1.0, 1.0, 1.0], None, id="minus-zero-accepted"),
        pytest.param([1e308, 1e308, -0.0, 0.0], SUM, id="sum-with-minus-zero"),
    ],
)
@pytest.mark.parametrize("max_bins", [None, 4], ids=["exact", "binned"])
def test_sample_weight_checks_in_order(weights, message, max_bins):
    forest = NativeForest()
    call = dict(x=X, y=Y, n_estimators=2, max_features=1, random_state=0,
                sample_weight=np.array(weights), max_bins=max_bins)
    if message is None:
        forest.fit(**call)
        assert forest.is_fitted()
    else:
        with pytest.raises(ValueError) as info:
            forest.fit(**call)
        assert str(info.value) == message


# -0.0 and +0.0 compare equal, so routing can never separate them: a split
# between them would leave one child empty. Every mode must grow a single leaf.
MODES = {
    "exact": dict(),
    "histogram": dict(max_bins=255),
    "randomised": dict(extra_trees=True),
    "randomised-binned": dict(extra_trees=True, max_bins=255, extra_trees_backend="binned"),
}


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("mode", MODES)
def test_signed_zeros_are_never_separated(mode, dtype):
    forest = NativeForest()
    forest.fit(np.array([[-0.0], [0.0]], dtype=dtype), np.array([0, 1], dtype=np.int64), n_estimators=3,
               max_features=1, random_state=0, bootstrap=False, **MODES[mode])
    assert [len(tree[0]) for tree in forest.shap_tree_arrays()] == [1, 1, 1]


def peak_of(forest, x, y, n_jobs):
    # Without bootstrap every tree's first node holds every row, so each
    # worker's buffer takes that size first and never grows: the peak does not
    # depend on which worker builds which tree.
    forest.fit(x, y, n_estimators=4, max_features=2, random_state=0, extra_trees=True, bootstrap=False,
               n_jobs=n_jobs)
    return forest.fit_profile()["feature_buffer_peak_bytes_per_worker"]


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_buffer_peak_is_the_fits_own(monkeypatch, n_jobs):
    # The randomised search's value buffers live with the workers of one fit:
    # after a large fit, a small one on the same object reports what it
    # reports on a fresh object.
    monkeypatch.setenv("MIRASK_PROFILE_FIT", "1")
    rng = np.random.default_rng(0)
    big_x = rng.normal(size=(20000, 2))
    big_y = (big_x[:, 0] > 0).astype(np.int64)
    small_x = big_x[:40]
    small_y = big_y[:40]
    fresh = peak_of(NativeForest(), small_x, small_y, n_jobs)

    reused = NativeForest()
    big = peak_of(reused, big_x, big_y, n_jobs)
    assert big == 8 * 20000 and fresh == 8 * 40
    assert peak_of(reused, small_x, small_y, n_jobs) == fresh


# Neighbouring doubles whose halved-sum midpoint rounds onto the higher one:
# a pivot there would send both values to the lesser side (a row goes to the
# greater child iff pivot < value), so the pivot, and a bin edge, must be the
# lower value itself.
ROUNDING_UP_PAIRS = {
    "above-one": (1.0000000000000002, 1.0000000000000004),
    "below-minus-one": (-1.0000000000000007, -1.0000000000000004),
    "subnormal": (1e-323, 1.5e-323),
}
SPLIT_MODES = {
    "exact": (np.array, dict()),
    "exact-sparse": (sp.csr_matrix, dict()),
    "histogram": (np.array, dict(max_bins=255)),
    "randomised-binned": (np.array, dict(extra_trees=True, max_bins=255, extra_trees_backend="binned")),
}


@pytest.mark.parametrize("mode", SPLIT_MODES)
@pytest.mark.parametrize("pair", ROUNDING_UP_PAIRS)
def test_neighbours_whose_midpoint_rounds_up_are_split_at_the_lower_value(pair, mode):
    lower, higher = ROUNDING_UP_PAIRS[pair]
    assert higher * 0.5 + lower * 0.5 == higher
    form, settings = SPLIT_MODES[mode]
    x = np.array([[lower], [lower], [higher], [higher]])
    forest = NativeForest()
    forest.fit(form(x), np.array([0, 0, 1, 1], dtype=np.int64), 1, 1, 0, bootstrap=False, **settings)
    [arrays] = forest.shap_tree_arrays()
    assert len(arrays[0]) == 3 and arrays[3][0] == lower
    assert forest.predict(x) == [0, 0, 1, 1]

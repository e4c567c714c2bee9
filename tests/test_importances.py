"""The importance accessors and the out-of-bag probabilities of a fitted
forest: the four importance kinds, their normalisation, pruned splits, the
out-of-bag vote fractions in training order, and the errors."""

import numpy as np
import pytest
from sklearn.ensemble import RandomForestClassifier

from mirask._core import NativeForest

STRUCTURAL = ["feature_importances", "gain_importances", "tree_normalized_gain_importances"]
ALL_KINDS = STRUCTURAL + ["permutation_importances"]
NO_ARGUMENT_METHODS = ALL_KINDS + ["oob_predict_proba"]

# Fit settings under which every importance kind must still find the deciding
# feature: exact splits, histogram bins, extremely randomised splits and
# best-first growth.
MODES = {
    "exact": {},
    "binned": {"max_bins": 32},
    "extra_trees": {"extra_trees": True},
    "best_first": {"max_leaves": 12},
}


def deciding_feature_data(rows=400, seed=0):
    """Feature 2 decides the label; the other four are noise."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, 5))
    y = (x[:, 2] > 0.1).astype(np.int64)
    return x, y


@pytest.fixture(scope="module", params=list(MODES))
def fitted(request):
    x, y = deciding_feature_data()
    forest = NativeForest()
    forest.fit(x, y, 30, 2, 7, oob=True, permutation_importance=True, **MODES[request.param])
    return forest


@pytest.mark.parametrize("kind", ALL_KINDS)
def test_the_deciding_feature_ranks_first(fitted, kind):
    importances = getattr(fitted, kind)()
    assert len(importances) == 5
    assert all(isinstance(value, float) for value in importances)
    assert int(np.argmax(importances)) == 2
    assert importances[2] > 0


@pytest.mark.parametrize("kind", STRUCTURAL)
def test_structural_importances_sum_to_one(fitted, kind):
    importances = getattr(fitted, kind)()
    assert sum(importances) == pytest.approx(1.0, abs=1e-12)
    assert min(importances) >= 0.0


def test_a_forest_of_single_leaves_has_zero_importances():
    x, _ = deciding_feature_data(rows=50)
    forest = NativeForest()
    forest.fit(x, np.zeros(50, dtype=np.int64), 4, 2, 0, permutation_importance=True)
    for kind in ALL_KINDS:
        assert getattr(forest, kind)() == [0.0] * 5, kind


def two_split_data(copies=1):
    """Feature 0 decides the root split; only its greater side splits again,
    on feature 1, for one exceptional row. Fitted as one tree without
    bootstrap and with extremely randomised splits, which draw features
    without replacement (so every node sees both) and on 0/1 columns find
    the same partitions at any pivot."""
    x = np.array([[0.0, 0.0]] * 3 + [[1.0, 0.0]] * 3 + [[1.0, 1.0]])
    y = np.array([0, 0, 0, 1, 1, 1, 0], dtype=np.int64)
    return np.tile(x, (copies, 1)), np.tile(y, copies)


def test_split_counts_and_gains_of_a_single_tree():
    x, y = two_split_data()
    forest = NativeForest()
    forest.fit(x, y, 1, 2, 0, bootstrap=False, extra_trees=True)
    assert forest.feature_importances() == [0.5, 0.5]
    # Gains are weighted impurity decreases: 27/98 at the root, 3/14 below.
    gains = forest.gain_importances()
    assert gains == pytest.approx([27 / 48, 21 / 48], abs=1e-12)
    assert forest.tree_normalized_gain_importances() == pytest.approx(gains, abs=1e-12)


def test_pruned_away_splits_do_not_count():
    # Effective strengths: 3/14 for the feature-1 split, 27/98 for the root
    # once its child has collapsed; ccp_alpha 0.25 removes only the former.
    x, y = two_split_data(copies=4)
    unpruned, pruned = NativeForest(), NativeForest()
    unpruned.fit(x, y, 1, 2, 0, bootstrap=False, extra_trees=True)
    pruned.fit(x, y, 1, 2, 0, bootstrap=False, extra_trees=True, ccp_alpha=0.25)
    for kind in STRUCTURAL:
        assert getattr(unpruned, kind)()[1] > 0, kind
        assert getattr(pruned, kind)() == [1.0, 0.0], kind
    # The detached records are gone from the export as well.
    assert len(unpruned.shap_tree_arrays()[0][0]) == 5
    assert len(pruned.shap_tree_arrays()[0][0]) == 3


def test_permutation_importances_need_the_flag():
    x, y = deciding_feature_data()
    without, with_flag = NativeForest(), NativeForest()
    without.fit(x, y, 20, 2, 3)
    with_flag.fit(x, y, 20, 2, 3, permutation_importance=True)
    assert without.permutation_importances() == [0.0] * 5
    importances = with_flag.permutation_importances()
    assert importances[2] > 0.1
    assert max(abs(importances[f]) for f in (0, 1, 3, 4)) < importances[2] / 4


def test_oob_predict_proba_is_unavailable_without_oob_votes():
    x, y = deciding_feature_data(rows=60)
    forest = NativeForest()
    forest.fit(x, y, 3, 2, 0)
    with pytest.raises(RuntimeError, match="^out-of-bag predictions are unavailable$"):
        forest.oob_predict_proba()


def test_oob_predict_proba_rows_follow_the_training_order():
    x, y = deciding_feature_data(rows=300, seed=4)
    forest = NativeForest()
    forest.fit(x, y, 60, 2, 11, oob=True)
    proba = np.array(forest.oob_predict_proba())
    assert proba.shape == (300, 2)
    voted = proba.sum(axis=1) > 0
    assert voted.mean() > 0.95  # with 60 trees almost every row is out of bag somewhere
    np.testing.assert_allclose(proba[voted].sum(axis=1), 1.0, atol=1e-12)
    assert np.all(proba[~voted] == 0.0)

    order = forest.training_order()
    assert sorted(order.tolist()) == list(range(300))
    assert not np.array_equal(order, np.arange(300))  # dense input trains in canonical order
    accuracy = np.mean(np.argmax(proba[voted], axis=1) == y[order][voted])
    # In the caller's order the labels no longer line up.
    misaligned = np.mean(np.argmax(proba[voted], axis=1) == y[voted])
    sklearn_forest = RandomForestClassifier(n_estimators=60, max_features=2, oob_score=True, random_state=0)
    sklearn_forest.fit(x, y)
    assert accuracy == pytest.approx(sklearn_forest.oob_score_, abs=0.04)
    assert misaligned < accuracy - 0.2


def test_without_bootstrap_every_row_is_in_bag():
    x, y = deciding_feature_data(rows=40)
    forest = NativeForest()
    forest.fit(x, y, 5, 2, 0, oob=True, bootstrap=False)
    assert forest.oob_predict_proba() == [[0.0, 0.0]] * 40


def worker_results(n_jobs):
    x, y = deciding_feature_data(rows=300, seed=9)
    x[::17, 3] = np.nan
    forest = NativeForest()
    forest.fit(x, y, 24, 2, 5, oob=True, permutation_importance=True, n_jobs=n_jobs)
    return {kind: getattr(forest, kind)() for kind in NO_ARGUMENT_METHODS}


def assert_same_results(parallel, sequential):
    # Counts and votes are integers; sums over trees in another order may
    # differ in the last bits.
    assert parallel["feature_importances"] == sequential["feature_importances"]
    assert parallel["oob_predict_proba"] == sequential["oob_predict_proba"]
    for kind in ("gain_importances", "tree_normalized_gain_importances", "permutation_importances"):
        np.testing.assert_allclose(parallel[kind], sequential[kind], rtol=1e-12, atol=1e-15, err_msg=kind)


def test_results_do_not_depend_on_the_number_of_workers():
    assert_same_results(worker_results(8), worker_results(1))


@pytest.mark.parametrize("processors", ["8", "37"])
def test_results_do_not_depend_on_the_worker_plans_of_larger_machines(processors, monkeypatch):
    # A test build plans for MIRASK_TEST_PROCESSOR_COUNT processors (a
    # release build ignores it): with 37, the 24 trees get 24 workers on any
    # machine.
    sequential = worker_results(1)
    monkeypatch.setenv("MIRASK_TEST_PROCESSOR_COUNT", processors)
    for n_jobs in (8, 24, 2**64 - 1):
        assert_same_results(worker_results(n_jobs), sequential)


# --- labels with a gap -------------------------------------------------------


@pytest.fixture(scope="module")
def gap_forest():
    """A forest fitted on labels 0 and 2 only: class 1 has no row, and every
    result keeps its column, empty."""
    x, y = deciding_feature_data(rows=200, seed=3)
    forest = NativeForest()
    forest.fit(x, 2 * y, 12, 2, 1, oob=True, permutation_importance=True)
    return forest, x


# Each result with per-class entries, as an array with the classes last.
GAP_RESULTS = {
    "predict_proba": (lambda f, x: np.array(f.predict_proba(x[:30])), (30, 3)),
    "oob_predict_proba": (lambda f, x: np.array(f.oob_predict_proba()), (200, 3)),
    "tree_shap-values": (lambda f, x: np.array(f.tree_shap(x[:30])[0]), (30, 5, 3)),
    "tree_shap-base-values": (lambda f, x: np.array(f.tree_shap(x[:30])[1]), (3,)),
    "exported-node-values": (lambda f, x: np.concatenate([np.reshape(values, (len(left), 3))
                                                          for left, *_, values, _ in f.shap_tree_arrays()]), None),
}


@pytest.mark.parametrize("result, shape", GAP_RESULTS.values(), ids=GAP_RESULTS.keys())
def test_a_class_without_rows_keeps_its_empty_column(gap_forest, result, shape):
    forest, x = gap_forest
    values = result(forest, x)
    if shape is not None:
        assert values.shape == shape
    assert np.all(values[..., 1] == 0.0)
    assert np.any(values[..., 0] != 0.0) and np.any(values[..., 2] != 0.0)


def test_predictions_of_labels_with_a_gap_are_the_labels(gap_forest):
    forest, x = gap_forest
    assert set(forest.predict(x)) == {0, 2}


# --- a refit replaces the out-of-bag results ---------------------------------


@pytest.mark.parametrize(
    "earlier, later",
    [
        (dict(oob=True, permutation_importance=True), dict()),
        (dict(oob=True), dict(permutation_importance=True)),
        (dict(permutation_importance=True), dict(oob=True)),
        (dict(oob=True, permutation_importance=True), dict(oob=False, permutation_importance=False, max_bins=16)),
    ],
    ids=["both-then-neither", "oob-then-permutation", "permutation-then-oob", "both-then-neither-binned"],
)
def test_refit_without_out_of_bag_results_keeps_none_of_the_earlier_ones(earlier, later):
    # Without oob the refit has no out-of-bag votes, so oob_predict_proba
    # refuses; without permutation_importance its importances are zeros.
    x, y = deciding_feature_data(rows=120, seed=5)
    forest = NativeForest()
    forest.fit(x, y, 10, 2, 4, **earlier)
    assert (forest.permutation_importances() != [0.0] * 5) == earlier.get("permutation_importance", False)
    forest.fit(x, y, 10, 2, 4, **later)
    fresh = NativeForest()
    fresh.fit(x, y, 10, 2, 4, **later)
    assert forest.permutation_importances() == fresh.permutation_importances()
    if later.get("oob", False):
        assert forest.oob_predict_proba() == fresh.oob_predict_proba()
    else:
        with pytest.raises(RuntimeError, match="^out-of-bag predictions are unavailable$"):
            forest.oob_predict_proba()
    if not later.get("permutation_importance", False):
        assert forest.permutation_importances() == [0.0] * 5

"""The canonical row order that fit trains dense arrays in: a stable
lexicographic sort by the columns, then the label, with -0.0 equal to 0.0 and
NaN after every number."""

import math

import numpy as np
import pytest
import scipy.sparse as sp

from mirask._core import NativeForest

NAN = math.nan


def training_order(x, y, **settings):
    forest = NativeForest()
    forest.fit(x, np.asarray(y, dtype=np.int64), 1, 1, 0, **settings)
    return forest.training_order().tolist()


def reference_order(x, y):
    # NumPy's stable sorts put NaN last and keep -0.0 and 0.0 in input order.
    x = np.asarray(x, dtype=np.float64)
    return np.lexsort((np.asarray(y),) + tuple(x[:, c] for c in reversed(range(x.shape[1])))).tolist()


@pytest.mark.parametrize(
    "x, y, expected",
    [
        ([[2.0], [1.0], [2.0]], [0, 1, 1], [1, 0, 2]),
        ([[1.0, 5.0], [1.0, 3.0], [0.0, 9.0]], [0, 1, 0], [2, 1, 0]),
        ([[NAN], [3.0], [NAN], [-1.0]], [1, 1, 1, 0], [3, 1, 0, 2]),
        ([[0.0], [-0.0]], [1, 0], [1, 0]),
        ([[-0.0, 1.0], [0.0, 0.0], [-0.0, 0.0]], [0, 1, 1], [1, 2, 0]),
        ([[NAN, 2.0], [NAN, 1.0], [5.0, NAN]], [0, 0, 1], [2, 1, 0]),
        ([[1.0, 1.0]] * 4, [1, 0, 1, 0], [1, 3, 0, 2]),
        ([[1.0, 1.0]] * 3, [1, 1, 1], [0, 1, 2]),
    ],
    ids=["label-breaks-tie", "second-column", "nan-last", "signed-zeros-tie", "signed-zeros-later-column",
         "nan-equals-nan", "equal-rows-by-label", "equal-rows-keep-input-order"],
)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_order_of_small_cases(x, y, expected, dtype):
    assert training_order(np.array(x, dtype=dtype), y) == expected


def tied_matrix(rng, n_rows, n_cols, values):
    x = rng.choice(np.array(values), size=(n_rows, n_cols))
    return x, rng.integers(0, 3, n_rows)


@pytest.mark.parametrize(
    "n_rows, n_cols, values",
    [
        (3000, 1, [0.0, -0.0, 1.0, NAN]),
        (3000, 6, [0.0, 1.0]),
        (5000, 4, [-2.5, 0.0, -0.0, 3.0, NAN, 1e30, -1e-40]),
        (400, 12, [0.0, 1.0, NAN]),
        (2000, 3, "continuous"),
    ],
    ids=["one-column", "binary", "mixed", "wide", "continuous"],
)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_order_equals_a_stable_lexsort(n_rows, n_cols, values, dtype):
    rng = np.random.default_rng(n_rows + n_cols)
    if values == "continuous":
        x = rng.normal(size=(n_rows, n_cols)).astype(dtype)
        x[rng.integers(0, n_rows, 50), 0] = x[0, 0]  # some ties in the first column
        y = rng.integers(0, 2, n_rows)
    else:
        x, y = tied_matrix(rng, n_rows, n_cols, values)
        x = x.astype(dtype)
    assert training_order(x, y) == reference_order(x, y)
    # Strides and memory order do not matter.
    assert training_order(np.asfortranarray(x[::-1]), y[::-1]) == reference_order(x[::-1], y[::-1])


def test_float32_and_float64_holding_the_same_values_give_the_same_order():
    rng = np.random.default_rng(5)
    x, y = tied_matrix(rng, 600, 3, [0.1, 0.2, 0.25, NAN, -0.0, 0.0])
    assert training_order(x.astype(np.float32), y) == training_order(x.astype(np.float32).astype(np.float64), y)


def test_shuffled_rows_train_the_same_forest():
    rng = np.random.default_rng(9)
    x, y = tied_matrix(rng, 500, 4, [0.0, 1.0, 2.0, NAN])
    shuffle = rng.permutation(len(y))
    probe = rng.choice(np.array([0.0, 1.0, 2.0, 0.5]), size=(200, 4))
    for settings in ({}, {"max_bins": 8}, {"extra_trees": True}):
        original, shuffled = NativeForest(), NativeForest()
        original.fit(x, y, 10, 2, 3, **settings)
        shuffled.fit(x[shuffle], y[shuffle], 10, 2, 3, **settings)
        assert np.array_equal(x[original.training_order()], x[shuffle][shuffled.training_order()], equal_nan=True)
        assert original.predict_proba(probe) == shuffled.predict_proba(probe)


@pytest.mark.parametrize("settings", [{}, {"max_bins": 8}], ids=["exact", "binned"])
def test_sparse_input_trains_in_input_order(settings):
    x = np.array([[3.0, 0.0], [1.0, 2.0], [0.0, 0.0], [2.0, 1.0]])
    assert training_order(sp.csr_matrix(x), [1, 0, 1, 0], **settings) == [0, 1, 2, 3]
    assert training_order(sp.csc_matrix(x), [1, 0, 1, 0], **settings) == [0, 1, 2, 3]
    assert training_order(x, [1, 0, 1, 0], **settings) == [2, 1, 3, 0]


def test_row_count_mismatch_is_found_before_sorting():
    with pytest.raises(ValueError, match="^X and y must contain the same number of rows$"):
        training_order(np.zeros((5, 2)), [0, 1, 0, 1])


@pytest.mark.parametrize(
    "weights, expected",
    [
        ([0.5, 0.25, 1.0, 2.0], [2, 1, 0, 3]),
        ([0.0, -0.0, 1.0, 1.0], [2, 0, 1, 3]),
        ([-0.0, 0.0, 1.0, 1.0], [2, 0, 1, 3]),
        ([1.0, 1.0, 1.0, 0.5], [2, 0, 1, 3]),
    ],
    ids=["weight-breaks-tie", "zero-then-negative-zero", "negative-zero-then-zero", "differing-rows-keep-order"],
)
def test_weight_orders_rows_equal_in_values_and_label(weights, expected):
    x = np.array([[1.0, 2.0], [1.0, 2.0], [0.0, 2.0], [1.0, 3.0]])
    sample_weight = np.array(weights)
    assert training_order(x, [1, 1, 0, 1], sample_weight=sample_weight) == expected
    assert training_order(x.astype(np.float32), [1, 1, 0, 1], sample_weight=sample_weight, max_bins=4) == expected


@pytest.mark.parametrize(
    "settings",
    [{}, {"max_leaves": 6}, {"max_bins": 4}, {"max_bins": 4, "max_leaves": 6},
     {"extra_trees": True, "bootstrap": False},
     {"extra_trees": True, "bootstrap": False, "max_bins": 4, "extra_trees_backend": "binned"}],
    ids=["exact", "best-first", "histogram", "histogram-best-first", "extra-trees", "extra-trees-binned"],
)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_weighted_duplicates_train_the_same_forest_in_any_row_order(settings, dtype):
    # Few distinct rows, each repeated with both labels and its own weights,
    # so that many rows are equal in every value and the label and differ
    # only in weight. The weights' sums depend on their order, so the gains
    # show any change of order even where no vote changes.
    rng = np.random.default_rng(3)
    distinct = rng.integers(0, 4, size=(12, 3)).astype(dtype)
    picks = rng.integers(0, len(distinct), 300)
    x = distinct[picks]
    y = rng.integers(0, 2, len(picks))
    weights = rng.choice(np.array([0.1, 0.3, 0.7, 1.9]), size=len(y))
    probe = rng.integers(0, 4, size=(50, 3)).astype(dtype)
    results = []
    for shuffle in [np.arange(len(y)), rng.permutation(len(y)), np.arange(len(y))[::-1], rng.permutation(len(y))]:
        forest = NativeForest()
        forest.fit(x[shuffle], y[shuffle], 8, 2, 11, sample_weight=weights[shuffle], **settings)
        results.append((forest.predict_proba(probe), forest.gain_importances()))
    assert all(result == results[0] for result in results[1:])

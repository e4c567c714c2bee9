"""TreeSHAP of the forest's vote probabilities: the exported tree arrays,
tree_shap values (additivity, exact Shapley values, agreement with the shap
package) and shap_importances, with their errors."""

import itertools
import math

import numpy as np
import pytest
import scipy.sparse

from mirask._core import NativeForest

# Every way a forest can be grown; TreeSHAP must follow each one's routing.
MODES = {
    "exact": {},
    "binned": {"max_bins": 16},
    "extra_trees": {"extra_trees": True},
    "extra_trees_binned": {"extra_trees": True, "extra_trees_backend": "binned", "max_bins": 16},
    "best_first": {"max_leaves": 10},
}


def classification_data(rows, features=4, classes=3, seed=0, nan_fraction=0.05, zero_fraction=0.0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, features))
    score = x[:, 0] + 0.7 * x[:, 1] * (x[:, 2] > 0)
    y = np.digitize(score, np.quantile(score, np.linspace(0, 1, classes + 1)[1:-1])).astype(np.int64)
    x[rng.random(x.shape) < zero_fraction] = 0.0
    x[rng.random(x.shape) < nan_fraction] = np.nan
    return x, y


def fit_forest(x, y, n_estimators=8, max_features=2, **settings):
    forest = NativeForest()
    forest.fit(x, y, n_estimators, max_features, 3, **settings)
    return forest


def exported_arrays(forest):
    """Per tree the seven exported lists as NumPy arrays."""
    trees = []
    for left, right, feature, threshold, cover, values, missing in forest.shap_tree_arrays():
        n = len(left)
        trees.append(
            dict(
                left=np.array(left), right=np.array(right), feature=np.array(feature),
                threshold=np.array(threshold), cover=np.array(cover),
                values=np.array(values).reshape(n, -1), missing_left=np.array(missing),
            )
        )
    return trees


def goes_left(tree, node, value):
    """sklearn orientation: left takes value <= threshold, NaN the flagged side."""
    if math.isnan(value):
        return tree["missing_left"][node] == 1
    return value <= tree["threshold"][node]


def tree_leaf(tree, row):
    node = 0
    while tree["left"][node] != -1:
        node = tree["left"][node] if goes_left(tree, node, row[tree["feature"][node]]) else tree["right"][node]
    return node


def values_as_array(values):
    return np.array(values, dtype=np.float64)


# --- Exported tree arrays ------------------------------------------------------


@pytest.mark.parametrize("mode", list(MODES))
def test_exported_trees_reproduce_predict_proba_on_raw_values(mode):
    # Routing raw values through the export, thresholds mapped back from bin
    # codes to edges for binned fits, lands every row in the leaf prediction
    # uses.
    x, y = classification_data(300, seed=1)
    forest = fit_forest(x, y, **MODES[mode])
    trees = exported_arrays(forest)
    proba = np.mean([[tree["values"][tree_leaf(tree, row)] for tree in trees] for row in x], axis=1)
    np.testing.assert_array_equal(proba, np.array(forest.predict_proba(x)))


def test_exported_lists_have_the_documented_layout():
    x, y = classification_data(200, seed=2)
    forest = fit_forest(x, y, n_estimators=3, bootstrap=False, max_depth=4)
    exported = forest.shap_tree_arrays()
    assert isinstance(exported, list) and len(exported) == 3
    for arrays in exported:
        assert isinstance(arrays, tuple) and len(arrays) == 7
        left, right, feature, threshold, cover, values, missing = arrays
        n = len(left)
        assert [len(a) for a in (right, feature, threshold, cover, missing)] == [n] * 5
        assert len(values) == 3 * n
        for ints in (left, right, feature, missing):
            assert all(type(v) is int for v in ints)
        for floats in (threshold, cover, values):
            assert all(type(v) is float for v in floats)
        assert cover[0] == 200.0  # without bootstrap the root saw every row
        blocks = np.array(values).reshape(n, 3)
        for i in range(n):
            if left[i] == -1:
                assert right[i] == feature[i] == -1 and missing[i] == 1
                assert sorted(blocks[i]) == [0.0, 0.0, 1.0]
            else:
                # Preorder with the greater-than child right after its parent.
                assert right[i] == i + 1 and left[i] > i + 1
                assert cover[left[i]] + cover[right[i]] == cover[i]
                assert not blocks[i].any()
                assert missing[i] in (0, 1)


def test_a_single_leaf_tree_exports_one_node():
    x = np.zeros((6, 2))
    forest = fit_forest(x, np.full(6, 1, dtype=np.int64), n_estimators=1, bootstrap=False)
    assert forest.shap_tree_arrays() == [([-1], [-1], [-1], [0.0], [6.0], [0.0, 1.0], [1])]


# --- tree_shap -----------------------------------------------------------------


# The binned extremely randomised backend takes dense input only.
ADDITIVITY_CASES = [
    pytest.param(mode, sparse, id=f"{mode}-{'csr' if sparse else 'dense'}")
    for mode in MODES
    for sparse in (False, True)
    if not (sparse and mode == "extra_trees_binned")
]


@pytest.mark.parametrize("mode, sparse", ADDITIVITY_CASES)
def test_base_plus_values_is_predict_proba(mode, sparse):
    x, y = classification_data(400, features=5, seed=3, zero_fraction=0.4 if sparse else 0.0)
    x_new, _ = classification_data(60, features=5, seed=4, zero_fraction=0.4 if sparse else 0.0)
    convert = scipy.sparse.csr_matrix if sparse else (lambda a: a)
    forest = fit_forest(convert(x), y, n_estimators=12, max_features=3, **MODES[mode])
    values, base = forest.tree_shap(convert(x_new))
    values = values_as_array(values)
    assert values.shape == (60, 5, 3)
    assert len(base) == 3 and sum(base) == pytest.approx(1.0, abs=1e-12)
    reconstructed = np.array(base) + values.sum(axis=1)
    np.testing.assert_allclose(reconstructed, np.array(forest.predict_proba(convert(x_new))), rtol=0, atol=1e-9)


def path_dependent_expectation(tree, node, row, known, c):
    """E[f_c | x_known]: known features follow the row, the others average
    both children weighted by their covers."""
    if tree["left"][node] == -1:
        return tree["values"][node][c]
    left, right = tree["left"][node], tree["right"][node]
    if tree["feature"][node] in known:
        return path_dependent_expectation(
            tree, left if goes_left(tree, node, row[tree["feature"][node]]) else right, row, known, c
        )
    return (
        tree["cover"][left] * path_dependent_expectation(tree, left, row, known, c)
        + tree["cover"][right] * path_dependent_expectation(tree, right, row, known, c)
    ) / tree["cover"][node]


def brute_force_shapley(trees, row, n_features, n_classes):
    phi = np.zeros((n_features, n_classes))
    for f in range(n_features):
        others = [g for g in range(n_features) if g != f]
        for size in range(n_features):
            weight = math.factorial(size) * math.factorial(n_features - size - 1) / math.factorial(n_features)
            for subset in itertools.combinations(others, size):
                for c in range(n_classes):
                    for tree in trees:
                        with_f = path_dependent_expectation(tree, 0, row, set(subset) | {f}, c)
                        without = path_dependent_expectation(tree, 0, row, set(subset), c)
                        phi[f, c] += weight * (with_f - without) / len(trees)
    return phi


@pytest.mark.parametrize("n_features", [3, 4])
@pytest.mark.parametrize("mode", ["exact", "binned", "extra_trees"])
def test_values_are_exact_shapley_values(mode, n_features):
    # Depth 3 over 3-4 features makes repeated features on a path common.
    x, y = classification_data(150, features=n_features, seed=5)
    forest = fit_forest(x, y, n_estimators=3, max_features=n_features, max_depth=3, **MODES[mode])
    trees = exported_arrays(forest)
    x_new, _ = classification_data(12, features=n_features, seed=6, nan_fraction=0.15)
    values, base = forest.tree_shap(x_new)
    values = values_as_array(values)
    for r, row in enumerate(x_new):
        np.testing.assert_allclose(values[r], brute_force_shapley(trees, row, n_features, 3), rtol=0, atol=1e-12)
    expected_base = [np.mean([path_dependent_expectation(t, 0, x_new[0], set(), c) for t in trees]) for c in range(3)]
    np.testing.assert_allclose(base, expected_base, rtol=0, atol=1e-15)


@pytest.mark.parametrize("mode", ["exact", "binned", "best_first"])
def test_values_agree_with_the_shap_package(mode):
    shap = pytest.importorskip("shap")
    x, y = classification_data(500, features=6, seed=7)
    forest = fit_forest(x, y, n_estimators=10, max_features=3, **MODES[mode])
    trees = exported_arrays(forest)
    ensemble = {
        "trees": [
            {
                "children_left": t["left"].astype(np.int32),
                "children_right": t["right"].astype(np.int32),
                "children_default": np.where(t["missing_left"] == 1, t["left"], t["right"]).astype(np.int32),
                "features": t["feature"].astype(np.int32),
                "thresholds": t["threshold"].astype(np.float64),
                "values": t["values"] / len(trees),
                "node_sample_weight": t["cover"].astype(np.float64),
            }
            for t in trees
        ],
        "tree_output": "raw_value",
        "input_dtype": np.float64,
    }
    x_new, _ = classification_data(40, features=6, seed=8)
    expected = shap.TreeExplainer(ensemble).shap_values(x_new, check_additivity=False)
    expected = np.stack(expected, axis=-1) if isinstance(expected, list) else np.asarray(expected)
    values, _ = forest.tree_shap(x_new)
    np.testing.assert_allclose(values_as_array(values), expected, rtol=0, atol=1e-9)


def test_single_split_worked_example():
    # One tree, one feature: the root (cover 10) sends 4 rows to class 1 on
    # the greater side and 6 to class 0 on the other.
    x = np.array([[0.0]] * 6 + [[1.0]] * 4)
    y = np.array([0] * 6 + [1] * 4, dtype=np.int64)
    forest = fit_forest(x, y, n_estimators=1, max_features=1, bootstrap=False)
    values, base = forest.tree_shap(np.array([[2.0], [0.0]]))
    assert base == pytest.approx([0.6, 0.4], abs=1e-15)
    np.testing.assert_allclose(values_as_array(values), [[[-0.6, 0.6]], [[0.4, -0.4]]], rtol=0, atol=1e-15)


def test_unused_features_and_single_leaf_forests_get_zeros():
    x, y = classification_data(200, features=4, seed=9)
    x[:, 3] = 1.0  # constant: no tree can split on it
    forest = fit_forest(x, y, n_estimators=6, max_features=4)
    values, _ = forest.tree_shap(x[:20])
    assert np.all(values_as_array(values)[:, 3, :] == 0.0)
    assert forest.shap_importances(x[:20])[3] == 0.0

    labels = np.array([0, 1, 1, 1, 1], dtype=np.int64)
    leaves = fit_forest(np.zeros((5, 2)), labels, n_estimators=4, bootstrap=False)
    values, base = leaves.tree_shap(np.ones((3, 2)))
    assert np.all(values_as_array(values) == 0.0)
    assert base == [0.0, 1.0]
    assert leaves.shap_importances(np.ones((3, 2))) == [0.0, 0.0]


def test_a_chain_shaped_tree_of_unbounded_depth():
    # Alternating labels along one feature: every best split peels off one
    # end row, so the tree is a chain about as deep as there are rows.
    n = 5000
    x = np.arange(n, dtype=np.float64).reshape(-1, 1)
    y = (np.arange(n) % 2).astype(np.int64)
    forest = fit_forest(x, y, n_estimators=1, max_features=1, bootstrap=False, max_depth=2**63)
    (left, right, *_), = forest.shap_tree_arrays()
    assert len(left) > n  # thousands of levels
    rows = x[::97]
    values, base = forest.tree_shap(rows)
    reconstructed = np.array(base) + values_as_array(values).sum(axis=1)
    np.testing.assert_allclose(reconstructed, np.array(forest.predict_proba(rows)), rtol=0, atol=1e-9)
    assert forest.shap_importances(rows, n_jobs=4) == [1.0]


# --- shap_importances ----------------------------------------------------------


@pytest.fixture(scope="module")
def importance_case():
    x, y = classification_data(300, features=5, seed=10)
    return fit_forest(x, y, n_estimators=10, max_features=3), x[:37]


def test_importances_are_normalised_class_averaged_absolute_values(importance_case):
    forest, x = importance_case
    values = values_as_array(forest.tree_shap(x)[0])
    expected = np.abs(values).mean(axis=2).sum(axis=0)
    expected /= expected.sum()
    importances = forest.shap_importances(x)
    assert len(importances) == 5 and all(type(v) is float for v in importances)
    np.testing.assert_allclose(importances, expected, rtol=1e-12)
    assert int(np.argmax(importances)) == 0


@pytest.mark.parametrize("n_jobs", [0, 2, 4, 6, 37, 1000, 2**64 - 1])
def test_importances_agree_across_thread_counts(importance_case, n_jobs):
    forest, x = importance_case
    sequential = forest.shap_importances(x, n_jobs=1)
    threaded = forest.shap_importances(x, n_jobs=n_jobs)
    if n_jobs == 0:
        assert threaded == sequential
    np.testing.assert_allclose(threaded, sequential, rtol=1e-13)


@pytest.mark.parametrize("processors", ["8", "37"])
def test_importances_agree_across_the_worker_plans_of_larger_machines(importance_case, processors, monkeypatch):
    # A test build plans for MIRASK_TEST_PROCESSOR_COUNT processors (read at
    # every call; a release build ignores it), so 37 jobs start 37 workers of
    # one row each on any machine. Either way the importances agree.
    forest, x = importance_case
    sequential = forest.shap_importances(x, n_jobs=1)
    monkeypatch.setenv("MIRASK_TEST_PROCESSOR_COUNT", processors)
    assert forest.shap_importances(x, n_jobs=1) == sequential
    for n_jobs in (6, 37, 2**64 - 1):
        np.testing.assert_allclose(forest.shap_importances(x, n_jobs=n_jobs), sequential, rtol=1e-13)


def test_importances_accept_sparse_input(importance_case):
    forest, x = importance_case
    dense_nan_free = np.nan_to_num(x)
    np.testing.assert_allclose(
        forest.shap_importances(scipy.sparse.csr_matrix(dense_nan_free)), forest.shap_importances(dense_nan_free),
        rtol=1e-13,
    )


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda f, x: f.tree_shap(x[:, :4]), ValueError, "^X has a different number of features$"),
        (lambda f, x: f.shap_importances(x[:, :4]), ValueError, "^X has a different number of features$"),
        (lambda f, x: f.shap_importances(x[:0]), ValueError, "^X must contain at least one row$"),
        (lambda f, x: f.tree_shap(x[:0]), ValueError, "^X must contain at least one row$"),
        (lambda f, x: f.tree_shap(np.ones((2, 5), dtype=np.int64)), ValueError,
         r"^X must be a two-dimensional NumPy array or CSR/CSC matrix$"),
        (lambda f, x: f.tree_shap(), TypeError, "missing 1 required positional argument: 'x'"),
        (lambda f, x: f.shap_importances(x, 1, 2), TypeError, "takes from 1 to 2 positional arguments"),
    ],
)
def test_fitted_forest_refuses_bad_input(importance_case, call, error, message):
    forest, x = importance_case
    with pytest.raises(error, match=message):
        call(forest, x)


@pytest.mark.parametrize("n_jobs, error", [(-1, OverflowError), ("2", TypeError), (2**64, OverflowError)])
def test_n_jobs_conversion_failures_carry_a_note(importance_case, n_jobs, error):
    forest, x = importance_case
    for target in (forest, NativeForest()):  # converted before the fitted check
        with pytest.raises(error) as raised:
            target.shap_importances(x, n_jobs=n_jobs)
        assert raised.value.__notes__ == ["while processing 'n_jobs'"]


NOT_A_MATRIX = "X must be a two-dimensional NumPy array or CSR/CSC matrix"
INFINITE = "X must not contain infinite values"


def with_stored_value(matrix, position, value):
    matrix = scipy.sparse.csr_matrix(matrix)
    matrix.data[position] = value
    return matrix


def with_column_index(matrix, position, column):
    matrix = scipy.sparse.csr_matrix(matrix)
    matrix.indices[position] = column
    return matrix


# A bad x with the message predict gives and the one of both TreeSHAP
# methods: the same text except for a column count that differs from the fit.
BAD_X = {
    "list": (lambda x: x.tolist(), NOT_A_MATRIX, NOT_A_MATRIX),
    "int-array": (lambda x: np.ones((2, 5), dtype=np.int64), NOT_A_MATRIX, NOT_A_MATRIX),
    "one-dimensional": (lambda x: x[0], NOT_A_MATRIX, NOT_A_MATRIX),
    "infinite": (lambda x: np.where(np.arange(x.size).reshape(x.shape) == 7, -math.inf, x), INFINITE, INFINITE),
    "sparse-infinite": (lambda x: with_stored_value(np.ones((2, 5)), 3, math.inf), INFINITE, INFINITE),
    "sparse-too-narrow": (lambda x: scipy.sparse.csr_matrix(np.nan_to_num(x[:, :3])),
                          "X has 3 features, but the fitted forest expects 5", "X has a different number of features"),
    "sparse-too-wide": (lambda x: scipy.sparse.csr_matrix((2, 6)),
                        "X has 6 features, but the fitted forest expects 5", "X has a different number of features"),
    "sparse-index-beyond-the-width": (lambda x: with_column_index(np.ones((2, 5)), 1, 7),
                                      "CSR column indices must be sorted and unique",
                                      "CSR column indices must be sorted and unique"),
}


@pytest.mark.parametrize("method", ["tree_shap", "shap_importances"])
@pytest.mark.parametrize("make_x, predict_message, shap_message", BAD_X.values(), ids=BAD_X.keys())
def test_bad_x_is_refused_as_predict_refuses_it(importance_case, method, make_x, predict_message, shap_message):
    forest, x = importance_case
    bad = make_x(x)
    with pytest.raises(ValueError) as predicted:
        forest.predict(bad)
    assert str(predicted.value) == predict_message
    with pytest.raises(ValueError) as explained:
        getattr(forest, method)(bad)
    assert str(explained.value) == shap_message

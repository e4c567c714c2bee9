"""NativeForest.fit: the checks on settings, labels, shapes and weights, the
order in which they run, and what each outcome leaves in the fit profile."""

import math

import numpy as np
import pytest
import scipy.sparse as sp

from mirask._core import NativeForest

X = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 1.0], [3.0, 0.0], [4.0, 1.0], [5.0, 0.0]])
Y = np.array([0, 0, 1, 1, 0, 1], dtype=np.int64)
Y3 = np.array([0, 1, 2, 0, 1, 2], dtype=np.int64)
BASE = dict(x=X, y=Y, n_estimators=2, max_features=1, random_state=0)

PROFILE_KEYS = {
    "canonical_sort_seconds", "data_preparation_seconds", "tree_build_seconds",
    "bin_layout_conversion_seconds", "split_search_seconds", "bootstrap_seconds", "partition_seconds",
    "feature_visits", "sample_visits", "rejected_candidates", "feature_buffer_peak_bytes_per_worker",
    "native_fit_seconds",
}

NO_TREES = "n_estimators must be at least 1"
BAD_CCP_ALPHA = "ccp_alpha must be a finite non-negative number"
UNKNOWN_BINNING_STRATEGY = "binning_strategy must be 'exact_sort', 'sampled_sort', 'exact_select', or 'sampled_select'"
BAD_BIN_SAMPLE_SIZE = "bin_sample_size must be a positive integer"
BAD_MAX_BINS = "max_bins must be None or an integer in [2, 255]"
BAD_MAX_SAMPLES = "max_samples must be None or an integer in [1, 4294967295]"
EXACT_EXTRA_TREES_WITH_BINS = ("max_bins must be None when extra_trees=True; use extra_trees_backend='binned' "
                               "to enable experimental binning")
BINNED_NEEDS_EXTRA_TREES_AND_BINS = "extra_trees_backend='binned' requires extra_trees=True and integer max_bins"
BINNED_NEEDS_DENSE_FLOATS = "extra_trees_backend='binned' supports dense float32/float64 input only"
UNKNOWN_EXTRA_TREES_BACKEND = "extra_trees_backend must be 'exact' or 'binned'"
NEGATIVE_LABEL = "y must contain non-negative labels"
ROW_COUNTS_DIFFER = "X and y must contain the same number of rows"
NOT_A_MATRIX = "X must be a two-dimensional NumPy array or CSR/CSC matrix"
BAD_MAX_FEATURES = "max_features must be between 1 and the number of features"
WEIGHT_COUNT_DIFFERS = "sample_weight must have the same length as X"
NO_CLASS = "y must contain at least one class"
UNKNOWN_CRITERION = "unsupported criterion"
BAD_MONOTONIC_CST = "monotonic_cst must contain one value from {-1, 0, 1} per feature"
MONOTONIC_CST_NEEDS_TWO_CLASSES = "monotonic_cst is supported only for binary classification"

NEGATIVE_Y = np.array([0, -1, 1, 1, 0, 1], dtype=np.int64)
EMPTY = dict(x=np.zeros((0, 2)), y=np.zeros(0, dtype=np.int64))


def fit(forest, **overrides):
    forest.fit(**{**BASE, **overrides})


def value_error(forest, **overrides):
    with pytest.raises(ValueError) as info:
        fit(forest, **overrides)
    return str(info.value)


# Each message with the inputs that reach it; where several checks would
# fail, the earlier one in fit's order wins.
CHECKS = [
    pytest.param(dict(n_estimators=0), NO_TREES, id="no-trees"),
    pytest.param(dict(n_estimators=0, x="not a matrix", ccp_alpha=math.nan), NO_TREES, id="no-trees-whatever-x"),
    pytest.param(dict(ccp_alpha=math.nan), BAD_CCP_ALPHA, id="ccp-alpha-nan"),
    pytest.param(dict(ccp_alpha=math.inf), BAD_CCP_ALPHA, id="ccp-alpha-inf"),
    pytest.param(dict(ccp_alpha=-math.inf), BAD_CCP_ALPHA, id="ccp-alpha-minus-inf"),
    pytest.param(dict(ccp_alpha=-1e-320), BAD_CCP_ALPHA, id="ccp-alpha-negative-subnormal"),
    pytest.param(dict(ccp_alpha=-1.0, binning_strategy="exact"), BAD_CCP_ALPHA, id="ccp-alpha-before-binning-strategy"),
    pytest.param(dict(binning_strategy="Exact_sort"), UNKNOWN_BINNING_STRATEGY, id="binning-strategy-case"),
    pytest.param(dict(binning_strategy="", bin_sample_size=0), UNKNOWN_BINNING_STRATEGY,
                 id="binning-strategy-before-bin-sample-size"),
    pytest.param(dict(bin_sample_size=0, max_bins=1), BAD_BIN_SAMPLE_SIZE, id="bin-sample-size-before-max-bins"),
    pytest.param(dict(max_bins=0), BAD_MAX_BINS, id="max-bins-zero"),
    pytest.param(dict(max_bins=1), BAD_MAX_BINS, id="max-bins-one"),
    pytest.param(dict(max_samples=0), BAD_MAX_SAMPLES, id="max-samples-zero"),
    pytest.param(dict(max_samples=2**32, extra_trees_backend="x"), BAD_MAX_SAMPLES,
                 id="max-samples-before-extra-trees-backend"),
    pytest.param(dict(max_samples=0, max_bins=1), BAD_MAX_SAMPLES, id="max-samples-before-max-bins"),
    pytest.param(dict(max_samples=0, bin_sample_size=0), BAD_BIN_SAMPLE_SIZE, id="bin-sample-size-before-max-samples"),
    pytest.param(dict(extra_trees=True, max_bins=16), EXACT_EXTRA_TREES_WITH_BINS, id="exact-extra-trees-with-bins"),
    pytest.param(dict(extra_trees_backend="binned", max_bins=16), BINNED_NEEDS_EXTRA_TREES_AND_BINS,
                 id="binned-backend-without-extra-trees"),
    pytest.param(dict(extra_trees_backend="binned", extra_trees=True), BINNED_NEEDS_EXTRA_TREES_AND_BINS,
                 id="binned-backend-without-bins"),
    pytest.param(dict(extra_trees_backend="binned", extra_trees=True, max_bins=16, x=sp.csr_matrix(X)),
                 BINNED_NEEDS_DENSE_FLOATS, id="binned-backend-sparse"),
    pytest.param(dict(extra_trees_backend="binned", extra_trees=True, max_bins=16, x=X.astype(np.int64)),
                 BINNED_NEEDS_DENSE_FLOATS, id="binned-backend-int-array"),
    pytest.param(dict(extra_trees_backend="Exact", y=NEGATIVE_Y), UNKNOWN_EXTRA_TREES_BACKEND,
                 id="backend-name-before-negative-label"),
    pytest.param(dict(y=NEGATIVE_Y, x=X[:4]), NEGATIVE_LABEL, id="negative-label-before-row-counts"),
    pytest.param(dict(x=X[:5]), ROW_COUNTS_DIFFER, id="row-counts-dense"),
    pytest.param(dict(x=X[:5].astype(np.float32), max_features=0), ROW_COUNTS_DIFFER,
                 id="row-counts-float32-before-max-features"),
    pytest.param(dict(x=X.tolist(), y=Y[:5]), NOT_A_MATRIX, id="list-is-not-a-matrix-before-row-counts"),
    pytest.param(dict(x=sp.csr_matrix(X[:5]), max_features=0), ROW_COUNTS_DIFFER,
                 id="row-counts-sparse-before-max-features"),
    pytest.param(dict(max_features=0), BAD_MAX_FEATURES, id="max-features-zero"),
    pytest.param(dict(max_features=3, sample_weight=np.ones(5)), BAD_MAX_FEATURES,
                 id="max-features-too-many-before-weight-count"),
    pytest.param(dict(sample_weight=np.ones(7)), WEIGHT_COUNT_DIFFERS, id="weight-count"),
    pytest.param(dict(**EMPTY, sample_weight=np.ones(1)), WEIGHT_COUNT_DIFFERS, id="weight-count-before-no-class"),
    pytest.param(dict(**EMPTY, criterion="bad"), NO_CLASS, id="no-class-before-criterion"),
    pytest.param(dict(x=sp.csr_matrix((0, 2)), y=EMPTY["y"]), NO_CLASS, id="no-class-sparse"),
    pytest.param(dict(criterion="Gini", min_samples_split=1), UNKNOWN_CRITERION, id="criterion-before-builder"),
    pytest.param(dict(min_samples_split=1, monotonic_cst=[1, 2]), "invalid minimum sample control",
                 id="builder-before-monotonic-values"),
    pytest.param(dict(sample_weight=np.zeros(6)), "sample_weight cannot be all zero", id="builder-all-zero-weights"),
    pytest.param(dict(sample_weight=np.full(6, math.nan)), "sample_weight must contain finite non-negative values",
                 id="builder-nan-weight"),
    pytest.param(dict(min_leaf_weight=-1.0, max_bins=4), "min_leaf_weight must be finite and non-negative",
                 id="builder-binned-leaf-weight"),
    pytest.param(dict(monotonic_cst=[1, 2]), BAD_MONOTONIC_CST, id="monotonic-value"),
    pytest.param(dict(monotonic_cst=[1]), BAD_MONOTONIC_CST, id="monotonic-length"),
    pytest.param(dict(monotonic_cst=[1, 5], y=Y3), BAD_MONOTONIC_CST, id="monotonic-values-before-two-classes"),
    pytest.param(dict(monotonic_cst=[1, -1], y=Y3), MONOTONIC_CST_NEEDS_TWO_CLASSES, id="monotonic-three-classes"),
    pytest.param(dict(monotonic_cst=[0, 0], y=np.zeros(6, dtype=np.int64)), MONOTONIC_CST_NEEDS_TWO_CLASSES,
                 id="monotonic-one-class"),
]


@pytest.mark.parametrize("overrides, message", CHECKS)
def test_check_messages_and_precedence(forest, overrides, message):
    assert value_error(forest, **overrides) == message


def model(forest, x):
    """What a fit decides: the trees as exported and the probabilities of x."""
    return forest.shap_tree_arrays(), forest.predict_proba(x)


def accepted_fit(**overrides):
    """A fit on 80 noisy rows, on which the settings below change the model."""
    rng = np.random.default_rng(2)
    x = rng.standard_normal((80, 2)).astype(np.float32).astype(np.float64)
    y = (x[:, 0] - x[:, 1] + 0.8 * rng.standard_normal(len(x)) > 0).astype(np.int64)
    if overrides.pop("float32_x", False):
        overrides["x"] = x.astype(np.float32)
    forest = NativeForest()
    forest.fit(**{**BASE, "x": x, "y": y, "max_features": 2, **overrides})
    return forest, x


# Each boundary value that fit accepts, with the plain form it must train
# alike where there is one; `moves` says that the plain form trains another
# model than the defaults, so that a fit which ignored the value would fail.
ACCEPTED = [
    pytest.param(dict(ccp_alpha=-0.0), dict(ccp_alpha=0.0), False, id="ccp_alpha=-0.0"),
    pytest.param(dict(max_bins=2), None, False, id="max_bins=2"),
    pytest.param(dict(max_bins=255), None, False, id="max_bins=255"),
    pytest.param(dict(max_samples=1), None, False, id="max_samples=1"),
    pytest.param(dict(criterion="entropy"), None, False, id="criterion=entropy"),
    pytest.param(dict(criterion="log_loss"), dict(criterion="entropy"), True, id="criterion=log_loss"),
    pytest.param(dict(extra_trees=True, max_bins=16, extra_trees_backend="binned"), None, False,
                 id="binned-backend"),
    pytest.param(dict(extra_trees=True, max_bins=16, extra_trees_backend="binned", float32_x=True),
                 dict(extra_trees=True, max_bins=16, extra_trees_backend="binned"), True, id="binned-backend-float32"),
    pytest.param(dict(monotonic_cst=(1, -1)), dict(monotonic_cst=[1, -1]), True, id="monotonic_cst=(1,-1)"),
    pytest.param(dict(n_estimators=True), dict(n_estimators=1), True, id="n_estimators=True"),
]


@pytest.mark.parametrize("overrides, plain, moves", ACCEPTED)
def test_boundary_settings_are_accepted_and_mean_their_plain_form(overrides, plain, moves):
    forest, x = accepted_fit(**overrides)
    assert forest.is_fitted()
    if plain is None:
        return
    reference, _ = accepted_fit(**plain)
    assert model(forest, x) == model(reference, x)
    if moves:
        assert model(reference, x) != model(accepted_fit()[0], x)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("settings", [{}, {"max_bins": 8}, {"extra_trees": True}], ids=["exact", "binned", "extra"])
def test_broadcast_shape_beyond_the_feature_limit_is_refused_without_sorting_it(forest, dtype, settings):
    # Three rows of 2^40 equal columns cost no memory as a broadcast view;
    # sorting them column by column would never end.
    x = np.broadcast_to(np.zeros((1, 1), dtype=dtype), (3, 2**40))
    assert value_error(forest, x=x, y=Y[:3], **settings) == "X shape is too large"


# --- the fit profile -------------------------------------------------------------


@pytest.fixture
def profiling(monkeypatch):
    # Any value turns profiling on, the empty one included.
    monkeypatch.setenv("MIRASK_PROFILE_FIT", "")


def test_profiled_fit_has_exactly_the_twelve_entries(forest, profiling):
    fit(forest, bootstrap=False)
    profile = forest.fit_profile()
    assert set(profile) == PROFILE_KEYS
    assert all(isinstance(v, float) and v >= 0.0 for v in profile.values())
    assert profile["feature_visits"] >= 1.0
    # A new dict each call.
    profile.clear()
    assert len(forest.fit_profile()) == 12


@pytest.mark.parametrize(
    "overrides, expected",
    [
        (dict(n_estimators=0), set()),
        (dict(y=NEGATIVE_Y), set()),
        (dict(x=X[:5]), set()),
        (dict(max_features=3), {"canonical_sort_seconds"}),
        (dict(x=sp.csr_matrix(X[:5])), {"canonical_sort_seconds"}),
        (dict(x="not a matrix"), {"canonical_sort_seconds"}),
        (dict(criterion="Gini"), {"canonical_sort_seconds"}),
        (dict(min_samples_leaf=0), {"canonical_sort_seconds"}),
        (dict(monotonic_cst=[1, -1], y=Y3), {"canonical_sort_seconds"}),
    ],
    ids=["no-trees", "negative-label", "row-counts", "max-features", "sparse-row-counts", "not-a-matrix", "criterion",
         "builder", "monotonic-two-classes"],
)
def test_failed_profiled_fit_clears_the_profile_and_keeps_only_the_sort_time(forest, profiling, overrides,
                                                                           expected):
    fit(forest)
    with pytest.raises(ValueError):
        fit(forest, **overrides)
    assert set(forest.fit_profile()) == expected
    assert forest.is_fitted()


def test_profile_is_empty_without_the_variable_and_is_read_on_every_fit(forest, monkeypatch):
    monkeypatch.delenv("MIRASK_PROFILE_FIT", raising=False)
    fit(forest)
    assert forest.fit_profile() == {}
    monkeypatch.setenv("MIRASK_PROFILE_FIT", "0")
    fit(forest)
    assert len(forest.fit_profile()) == 12
    monkeypatch.delenv("MIRASK_PROFILE_FIT")
    fit(forest)
    assert forest.fit_profile() == {}


def test_argument_conversion_failure_leaves_the_profile(forest, profiling):
    fit(forest)
    before = forest.fit_profile()
    with pytest.raises(TypeError):
        fit(forest, criterion=None)
    assert forest.fit_profile() == before


def test_profile_counts_describe_the_fit(forest, profiling):
    # No split is possible, so nothing is partitioned; the exact mode never
    # converts bin layouts.
    fit(forest, x=np.ones((6, 2)), bootstrap=False)
    profile = forest.fit_profile()
    assert profile["partition_seconds"] == 0.0
    assert profile["bin_layout_conversion_seconds"] == 0.0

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

V1 = "n_estimators must be at least 1"
V2 = "ccp_alpha must be a finite non-negative number"
V3 = "binning_strategy must be 'exact_sort', 'sampled_sort', 'exact_select', or 'sampled_select'"
V4 = "bin_sample_size must be a positive integer"
V5 = "max_bins must be None or an integer in [2, 255]"
MAX_SAMPLES = "max_samples must be None or an integer in [1, 4294967295]"
V6_EXACT = ("max_bins must be None when extra_trees=True; use extra_trees_backend='binned' to enable "
            "experimental binning")
V6_BINNED = "extra_trees_backend='binned' requires extra_trees=True and integer max_bins"
V6_DENSE = "extra_trees_backend='binned' supports dense float32/float64 input only"
V6_NAME = "extra_trees_backend must be 'exact' or 'binned'"
V7 = "y must contain non-negative labels"
ROWS = "X and y must contain the same number of rows"
NOT_A_MATRIX = "X must be a two-dimensional NumPy array or CSR/CSC matrix"
V11 = "max_features must be between 1 and the number of features"
V12 = "sample_weight must have the same length as X"
V13 = "y must contain at least one class"
V14 = "unsupported criterion"
V16 = "monotonic_cst must contain one value from {-1, 0, 1} per feature"
V17 = "monotonic_cst is supported only for binary classification"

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
    pytest.param(dict(n_estimators=0), V1, id="V1"),
    pytest.param(dict(n_estimators=0, x="not a matrix", ccp_alpha=math.nan), V1, id="V1-whatever-x"),
    pytest.param(dict(ccp_alpha=math.nan), V2, id="V2-nan"),
    pytest.param(dict(ccp_alpha=math.inf), V2, id="V2-inf"),
    pytest.param(dict(ccp_alpha=-math.inf), V2, id="V2-minus-inf"),
    pytest.param(dict(ccp_alpha=-1e-320), V2, id="V2-negative-subnormal"),
    pytest.param(dict(ccp_alpha=-1.0, binning_strategy="exact"), V2, id="V2-before-V3"),
    pytest.param(dict(binning_strategy="Exact_sort"), V3, id="V3"),
    pytest.param(dict(binning_strategy="", bin_sample_size=0), V3, id="V3-before-V4"),
    pytest.param(dict(bin_sample_size=0, max_bins=1), V4, id="V4-before-V5"),
    pytest.param(dict(max_bins=0), V5, id="V5-zero"),
    pytest.param(dict(max_bins=1), V5, id="V5-one"),
    pytest.param(dict(max_samples=0), MAX_SAMPLES, id="max-samples-zero"),
    pytest.param(dict(max_samples=2**32, extra_trees_backend="x"), MAX_SAMPLES, id="max-samples-before-V6"),
    pytest.param(dict(max_samples=0, max_bins=1), MAX_SAMPLES, id="max-samples-before-max-bins"),
    pytest.param(dict(max_samples=0, bin_sample_size=0), V4, id="V4-before-max-samples"),
    pytest.param(dict(extra_trees=True, max_bins=16), V6_EXACT, id="V6-exact-backend-with-bins"),
    pytest.param(dict(extra_trees_backend="binned", max_bins=16), V6_BINNED, id="V6-binned-without-extra"),
    pytest.param(dict(extra_trees_backend="binned", extra_trees=True), V6_BINNED, id="V6-binned-without-bins"),
    pytest.param(dict(extra_trees_backend="binned", extra_trees=True, max_bins=16, x=sp.csr_matrix(X)),
                 V6_DENSE, id="V6-binned-sparse"),
    pytest.param(dict(extra_trees_backend="binned", extra_trees=True, max_bins=16, x=X.astype(np.int64)),
                 V6_DENSE, id="V6-binned-int-array"),
    pytest.param(dict(extra_trees_backend="Exact", y=NEGATIVE_Y), V6_NAME, id="V6-name-before-V7"),
    pytest.param(dict(y=NEGATIVE_Y, x=X[:4]), V7, id="V7-before-V8"),
    pytest.param(dict(x=X[:5]), ROWS, id="V8-dense"),
    pytest.param(dict(x=X[:5].astype(np.float32), max_features=0), ROWS, id="V8-float32-before-V11"),
    pytest.param(dict(x=X.tolist(), y=Y[:5]), NOT_A_MATRIX, id="V9-list-has-no-row-check"),
    pytest.param(dict(x=sp.csr_matrix(X[:5]), max_features=0), ROWS, id="V10-sparse-before-V11"),
    pytest.param(dict(max_features=0), V11, id="V11-zero"),
    pytest.param(dict(max_features=3, sample_weight=np.ones(5)), V11, id="V11-too-many-before-V12"),
    pytest.param(dict(sample_weight=np.ones(7)), V12, id="V12"),
    pytest.param(dict(**EMPTY, sample_weight=np.ones(1)), V12, id="V12-before-V13"),
    pytest.param(dict(**EMPTY, criterion="bad"), V13, id="V13-before-V14"),
    pytest.param(dict(x=sp.csr_matrix((0, 2)), y=EMPTY["y"]), V13, id="V13-sparse"),
    pytest.param(dict(criterion="Gini", min_samples_split=1), V14, id="V14-before-V15"),
    pytest.param(dict(min_samples_split=1, monotonic_cst=[1, 2]), "invalid minimum sample control",
                 id="V15-before-V16"),
    pytest.param(dict(sample_weight=np.zeros(6)), "sample_weight cannot be all zero", id="V15-weights"),
    pytest.param(dict(sample_weight=np.full(6, math.nan)), "sample_weight must contain finite non-negative values",
                 id="V15-nan-weight"),
    pytest.param(dict(min_leaf_weight=-1.0, max_bins=4), "min_leaf_weight must be finite and non-negative",
                 id="V15-binned"),
    pytest.param(dict(monotonic_cst=[1, 2]), V16, id="V16-value"),
    pytest.param(dict(monotonic_cst=[1]), V16, id="V16-length"),
    pytest.param(dict(monotonic_cst=[1, 5], y=Y3), V16, id="V16-before-V17"),
    pytest.param(dict(monotonic_cst=[1, -1], y=Y3), V17, id="V17"),
    pytest.param(dict(monotonic_cst=[0, 0], y=np.zeros(6, dtype=np.int64)), V17, id="V17-one-class"),
]


@pytest.mark.parametrize("overrides, message", CHECKS)
def test_check_messages_and_precedence(forest, overrides, message):
    assert value_error(forest, **overrides) == message


@pytest.mark.parametrize(
    "overrides",
    [
        dict(ccp_alpha=-0.0),
        dict(max_bins=2),
        dict(max_bins=255),
        dict(max_samples=1),
        dict(criterion="entropy"),
        dict(criterion="log_loss"),
        dict(extra_trees=True, max_bins=16, extra_trees_backend="binned"),
        dict(extra_trees=True, max_bins=16, extra_trees_backend="binned", x=X.astype(np.float32)),
        dict(monotonic_cst=(1, -1)),
        dict(n_estimators=True),
    ],
    ids=lambda o: ",".join(f"{k}={v!r}"[:40] for k, v in o.items() if k != "x"),
)
def test_boundary_settings_are_accepted(forest, overrides):
    fit(forest, **overrides)
    assert forest.is_fitted()


@pytest.mark.parametrize(
    "overrides, kind, message, note",
    [
        (dict(monotonic_cst="01"), TypeError, None, "monotonic_cst"),
        (dict(monotonic_cst={1: 1}), TypeError, "'dict' object is not an instance of 'Sequence'", "monotonic_cst"),
        (dict(monotonic_cst=[200]), OverflowError, "number too large to fit in target type", "monotonic_cst"),
        (dict(y=Y.tolist(), n_estimators=-1), TypeError, "'list' object is not an instance of 'ndarray'", "y"),
        (dict(y=Y.astype(np.float64)), TypeError, "'ndarray' object is not an instance of 'ndarray'", "y"),
        (dict(bootstrap=1), TypeError, "'int' object is not an instance of 'bool'", "bootstrap"),
    ],
)
def test_conversion_failures_come_before_every_check(forest, overrides, kind, message, note):
    with pytest.raises(kind) as info:
        fit(forest, n_estimators=overrides.pop("n_estimators", 0), **overrides)
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{note}'"]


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
    ids=["V1", "V7", "V8", "V11", "V10-sparse", "V9", "V14", "V15", "V17"],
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

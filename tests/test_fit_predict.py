"""NativeForest.fit, predict and predict_proba end to end: thread counts and
input forms that must not change the model, the store-back, the prediction
messages and the accuracy against scikit-learn."""

import math

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.datasets import load_breast_cancer, load_digits, make_classification
from sklearn.ensemble import ExtraTreesClassifier, RandomForestClassifier
from sklearn.model_selection import train_test_split

from mirask._core import NativeForest


@pytest.fixture(scope="module")
def data():
    x, y = make_classification(n_samples=700, n_features=8, n_informative=5, n_classes=3, random_state=3)
    # float32-representable values, so float32 and float64 inputs hold the same numbers.
    x = x.astype(np.float32).astype(np.float64)
    x[::37, 2] = math.nan
    x_train, x_test, y_train, _ = train_test_split(x, y.astype(np.int64), test_size=0.3, random_state=0)
    # Training rows in canonical order, so that inputs trained in input order
    # (sparse matrices) see the same rows as dense ones.
    order = np.lexsort((y_train,) + tuple(x_train[:, c] for c in reversed(range(x_train.shape[1]))))
    return x_train[order], y_train[order], x_test


def fitted(x, y, **settings):
    forest = NativeForest()
    forest.fit(x, y, settings.pop("n_estimators", 12), settings.pop("max_features", 3),
               settings.pop("random_state", 7), **settings)
    return forest


def predictions(forest, x):
    return forest.predict(x), forest.predict_proba(x)


MODES = {
    "exact": {},
    "histogram": dict(max_bins=32),
    "histogram-sampled": dict(max_bins=16, binning_strategy="sampled_select", bin_sample_size=100),
    "extra-exact": dict(extra_trees=True),
    "extra-binned": dict(extra_trees=True, max_bins=32, extra_trees_backend="binned"),
    "best-first": dict(max_leaves=10),
    "best-first-histogram": dict(max_leaves=10, max_bins=32),
    "weighted": dict(sample_weight="random"),
    "balanced": dict(balanced_subsample=True, max_samples=200),
    "no-bootstrap-oob-permutation": dict(bootstrap=False, oob=True, permutation_importance=True,
                                         ccp_alpha=0.001, criterion="entropy"),
}


def mode_settings(mode, n_rows):
    settings = dict(MODES[mode])
    if settings.get("sample_weight") == "random":
        settings["sample_weight"] = np.random.default_rng(1).uniform(0.1, 3.0, n_rows)
    return settings


@pytest.mark.parametrize("mode", MODES)
def test_thread_count_does_not_change_predictions(data, mode):
    x, y, x_test = data
    settings = mode_settings(mode, len(y))
    expected = predictions(fitted(x, y, n_jobs=1, **settings), x_test)
    for n_jobs in (2, 8, 0, 2**64 - 1):
        assert predictions(fitted(x, y, n_jobs=n_jobs, **settings), x_test) == expected, n_jobs


# A test build plans its threads for MIRASK_TEST_PROCESSOR_COUNT processors
# (read at every call; a release build ignores it), so the worker and block
# plans of a larger machine run on any machine. On either build the model is
# the one-thread model.
@pytest.mark.parametrize("processors", ["8", "37"])
@pytest.mark.parametrize("mode", ["exact", "histogram", "extra-binned", "best-first", "weighted",
                                  "no-bootstrap-oob-permutation"])
def test_plans_for_more_processors_than_the_machine_has_do_not_change_predictions(data, mode, processors,
                                                                                 monkeypatch):
    x, y, x_test = data
    settings = mode_settings(mode, len(y))
    expected = predictions(fitted(x, y, n_jobs=1, **settings), x_test)
    monkeypatch.setenv("MIRASK_TEST_PROCESSOR_COUNT", processors)
    for n_jobs in (1, 8, 37, 2**64 - 1):
        assert predictions(fitted(x, y, n_jobs=n_jobs, **settings), x_test) == expected, n_jobs


def float32_data(x):
    return x.astype(np.float32)


def fortran(x):
    return np.asfortranarray(x)


def negative_strides(x):
    return np.ascontiguousarray(x[::-1, ::-1])[::-1, ::-1]


def column_slice(x):
    wide = np.zeros((x.shape[0], 2 * x.shape[1]))
    wide[:, ::2] = x
    return wide[:, ::2]


INPUT_FORMS = [float32_data, fortran, negative_strides, column_slice, sp.csr_matrix, sp.csc_matrix]


@pytest.mark.parametrize("mode", ["exact", "histogram", "extra-exact", "best-first-histogram"])
@pytest.mark.parametrize("form", INPUT_FORMS, ids=lambda f: f.__name__)
def test_input_forms_train_and_predict_alike(data, mode, form):
    x, y, x_test = data
    settings = mode_settings(mode, len(y))
    reference = fitted(x, y, **settings)
    expected = predictions(reference, x_test)
    # The same model predicts alike from every form of the new rows...
    assert predictions(reference, form(x_test)) == expected
    # ...and every form of the training rows trains the same model.
    assert predictions(fitted(form(x), y, **settings), x_test) == expected


# Each setting that reaches the builders, with a model it must equal and one
# it must differ from (None: nothing to compare): a fit that ignored the
# setting would train the defaults' model. 400 rows, so a minimum leaf weight
# above 200 leaves no split, and a gain can never reach 1.
SETTING_EFFECTS = {
    "min-impurity-decrease-above-every-gain": (dict(min_impurity_decrease=1.0), dict(max_depth=0), {}),
    "min-impurity-decrease-binned": (dict(min_impurity_decrease=1.0, max_bins=16), dict(max_depth=0, max_bins=16),
                                     dict(max_bins=16)),
    "min-leaf-weight-above-half-the-weight": (dict(min_leaf_weight=201.0), dict(max_depth=0), {}),
    "min-leaf-weight-of-unit-weights-is-min-samples-leaf": (
        dict(bootstrap=False, min_leaf_weight=20.0), dict(bootstrap=False, min_samples_leaf=20), dict(bootstrap=False)),
    "min-leaf-weight-binned": (dict(bootstrap=False, min_leaf_weight=20.0, max_bins=16),
                               dict(bootstrap=False, min_samples_leaf=20, max_bins=16),
                               dict(bootstrap=False, max_bins=16)),
    "binning-seed-draws-the-sample-of-sampled-sort": (
        dict(max_bins=16, binning_strategy="sampled_sort", bin_sample_size=100, binning_seed=1), None,
        dict(max_bins=16, binning_strategy="sampled_sort", bin_sample_size=100, binning_seed=2)),
    "binning-seed-draws-the-sample-of-sampled-select": (
        dict(max_bins=16, binning_strategy="sampled_select", bin_sample_size=100, binning_seed=1), None,
        dict(max_bins=16, binning_strategy="sampled_select", bin_sample_size=100, binning_seed=2)),
    "sample-of-every-row-is-no-sample": (
        dict(max_bins=16, binning_strategy="sampled_sort", bin_sample_size=400, binning_seed=2), dict(max_bins=16),
        None),
    "binning-seed-of-an-exact-strategy-changes-nothing": (dict(max_bins=16, binning_seed=2), dict(max_bins=16), None),
}


@pytest.fixture(scope="module")
def settings_data():
    x, y = make_classification(n_samples=400, n_features=6, n_informative=4, n_classes=3, random_state=3)
    return x.astype(np.float32).astype(np.float64), y.astype(np.int64)


@pytest.mark.parametrize("form", [np.asarray, float32_data, sp.csr_matrix], ids=["float64", "float32", "csr"])
@pytest.mark.parametrize("settings, same_as, unlike", SETTING_EFFECTS.values(), ids=SETTING_EFFECTS.keys())
def test_settings_change_the_model_as_stated(settings_data, form, settings, same_as, unlike):
    x, y = settings_data

    def model(**overrides):
        forest = fitted(form(x), y, n_estimators=6, max_features=3, **overrides)
        return forest.shap_tree_arrays(), forest.predict_proba(x)

    got = model(**settings)
    if same_as is not None:
        assert got == model(**same_as)
    if unlike is not None:
        assert got != model(**unlike)


def test_max_leaves_none_is_the_largest_limit(data):
    x, y, x_test = data
    assert predictions(fitted(x, y, max_leaves=None), x_test) == predictions(
        fitted(x, y, max_leaves=2**64 - 1), x_test)


def test_predictions_follow_the_callers_row_order(data):
    x, y, x_test = data
    forest = fitted(x, y)
    labels, proba = predictions(forest, x_test)
    reverse = x_test[::-1]
    assert forest.predict(reverse) == labels[::-1]
    assert forest.predict_proba(reverse) == proba[::-1]
    assert forest.predict(x_test[:1]) == labels[:1]


def test_vote_fractions_and_the_tie_rule(data):
    x, y, x_test = data
    forest = fitted(x, y, n_estimators=4, max_depth=3)
    labels, proba = predictions(forest, x_test)
    assert len(labels) == len(proba) == len(x_test)
    assert all(len(row) == 3 for row in proba)
    assert {v for row in proba for v in row} <= {0.0, 0.25, 0.5, 0.75, 1.0}
    assert all(math.isclose(sum(row), 1.0) for row in proba)
    # The winner is the first class with the most votes, and the fixture
    # holds rows where two classes tie.
    assert labels == [row.index(max(row)) for row in proba]
    assert any(sorted(row)[-1] == sorted(row)[-2] for row in proba)


def test_refit_replaces_the_whole_model(data):
    x, y, x_test = data
    forest = fitted(x, y)
    forest.fit(x[:50, :3], (y[:50] > 0).astype(np.int64), 3, 1, 0, max_bins=8)
    assert len(forest.training_order()) == 50
    assert set(forest.predict(x_test[:, :3])) <= {0, 1}
    assert len(forest.predict_proba(x_test[:, :3])[0]) == 2
    with pytest.raises(ValueError, match=r"^X has 8 features, but the fitted forest expects 3$"):
        forest.predict(x_test)
    # An exact refit drops the edges of the binned one.
    forest.fit(x, y, 12, 3, 7)
    assert predictions(forest, x_test) == predictions(fitted(x, y), x_test)


@pytest.mark.parametrize(
    "overrides",
    [dict(n_estimators=0), dict(min_samples_split=1), dict(monotonic_cst=[1] * 8), dict(x="junk")],
    ids=["settings", "builder", "constraints", "conversion"],
)
def test_failed_fit_leaves_the_previous_model_usable(data, overrides):
    x, y, x_test = data
    forest = fitted(x, y, max_bins=16)
    expected = predictions(forest, x_test)
    order = forest.training_order()
    arguments = dict(x=x[::-1], y=y[::-1], n_estimators=5, max_features=2, random_state=1)
    with pytest.raises(ValueError):
        forest.fit(**{**arguments, **overrides})
    assert forest.is_fitted()
    assert predictions(forest, x_test) == expected
    assert np.array_equal(forest.training_order(), order)


NOT_A_MATRIX = "X must be a two-dimensional NumPy array or CSR/CSC matrix"
PREDICT_ERRORS = {
    "one-feature-short": (lambda x: x[:, :7], "X has 7 features, but the fitted forest expects 8"),
    "features-before-rows": (lambda x: np.zeros((0, 9)), "X has 9 features, but the fitted forest expects 8"),
    "sparse-features": (lambda x: sp.csr_matrix(x[:, :3]), "X has 3 features, but the fitted forest expects 8"),
    "no-rows": (lambda x: np.zeros((0, 8)), "X must contain at least one row"),
    "no-sparse-rows": (lambda x: sp.csr_matrix((0, 8)), "X must contain at least one row"),
    "infinite": (lambda x: np.where(x == x[0, 0], -math.inf, x), "X must not contain infinite values"),
    "infinite-before-features": (lambda x: np.full((2, 3), math.inf), "X must not contain infinite values"),
    "list": (lambda x: x.tolist(), NOT_A_MATRIX),
    "int-array": (lambda x: np.zeros(x.shape, dtype=np.int64), NOT_A_MATRIX),
}


@pytest.mark.parametrize("method", ["predict", "predict_proba"])
@pytest.mark.parametrize("make_x, message", PREDICT_ERRORS.values(), ids=PREDICT_ERRORS.keys())
def test_prediction_errors(data, method, make_x, message):
    x, y, x_test = data
    forest = fitted(x, y, max_bins=16)
    with pytest.raises(ValueError) as info:
        getattr(forest, method)(make_x(x_test))
    assert str(info.value) == message


# Fits large enough for every tree's histograms to use threads of the pool
# (64 features, more than 131072 cells). With 8 of the 64 features drawn per
# node and whole bootstrap counts, trees keep per-feature tables, whose large
# nodes are accumulated in row blocks on pool threads that wait for work,
# deeper nodes on the tree's thread; with 40 drawn, complete tables are built
# in feature blocks. Whether row blocks run depends on the machine and its
# load (the C++ tests of per-feature row blocks make them run). Whatever ran,
# the probabilities must match the one-thread fit bit for bit.
LARGE_FITS = {
    "2200-rows-64-bins": (dict(n_samples=2200, n_informative=10, random_state=0),
                          dict(n_estimators=3, max_features=8, max_bins=64)),
    "2200-rows-complete-tables": (dict(n_samples=2200, n_informative=10, random_state=0),
                                  dict(n_estimators=3, max_features=40, max_bins=64)),
    **{f"12000-rows-{k}-classes": (dict(n_samples=12000, n_informative=12, n_classes=k, n_clusters_per_class=1,
                                        random_state=1), dict(n_estimators=2, max_features=8, max_bins=255))
       for k in (2, 3, 4)},
}


@pytest.mark.parametrize("data_settings, fit_settings", LARGE_FITS.values(), ids=LARGE_FITS.keys())
def test_large_fits_with_tree_histogram_threads_keep_every_bit(data_settings, fit_settings):
    x, y = make_classification(n_features=64, **data_settings)
    y = y.astype(np.int64)
    x_test = x[:2000]
    reference = predictions(fitted(x, y, n_jobs=1, **fit_settings), x_test)
    for n_jobs in (2, 3, 4, 8):
        got = predictions(fitted(x, y, n_jobs=n_jobs, **fit_settings), x_test)
        assert got[0] == reference[0] and np.array_equal(got[1], reference[1]), n_jobs


@pytest.mark.parametrize("data_settings, fit_settings", [LARGE_FITS["2200-rows-64-bins"],
                                                        LARGE_FITS["2200-rows-complete-tables"]],
                         ids=["2200-rows-64-bins", "2200-rows-complete-tables"])
def test_large_fits_planned_for_37_processors_keep_every_bit(data_settings, fit_settings, monkeypatch):
    # Three trees on 37 planned processors give each tree 12 histogram
    # threads, so the feature and row blocks are planned for 12 threads
    # whatever the machine has.
    x, y = make_classification(n_features=64, **data_settings)
    y = y.astype(np.int64)
    x_test = x[:2000]
    reference = predictions(fitted(x, y, n_jobs=1, **fit_settings), x_test)
    monkeypatch.setenv("MIRASK_TEST_PROCESSOR_COUNT", "37")
    for n_jobs in (8, 37):
        got = predictions(fitted(x, y, n_jobs=n_jobs, **fit_settings), x_test)
        assert got[0] == reference[0] and np.array_equal(got[1], reference[1]), n_jobs


@pytest.mark.parametrize(
    "load, extra",
    [(load_breast_cancer, False), (load_digits, False), (load_breast_cancer, True), (load_digits, True)],
    ids=["breast-cancer-rf", "digits-rf", "breast-cancer-extra", "digits-extra"],
)
def test_accuracy_matches_scikit_learn(load, extra):
    x, y = load(return_X_y=True)
    x_train, x_test, y_train, y_test = train_test_split(x, y, test_size=0.3, random_state=0, stratify=y)
    max_features = max(1, int(math.sqrt(x.shape[1])))
    reference_type = ExtraTreesClassifier if extra else RandomForestClassifier
    reference = reference_type(n_estimators=200, max_features=max_features, bootstrap=not extra,
                               random_state=0).fit(x_train, y_train)
    forest = fitted(x_train, y_train.astype(np.int64), n_estimators=200, max_features=max_features,
                    bootstrap=not extra, extra_trees=extra, n_jobs=4)
    ours = np.mean(np.array(forest.predict(x_test)) == y_test)
    theirs = reference.score(x_test, y_test)
    assert ours >= theirs - 0.02, (ours, theirs)

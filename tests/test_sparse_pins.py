"""Exact results of forests fitted on compressed-sparse-row input, pinned to
the bit in every growth mode: the exported tree arrays, the probabilities and
labels of sparse and dense test rows, the importances, the out-of-bag
probabilities, and the TreeSHAP values and importances of sparse
rows. The digests are SHA-256 of the float64 bytes of those results taken in
a fixed order, so any change to a split, a sum order or a routing decision
moves them.

The training matrix has the shapes sparse users meet: stored cells in about
one in eight positions, negative values, explicitly stored zeros, a column
with no stored cell, a column of few distinct values, rows that are exact
copies of other rows, and (in the "missing" cases) stored NaN cells."""

import hashlib

import numpy as np
import pytest
import scipy.sparse as sp

from mirask._core import NativeForest

N_ROWS, N_COLS, N_TEST = 360, 36, 120
EMPTY_COLUMN = 7
LEVELS_COLUMN = 3


def digest_of(parts):
    flat = [np.ascontiguousarray(np.asarray(part, dtype=np.float64).ravel()) for part in parts]
    return hashlib.sha256(np.concatenate(flat).tobytes()).hexdigest()


def sparse_dense_rows(rng, n_rows, *, missing):
    """Dense values of which about one cell in eight is non-zero."""
    stored = rng.random((n_rows, N_COLS)) < 0.13
    stored[:, 0] |= rng.random(n_rows) < 0.3  # the label's columns are stored more often
    stored[:, 1] |= rng.random(n_rows) < 0.3
    stored[:, EMPTY_COLUMN] = False
    values = rng.standard_normal((n_rows, N_COLS)) * 2.0
    values[:, LEVELS_COLUMN] = rng.integers(-2, 3, n_rows).astype(np.float64)
    if missing:
        values[rng.random((n_rows, N_COLS)) < 0.04] = np.nan
    return np.where(stored, values, 0.0)


def labels_of(dense, rng, classes):
    filled = np.nan_to_num(dense, nan=0.0)
    score = filled[:, 0] - 0.8 * filled[:, 1] + 0.6 * filled[:, LEVELS_COLUMN] + 0.5 * rng.standard_normal(len(dense))
    cuts = np.quantile(score, np.linspace(0, 1, classes + 1)[1:-1])
    return np.digitize(score, cuts).astype(np.int64)


def fixture(*, classes, missing):
    rng = np.random.default_rng(20 + classes + 2 * missing)
    dense = sparse_dense_rows(rng, N_ROWS, missing=missing)
    y = labels_of(dense, rng, classes)
    # Exact copies of earlier rows, two thirds of them with the same label.
    copies = rng.choice(N_ROWS // 2, 30, replace=False)
    targets = N_ROWS // 2 + rng.choice(N_ROWS // 2, 30, replace=False)
    dense[targets] = dense[copies]
    y[targets[:20]] = y[copies[:20]]
    x = with_explicit_zeros(dense, rng, 140)
    test_dense = sparse_dense_rows(rng, N_TEST, missing=missing)
    test_dense[5] = 0.0  # a row with no stored cell
    test = with_explicit_zeros(test_dense, rng, 60)
    return x, y, test, test_dense


def with_explicit_zeros(dense, rng, count):
    """The CSR form of dense with count of its zero cells (none in the empty column) stored as 0.0."""
    zero_cells = np.argwhere((dense == 0.0) & (np.arange(N_COLS) != EMPTY_COLUMN))
    keep = np.zeros(dense.shape, dtype=bool)
    keep[tuple(zero_cells[rng.choice(len(zero_cells), count, replace=False)].T)] = True
    stored = (dense != 0.0) | keep  # NaN compares unequal to zero and is stored
    indptr = np.concatenate([[0], np.cumsum(stored.sum(axis=1))])
    indices = np.nonzero(stored)[1]
    return sp.csr_matrix((dense[stored], indices, indptr), shape=dense.shape)


MODES = {
    "exact": {},
    "histogram-16": dict(max_bins=16),
    "histogram-255": dict(max_bins=255),
    "histogram-sampled": dict(max_bins=32, binning_strategy="sampled_select", bin_sample_size=150),
    "extra-exact": dict(extra_trees=True, extra_trees_backend="exact"),
    "best-first": dict(max_leaves=14),
    "best-first-histogram": dict(max_leaves=14, max_bins=16),
    "best-first-extra": dict(max_leaves=14, extra_trees=True),
}

WEIGHTS = ["none", "unit", "whole", "fractional"]

SPECIAL = {
    "exact-no-bootstrap": dict(bootstrap=False),
    "histogram-no-bootstrap": dict(bootstrap=False, max_bins=16),
    "extra-exact-no-bootstrap": dict(bootstrap=False, extra_trees=True),
    "exact-balanced": dict(balanced_subsample=True, max_samples=250),
    "histogram-balanced-fractional": dict(balanced_subsample=True, max_bins=255, weights="fractional"),
    "extra-exact-balanced-whole": dict(balanced_subsample=True, extra_trees=True, weights="whole"),
    "exact-monotonic": dict(classes=2, monotone=True),
    "histogram-monotonic-fractional": dict(classes=2, monotone=True, max_bins=16, weights="fractional"),
    "best-first-monotonic": dict(classes=2, monotone=True, max_leaves=14),
    "exact-ccp-entropy": dict(ccp_alpha=0.004, criterion="entropy"),
    "histogram-ccp-whole": dict(ccp_alpha=0.004, max_bins=255, weights="whole"),
    "extra-exact-ccp": dict(ccp_alpha=0.004, extra_trees=True),
    "exact-binary-deep-limits": dict(classes=2, max_depth=6, min_samples_leaf=3, min_samples_split=7),
    "exact-missing": dict(missing=True),
    "histogram-missing-whole": dict(missing=True, max_bins=16, weights="whole"),
    "extra-exact-missing-fractional": dict(missing=True, extra_trees=True, weights="fractional"),
    "best-first-extra-missing": dict(missing=True, max_leaves=14, extra_trees=True),
    "best-first-histogram-missing": dict(missing=True, max_leaves=14, max_bins=255),
    "exact-no-oob": dict(oob=False, permutation_importance=False),
    "exact-oob-votes-only": dict(oob=True, permutation_importance=False),
    "histogram-oob-votes-only-fractional": dict(oob=True, permutation_importance=False, max_bins=16,
                                                weights="fractional"),
    "best-first-extra-oob-votes-only-missing": dict(oob=True, permutation_importance=False, max_leaves=14,
                                                    extra_trees=True, missing=True),
    "histogram-missing-oob-votes-only": dict(oob=True, permutation_importance=False, max_bins=255, missing=True),
}

CASES = {f"{mode}-{weights}": dict(MODES[mode], weights=weights) for mode in MODES for weights in WEIGHTS}
CASES.update(SPECIAL)


def fitted_case(case):
    settings = dict(CASES[case])
    classes = settings.pop("classes", 3)
    missing = settings.pop("missing", False)
    weights = settings.pop("weights", "none")
    monotone = settings.pop("monotone", False)
    x, y, test, test_dense = fixture(classes=classes, missing=missing)
    rng = np.random.default_rng(len(case))
    if weights == "unit":
        settings["sample_weight"] = np.ones(N_ROWS)
    elif weights == "whole":
        settings["sample_weight"] = rng.integers(0, 4, N_ROWS).astype(np.float64)
    elif weights == "fractional":
        settings["sample_weight"] = rng.uniform(0.1, 3.0, N_ROWS)
    if monotone:
        settings["monotonic_cst"] = [1, -1] + [0] * (N_COLS - 3) + [1]
    bootstrap = settings.get("bootstrap", True)
    settings.setdefault("oob", bootstrap)
    settings.setdefault("permutation_importance", bootstrap)
    forest = NativeForest()
    # One tree worker: workers hand their trees back in the order they finish,
    # which moves the trees' order and so the rounding of summed importances.
    forest.fit(x, y, 8, 6, 11, n_jobs=1, **settings)
    return forest, settings, x, test, test_dense


def pinned_results(case):
    forest, settings, x, test, test_dense = fitted_case(case)
    proba = np.asarray(forest.predict_proba(test))
    assert np.array_equal(np.asarray(forest.predict_proba(test_dense)), proba)
    labels = np.asarray(forest.predict(test))
    assert np.array_equal(np.asarray(forest.predict(test_dense)), labels)
    parts = []
    for arrays in forest.shap_tree_arrays():
        parts.extend(arrays)
    parts += [proba, labels, forest.predict_proba(x)]
    # gain_importances divides by a total summed in an unordered map's order,
    # so its last bits vary from call to call; the node gains it reads are
    # pinned through the tree-normalised kind, which sums in node order.
    parts += [forest.feature_importances(), forest.tree_normalized_gain_importances(),
              forest.permutation_importances()]
    if settings["oob"]:
        parts.append(forest.oob_predict_proba())
    values, base = forest.tree_shap(test[:40])
    parts += [values, base, forest.shap_importances(test, n_jobs=2)]
    return parts


PINS = {
    "exact-none": "f8373062ede39e83b092b7aa63ffe4127df2506ca63479425a0d953c47ad70eb",
    "exact-unit": "f8373062ede39e83b092b7aa63ffe4127df2506ca63479425a0d953c47ad70eb",
    "exact-whole": "ae4d4a3260c9c258f0b75cc72c246c446c8005d42a51daf96dba6a62f10efec1",
    "exact-fractional": "3056af81d88ceeedbc5cb1751ccd03e1d1783b09ec0575bc36d94d42087f9f95",
    "histogram-16-none": "08514cb7d9f35ba81bbd8ce459f6a5df20402dc2b3101be30119e382af2138d2",
    "histogram-16-unit": "08514cb7d9f35ba81bbd8ce459f6a5df20402dc2b3101be30119e382af2138d2",
    "histogram-16-whole": "1a8fa05dedd8b9434fbe49ff0da015432832ca286a9f9fb04489461769135d7f",
    "histogram-16-fractional": "53350cd9575c858a84e2dde4eb261ba6f1a735cc2107680277a84da32048ba7c",
    "histogram-255-none": "fdb3c56cecc0770b10465a94b574d83bdd11faf2dc9b9eadda8342411c8b21be",
    "histogram-255-unit": "fdb3c56cecc0770b10465a94b574d83bdd11faf2dc9b9eadda8342411c8b21be",
    "histogram-255-whole": "9f75a64d6d123e93842d725138389d3f4db6f3d20aca238c737c8655d7cf8a9f",
    "histogram-255-fractional": "a405d162bf5f4df7058813493af4954456b2a29fa2c6b764b8ac25f50b543901",
    "histogram-sampled-none": "b5b8d107873690f5e8b56f7699cfec8d3d7396681a647ea2c6dbea2172e2ae68",
    "histogram-sampled-unit": "b5b8d107873690f5e8b56f7699cfec8d3d7396681a647ea2c6dbea2172e2ae68",
    "histogram-sampled-whole": "35c94d86f9c6799b8944e363b99509a94ddf1628c65ef6f00d5b8ba3888ed72c",
    "histogram-sampled-fractional": "fc6458fb6eabc074a4f371d6edf5ba8c53d2deaa1a114242049acb04b5b5a8ed",
    "extra-exact-none": "942362a27ebaf11dbbfa549c00313fc31b114567a8e03fd3d7ed3d6b5b16f4c0",
    "extra-exact-unit": "942362a27ebaf11dbbfa549c00313fc31b114567a8e03fd3d7ed3d6b5b16f4c0",
    "extra-exact-whole": "e3d27a7474369ef36e92e83c3567ab27932f426dffb69345cc240c55e60176af",
    "extra-exact-fractional": "184901f087935e697b68e960413ae2444382c50256fa572c33e79d0ee9be6828",
    "best-first-none": "636e5a35836f7881b23a21dd49ca24b39fcb03ff05b4ad767ba239ac10497680",
    "best-first-unit": "636e5a35836f7881b23a21dd49ca24b39fcb03ff05b4ad767ba239ac10497680",
    "best-first-whole": "0b8d10f1d45d16fb4a47bdf5b78285dbf9608ebed56f6e5a187e36a7dde1f3fe",
    "best-first-fractional": "746c4aa2fce0df315e6cff6b8133e01da58f1ab7fab493ec586f8a1314de88fc",
    "best-first-histogram-none": "a9f9af9df165f22c823d8dd0a5a38f2975379a4725197fd83c94071ef137869b",
    "best-first-histogram-unit": "a9f9af9df165f22c823d8dd0a5a38f2975379a4725197fd83c94071ef137869b",
    "best-first-histogram-whole": "35fed671cf846393b05bbebbac687474e6b6a810338a277c7453177505b7dccc",
    "best-first-histogram-fractional": "7a1a1b794bcdf3042f0fd0a53a577522a083a05c40b4c96eccb1c511c66fdf14",
    "best-first-extra-none": "a6b016df8994f5ceee99cbfd2aef0eb7376bd37ec5bc5f65b7ac937940067073",
    "best-first-extra-unit": "a6b016df8994f5ceee99cbfd2aef0eb7376bd37ec5bc5f65b7ac937940067073",
    "best-first-extra-whole": "0f9e2b9bafbb3bab098b39434076089b7f97a7c3eb7fd6f5c0619eefca43dfe6",
    "best-first-extra-fractional": "647041eb056522a6ab1be05e4cef756e0c0cffe1b9c338f21adaf36ea5916b3c",
    "exact-no-bootstrap": "af9c8cc9037fa661b658f0ebd22058f8b7a156051300b3cb180a9190c39952bb",
    "histogram-no-bootstrap": "51f3b92fedf825a2d5d637d0e29e851279b7d230bca5b81f2b7fa282afec2347",
    "extra-exact-no-bootstrap": "cc844447bee052b720232d26df6c3be6485ad5bc7afb2538462fc406c11148e5",
    "exact-balanced": "47a29171b523ef1d629b7dfddd1ec2e53a6d24888b0d2f5e7ed9fd9360321ea5",
    "histogram-balanced-fractional": "32377d77ae270a50c5f735ec983fa2a719264f7d5d7fc96243f2c4e067c07981",
    "extra-exact-balanced-whole": "9ed9138dcf435dd30ac07c4683b185d7dca150f4296ce4b2fe045f6b0cdb3f81",
    "exact-monotonic": "f31a15ee793728ae40dcfca0430fc3c96cb30e1b40e8945446b3d6cc583ddeff",
    "histogram-monotonic-fractional": "0e388eb9224b89cb91b45c1047f0597746b704ab7d437569c28401526c5ab32b",
    "best-first-monotonic": "bf84202697d37d6db7f81bb62ae1a83099b7c9cbb34d15c29a6c518dedb25671",
    "exact-ccp-entropy": "12fda3eb742a2888ef470d13c520ae3ab95ae2909d9bcd8d8fc40d7e8a2c9b13",
    "histogram-ccp-whole": "06a0e86eab1eeef07e93791e0108922a669ef05f86ebff44a85d2a77bde574e5",
    "extra-exact-ccp": "06ed6377c65ac1df9867e63430dcb5feea11eace52e5164250d44444af956597",
    "exact-binary-deep-limits": "2a5d86641b7f1db16908b5ab71db7cd956ce2124ac4232370cbc629349d02f1a",
    "exact-missing": "70a2a060261bb6421eaf5e619538d92bb67319247b7c7d4c86a43c3a60582f3a",
    "histogram-missing-whole": "98c03b04e24d0f832b55216ab89843ab86ab6926ebd1011c760c9fbbf4c96260",
    "extra-exact-missing-fractional": "89f4bbe67319946d204665551c76f7483c47e12d726eb491351a8793fae63686",
    "best-first-extra-missing": "6cffe017b1c9ff3b495993a3a609b279350e84acaaf63be37c7db1338178a347",
    "best-first-histogram-missing": "c73c955b3ae67f55649343862c220efab06d5ba4a15bc746538d864bab288611",
    "exact-no-oob": "7fac8179f180b8eaa14652bc49d129daabf123cf13b1a44c32ddff50dfe3bedc",
    "exact-oob-votes-only": "d0d253b7c30c9bea328afaf2aa9365b3cebe87dd945b15c5ae7e9a3ba35edbf3",
    "histogram-oob-votes-only-fractional": "07fcb919019207a696efae01a100fe50f4f13e09cefa5626d0d27e54eb01bec9",
    "best-first-extra-oob-votes-only-missing": "ab8a55bb8b0fe159b331cefb4e798fe0a2f16a65e30aa7122f66daca4a6b357f",
    "histogram-missing-oob-votes-only": "6e45076d72181f2e4a1d1dbf03e38588ea4d907fc52d50b5c86a875480d6efcd",
}


@pytest.mark.parametrize("case", CASES)
def test_sparse_fit_is_exact(case):
    assert digest_of(pinned_results(case)) == PINS[case]


# A profiled fit routes its out-of-bag rows by partitioning row lists, so its
# partition time is measured; the results must not depend on the route.
PROFILED_CASES = ["exact-none", "histogram-missing-whole", "histogram-oob-votes-only-fractional",
                  "best-first-extra-oob-votes-only-missing"]


@pytest.mark.parametrize("case", PROFILED_CASES)
def test_profiled_sparse_fit_is_exact(case, monkeypatch):
    monkeypatch.setenv("MIRASK_PROFILE_FIT", "1")
    assert digest_of(pinned_results(case)) == PINS[case]


# name: (seed, training rows, stored zeros, trees, histogram bins or None, digest)
LARGE_FORESTS = {
    "exact": (8, 2500, 200, 16, None, "7fdb3593c7430fa710ea2008d7dc20c4f69d59b43357c6284445a0c6d72ea3f6"),
    "histogram": (8, 2500, 200, 16, 64, "ea63816bf36148d68374a23c15b309f3f678c854d4e46ed4c810490360bacc40"),
    "histogram-beyond-cache": (9, 8000, 400, 48, 64,
                               "893e62fadc75ae7965b69c2a460c648e2f879fdda571dfb9c22c5c45c10f71d2"),
}


@pytest.mark.parametrize("case", LARGE_FORESTS)
def test_large_sparse_forest_predicts_exactly(case):
    # Labels unrelated to x grow every tree to full size: over 13,000 splits,
    # and over 130,000 in the last case, more than routing walks whole for each
    # row. Votes are integers, so the probabilities do not depend on the order
    # the workers hand trees back in.
    seed, n_rows, zeros, trees, bins, expected = LARGE_FORESTS[case]
    rng = np.random.default_rng(seed)
    dense = sparse_dense_rows(rng, n_rows + 500, missing=False)
    y = rng.integers(0, 3, n_rows + 500).astype(np.int64)
    x = with_explicit_zeros(dense, rng, zeros)
    test = with_explicit_zeros(sparse_dense_rows(rng, 500, missing=False), rng, 50)
    forest = NativeForest()
    forest.fit(x[:n_rows], y[:n_rows], trees, 6, 3, n_jobs=4, **(dict(max_bins=bins) if bins else {}))
    assert digest_of([forest.predict_proba(test), forest.predict_proba(x[:n_rows])]) == expected


def test_binned_extra_trees_refuse_sparse_input():
    x, y, _, _ = fixture(classes=3, missing=False)
    with pytest.raises(ValueError, match="supports dense float32/float64 input only"):
        NativeForest().fit(x, y, 2, 6, 11, extra_trees=True, extra_trees_backend="binned", max_bins=64)


WIDE_DIGESTS = {
    300_000: "b4a71c75592a0b15f1068ed61ef93f859203e7c7498ad53148a4637e6f8751b1",
    1_100_000: "d20fb59549413b64accb5b187d8dc78af4524d283f604c5979aeb2e0801cb5f4",
}


@pytest.mark.parametrize("n_cols", WIDE_DIGESTS)
def test_wide_sparse_fit_is_exact(n_cols):
    # Far more columns than stored cells, with the deciding columns at both
    # ends of the range; past a million columns and four per stored cell,
    # prediction routes by partitioned row lists instead of a table per column.
    rng = np.random.default_rng(4)
    n_rows = 320
    columns = np.concatenate([rng.integers(0, 300, (n_rows, 6)), rng.integers(0, n_cols, (n_rows, 4)),
                              rng.integers(n_cols - 300, n_cols, (n_rows, 6))], axis=1)
    rows = np.repeat(np.arange(n_rows), columns.shape[1])
    x = sp.csr_matrix((rng.standard_normal(rows.size), (rows, columns.ravel())), shape=(n_rows, n_cols))
    x.sum_duplicates()
    y = (np.asarray(x[:, :300].sum(axis=1)).ravel() - np.asarray(x[:, -300:].sum(axis=1)).ravel() > 0).astype(
        np.int64)
    forest = NativeForest()
    forest.fit(x[:240], y[:240], 4, 60, 5, oob=True)
    parts = []
    for arrays in forest.shap_tree_arrays():
        parts.extend(arrays)
    parts += [forest.predict_proba(x[240:]), forest.oob_predict_proba()]
    assert digest_of(parts) == WIDE_DIGESTS[n_cols]

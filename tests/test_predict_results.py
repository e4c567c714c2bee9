import gc

import numpy as np
import pytest

from mirask._core import NativeForest


@pytest.fixture(scope="module")
def oob_forest():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(300, 4))
    y = (x[:, 0] + rng.normal(scale=0.5, size=300) > 0).astype(np.int64)
    forest = NativeForest()
    forest.fit(x, y, 5, 2, 0, oob=True)
    return forest, x


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("method", ["predict_proba", "oob_predict_proba"])
def test_list_building_restores_the_collector_state(oob_forest, method, enabled):
    forest, x = oob_forest
    was_enabled = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        result = forest.predict_proba(x) if method == "predict_proba" else forest.oob_predict_proba()
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was_enabled else gc.disable()
    assert len(result) == len(x) and all(len(row) == 2 for row in result)


def test_probabilities_are_exact_vote_shares_matching_predict(oob_forest):
    forest, x = oob_forest
    proba = np.array(forest.predict_proba(x))
    assert set(np.unique(proba)) <= {k / 5 for k in range(6)}
    np.testing.assert_array_equal(proba.argmax(axis=1), forest.predict(x))


# The walk form of CSR rows is kept with the model after the first sparse
# prediction; a later fit must replace it, whether the new forest has other
# features, other edges or none.
@pytest.mark.parametrize("first, second", [
    ({"max_bins": 16}, {}),
    ({}, {"max_bins": 8}),
    ({"extra_trees": True}, {"max_bins": 64}),
])
def test_sparse_predictions_follow_a_refit(first, second):
    sparse = pytest.importorskip("scipy.sparse")
    rng = np.random.default_rng(3)
    forest = NativeForest()
    for n_cols, settings in ((30, first), (12, second)):
        dense = rng.normal(size=(400, n_cols)) * (rng.random((400, n_cols)) < 0.3)
        y = (dense[:, :3].sum(axis=1) > 0).astype(np.int64)
        forest.fit(sparse.csr_matrix(dense[:300]), y[:300], 6, 3, 1, **settings)
        test = sparse.csr_matrix(dense[300:])
        assert forest.predict_proba(test) == forest.predict_proba(dense[300:])
        assert forest.predict(test) == forest.predict(dense[300:])

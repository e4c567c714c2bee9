"""How NativeForest methods read `x`: dense float64 and float32 arrays of any
layout, sparse-matrix objects through their own methods, and every refusal."""

import math

import numpy as np
import pytest
import scipy.sparse as sp

from mirask._core import NativeForest

X = np.array([[0.0, 5.0], [1.0, 4.0], [2.0, 3.0], [3.0, 2.0], [4.0, 1.0], [5.0, 0.0], [6.0, 7.0], [7.0, 6.0]])
Y = np.array([0, 0, 1, 1, 0, 1, 1, 0], dtype=np.int64)
NOT_A_MATRIX = "X must be a two-dimensional NumPy array or CSR/CSC matrix"
INFINITE = "X must not contain infinite values"


@pytest.fixture(scope="module")
def model():
    forest = NativeForest()
    forest.fit(X, Y, 5, 2, 3, bootstrap=False, max_depth=4)
    return forest


def unaligned_copy(x):
    # Cells 9 bytes apart from an odd address: neither aligned nor a multiple
    # of the element size.
    rows, cols = x.shape
    raw = np.zeros(1 + rows * cols * 9 + 8, dtype=np.uint8)
    view = np.ndarray(shape=x.shape, dtype=x.dtype, buffer=raw, offset=1, strides=(cols * 9, 9))
    view[...] = x
    return view


LAYOUTS = [
    np.asfortranarray,
    lambda x: np.ascontiguousarray(x[::-1, ::-1])[::-1, ::-1],
    lambda x: np.repeat(x, 3, axis=1)[:, ::3],
    lambda x: np.repeat(x, 2, axis=0)[::2],
    unaligned_copy,
    lambda x: x.astype(np.float32),
    lambda x: unaligned_copy(x.astype(np.float32)),
    lambda x: np.broadcast_to(x[:1], x.shape),
    sp.csr_matrix,
    sp.csc_matrix,
    sp.csr_array,
]
LAYOUT_IDS = ["fortran", "negative-strides", "column-step", "row-step", "unaligned", "float32",
              "float32-unaligned", "broadcast", "csr", "csc", "csr-array"]


@pytest.mark.parametrize("layout", LAYOUTS, ids=LAYOUT_IDS)
def test_every_layout_reads_the_same_values(model, layout):
    x = layout(np.array([[0.5, 4.5], [6.5, 0.25], [3.0, 2.0], [-1.0, math.nan]]))
    same_values = x.toarray() if sp.issparse(x) else np.array(x, dtype=np.float64, order="C")
    assert model.predict(x) == model.predict(same_values)
    assert model.predict_proba(x) == model.predict_proba(same_values)


@pytest.mark.parametrize(
    "x",
    [
        X.astype(np.int64),
        X.astype(np.float16),
        X.astype(object),
        X[:, 0],
        X[None],
        X.tolist(),
        None,
        "matrix",
        X.astype(">f8"),
        sp.coo_matrix(X),
    ],
    ids=["int64", "float16", "object", "one-dimensional", "three-dimensional", "list", "None", "str",
         "big-endian", "coo-has-no-indptr"],
)
def test_other_inputs_are_not_a_matrix(model, x):
    with pytest.raises(ValueError, match=f"^{NOT_A_MATRIX}$"):
        model.predict(x)
    with pytest.raises(ValueError, match=f"^{NOT_A_MATRIX}$"):
        NativeForest().fit(x, Y, 1, 1, 0)


def with_cell(x, value, dtype=np.float64):
    x = x.astype(dtype)
    x[3, 1] = value
    return x


@pytest.mark.parametrize(
    "x",
    [
        with_cell(X, math.inf),
        with_cell(X, -math.inf),
        with_cell(X, math.inf, np.float32),
        sp.csr_matrix(with_cell(X, -math.inf)),
    ],
    ids=["plus", "minus", "float32", "sparse-stored"],
)
def test_infinite_values_are_refused(model, x):
    with pytest.raises(ValueError, match=f"^{INFINITE}$"):
        model.predict(x)
    for settings in ({}, {"max_bins": 8}, {"extra_trees": True}):
        with pytest.raises(ValueError, match=f"^{INFINITE}$"):
            NativeForest().fit(x, Y, 1, 1, 0, **settings)


def test_nan_is_a_missing_value_not_an_error(model):
    x = with_cell(X, math.nan)
    assert len(model.predict(x)) == len(x)
    assert model.predict(sp.csr_matrix(x)) == model.predict(x)


def test_broadcast_shape_beyond_the_row_limit_is_refused_before_copying(model):
    huge = np.broadcast_to(np.zeros((1, 2)), (2**32, 2))
    with pytest.raises(ValueError, match="^X shape is too large$"):
        model.predict(huge)


# --- sparse-matrix objects -------------------------------------------------------


class Logged:
    """A wrapper that records calls to `astype`."""

    def __init__(self, array, log, name):
        self.array, self.log, self.name = array, log, name

    def astype(self, *args, **kwargs):
        self.log.append((self.name + ".astype",) + args + tuple(kwargs.items()))
        return self.array.astype(*args, **kwargs)


class LoggedCsr:
    """What `tocsr` returns: a real CSR matrix behind recorded calls."""

    def __init__(self, matrix, log):
        self.matrix, self.log = matrix, log

    def sum_duplicates(self):
        self.log.append(("sum_duplicates",))
        self.matrix.sum_duplicates()

    def sort_indices(self):
        self.log.append(("sort_indices",))
        self.matrix.sort_indices()

    @property
    def shape(self):
        self.log.append(("shape",))
        return self.matrix.shape

    def __getattr__(self, name):
        if name in ("indptr", "indices", "data"):
            self.log.append((name,))
            return Logged(getattr(self.matrix, name), self.log, name)
        raise AttributeError(name)


class SparseLike:
    """An object with the four sparse attributes whose `tocsr` is recorded."""

    def __init__(self, matrix, log, **replacements):
        self.matrix, self.log = matrix, log
        self.indptr, self.indices, self.data, self.shape = matrix.indptr, matrix.indices, matrix.data, matrix.shape
        self.__dict__.update(replacements)

    def tocsr(self):
        self.log.append(("tocsr",))
        return LoggedCsr(self.matrix.tocsr(), self.log)


def test_sparse_object_is_converted_through_its_own_methods_in_order(model):
    log = []
    x = SparseLike(sp.csr_matrix(X), log)
    assert model.predict(x) == model.predict(X)
    assert log == [
        ("tocsr",), ("sum_duplicates",), ("sort_indices",), ("shape",),
        ("indptr",), ("indptr.astype", "int64"), ("indices",), ("indices.astype", "int64"),
        ("data",), ("data.astype", "float64"),
    ]


def test_duplicates_and_unsorted_indices_are_fixed_on_the_matrix_tocsr_returns(model):
    # Row 0 holds column 1 twice (2.5 + 2.5) and its columns out of order.
    x = sp.csr_matrix((np.array([2.5, 0.5, 2.5]), np.array([1, 0, 1]), np.array([0, 3])), shape=(1, 2))
    assert not x.has_canonical_format
    assert model.predict(x) == model.predict(np.array([[0.5, 5.0]]))
    # tocsr of a CSR matrix returns the matrix itself, which keeps the fix.
    assert x.has_canonical_format


class Raises:
    def __init__(self, error):
        self.error = error

    def __get__(self, obj, owner):
        raise self.error


def sparse_like(**replacements):
    return SparseLike(sp.csr_matrix(X), [], **replacements)


class ReturnsList:
    def astype(self, name):
        return [0, 4, 8]


class NoShape:
    indptr, indices, data = sp.csr_matrix(X).indptr, sp.csr_matrix(X).indices, sp.csr_matrix(X).data


class NoToCsr(NoShape):
    shape = X.shape


class BadIndptr(NoToCsr):
    indptr = Raises(RuntimeError("indptr is broken"))


class BadShapeRead(NoToCsr):
    shape = Raises(KeyError("shape"))


def converted_to(**attributes):
    """A sparse-like object whose tocsr returns an object with `attributes`."""
    target = type("Converted", (), {"sum_duplicates": lambda self: None, "sort_indices": lambda self: None})()
    target.__dict__.update(attributes)
    return sparse_like(tocsr=lambda: target)


CSR = sp.csr_matrix(X)


def tocsr_fails():
    raise LookupError("no conversion")


@pytest.mark.parametrize(
    "x, kind, message",
    [
        (NoShape(), ValueError, NOT_A_MATRIX),
        (NoToCsr(), AttributeError, None),
        (BadIndptr(), RuntimeError, "indptr is broken"),
        (BadShapeRead(), KeyError, None),
        (sparse_like(tocsr=tocsr_fails), LookupError, "no conversion"),
        (converted_to(shape=[8, 2]), TypeError, "'list' object is not an instance of 'tuple'"),
        (converted_to(shape=(8, 2, 1)), ValueError, "expected tuple of length 2, but got tuple of length 3"),
        (converted_to(shape=(-1, 2)), OverflowError, None),
        (converted_to(shape=(8, 2)), AttributeError, None),
        (converted_to(shape=(8, 2), indptr=CSR.indptr, indices=CSR.indices.tolist(), data=CSR.data), AttributeError,
         None),
        (converted_to(shape=(8, 2), indptr=ReturnsList(), indices=CSR.indices, data=CSR.data), TypeError,
         "'list' object is not an instance of 'ndarray'"),
        (converted_to(shape=(8, 2), indptr=CSR.indptr.reshape(1, -1), indices=CSR.indices, data=CSR.data),
         TypeError, "'ndarray' object is not an instance of 'ndarray'"),
        (converted_to(shape=(8, 2), indptr=CSR.indptr, indices=CSR.indices - 1, data=CSR.data), ValueError,
         "invalid CSR column index"),
        (converted_to(shape=(8, 2), indptr=CSR.indptr - 1, indices=CSR.indices - 1, data=CSR.data), ValueError,
         "invalid CSR row pointer"),
        (converted_to(shape=(8, 2), indptr=CSR.indptr, indices=CSR.indices, data=CSR.data * math.inf), ValueError,
         INFINITE),
    ],
    ids=["no-shape", "no-tocsr", "indptr-raises", "shape-raises", "tocsr-raises", "shape-list", "shape-length",
         "shape-negative", "no-indptr", "indices-list", "astype-returns-list", "astype-two-dimensional",
         "negative-index", "negative-pointer-first", "stored-infinity"],
)
def test_sparse_conversion_errors(model, x, kind, message):
    with pytest.raises(kind) as info:
        model.predict(x)
    if message is not None:
        assert str(info.value) == message
    assert not hasattr(info.value, "__notes__")


def test_conversion_runs_under_the_shared_borrow_of_predict(model):
    raised = []

    def tocsr():
        try:
            model.fit(X, Y, 1, 1, 0)
        except RuntimeError as error:
            raised.append(str(error))
        return sp.csr_matrix(X)

    assert model.predict(sparse_like(tocsr=tocsr)) == model.predict(X)
    assert raised == ["Already borrowed"]

"""The call boundary of fit and gain_importances against hostile arguments.

Caller code that runs during argument conversion (``__index__``, ``__float__``,
a sequence's iteration, a sparse object's methods and properties) may
reallocate an array argument that the call already holds; the call must then
read the array as it is afterwards (or a copy taken before), never the freed
buffer. Broadcast views can claim shapes far beyond the engine's limits for a
few bytes; those must be refused with "X shape is too large" before anything
sized by the shape is allocated.

Every case runs in its own interpreter: reading a freed (unmapped) buffer may
crash, and a shape that sizes an allocation may exhaust memory. The child
reports its outcome and its peak resident memory.
"""

import textwrap

import pytest

from child_interpreter import run_python

CHILD_PRELUDE = """
import resource
import numpy as np
from numpy.lib.stride_tricks import as_strided
from mirask._core import NativeForest
from mirask._tovrel_core import gain_importances

def outcome(call):
    try:
        call()
    except Exception as error:
        notes = getattr(error, "__notes__", [])
        return f"{type(error).__name__}: {error} {notes}"
    return "no error"

def report(text):
    print(text)
    print("peak_kib", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)

def ints(values):
    return np.array(values, dtype=np.int64)

def broadcast(value, shape, dtype=np.float64):
    return as_strided(np.full(1, value, dtype=dtype), shape=shape, strides=(0,) * len(shape))

class Reallocates:
    # Reallocates `array` to `shape` when converted, then gives `value`.
    def __init__(self, array, shape, value):
        self.array, self.shape, self.value = array, shape, value

    def resize(self):
        self.array.resize(self.shape, refcheck=False)

    def __index__(self):
        self.resize()
        return self.value

    def __float__(self):
        self.resize()
        return float(self.value)

    def __bool__(self):
        self.resize()
        return bool(self.value)

# Taken for NumPy's boolean scalar, whose truth value the conversion reads.
NumpyLikeBool = type("bool_", (Reallocates,), {"__module__": "numpy"})
"""

PEAK_LIMIT_KIB = 2 << 20


def run_child(script, prelude="", timeout=60):
    source = CHILD_PRELUDE + textwrap.dedent(prelude) + textwrap.dedent(script)
    completed = run_python(source, timeout)
    text, peak = completed.stdout.rsplit("peak_kib", 1)
    return text.strip(), int(peak)


# Arrays of 64 Ki rows (512 KiB per int64 column) live in their own memory
# mappings, so reading one after it was reallocated faults even without the
# sanitizer.
ROWS = 1 << 16

FIT_PRELUDE = f"""
rows = {ROWS}
x = np.arange(2.0 * rows).reshape(rows, 2)
y = (np.arange(rows) % 2).astype(np.int64)
w = np.ones(rows)
"""

ROWS_DIFFER = "ValueError: X and y must contain the same number of rows []"
WEIGHTS_DIFFER = "ValueError: sample_weight must have the same length as X []"


@pytest.mark.parametrize("call, expected", [
    ("forest.fit(x, y, Reallocates(y, 1, 2), 1, 0)", ROWS_DIFFER),
    ("forest.fit(x, y, 2, 1, 0, sample_weight=w, max_depth=Reallocates(w, 1, 3))", WEIGHTS_DIFFER),
    ("forest.fit(x, y, 2, 1, 0, sample_weight=w, ccp_alpha=Reallocates(w, 1, 0))", WEIGHTS_DIFFER),
    ("forest.fit(x, y, 2, 1, 0, monotonic_cst=Constraints([1, 0], y, 1))", ROWS_DIFFER),
    ("forest.fit(x, y, 2, 1, 0, sample_weight=w, oob=NumpyLikeBool(w, 1, False))", WEIGHTS_DIFFER),
    # Grown in place: the new length, not the old buffer, is what is read.
    ("forest.fit(x, y, Reallocates(y, 2 * rows, 2), 1, 0)", ROWS_DIFFER),
    # A reallocation into another dimension count is refused like a wrong argument.
    ("forest.fit(x, y, Reallocates(y, (rows, 1), 2), 1, 0)",
     "TypeError: 'ndarray' object is not an instance of 'ndarray' [\"while processing 'y'\"]"),
])
def test_fit_reads_label_and_weight_arrays_as_they_are_after_conversion(call, expected):
    out, _ = run_child(prelude=FIT_PRELUDE, script=f"""
        class Constraints(list):
            def __init__(self, values, array, shape):
                super().__init__(values)
                self.array, self.shape = array, shape
            def __iter__(self):
                self.array.resize(self.shape, refcheck=False)
                return super().__iter__()
        forest = NativeForest()
        report(outcome(lambda: {call}))
    """)
    assert out == expected


SPARSE_PRELUDE = FIT_PRELUDE + """
from types import SimpleNamespace

class Converted:
    # An attribute whose astype hands back an array the matrix still holds.
    def __init__(self, array):
        self.array = array
    def astype(self, dtype):
        return self.array

class HostileCsr:
    # A CSR look-alike that reallocates arrays it handed out earlier when a
    # later attribute is read or a later method is called.
    def __init__(self, matrix, hooks):
        self.lists = {name: getattr(matrix, name).astype(np.float64 if name == "data" else np.int64)
                      for name in ("indptr", "indices", "data")}
        self.shape, self.hooks, self.converting = matrix.shape, hooks, False
    def run_hook(self, name):
        target, size = self.hooks.get(name, (None, 0))
        if self.converting and target is not None:
            array = self.lists[target] if target in self.lists else globals()[target]
            array.resize(size, refcheck=False)
    def tocsr(self):
        self.converting = True
        self.run_hook("tocsr")
        return self
    def sum_duplicates(self):
        pass
    def sort_indices(self):
        pass
    def __getattr__(self, name):
        if name not in ("indptr", "indices", "data"):
            raise AttributeError(name)
        self.run_hook(name)
        return Converted(self.lists[name])

# The CSR lists of x (every cell but the first is non-zero), for the cases
# that need no SciPy matrix.
stored = x != 0
lists = SimpleNamespace(shape=x.shape, data=x[stored], indices=np.nonzero(stored)[1],
                        indptr=np.concatenate([[0], np.cumsum(stored.sum(axis=1))]))
"""


@pytest.mark.parametrize("hooks", [
    {"indices": ("indptr", 1)},
    {"data": ("indices", 1)},
    {"data": ("indptr", 3 * ROWS)},
])
def test_sparse_lists_are_read_before_later_attribute_reads_run(hooks):
    # Each list is taken when it is delivered; what the object does to it
    # afterwards does not reach the fit, which matches the untouched matrix.
    out, _ = run_child(prelude=SPARSE_PRELUDE, script=f"""
        import scipy.sparse as sp
        matrix = sp.csr_matrix(x)
        reference = NativeForest()
        reference.fit(matrix, y, 2, 1, 0, max_depth=4)
        forest = NativeForest()
        forest.fit(HostileCsr(matrix, {hooks!r}), y, 2, 1, 0, max_depth=4)
        probe = HostileCsr(matrix, {hooks!r})
        report(forest.predict_proba(probe) == reference.predict_proba(matrix))
    """)
    assert out == "True"


@pytest.mark.parametrize("target, expected", [("y", ROWS_DIFFER), ("w", WEIGHTS_DIFFER)])
def test_fit_reads_labels_and_weights_after_the_sparse_conversion_ran(target, expected):
    out, _ = run_child(prelude=SPARSE_PRELUDE, script=f"""
        hostile = HostileCsr(lists, {{"tocsr": ({target!r}, 1)}})
        report(outcome(lambda: NativeForest().fit(hostile, y, 2, 1, 0, sample_weight=w)))
    """)
    assert out == expected


GAIN_PRELUDE = f"""
rows = {ROWS}
x = np.random.default_rng(0).random((rows, 3))
y = (np.arange(rows) % 2).astype(np.int64)
active = np.array([0, 1], dtype=np.int64)
sources = np.array([2], dtype=np.int64)
permutations = np.arange(rows, dtype=np.int64)[::-1].reshape(1, rows).copy()
arrays = dict(x=x, y=y, active=active, sources=sources, permutations=permutations)
"""


@pytest.mark.parametrize("target, shape, integer, expected", [
    ("x", (1, 3), "trees", "ValueError: invalid training arrays or settings []"),
    ("x", (3 * ROWS,), "trees", "TypeError: 'ndarray' object is not an instance of 'ndarray' "
                                "[\"while processing 'x'\"]"),
    ("permutations", (1, 1), "extra_seed", "ValueError: invalid training arrays or settings []"),
    ("y", (1,), "bins", "ValueError: invalid training arrays or settings []"),
])
def test_gain_importances_reads_arrays_as_they_are_after_conversion(target, shape, integer, expected):
    out, _ = run_child(prelude=GAIN_PRELUDE, script=f"""
        integers = dict(trees=2, depth=3, seed=0, bins=16, extra_seed=0)
        integers[{integer!r}] = Reallocates(arrays[{target!r}], {shape!r}, integers[{integer!r}])
        report(outcome(lambda: gain_importances(**arrays, **integers)))
    """)
    assert out == expected


# --- shapes beyond the engine's limits ------------------------------------------------

TOO_LARGE = "ValueError: X shape is too large []"
HUGE = 2**32


def assert_refused_without_memory(script, expected, prelude=""):
    out, peak_kib = run_child(script, prelude)
    assert out == expected
    assert peak_kib < PEAK_LIMIT_KIB


# Each input form of a dense array: converted, or read in place as float32
# (histogram mode or extra_trees) or float64 (histogram mode) views.
@pytest.mark.parametrize("dtype, settings", [
    ("np.float64", {}),
    ("np.float64", {"max_bins": 16}),
    ("np.float64", {"extra_trees": True}),
    ("np.float32", {}),
    ("np.float32", {"max_bins": 16}),
    ("np.float32", {"extra_trees": True}),
    ("np.float32", {"extra_trees": True, "max_bins": 16, "extra_trees_backend": "binned"}),
    ("np.float64", {"max_bins": 16, "sample_weight": "broadcast(1.0, (2**32,))"}),
])
@pytest.mark.parametrize("shape", [(HUGE, 2), (2, 2**31)])
def test_fit_refuses_an_oversized_dense_shape_before_allocating(dtype, settings, shape):
    settings = ", ".join(f"{k}={v if k == 'sample_weight' else repr(v)}" for k, v in settings.items())
    assert_refused_without_memory(f"""
        x = broadcast(0.5, {shape!r}, {dtype})
        y = broadcast(1, ({shape[0]},), np.int64)
        report(outcome(lambda: NativeForest().fit(x, y, 2, 1, 0, {settings})))
    """, TOO_LARGE)


SPARSE_SHAPE_PRELUDE = """
class DeclaredCsr:
    # Two stored cells in a matrix that declares a shape of its own.
    def __init__(self, shape):
        self.shape = shape
        self.indptr = np.array([0, 1, 2], dtype=np.int64)
        self.indices = np.array([0, 1], dtype=np.int64)
        self.data = np.array([1.0, 2.0])
    def tocsr(self):
        return self
    def sum_duplicates(self):
        pass
    def sort_indices(self):
        pass
"""


@pytest.mark.parametrize("settings", [{}, {"max_bins": 16}])
@pytest.mark.parametrize("matrix, y_length", [
    ("DeclaredCsr((2**32, 2))", 2**32),
    ("DeclaredCsr((2**40, 2**40))", 2**40),
    ("sp.csr_matrix((np.array([1.0, 2.0]), np.array([0, 1]), np.array([0, 1, 2])), shape=(2, 2**31))", 2),
])
def test_fit_refuses_an_oversized_sparse_shape_before_allocating(settings, matrix, y_length):
    # SciPy is imported only where the case uses it: its import costs more
    # than the rest of a case.
    scipy_import = "import scipy.sparse as sp" if matrix.startswith("sp.") else ""
    assert_refused_without_memory(f"""
        {scipy_import}
        y = broadcast(1, ({y_length},), np.int64)
        report(outcome(lambda: NativeForest().fit({matrix}, y, 2, 1, 0, **{settings!r})))
    """, TOO_LARGE, SPARSE_SHAPE_PRELUDE)


@pytest.mark.parametrize("x, y, weights, expected", [
    # The row counts are compared before the shape is checked.
    ("broadcast(0.5, (2**32, 2))", "ints([0, 1])", "None", ROWS_DIFFER),
    ("DeclaredCsr((2**32, 2))", "ints([0, 1])", "None", ROWS_DIFFER),
    ("np.zeros((2, 2))", "broadcast(1, (2**40,), np.int64)", "None", ROWS_DIFFER),
    ("DeclaredCsr((2, 2))", "broadcast(1, (2**40,), np.int64)", "None", ROWS_DIFFER),
    # Labels are scanned, never collected, before the shape is known.
    ("broadcast(0.5, (2**32, 2))", "broadcast(-1, (2**32,), np.int64)", "None",
     "ValueError: y must contain non-negative labels []"),
    ("np.zeros((2, 2))", "ints([0, 1])", "broadcast(1.0, (2**40,))", WEIGHTS_DIFFER),
])
def test_fit_keeps_its_check_order_around_huge_arrays(x, y, weights, expected):
    assert_refused_without_memory(f"""
        report(outcome(lambda: NativeForest().fit({x}, {y}, 2, 1, 0, sample_weight={weights})))
    """, expected, SPARSE_SHAPE_PRELUDE)


INVALID = "ValueError: invalid training arrays or settings []"


@pytest.mark.parametrize("changes, expected", [
    ({}, TOO_LARGE),
    ({"x": "broadcast(0.5, (4, 2))", "y": "ints([0, 1, 0, 1])",
      "active": "broadcast(0, (2**31,), np.int64)", "permutations": "broadcast(0, (1, 4), np.int64)"}, TOO_LARGE),
    # Each of the checks that follow the lengths still comes first.
    ({"active": "ints([2])"}, INVALID),
    ({"sources": "ints([-1])"}, INVALID),
    ({"permutations": "broadcast(0, (2, 2**32), np.int64)"}, INVALID),
    ({"permutations": "broadcast(2**32, (1, 2**32), np.int64)"}, INVALID),
    ({"x": "broadcast(np.nan, (2**32, 2))"}, INVALID),
    ({"bins": "1"}, INVALID),
    ({"y": "broadcast(-1, (2**32,), np.int64)"}, "ValueError: invalid labels []"),
])
def test_gain_importances_refuses_an_oversized_shape_after_its_entry_checks(changes, expected):
    arguments = {
        "x": "broadcast(0.5, (2**32, 2))",
        "y": "broadcast(1, (2**32,), np.int64)",
        "active": "ints([0])",
        "sources": "ints([1])",
        "permutations": "broadcast(0, (1, 2**32), np.int64)",
        "trees": "1", "depth": "2", "seed": "0", "bins": "16", "extra_seed": "0",
    }
    arguments.update(changes)
    call = ", ".join(f"{name}={value}" for name, value in arguments.items())
    assert_refused_without_memory(f"""
        report(outcome(lambda: gain_importances({call})))
    """, expected)

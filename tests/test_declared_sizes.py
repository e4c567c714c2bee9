"""Sizes a caller declares (a sparse shape, max_samples, a class label, a broadcast
view, a result's length) never make the process grow until the kernel kills it.

A few bytes of input can declare tables of tens of GiB, and Linux grants such
allocations and kills the process only when their pages are touched. Each case
runs in its own interpreter, which must end within seconds with MemoryError
naming what was too large, and whose peak resident size (printed by the child
itself) stays far below what the declared size would take.
"""

import textwrap

import pytest

from child_interpreter import run_python, sanitized

CHILD_PRELUDE = """
import os
import resource
# An address-space cap of 16 GiB makes every case below exceed what the
# process can get, and every accepted call fit in it, on any machine (it takes
# no memory), and guards the machine should anything be allocated after all.
# AddressSanitizer reserves far more address space than that, so its runs set
# the test builds' limit of 16 GiB instead.
if "asan" in os.environ.get("LD_PRELOAD", ""):
    os.environ["MIRASK_MEMORY_LIMIT_BYTES"] = str(16 << 30)
else:
    resource.setrlimit(resource.RLIMIT_AS, (16 << 30, 16 << 30))
import numpy as np
from mirask._core import NativeForest
from mirask import _tovrel_core

def wide_sparse(rows, cols):
    # One stored value; every other cell of the declared shape is absent.
    # SciPy is imported only by the cases that use it: its import costs more
    # than most cases.
    import scipy.sparse as sp
    indptr = np.zeros(rows + 1, dtype=np.int64)
    indptr[1:] = 1
    return sp.csr_matrix((np.array([1.0]), np.array([5]), indptr), shape=(rows, cols))

def memory_error(call):
    try:
        call()
    except MemoryError as error:
        return str(error)
    return "no error"

def report(text):
    print(text)
    print("peak", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
"""

# The child never needs more than a small working set, whatever it declared.
PEAK_LIMIT = 2 << 30


def run_child(script, timeout=60):
    completed = run_python(CHILD_PRELUDE + textwrap.dedent(script), timeout)
    lines = completed.stdout.strip().splitlines()
    peak = int(lines[-1].split()[1])
    # Under AddressSanitizer the shadow memory counts as resident.
    if not sanitized():
        assert peak < PEAK_LIMIT, f"child peaked at {peak} bytes"
    return lines[:-1]


WIDE = 2**31 - 1


@pytest.mark.parametrize("settings, words", [
    ({}, "X with 2147483647 columns needs"),
    ({"max_bins": 16}, "X with 2147483647 columns needs"),
    ({"extra_trees": True}, "X with 2147483647 columns needs"),
    ({"max_bins": 16, "max_leaves": 8}, "X with 2147483647 columns needs"),
    ({"oob": True, "permutation_importance": True, "n_jobs": 4}, "X with 2147483647 columns needs"),
])
def test_wide_sparse_fit_raises_memory_error_and_keeps_the_earlier_model(settings, words):
    lines = run_child(f"""
        x = np.arange(40.0).reshape(20, 2)
        forest = NativeForest()
        forest.fit(x, (np.arange(20) % 2).astype(np.int64), 3, 1, 0)
        before = forest.predict_proba(x)
        message = memory_error(lambda: forest.fit(wide_sparse(2, {WIDE}), np.array([0, 1]), 2, 1, 0,
                                                  **{settings!r}))
        print(message)
        print(forest.predict_proba(x) == before, len(forest.feature_importances()))
        report("done")
    """)
    assert lines[0].startswith(words) and "for per-feature tables" in lines[0]
    assert lines[1:] == ["True 2", "done"]


@pytest.mark.parametrize("settings", [{}, {"max_bins": 16}, {"balanced_subsample": True, "n_jobs": 4}])
def test_largest_max_samples_raises_memory_error_at_once(settings):
    lines = run_child(f"""
        x = np.arange(40.0).reshape(-1, 1)
        y = (np.arange(40) % 2).astype(np.int64)
        forest = NativeForest()
        forest.fit(x, y, 2, 1, 0)
        before = forest.predict(x)
        print(memory_error(lambda: forest.fit(x, y, 2, 1, 0, max_samples=2**32 - 1, **{settings!r})))
        report(forest.predict(x) == before)
    """, timeout=30)
    assert lines[0].startswith("max_samples 4294967295 needs ") and "for the in-bag rows" in lines[0]
    assert lines[1:] == ["True"]


# A label declares a class count: its per-class tables are refused before
# anything is allocated, in every mode, and a forest fitted before keeps its
# model. In process, a failed allocation would abort the test run.
@pytest.mark.parametrize("label, labels, fitted_before, settings", [
    (2**40, "[0, {}, 0, 1]", False, {}),
    (2**62, "[0, {}, 0, 1]", False, {}),
    (2**62, "[0, 1, {}, 1, 0, 1]", True, {}),
    (2**62, "[0] * 19 + [{}]", True, {"n_jobs": 4}),
    (2**62, "[0] * 19 + [{}]", True, {"max_bins": 16, "n_jobs": 4}),
    (2**62, "[0] * 19 + [{}]", True, {"extra_trees": True, "n_jobs": 4}),
    (2**62, "[0] * 19 + [{}]", True, {"extra_trees": True, "max_bins": 16, "extra_trees_backend": "binned",
                                      "n_jobs": 4}),
    (2**62, "[0] * 19 + [{}]", True, {"max_leaves": 8, "max_bins": 16, "n_jobs": 4}),
    (2**62, "[0] * 19 + [{}]", True, {"oob": True, "permutation_importance": True, "n_jobs": 4}),
])
def test_huge_label_raises_memory_error_naming_the_label(label, labels, fitted_before, settings):
    lines = run_child(f"""
        y = np.array({labels.format(label)}, dtype=np.int64)
        x = np.arange(2.0 * len(y)).reshape(-1, 2)
        forest = NativeForest()
        if {fitted_before}:
            forest.fit(x, np.arange(len(y)) % 2, 2, 1, 0)
        before = forest.predict_proba(x) if {fitted_before} else None
        print(memory_error(lambda: forest.fit(x, y, 2, 1, 0, **{settings!r})))
        report(forest.predict_proba(x) == before if {fitted_before} else forest.is_fitted())
    """)
    assert lines[0].startswith(f"class label {label} needs ") and "for the per-class tables" in lines[0]
    assert lines[1:] == [str(fitted_before)]


def test_fitted_wide_model_refuses_a_tree_shap_result_it_cannot_hold():
    # A model of 2**22 columns fits in a few hundred MiB; the SHAP values of
    # 2**12 rows of it would be 2**35 floats.
    lines = run_child("""
        forest = NativeForest()
        forest.fit(wide_sparse(2, 2**22), np.array([0, 1]), 2, 1, 0, bootstrap=False)
        rows = wide_sparse(2**12, 2**22)
        print(memory_error(lambda: forest.tree_shap(rows)))
        print(len(forest.shap_importances(rows[:2])))
        report("done")
    """)
    assert lines[0].startswith("tree_shap of 4096 rows with 4194304 features and 2 classes needs ")
    assert "for the SHAP values" in lines[0]
    assert lines[1:] == ["4194304", "done"]


def test_broadcast_views_of_huge_shapes_are_refused_before_they_are_copied():
    lines = run_child("""
        forest = NativeForest()
        forest.fit(np.arange(8.0).reshape(4, 2), np.array([0, 1, 0, 1]), 2, 1, 0)
        # Prediction copies X row by row into the engine.
        x = np.broadcast_to(np.float64(1.0), (2**31, 2**20))
        print(memory_error(lambda: forest.predict(x)))
        y = np.broadcast_to(np.int64(0), (2**31,))
        report(memory_error(lambda: forest.fit(x, y, 1, 1, 0)))
    """)
    assert lines[0].startswith("X of shape (2147483648, 1048576) needs 16.0 PiB for the converted values")
    assert lines[1].startswith("y with 2147483648 labels needs 48.0 GiB for the per-row lists")


# Broadcast arrays declare what they do not hold: 2**27 real and 2**27 shadow
# columns over a matrix of one column, whose tables need more than the cap
# even for the one tree worker of a 1-tree call, or 2**31 rows of one
# repeated value.
GAIN_CASES = {
    "columns": ("""
        rows = 4
        x = np.arange(4.0).reshape(rows, 1)
        y = np.array([0, 1, 0, 1], dtype=np.int64)
        columns = np.broadcast_to(np.int64(0), (2**27,))
        permutations = np.broadcast_to(np.arange(rows, dtype=np.int64), (2**27, rows))
    """, "the shadow matrix with 268435456 columns needs "),
    "rows": ("""
        rows = 2**31
        x = np.broadcast_to(np.float64(1.0), (rows, 1))
        y = np.broadcast_to(np.int64(0), (rows,))
        columns = np.array([0])
        permutations = np.broadcast_to(np.int64(0), (1, rows))
    """, "X with 2147483648 rows needs 96.0 GiB for the per-row lists"),
}


@pytest.mark.parametrize("case", sorted(GAIN_CASES))
def test_gain_importances_refuses_declared_sizes(case):
    arrays, words = GAIN_CASES[case]
    lines = run_child(textwrap.dedent(arrays) + """
report(memory_error(lambda: _tovrel_core.gain_importances(x, y, columns, columns, permutations, 1, 1, 0, 2, 0)))
""")
    assert lines[0].startswith(words)

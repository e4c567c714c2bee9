"""Inputs that once could abort the process: deep chains, huge sizes, huge thread counts.

Each case runs in its own interpreter, so a native crash (stack overflow,
abort on a failed allocation) fails that case instead of ending the test run.
The child prints what it checked; the parent asserts on its exit status and
output.
"""

import os
import re
import textwrap

import pytest

from child_interpreter import run_python, sanitized

CHILD_PRELUDE = """
import numpy as np
from mirask._core import NativeForest
from mirask import _tovrel_core

ALL_THREADS = 2**64 - 1

def tree_depth(arrays):
    # Preorder arrays: a child always follows its parent, so one pass suffices.
    left, right = arrays[0], arrays[1]
    depth = [0] * len(left)
    for node in range(len(left)):
        if left[node] != right[node]:
            depth[left[node]] = depth[right[node]] = depth[node] + 1
    return max(depth)
"""


def run_child(script, timeout=120):
    completed = run_python(CHILD_PRELUDE + textwrap.dedent(script), timeout)
    return completed.stdout


# Chains that split off one row per level. With alternating labels the Gini
# gain of a threshold is largest next to either end, so exact search peels one
# row; histogram search does the same on 255 distinct values (one per bin); a
# randomised pivot drawn between a node's extremes mostly lands in the top gap
# of values that double at every step, which peels the largest row.
#
# Growing a chain costs the square of its length. A walk that recursed would
# overflow a worker's 2 MiB stack at 4000 levels with frames of about 500
# bytes; AddressSanitizer puts redzones around a frame's locals (a walk's
# frame of 288 bytes takes 592 in its build), so half the chain asks about as
# much of the stack.
CHAIN_ROWS = 2000 if sanitized() else 4000
CHAINS = {
    "exact": (f"np.arange({CHAIN_ROWS}.0)", {}, CHAIN_ROWS - 1),
    "max_leaves": (f"np.arange({CHAIN_ROWS}.0)", {"max_leaves": 2**62}, CHAIN_ROWS - 1),
    "max_bins": ("np.arange(255.0)", {"max_bins": 255}, 254),
    "extra_trees": ("np.ldexp(1.0, np.arange(-1074, 1024))", {"extra_trees": True}, 500),
}


@pytest.mark.parametrize("mode", sorted(CHAINS))
def test_unbounded_depth_on_a_chain_walks_every_tree_without_overflow(mode):
    values, settings, least_depth = CHAINS[mode]
    out = run_child(f"""
        x = ({values}).reshape(-1, 1)
        y = (np.arange(len(x)) % 2).astype(np.int64)
        settings = {settings!r}
        forest = NativeForest()
        forest.fit(x, y, 2, 1, 0, max_depth=2**63, bootstrap=False, n_jobs=ALL_THREADS, **settings)
        print("depth", min(tree_depth(arrays) for arrays in forest.shap_tree_arrays()))
        assert forest.predict(x) == y.tolist()
        proba = forest.predict_proba(x)
        assert all(row[label] == 1.0 for row, label in zip(proba, y))
        # Rows of every part of the chain, so TreeSHAP walks paths of every depth.
        rows = x[::25]
        values, base = forest.tree_shap(rows)
        for row_values, row_proba in zip(values, forest.predict_proba(rows)):
            assert abs(base[1] + row_values[0][1] - row_proba[1]) < 1e-9
        assert forest.shap_importances(rows, n_jobs=ALL_THREADS) == [1.0]

        # Bagged trees on the same chain: the out-of-bag and permutation walks.
        bagged = NativeForest()
        bagged.fit(x, y, 4, 1, 0, max_depth=2**63, oob=True, permutation_importance=True, n_jobs=ALL_THREADS,
                   **settings)
        assert len(bagged.oob_predict_proba()) == len(x)
        assert len(bagged.permutation_importances()) == 1
        print("done")
    """)
    depth = int(out.split("depth")[1].split()[0])
    assert depth >= least_depth
    assert out.rstrip().endswith("done")


def test_all_threads_gives_the_single_thread_results():
    out = run_child("""
        rng = np.random.default_rng(0)
        x = rng.standard_normal((300, 6))
        y = (x[:, 0] + x[:, 1] > 0).astype(np.int64)
        exact, rounded = [], []
        for jobs in (1, ALL_THREADS):
            forest = NativeForest()
            forest.fit(x, y, 12, 2, 3, n_jobs=jobs, oob=True, permutation_importance=True)
            # Workers store their trees in the order they finish, so only the
            # set of trees is fixed, and sums over trees only up to rounding.
            trees = sorted(repr(arrays) for arrays in forest.shap_tree_arrays())
            exact.append((trees, forest.predict_proba(x), forest.oob_predict_proba()))
            rounded.append(forest.permutation_importances() + forest.shap_importances(x[:40], n_jobs=jobs))
        assert exact[0] == exact[1]
        assert np.allclose(rounded[0], rounded[1], rtol=1e-12, atol=1e-15)
        print("same")
    """)
    assert out.split() == ["same"]


HUGE_DRAWS = 2**32 - 1
CHEAP_DRAWS = 2**25
REFUSED = "max_samples {} needs {} for the in-bag rows, more than the "


# The ordinary bootstrap repeats drawn rows, so its in-bag list (24 bytes a
# draw per worker, 104 with the exact search's buffers) is refused before any
# draw; the extremely randomised one keeps each drawn row once and trains,
# after all its draws. 2^32 - 1 draws take minutes; 2^25 draws reach the same
# code in seconds, under a limit far below the ordinary bootstrap's 3.3 GiB of
# lists.
@pytest.mark.parametrize("settings, draws, room, outcome", [
    ({}, HUGE_DRAWS, None, REFUSED.format(HUGE_DRAWS, "416.0 GiB")),
    ({"max_bins": 16}, HUGE_DRAWS, None, REFUSED.format(HUGE_DRAWS, "96.0 GiB")),
    pytest.param({"extra_trees": True}, HUGE_DRAWS, None, "trained 8", marks=pytest.mark.skipif(
        not os.environ.get("MIRASK_SLOW_TESTS"),
        reason=f"draws {HUGE_DRAWS} bootstrap rows (minutes); set MIRASK_SLOW_TESTS=1")),
    ({}, CHEAP_DRAWS, 512 << 20, REFUSED.format(CHEAP_DRAWS, "3.3 GiB")),
    ({"extra_trees": True}, CHEAP_DRAWS, 512 << 20, "trained 8"),
], ids=["bootstrap", "binned", "extra_trees", "bootstrap_cheap", "extra_trees_cheap"])
def test_largest_max_samples_is_refused_or_trains(settings, draws, room, outcome):
    # An address-space cap of 8 GiB, or of `room` above the address space the
    # child maps, limits the child on any machine (it takes no memory), and
    # keeps the machine safe should any allocation be sized by the draw
    # count. AddressSanitizer reserves far more address space than that, so
    # its runs set the test builds' limit on the resident size instead.
    out = run_child(f"""
        import ctypes
        import os
        import resource
        page = os.sysconf("SC_PAGE_SIZE")
        size, resident = (int(field) * page for field in open("/proc/self/statm").read().split()[:2])
        if {sanitized()!r}:
            # Freed blocks wait, resident, in the sanitizer's quarantine,
            # which a call drains before it refuses: the room counts from a
            # drained one.
            ctypes.CDLL(None).__sanitizer_purge_allocator()
            resident = int(open("/proc/self/statm").read().split()[1]) * page
            limit = {8 << 30} if {room!r} is None else resident + {room!r}
            os.environ["MIRASK_MEMORY_LIMIT_BYTES"] = str(limit)
        else:
            limit = {8 << 30} if {room!r} is None else size + {room!r}
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        print(limit)
        x = np.arange(8.0).reshape(-1, 1)
        forest = NativeForest()
        try:
            forest.fit(x, (np.arange(8) % 2).astype(np.int64), 1, 1, 0, max_samples={draws}, **{settings!r})
            print("trained", len(forest.predict(x)))
        except MemoryError as error:
            print(error)
    """, timeout=900)
    limit, result = out.strip().split("\n")
    assert result.startswith(outcome), result
    if result.startswith("max_samples"):
        # What the process could still get, below what the test set.
        figure = re.fullmatch(r".*, more than the ([\d.]+) ([KMG])iB this process can hold", result)
        assert figure, result
        assert float(figure[1]) * 1024 ** " KMG".index(figure[2]) <= int(limit)

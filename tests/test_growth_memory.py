"""Memory that depends on how the trees grow (node histograms, waiting nodes,
node records) is charged as it is taken, against what the plan of the declared
sizes leaves of what the process can still get.

So a fit whose trees stay small is never refused for what they might have
taken, and one whose trees outgrow the budget ends at once with MemoryError
naming what ran out, instead of growing until the kernel kills it or an
allocation fails bare. Each case runs in its own interpreter under a real
limit it sets above what it holds: an address-space cap, or under
AddressSanitizer (which reserves far more address space than any cap) the
test builds' limit on the resident size. The child reports its own peak
resident size.
"""

import os
import re
import textwrap

import pytest

from child_interpreter import run_python, sanitized

CHILD_PRELUDE = """
import ctypes
import mmap
import os
import resource
import time
import numpy as np
from mirask._core import NativeForest
from mirask import _tovrel_core

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

def leaf_counts(forest):
    return [sum(1 for left, right in zip(arrays[0], arrays[1]) if left == right)
            for arrays in forest.shap_tree_arrays()]

# The address space each thread a call starts may add: its 2 MiB stack and
# the allocator's 64 MiB heap of its own.
THREAD_ROOM = 66 << 20

def limit_growth(extra, threads=1):
    # Lets the process get `extra` bytes beyond what it holds now, past the
    # room of the threads a call of `threads` starts beside the calling one,
    # and returns the limit that sets.
    if SANITIZED:
        # Freed blocks wait, resident, in the sanitizer's quarantine, which a
        # call drains before it measures a short room: it counts from a
        # drained one.
        ctypes.CDLL(None).__sanitizer_purge_allocator()
    fields = open("/proc/self/statm").read().split()
    page = os.sysconf("SC_PAGE_SIZE")
    if SANITIZED:
        limit = int(fields[1]) * page + extra
        os.environ["MIRASK_MEMORY_LIMIT_BYTES"] = str(limit)
    else:
        limit = int(fields[0]) * page + extra + (threads - 1) * THREAD_ROOM
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return limit

def format_bytes(count):
    value, units = count / 1024, ["KiB", "MiB", "GiB", "TiB"]
    while value >= 1024 and len(units) > 1:
        value, units = value / 1024, units[1:]
    return f"{value:.1f} {units[0]}"

def noisy_data(rows, cols, classes):
    rng = np.random.default_rng(0)
    x = rng.standard_normal((rows, cols)).astype(np.float32)
    score = x[:, 0] + x[:, 1] * x[:, 2] + 0.5 * rng.standard_normal(rows)
    y = np.digitize(score, np.quantile(score, np.linspace(0, 1, classes + 1)[1:-1])).astype(np.int64)
    return x, y
"""

GiB = 1 << 30
MiB = 1 << 20

# The processors the library plans a call's workers for: those of the
# affinity mask. A CPU quota of the process's cgroup below the mask would
# lower the library's count; these cases assume none.
PROCESSORS = len(os.sched_getaffinity(0))


def run_child(script, timeout=300):
    source = CHILD_PRELUDE + f"SANITIZED = {sanitized()!r}\n" + textwrap.dedent(script)
    return run_python(source, timeout).stdout.strip().splitlines()


def workers_text(jobs):
    workers = min(jobs, PROCESSORS)
    return f"{workers} worker" + ("s" if workers > 1 else "")


def node_histograms_error(workers, left, limit):
    """The refusal of node histograms with `left` a regular expression."""
    return (rf"the node histograms of {workers} needed more than the {left} left of the {re.escape(limit)} "
            r"this process can hold")


# Best-first growth on 100k x 100 float32 with 8 workers: a plan of waiting
# tables at their worst case (max_leaves of them, or one per two in-bag rows
# when fewer) asked 47.7, 238 and 23.9 GiB for these. A broadcast x holds
# nothing, and its constant columns keep the trees single leaves, so each fit
# is quick; only the plan was in the way.
@pytest.mark.parametrize("settings", [
    {"max_leaves": 10000},
    {"max_leaves": 50000},
    {"max_leaves": 5000, "balanced_subsample": True},
], ids=["10000_leaves", "50000_leaves", "balanced_5000_leaves"])
def test_best_first_fits_the_worst_case_plan_refused_are_accepted(settings):
    lines = run_child(f"""
        x = np.broadcast_to(np.arange(100, dtype=np.float32), (100_000, 100))
        y = (np.arange(100_000) % 2).astype(np.int64)
        limit_growth({8 * GiB}, threads=8)
        forest = NativeForest()
        forest.fit(x, y, 8, 10, 0, max_bins=255, n_jobs=8, max_depth=4, binning_strategy="sampled_sort",
                   bin_sample_size=1000, **{settings!r})
        print(forest.is_fitted(), len(forest.shap_tree_arrays()))
    """)
    assert lines == ["True 8"]


def test_best_first_fit_with_thousands_of_leaves_holds_no_table_per_waiting_node():
    # Tables of 50 x 256 slots for 3000 waiting nodes of each of 4 workers
    # would be 3.5 GiB; per-feature tables keep none for a waiting node, so
    # the fit trains in a budget of 1 GiB.
    lines = run_child(f"""
        # Labels unrelated to x would grow each tree to over 3600 leaves.
        rng = np.random.default_rng(0)
        x = rng.standard_normal((24_000, 50)).astype(np.float32)
        y = rng.integers(0, 2, 24_000)
        limit_growth({GiB}, threads=4)
        before = peak()
        forest = NativeForest()
        forest.fit(x, y, 4, 7, 0, max_bins=255, max_leaves=3000, n_jobs=4)
        print(leaf_counts(forest))
        print(peak() - before)
    """)
    assert lines[0] == "[3000, 3000, 3000, 3000]"
    if not sanitized():
        assert int(lines[1]) < 512 * MiB


# Complete tables (every feature drawn) of 50 classes: depth-first growth keeps
# one for every pending right child on the path, 20 MiB each here, and the
# tree needs far more of them than a budget of 100 MiB holds.
@pytest.mark.parametrize("trees, jobs", [(1, 1), (4, 4)])
def test_tables_that_outgrow_the_budget_end_the_fit_with_memory_error(trees, jobs):
    workers = min(jobs, PROCESSORS)
    lines = run_child(f"""
        x, y = noisy_data(5_000, 200, 50)
        forest = NativeForest()
        forest.fit(x[:200], y[:200] % 2, 1, 1, 0)
        before_predictions = forest.predict_proba(x[:50])
        print(format_bytes(limit_growth({100 * MiB}, threads={workers})))
        before = peak()
        start = time.monotonic()
        try:
            forest.fit(x, y, {trees}, 200, 0, max_bins=255, n_jobs={jobs})
            print("fitted")
        except MemoryError as error:
            print(error)
        print(time.monotonic() - start)
        print(peak() - before)
        print(forest.predict_proba(x[:50]) == before_predictions)
    """)
    limit, lines = lines[0], lines[1:]
    # What is left: the 100 MiB less the plan and what the child took between
    # setting the limit and the fit.
    assert re.fullmatch(node_histograms_error(workers_text(jobs), r"[89]\d\.\d MiB", limit), lines[0]), lines[0]
    assert lines[3] == "True"
    if not sanitized():
        assert float(lines[1]) < 20
        assert int(lines[2]) < 100 * MiB


# The same tables under limits where they fill the budget to within a few MiB
# of the limit: the memory no charge counts (the allocator's own, small
# vectors) must still fit, so the fit ends with the named error and not with
# a bare allocation failure. Without the budget's reserve both limits ended
# bare on the machine these were found on.
@pytest.mark.skipif(sanitized(), reason="the sanitized run's limit is the library's own measure, which no "
                    "allocation can pass unnoticed")
@pytest.mark.parametrize("extra_mib", [280, 300])
def test_tables_that_fill_the_budget_leave_room_for_what_nothing_charges(extra_mib):
    lines = run_child(f"""
        x, y = noisy_data(5_000, 200, 50)
        forest = NativeForest()
        forest.fit(x[:200], y[:200] % 2, 1, 1, 0)
        print(format_bytes(limit_growth({extra_mib * MiB})))
        try:
            forest.fit(x, y, 1, 200, 0, max_bins=255, n_jobs=1)
            print("fitted")
        except MemoryError as error:
            print(error)
    """)
    assert re.fullmatch(node_histograms_error("1 worker", r"[\d.]+ MiB", lines[0]), lines[1]), lines[1]


def test_gain_importances_ends_with_memory_error_when_its_trees_outgrow_the_budget():
    # Trees of 25k rows grown to depth 64 take about 2 MiB of node records
    # each, over 100 MiB for the 64. The call trains on a worker per tree, up
    # to one per processor, and its plan holds each worker's in-bag lists, 48
    # bytes a row (72 MiB for 64 workers): the limit leaves 32 MiB and 64
    # bytes a row for each worker, so that growth has 20 to 45 MiB left
    # whatever the processor count, which the trees outgrow.
    workers = min(64, PROCESSORS)
    lines = run_child(f"""
        rng = np.random.default_rng(0)
        rows = 25_000
        x = rng.standard_normal((rows, 4))
        y = (rng.random(rows) < 0.5).astype(np.int64)
        columns = np.arange(4, dtype=np.int64)
        permutations = np.stack([rng.permutation(rows) for _ in range(4)])
        print(format_bytes(limit_growth({32 * MiB} + {workers} * rows * 64, threads={workers})))
        try:
            _tovrel_core.gain_importances(x, y, columns, columns, permutations, 64, 64, 0, 255, 0)
            print("trained")
        except MemoryError as error:
            print(error)
    """)
    limit, message = lines
    # The records spend the budget; with many workers growing at once, the
    # take refused first may be another worker's list of waiting nodes.
    assert re.fullmatch(rf"the (tree nodes|lists of nodes waiting to split) of {workers_text(workers)} needed more "
                        rf"than the [\d.]+ MiB left of the {re.escape(limit)} this process can hold", message), message


# Complete tables of 50 classes on 5k x 200 float32 with 4 workers take far
# more than 300 MiB as the trees grow. Under an address-space cap the budget
# is the cap less the address space the process has mapped and the room of
# the call's threads, so growth ends with the named error before any
# allocation fails bare; and a process that already holds a GiB of other
# arrays has that much less, so that its peak stays below its limit.
@pytest.mark.parametrize("held", [0, GiB], ids=["nothing_held", "1_GiB_held"])
def test_growth_budget_is_what_the_process_can_still_get(held):
    extra = 300 * MiB
    lines = run_child(f"""
        x, y = noisy_data(5_000, 200, 50)
        forest = NativeForest()
        forest.fit(x[:200], y[:200] % 2, 1, 1, 0)
        before_predictions = forest.predict_proba(x[:50])
        # Under an address-space cap what counts is what the process has
        # mapped, touched or not; under the resident-size limit it is what it
        # has touched, here pages the kernel fills in at once.
        if SANITIZED and {held}:
            other = mmap.mmap(-1, {held}, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | mmap.MAP_POPULATE)
        else:
            other = np.empty({held} // 8)
        limit = limit_growth({extra})
        print(format_bytes(limit))
        start = time.monotonic()
        try:
            forest.fit(x, y, 4, 200, 0, max_bins=255, n_jobs=4)
            print("fitted")
        except MemoryError as error:
            print(error)
        print(time.monotonic() - start)
        print(limit - peak())
        print(forest.predict_proba(x[:50]) == before_predictions)
    """)
    limit, message, seconds, below_limit, kept = lines
    assert re.fullmatch(node_histograms_error(workers_text(4), r"[\d.]+ [KMG]iB", limit), message), message
    assert kept == "True"
    if not sanitized():
        assert float(seconds) < 20
        assert int(below_limit) > 0

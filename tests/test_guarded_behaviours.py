"""Rules that no other path pins down: how sample weights are checked,
signed zeros and neighbouring doubles in every split mode, the per-fit scope
of the randomised search's buffer peak, the plan of the binned training codes
and their per-feature copy, the depth bound on every branch, and the high
bits of the seeds."""

import hashlib
import math
import re
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

from child_interpreter import run_python, sanitized
from mirask import _tovrel_core
from mirask._core import NativeForest

FINITE = "sample_weight must contain finite non-negative values"
ALL_ZERO = "sample_weight cannot be all zero"
SUM = "sample_weight sum must be finite"

X = np.arange(8.0).reshape(4, 2)
Y = np.array([0, 1, 0, 1], dtype=np.int64)


@pytest.mark.parametrize(
    "weights, message",
    [
        pytest.param([1e308, 1e308, 0.0, 0.0], SUM, id="sum-overflows"),
        pytest.param([0.0, -1e-300, 0.0, 0.0], FINITE, id="negative-before-all-zero"),
        pytest.param([1.0, math.inf, 0.0, 0.0], FINITE, id="inf-before-sum"),
        pytest.param([1.0, -math.inf, 1e308, 1e308], FINITE, id="minus-inf-before-sum"),
        pytest.param([-0.0, 0.0, -0.0, 0.0], ALL_ZERO, id="signed-zeros-are-all-zero"),
        pytest.param([-0.0, 1.0, 1.0, 1.0], None, id="minus-zero-accepted"),
        pytest.param([1e308, 1e308, -0.0, 0.0], SUM, id="sum-with-minus-zero"),
    ],
)
@pytest.mark.parametrize("max_bins", [None, 4], ids=["exact", "binned"])
def test_sample_weight_checks_in_order(weights, message, max_bins):
    forest = NativeForest()
    call = dict(x=X, y=Y, n_estimators=2, max_features=1, random_state=0,
                sample_weight=np.array(weights), max_bins=max_bins)
    if message is None:
        forest.fit(**call)
        assert forest.is_fitted()
    else:
        with pytest.raises(ValueError) as info:
            forest.fit(**call)
        assert str(info.value) == message


# -0.0 and +0.0 compare equal, so routing can never separate them: a split
# between them would leave one child empty. Every mode must grow a single leaf.
MODES = {
    "exact": dict(),
    "histogram": dict(max_bins=255),
    "randomised": dict(extra_trees=True),
    "randomised-binned": dict(extra_trees=True, max_bins=255, extra_trees_backend="binned"),
}


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("mode", MODES)
def test_signed_zeros_are_never_separated(mode, dtype):
    forest = NativeForest()
    forest.fit(np.array([[-0.0], [0.0]], dtype=dtype), np.array([0, 1], dtype=np.int64), n_estimators=3,
               max_features=1, random_state=0, bootstrap=False, **MODES[mode])
    assert [len(tree[0]) for tree in forest.shap_tree_arrays()] == [1, 1, 1]


def peak_of(forest, x, y, n_jobs):
    # Without bootstrap every tree's first node holds every row, so each
    # worker's buffer takes that size first and never grows: the peak does not
    # depend on which worker builds which tree.
    forest.fit(x, y, n_estimators=4, max_features=2, random_state=0, extra_trees=True, bootstrap=False,
               n_jobs=n_jobs)
    return forest.fit_profile()["feature_buffer_peak_bytes_per_worker"]


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_buffer_peak_is_the_fits_own(monkeypatch, n_jobs):
    # The randomised search's value buffers live with the workers of one fit:
    # after a large fit, a small one on the same object reports what it
    # reports on a fresh object.
    monkeypatch.setenv("MIRASK_PROFILE_FIT", "1")
    rng = np.random.default_rng(0)
    big_x = rng.normal(size=(20000, 2))
    big_y = (big_x[:, 0] > 0).astype(np.int64)
    small_x = big_x[:40]
    small_y = big_y[:40]
    fresh = peak_of(NativeForest(), small_x, small_y, n_jobs)

    reused = NativeForest()
    big = peak_of(reused, big_x, big_y, n_jobs)
    assert big == 8 * 20000 and fresh == 8 * 40
    assert peak_of(reused, small_x, small_y, n_jobs) == fresh


# Neighbouring doubles whose halved-sum midpoint rounds onto the higher one:
# a pivot there would send both values to the lesser side (a row goes to the
# greater child iff pivot < value), so the pivot, and a bin edge, must be the
# lower value itself.
ROUNDING_UP_PAIRS = {
    "above-one": (1.0000000000000002, 1.0000000000000004),
    "below-minus-one": (-1.0000000000000007, -1.0000000000000004),
    "subnormal": (1e-323, 1.5e-323),
}
SPLIT_MODES = {
    "exact": (np.array, dict()),
    "exact-sparse": (sp.csr_matrix, dict()),
    "histogram": (np.array, dict(max_bins=255)),
    "randomised-binned": (np.array, dict(extra_trees=True, max_bins=255, extra_trees_backend="binned")),
}


@pytest.mark.parametrize("mode", SPLIT_MODES)
@pytest.mark.parametrize("pair", ROUNDING_UP_PAIRS)
def test_neighbours_whose_midpoint_rounds_up_are_split_at_the_lower_value(pair, mode):
    lower, higher = ROUNDING_UP_PAIRS[pair]
    assert higher * 0.5 + lower * 0.5 == higher
    form, settings = SPLIT_MODES[mode]
    x = np.array([[lower], [lower], [higher], [higher]])
    forest = NativeForest()
    forest.fit(form(x), np.array([0, 0, 1, 1], dtype=np.int64), 1, 1, 0, bootstrap=False, **settings)
    [arrays] = forest.shap_tree_arrays()
    assert len(arrays[0]) == 3 and arrays[3][0] == lower
    assert forest.predict(x) == [0, 0, 1, 1]


# The codes of a broadcast X of 8192 x 8192, which holds nothing, take 64 MiB.
# The binned randomised search copies them into per-feature order, 128 MiB in
# all: with 96 MiB left every other term of the plan fits (histogram mode,
# which keeps no copy, trains) and the copy must be refused before anything
# is binned. The shadow kernel bins straight into per-feature order: with 96
# MiB left it trains, with 48 MiB its codes alone do not fit. The child
# limits itself as the other memory tests do: an address-space cap, or under
# AddressSanitizer the test builds' limit on the resident size. A 1-tree
# kernel call plans the tables of one tree worker on any number of
# processors.
MiB = 1 << 20
KERNEL_CALL = "_tovrel_core.gain_importances(x[:, :1], y, columns, columns, permutations, 1, 1, 0, 16, 0)"
STORAGE_CASES = {
    "histogram": ("NativeForest().fit(x, y, 1, 1, 0, max_bins=16, n_jobs=1)", 96 * MiB, r"trained"),
    "binned-extra-trees": (
        "NativeForest().fit(x, y, 1, 1, 0, max_bins=16, extra_trees=True, extra_trees_backend='binned', n_jobs=1)",
        96 * MiB, r"X of shape \(8192, 8192\) needs 128\.0 MiB for the training values, more than the .*"),
    "gain-importances": (
        KERNEL_CALL, 48 * MiB,
        r"the shadow matrix of shape \(8192, 8192\) needs [\d.]+ MiB for the training values, more than the .*"),
    # Its plan counts no copy that the kernel does not make.
    "gain-importances-without-a-copy": (KERNEL_CALL, 96 * MiB, r"trained"),
}


@pytest.mark.parametrize("case", STORAGE_CASES)
def test_binned_storage_and_its_per_feature_copy_are_planned_before_binning(case):
    call, room, outcome = STORAGE_CASES[case]
    source = textwrap.dedent(f"""
        import ctypes
        import os
        import resource
        import numpy as np
        from mirask import _tovrel_core
        from mirask._core import NativeForest

        os.environ["MIRASK_TEST_PROCESSOR_COUNT"] = "1"
        rows = cols = 8192
        x = np.broadcast_to(np.float64(1.0), (rows, cols))
        y = (np.arange(rows) % 2).astype(np.int64)
        columns = np.broadcast_to(np.int64(0), (cols // 2,))
        permutations = np.broadcast_to(np.arange(rows, dtype=np.int64), (cols // 2, rows))
        page = os.sysconf("SC_PAGE_SIZE")
        size, resident = (int(field) * page for field in open("/proc/self/statm").read().split()[:2])
        if {sanitized()!r}:
            # Freed blocks wait, resident, in the sanitizer's quarantine,
            # which a call drains before it refuses: the room counts from a
            # drained one.
            ctypes.CDLL(None).__sanitizer_purge_allocator()
            resident = int(open("/proc/self/statm").read().split()[1]) * page
            os.environ["MIRASK_MEMORY_LIMIT_BYTES"] = str(resident + {room})
        else:
            resource.setrlimit(resource.RLIMIT_AS, (size + {room}, size + {room}))
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        try:
            {call}
            print("trained")
        except MemoryError as error:
            print(error)
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before)
    """)
    result, growth = run_python(source, timeout=120).stdout.strip().splitlines()
    assert re.fullmatch(outcome, result), result
    if result != "trained" and not sanitized():
        assert int(growth) < 16 * MiB, f"grew by {growth} bytes before the refusal"


def leaf_depths_by_side(arrays):
    """The deepest leaf under each child of the root, from preorder arrays
    (a child always follows its parent)."""
    left, right = arrays[0], arrays[1]
    depth = [0] * len(left)
    side = [None] * len(left)
    for node in range(len(left)):
        if left[node] != right[node]:
            for child, child_side in ((left[node], 0), (right[node], 1)):
                depth[child] = depth[node] + 1
                side[child] = child_side if node == 0 else side[node]
    leaves = [node for node in range(len(left)) if left[node] == right[node]]
    return [max(depth[node] for node in leaves if side[node] == s) for s in (0, 1)]


DEPTH_MODES = {
    "exact": dict(),
    "histogram": dict(max_bins=255),
    "randomised": dict(extra_trees=True),
    "randomised-binned": dict(extra_trees=True, max_bins=255, extra_trees_backend="binned"),
}


@pytest.mark.parametrize("growth", [dict(), dict(max_leaves=1000)], ids=["depth-first", "best-first"])
@pytest.mark.parametrize("mode", DEPTH_MODES)
def test_max_depth_bounds_both_sides_of_every_tree(mode, growth):
    # Labels unrelated to x grow trees far deeper than 3 on both sides.
    rng = np.random.default_rng(4)
    x = rng.standard_normal((300, 4))
    y = rng.integers(0, 2, 300)
    forest = NativeForest()
    forest.fit(x, y, 3, 2, 0, max_depth=3, **DEPTH_MODES[mode], **growth)
    assert [leaf_depths_by_side(arrays) for arrays in forest.shap_tree_arrays()] == [[3, 3]] * 3


def digest(values):
    return hashlib.sha256(np.ascontiguousarray(values, dtype=np.float64).tobytes()).hexdigest()


SEED = 0x5EED
# Seeds that match SEED in their low 32 bits.
HIGH_SEEDS = {"bit-32": SEED + 2**32, "bit-63": SEED + 2**63, "bits-32-and-63": SEED + 2**32 + 2**63}


def seeded_problem():
    rng = np.random.default_rng(8)
    x = rng.standard_normal((200, 6))
    y = (x[:, 0] + x[:, 1] * x[:, 2] + 0.5 * rng.standard_normal(200) > 0).astype(np.int64)
    return x, y


def seeded_forest(random_state):
    x, y = seeded_problem()
    forest = NativeForest()
    forest.fit(x, y, 4, 2, random_state)
    return forest


def seeded_importances(seed):
    # One tree: the result does not depend on the merge order of workers.
    x, y = seeded_problem()
    rng = np.random.default_rng(9)
    permutations = np.stack([rng.permutation(len(y)) for _ in range(6)]).astype(np.int64)
    active = np.arange(6, dtype=np.int64)
    importances, _, _ = _tovrel_core.gain_importances(x, y, active, active, permutations, 1, 6, seed, 32, 5)
    return importances


@pytest.mark.parametrize("seed", HIGH_SEEDS.values(), ids=HIGH_SEEDS)
def test_seed_bits_above_31_change_the_forest_and_the_kernel(seed):
    assert seeded_forest(seed).shap_tree_arrays() != seeded_forest(SEED).shap_tree_arrays()
    assert seeded_importances(seed) != seeded_importances(SEED)


HIGH_SEED_PROBABILITIES = "db2cff049986f9d0a4a16e4f3fd39d6e912ddb30f25eaa50d6074fb63c0570d4"
HIGH_SEED_IMPORTANCES = "7e5d53a13284d37512ca380e5a95826dd38ce8f8cd0b3fdc80eae68a8d821e95"


def test_forest_and_kernel_of_a_seed_with_both_high_bits_are_exact():
    seed = HIGH_SEEDS["bits-32-and-63"]
    x, _ = seeded_problem()
    assert digest(seeded_forest(seed).predict_proba(x)) == HIGH_SEED_PROBABILITIES
    assert digest(seeded_importances(seed)) == HIGH_SEED_IMPORTANCES

"""What a call plans before it allocates: the per-worker tables of the
workers it starts (not one per processor), binning's own buffers, and the
sum of every term. A plan that falls short lets the kernel kill the process
in a memory group; one that counts workers that never start refuses calls
the machine can hold.

The processor count and the room are the test build's
(MIRASK_TEST_PROCESSOR_COUNT, and MIRASK_MEMORY_LIMIT_BYTES on the resident
size), so that the plans of a 64-processor machine are made on any machine.
"""

import re
import textwrap

import pytest

from child_interpreter import run_python, sanitized

pytestmark = pytest.mark.skipif(not sanitized(), reason="needs the test build's processor count and memory limit")

MiB = 1 << 20

KERNEL_SETUP = """
rows, cols = 400_000, 8
x = rng.standard_normal((rows, cols))
y = (x[:, 0] > 0).astype(np.int64)
maps = np.stack([{row_map} for _ in range(cols)])
"""
PERMUTATION = "rng.permutation(rows)"
# Row maps that repeat rows: such shadow columns share no codes with their
# column of x and are binned on their own.
REPEATING = "rng.integers(0, rows, rows)"


def kernel(trees):
    return f"_tovrel_core.gain_importances(x, y, np.arange(cols), np.arange(cols), maps, {trees}, 4, 3, 16, 5)"


FIT_SETUP = """
x = rng.standard_normal((400_000, 128)).astype(np.float32)
y = (x[:, 0] > 0).astype(np.int64)
"""


def histogram_fit(n_jobs):
    return f"NativeForest().fit(x, y, 1, 4, 0, max_bins=64, n_jobs={n_jobs})"


SHADOW = r"the shadow matrix of shape \(400000, 16\) needs "
# Each case: the setup, the call, the processors, the room and the outcome.
# 400,000 rows of 16 virtual columns: a tree worker's in-bag rows take about
# 24 MiB; the lists and copies that the call holds while it bins and trains
# take 34 MiB and its codes 6 MiB; binning the 8 columns of x on 8 workers
# takes about 76 MiB more, or 31 MiB on one.
CASES = {
    # One tree trains on one worker whatever the processors; 64 trees on 64.
    "kernel-one-tree-on-64-processors": (KERNEL_SETUP, kernel(1), 64, 256, "trained"),
    "kernel-64-trees-on-64-processors": (
        KERNEL_SETUP, kernel(64), 64, 256,
        r"the shadow matrix with 400000 rows needs 1\.5 GiB for the in-bag rows, more than .*"),
    # Binning's workers hold their gathered columns and sort buffers, beside
    # what the call holds.
    "kernel-binning-on-64-processors": (KERNEL_SETUP, kernel(1), 64, 60, SHADOW + r"11\d\.\d MiB for binning, .*"),
    "kernel-binning-on-one-processor": (KERNEL_SETUP, kernel(1), 1, 60, SHADOW + r"7\d\.\d MiB for binning, .*"),
    # Every term fits, the sum of the binning phase does not.
    "kernel-sum-of-the-terms": (KERNEL_SETUP, kernel(1), 64, 100, SHADOW + r"11\d\.\d MiB for binning, .*"),
    # Shadow columns binned on their own are checked once they are known: the
    # plan passes, their buffers do not fit beside what the call holds then.
    "kernel-columns-binned-on-their-own": (
        KERNEL_SETUP.format(row_map=REPEATING), kernel(1), 64, 140, SHADOW + r"100\.\d MiB for binning, .*"),
    # A 1-tree fit's binning runs on n_jobs workers, its tree on one.
    "fit-binning-on-8-workers": (
        FIT_SETUP, histogram_fit(8), 8, 150, r"X of shape \(400000, 128\) needs 1\d\d\.\d MiB for binning, .*"),
    "fit-binning-on-one-worker": (FIT_SETUP, histogram_fit(1), 8, 150, "trained"),
}


@pytest.mark.parametrize("case", CASES)
def test_a_call_plans_what_its_workers_and_its_binning_hold(case):
    setup, call, processors, room, outcome = CASES[case]
    setup = setup.format(row_map=PERMUTATION) if "{row_map}" in setup else setup
    source = textwrap.dedent("""
        import ctypes
        import os
        import numpy as np
        from mirask import _tovrel_core
        from mirask._core import NativeForest

        rng = np.random.default_rng(0)
    """) + textwrap.dedent(setup) + textwrap.dedent(f"""
        # Freed blocks wait, resident, in the sanitizer's quarantine, which a
        # call drains before it refuses: the room counts from a drained one.
        ctypes.CDLL(None).__sanitizer_purge_allocator()
        resident = int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        os.environ["MIRASK_TEST_PROCESSOR_COUNT"] = "{processors}"
        os.environ["MIRASK_MEMORY_LIMIT_BYTES"] = str(resident + {room * MiB})
        try:
            {call}
            print("trained")
        except MemoryError as error:
            print(error)
    """)
    result = run_python(source, timeout=120).stdout.strip()
    assert re.fullmatch(outcome, result), result

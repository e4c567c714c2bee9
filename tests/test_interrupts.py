"""Ctrl-C during a long native call: the call ends with KeyboardInterrupt
within about a second, its workers are joined, and a fitted object keeps the
model it had.

Each case runs in a child interpreter that starts a call of tens of seconds;
the parent sends SIGINT two seconds later and checks how soon the child saw
KeyboardInterrupt (both read the same monotonic clock).
"""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

CHILD = """
import sys, time
import numpy as np
from mirask._core import NativeForest
from mirask import _tovrel_core

rng = np.random.default_rng(0)
n_jobs = {n_jobs}
small_x = rng.standard_normal((300, 10))
small_y = (small_x[:, 0] > 0).astype(np.int64)
forest = NativeForest()
forest.fit(small_x, small_y, 3, 3, 0)
before = forest.predict_proba(small_x)
{setup}
print("ready", flush=True)
try:
    {call}
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
print("unchanged", forest.predict_proba(small_x) == before, flush=True)
forest.fit(small_x, small_y, 3, 3, 0, n_jobs=n_jobs)
print("usable", forest.predict_proba(small_x) == before, flush=True)
"""

# Calls that run for tens of seconds if nothing stops them.
CALLS = {
    # Many short trees: the check between trees and while waiting for workers.
    "fit_many_trees": (
        "x = rng.standard_normal((60000, 20)).astype(np.float32)\n"
        "y = (x[:, 0] + rng.standard_normal(60000) > 0).astype(np.int64)",
        "forest.fit(x, y, 100000, 4, 1, max_bins=255, n_jobs=n_jobs)"),
    # One tree of tens of thousands of small nodes (each split peels one row
    # off a chain of alternating labels): the check between nodes.
    "fit_one_tree": (
        "x = np.arange(30000.0).reshape(-1, 1)\n"
        "y = (np.arange(30000) % 2).astype(np.int64)",
        "forest.fit(x, y, 1, 1, 0, bootstrap=False, max_depth=2**63, n_jobs=n_jobs)"),
    "gain_importances": (
        "x = rng.standard_normal((5000, 20))\n"
        "y = (x[:, 0] > 0).astype(np.int64)\n"
        "maps = np.stack([rng.permutation(5000) for _ in range(20)])",
        "_tovrel_core.gain_importances(x, y, np.arange(20), np.arange(20), maps, 10**6, 12, 3, 64, 5)"),
    "shap_importances": (
        "deep = NativeForest()\n"
        "deep.fit(rng.standard_normal((2000, 10)), rng.integers(0, 2, 2000), 50, 3, 0)\n"
        "rows = rng.standard_normal((100000, 10))",
        "deep.shap_importances(rows, n_jobs=n_jobs)"),
}


@pytest.mark.parametrize("n_jobs", [1, 4])
@pytest.mark.parametrize("name", sorted(CALLS))
def test_sigint_stops_the_call_soon_and_leaves_the_object_as_it_was(name, n_jobs):
    setup, call = CALLS[name]
    script = CHILD.format(n_jobs=n_jobs, setup=setup, call=call)
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().split() == ["ready"]
        time.sleep(2.0)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err[-4000:]
    lines = [line.split() for line in out.splitlines()]
    assert lines[0][0] == "interrupted", out
    assert float(lines[0][1]) - sent < 1.5
    assert lines[1:] == [["unchanged", "True"], ["usable", "True"]]


RESIZING_HANDLER = """
import signal
import numpy as np
from mirask._core import NativeForest
from mirask import _tovrel_core

rng = np.random.default_rng(1)
x = rng.standard_normal((20000, 20)){cast}
y = (x[:, 0] > 0).astype(np.int64)
maps = np.stack([rng.permutation(20000) for _ in range(20)])

def reallocate(signum, frame):
    x.resize(1, refcheck=False)

signal.signal(signal.SIGALRM, reallocate)
signal.setitimer(signal.ITIMER_REAL, 0.5)
try:
    {call}
    print("finished")
except ValueError as error:
    print("refused", "cannot resize" in str(error))
"""

IN_PLACE_READERS = {
    "gain_importances": ("", "_tovrel_core.gain_importances(x, y, np.arange(20), np.arange(20), maps, 10**6, 12, 3, 64, 5)"),
    "binned_fit": (".astype(np.float32)", "NativeForest().fit(x, y, 10**6, 4, 1, max_bins=255, n_jobs=4)"),
    "extra_trees_fit": (".astype(np.float32)", "NativeForest().fit(x, y, 10**6, 4, 1, extra_trees=True, n_jobs=4)"),
}


@pytest.mark.parametrize("name", sorted(IN_PLACE_READERS))
def test_a_signal_handler_cannot_free_an_array_that_workers_read(name):
    # The handler runs on the calling thread while workers read x in place;
    # NumPy must refuse to reallocate it, and the call ends with that error.
    cast, call = IN_PLACE_READERS[name]
    script = RESIZING_HANDLER.format(cast=cast, call=call)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout.split() == ["refused", "True"]


WRITING_HANDLER = """
import signal
import numpy as np
from mirask import _tovrel_core

rng = np.random.default_rng(1)
n = 200000
x = rng.standard_normal((n, 30))
y = (x[:, 0] > 0).astype(np.int64)
active = np.arange(30)
sources = np.arange(30)
maps = np.stack([rng.permutation(n) for _ in range(30)])

def write(signum, frame):
    {write}

signal.signal(signal.SIGALRM, write)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.003)
try:
    _tovrel_core.gain_importances(x, y, active, sources, maps, 20, 6, 3, 64, 5)
    outcome = "finished"
except ValueError as error:
    outcome = "refused" if str(error) == "invalid training arrays or settings" else repr(error)
signal.setitimer(signal.ITIMER_REAL, 0)
print(outcome)
"""

# Each write puts entries the call checked out of range (or x out of its
# finite values) while the call runs.
WRITES = {
    "row_maps": "maps[:, ::97] = 2**40",
    "active": "active[:] = 2**40",
    "sources": "sources[:] = -(2**40)",
    "x": "x[:, :] = np.nan",
}


@pytest.mark.parametrize("name", sorted(WRITES))
def test_a_signal_handler_writing_bad_entries_cannot_crash_gain_importances(name):
    # The handler runs at every interrupt check of the call. The column indices
    # and row maps are read from checked copies, and x (read in place) only
    # ever as values, so the call ends normally or with the library's own
    # error, whichever point it had reached.
    script = WRITING_HANDLER.format(write=WRITES[name])
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout.split() in (["finished"], ["refused"])

"""Ctrl-C during a long native call: the call ends with KeyboardInterrupt
within about a second, its workers are joined, and a fitted object keeps the
model it had.

Each case runs in a child interpreter that starts a call of tens of seconds;
the parent sends SIGINT once the call is under way (the child's CPU time has
grown past its setup) and checks how soon the child saw KeyboardInterrupt
(both read the same monotonic clock).
"""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from child_interpreter import run_python

# A runner started in the background hands its children SIGINT ignored, and
# Python then installs no handler of its own: the children put it back.
DEFAULT_SIGINT = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)"

CHILD = DEFAULT_SIGINT + """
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


def cpu_seconds(pid):
    """CPU time that process `pid` has used so far, all its threads."""
    with open(f"/proc/{pid}/stat") as stat:
        # Fields after the command name, which may hold spaces: utime and
        # stime are the 12th and 13th.
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# CPU time a call takes before it reaches its main loop, with room to spare:
# every call of CALLS prepares its data in a few tens of milliseconds.
CALL_UNDER_WAY_SECONDS = 0.3


def wait_until_under_way(child):
    """Returns once the child, which started its call after printing "ready",
    has spent CALL_UNDER_WAY_SECONDS of CPU time on it."""
    start = cpu_seconds(child.pid)
    deadline = time.monotonic() + 60
    while cpu_seconds(child.pid) - start < CALL_UNDER_WAY_SECONDS:
        assert child.poll() is None and time.monotonic() < deadline, "the call did not get under way"
        time.sleep(0.005)


@pytest.mark.parametrize("n_jobs", [1, 4])
@pytest.mark.parametrize("name", sorted(CALLS))
def test_sigint_stops_the_call_soon_and_leaves_the_object_as_it_was(name, n_jobs):
    setup, call = CALLS[name]
    script = CHILD.format(n_jobs=n_jobs, setup=setup, call=call)
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().split() == ["ready"]
        wait_until_under_way(child)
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


# Handlers below act only while the native call runs: on a loaded machine a
# timer can fire before the call has started, and x freed then would be
# passed to the call already dangling (NumPy itself would crash on it). One
# that fires too early tries again a millisecond later.
IN_CALL_GUARD = """
import sys
import weakref
in_call = False

def watch_calls(frame, event, arg):
    global in_call
    if event.startswith("c_") and getattr(arg, "__name__", None) in ("fit", "gain_importances"):
        in_call = event == "c_call"

sys.setprofile(watch_calls)

# A handler acts only inside the call and, given the array, once the call
# holds it (its weak reference to it exists): before that, caller code that
# the argument conversion runs could leave x dangling before the call reads
# it, which NumPy itself would crash on. Too early, it tries again 1 ms on.
def too_early(held=None):
    if in_call and (held is None or weakref.getweakrefcount(held) > 0):
        return False
    signal.setitimer(signal.ITIMER_REAL, 0.001)
    return True

# Handlers here arm the timer again. Setting the handler runs any that is
# still pending first; once ignored, the alarm can be disarmed for good. A
# timer left armed would fire at exit, after the interpreter has given
# SIGALRM back its default action, and end the process.
def stop_alarms():
    signal.signal(signal.SIGALRM, signal.SIG_IGN)
    signal.setitimer(signal.ITIMER_REAL, 0)
"""

RESIZING_HANDLER = """
import os
import signal
import numpy as np
from mirask._core import NativeForest
from mirask import _tovrel_core

rng = np.random.default_rng(1)
x = rng.standard_normal((20000, 20)){cast}
y = (x[:, 0] > 0).astype(np.int64)
maps = np.stack([rng.permutation(20000) for _ in range(20)])
{guard}
# Threads of the process when the handler ran: more than before the call
# only while the call's workers exist.
threads_at_handler = []

def reallocate(signum, frame):
    if too_early(x):
        return
    threads_at_handler.append(len(os.listdir("/proc/self/task")))
    x.resize(1, refcheck=False)

threads_before = len(os.listdir("/proc/self/task"))
signal.signal(signal.SIGALRM, reallocate)
signal.setitimer(signal.ITIMER_REAL, 0.001)
try:
    {call}
    print("finished")
except ValueError as error:
    print("refused", "cannot resize" in str(error))
stop_alarms()
print("during", threads_at_handler[0] > threads_before)
"""

IN_PLACE_READERS = {
    "gain_importances": ("", "_tovrel_core.gain_importances(x, y, np.arange(20), np.arange(20), maps, 10**6, 12, 3, 64, 5)"),
    "binned_fit": (".astype(np.float32)", "NativeForest().fit(x, y, 10**6, 4, 1, max_bins=255, n_jobs=4)"),
    "extra_trees_fit": (".astype(np.float32)", "NativeForest().fit(x, y, 10**6, 4, 1, extra_trees=True, n_jobs=4)"),
}


@pytest.mark.parametrize("name", sorted(IN_PLACE_READERS))
def test_a_signal_handler_cannot_free_an_array_that_workers_read(name):
    # The handler runs on the calling thread, inside the call, while its
    # workers exist; NumPy must refuse to reallocate x, and the call ends with
    # that error.
    cast, call = IN_PLACE_READERS[name]
    script = RESIZING_HANDLER.format(cast=cast, call=call, guard=IN_CALL_GUARD)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout.split() == ["refused", "True", "during", "True"]


# Sizes the data of a call by the call's own undisturbed runs, so that the
# stretch in which it reads x in place lasts long enough for the signals a
# test sends into it on a machine of any speed, and no longer.
SIZED_BY_PREPARATION = """
import time

def sized_by_preparation(make, call, least_seconds):
    # make(n) makes data of n rows; call() runs the call undisturbed on it and
    # returns its result and the seconds it spent preparing (the checks, the
    # canonical order and the building of its training data, in which x is
    # read in place). Grows n until that lasts least_seconds; returns the last
    # run's result, its preparation and its duration.
    n = 2**14
    while True:
        make(n)
        start = time.monotonic()
        result, prepared = call()
        took = time.monotonic() - start
        if prepared >= least_seconds:
            return result, prepared, took
        assert n < 2**22, f"{n} rows prepare in {prepared} s"
        # Preparation grows about linearly in the rows: aim a little past the
        # mark, at most 16 times the rows at once.
        n = int(n * min(16, max(2, 1.3 * least_seconds / max(prepared, 1e-6))))
"""

WRITING_HANDLER = """
import math
import signal
import numpy as np
from mirask import _tovrel_core
{sizing}

def make(n):
    global x, y, active, sources, maps
    rng = np.random.default_rng(1)
    x = rng.standard_normal((n, 30))
    y = (x[:, 0] > 0).astype(np.int64)
    active = np.arange(30)
    sources = np.arange(30)
    maps = np.stack([rng.permutation(n) for _ in range(30)])

trees = 20

def call():
    importances, prepared, trained = _tovrel_core.gain_importances(x, y, active, sources, maps, trees, 6, 3, 64, 5)
    return (importances, trained), prepared

expected = None
if "{phase}" == "running":
    (expected, trained), _, _ = sized_by_preparation(make, call, 0.1)
    # The call checks for signals only every 20 ms or so while it trains:
    # enough trees for a few checks there.
    if trained < 0.1:
        trees = math.ceil(trees * 0.15 / max(trained, 1e-3))
        expected = call()[0][0]
else:
    make(5000)
{guard}
writes = []

def write(signum, frame):
    if "{phase}" == "running" and too_early({array}):
        return
    {write}
    writes.append(True)
    if "{phase}" == "running":
        # Again 3 ms after this write, for as long as the call runs: a write
        # of a large x can take longer than that.
        signal.setitimer(signal.ITIMER_REAL, 0.003)

class Trees:
    # Caller code inside the call, before it takes its views of the arrays.
    def __index__(self):
        if "{phase}" == "converting":
            signal.raise_signal(signal.SIGALRM)
        return trees

# A running call that ends before the handler wrote inside it (it made no
# check after its reads: while it trains, its calling thread may get no
# processor for longer than the training lasts, when far more threads than
# processors run) shows nothing, and runs again with twice the trees, after
# an undisturbed call of those: the verdict waits for a write inside a call,
# however busy the machine.
for attempt in range(8):
    signal.signal(signal.SIGALRM, write)
    if "{phase}" == "running":
        signal.setitimer(signal.ITIMER_REAL, 0.001)
    try:
        got = _tovrel_core.gain_importances(x, y, active, sources, maps, Trees(), 6, 3, 64, 5)[0]
        # Gains sum over trees in the order workers finish them: last bits only.
        outcome = ["finished", expected is not None and np.allclose(got, expected, rtol=1e-12, atol=0)]
    except ValueError as error:
        outcome = ["refused"] if str(error) == "invalid training arrays or settings" else [repr(error)]
    stop_alarms()
    if "{phase}" != "running" or writes or outcome[0] != "finished":
        break
    trees *= 2
    expected = call()[0][0]
print(*outcome, len(writes) > 0)
"""

# Each write puts entries the call checked out of range (or x out of its
# finite values): the array written and the write.
WRITES = {
    "row_maps": ("maps", "maps[:, ::97] = 2**40"),
    "active": ("active", "active[:] = 2**40"),
    "sources": ("sources", "sources[:] = -(2**40)"),
    "x": ("x", "x[:, :] = np.nan"),
}


@pytest.mark.parametrize("phase", ["converting", "running"])
@pytest.mark.parametrize("name", sorted(WRITES))
def test_a_signal_handler_writing_bad_entries_cannot_crash_gain_importances(name, phase):
    # A handler that runs while the call converts its arguments changes what
    # the call then checks, and the call refuses it. Once the call holds the
    # arrays, handlers run only after x is binned: the column indices and row
    # maps are read from checked copies, and x is not read any more, so the
    # call gives the undisturbed result however often the handler writes.
    array, write = WRITES[name]
    script = WRITING_HANDLER.format(phase=phase, array=array, write=write, guard=IN_CALL_GUARD,
                                    sizing=SIZED_BY_PREPARATION)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    outcome = ["refused"] if phase == "converting" else ["finished", "True"]
    assert done.stdout.split() == outcome + ["True"]


# The fit's preparation when it was profiled (MIRASK_PROFILE_FIT set).
FIT_PREPARATION = """
def fit_preparation(forest):
    profile = forest.fit_profile()
    return profile.get("canonical_sort_seconds", 0.0) + profile.get("data_preparation_seconds", 0.0)
"""

FREEING_HANDLER = """
import math
import os
import signal
import numpy as np
from mirask._core import NativeForest
from mirask import _tovrel_core
{sizing}
{fit_preparation}

def make(n):
    global source, y, maps
    rng = np.random.default_rng(2)
    source = rng.standard_normal((n, 20)).astype(np.float32 if "{call}" == "fit" else np.float64)
    y = (source[:, 0] > 0).astype(np.int64)
    maps = np.stack([rng.permutation(n) for _ in range(4)])

trees = 4

# Returns the seconds the call spent training and preparing.
def call(x):
    if "{call}" == "fit":
        forest = NativeForest()
        forest.fit(x, y, trees, 4, 1, max_bins=255, max_depth=3, n_jobs=2)
        profile = forest.fit_profile()
        return profile.get("tree_build_seconds", 0.0), fit_preparation(forest)
    _, prepared, trained = _tovrel_core.gain_importances(x, y, np.arange(20), np.arange(4), maps, trees, 3, 3, 64, 5)
    return trained, prepared

os.environ["MIRASK_PROFILE_FIT"] = "1"
trained, prepared, _ = sized_by_preparation(make, lambda: call(source), 0.1)
del os.environ["MIRASK_PROFILE_FIT"]
n = len(source)
# The fit checks for signals once more after its last tree; gain_importances
# only every 20 ms or so while it trains: enough trees for several checks
# there, to begin with.
if "{call}" == "gain_importances":
    trees = math.ceil(trees * max(1, 0.2 / max(trained, 1e-3)))
{guard}
freed = []

def free(signum, frame):
    if too_early(x):
        return
    {free}
    freed.append(True)

signal.signal(signal.SIGALRM, free)
# The timer fires early in the undisturbed call's preparation, while x is read
# in place: a handler that ran at the next check would leave the rest of the
# reads dangling.
for share in (0.02, 0.05, 0.1, 0.2):
    # A call that ends before its handler acted inside it shows nothing: the
    # timer fired after it (it ran faster than the one measured), or it made
    # no check after its reads (while gain_importances trains, its calling
    # thread may get no processor for longer than the training lasts, when
    # far more threads than processors run). Such a call runs again with
    # twice the trees, until a handler has acted inside one: the verdict
    # waits for that, however busy the machine.
    # A handler may also run inside the call before the call holds x (caller
    # code that the argument conversion runs): the call then reads the
    # changed x and refuses it, and the delay is tried again.
    outcome = ["no call finished"]
    for attempt in range(8):
        base = source.copy()
        x = {x}
        acted_before = len(freed)
        signal.setitimer(signal.ITIMER_REAL, share * prepared)
        try:
            call(x)
        except (TypeError, ValueError):
            signal.setitimer(signal.ITIMER_REAL, 0)
            if len(freed) == acted_before:
                raise
            continue
        signal.setitimer(signal.ITIMER_REAL, 0)
        outcome = ["finished", len(freed) > acted_before]
        if outcome[1]:
            break
        trees *= 2
    print(*outcome, flush=True)
stop_alarms()
"""

# Routes by which Python code frees the buffer of x while the call bins it in
# place. Each handler runs once per call.
FREEING_ROUTES = {
    "setstate": ("base", "x.__setstate__(np.zeros(3, x.dtype).__reduce__()[2])"),
    "resized_base_of_a_view": ("base[:, :]", "base.resize((4 * n, 20), refcheck=False)"),
}


@pytest.mark.parametrize("call", ["fit", "gain_importances"])
@pytest.mark.parametrize("route", sorted(FREEING_ROUTES))
def test_no_signal_handler_runs_while_the_call_reads_x_in_place(route, call):
    # The handler waits until the call has its own bin codes, so whatever it
    # frees is never read again (the sanitized run would report a read).
    x, free = FREEING_ROUTES[route]
    script = FREEING_HANDLER.format(call=call, x=x, free=free, guard=IN_CALL_GUARD, sizing=SIZED_BY_PREPARATION,
                                    fit_preparation=FIT_PREPARATION)
    done = run_python(textwrap.dedent(script), timeout=300)
    # Four calls finished, each after its handler freed x inside it.
    assert done.stdout.split() == ["finished", "True"] * 4


HANDLED_SIGINT = DEFAULT_SIGINT + """
import os, signal, subprocess, sys, time
import numpy as np
from mirask._core import NativeForest
from mirask import _tovrel_core
{sizing}
{fit_preparation}
forest = NativeForest()

def make(n):
    global x, y, maps
    rng = np.random.default_rng(3)
    x = rng.standard_normal((n, 20)){cast}
    y = (x[:, 0] + rng.standard_normal(n) > 0).astype(np.int64)
    maps = np.stack([rng.permutation(n) for _ in range(4)])

def call():
    if "{call}" == "fit":
        forest.fit(x, y, 2, 4, 1, max_bins=255, max_depth=3, n_jobs=2)
        return forest.predict_proba(x[:2000]), fit_preparation(forest)
    importances, prepared, _ = _tovrel_core.gain_importances(x, y, np.arange(20), np.arange(4), maps, 2, 3, 3, 64, 5)
    return importances, prepared

# The undisturbed call, and when it ended its preparation (the checks, the
# canonical order and the binning, in which x is read in place; then the
# tree building, which reads the call's own bin codes).
os.environ["MIRASK_PROFILE_FIT"] = "1"
expected, prepared, _ = sized_by_preparation(make, call, 0.15)
del os.environ["MIRASK_PROFILE_FIT"]
small = np.random.default_rng(4).standard_normal((300, 20))
forest.fit(small, (small[:, 0] > 0).astype(np.int64), 3, 3, 0)
before = forest.predict_proba(small)
handled = []
if "{handler}" == "returns":
    signal.signal(signal.SIGINT, lambda signum, frame: handled.append(len(os.listdir("/proc/self/task"))))
threads_before = len(os.listdir("/proc/self/task"))
# SIGINT comes once the call's workers exist: they start at the call's first
# parallel region, which reads x in place (its checks or its binning).
# A call shows nothing when the SIGINT came late (the watcher got no
# processor for a while), or when the call made no check after it, so that a
# handler that returns ran only once the call had returned: the calling
# thread checks only where it waits for its workers or passes an
# interruption point, and when far more threads than processors run it may
# do neither for the rest of a short call. Another call follows then: the
# verdict waits for a call that met the SIGINT, however busy the machine.
for attempt in range(6):
    handled.clear()
    watcher = subprocess.Popen([sys.executable, "-I", "-S", "-c", WATCHER, str(os.getpid()), str(threads_before)],
                               stdout=subprocess.PIPE, text=True)
    assert watcher.stdout.readline() == "watching\\n"
    start = time.monotonic()
    try:
        got = call()[0]
        outcome = ["finished", got == expected, len(handled), handled[0] > threads_before if handled else None]
    except KeyboardInterrupt:
        outcome = ["interrupted", time.monotonic(), forest.predict_proba(small) == before]
    sent = float(watcher.communicate()[0])
    if outcome[0] == "interrupted":
        outcome[1] = outcome[1] - sent < 1.5
    # Sent long before the undisturbed call had ended its preparation: while
    # x was read in place.
    early = sent - start < prepared / 2
    # A handler that returns ran inside the call, while its workers existed.
    met = "{handler}" == "default" or bool(handled) and handled[0] > threads_before
    if early and met:
        break
print(*outcome, early)
"""

# Waits for a thread beyond the given count in process argv[1], then sends it
# SIGINT and prints when.
WATCHER = """
import os, signal, sys, time
pid, threads_before = int(sys.argv[1]), int(sys.argv[2])
print("watching", flush=True)
while len(os.listdir(f"/proc/{pid}/task")) <= threads_before:
    time.sleep(0.0005)
sent = time.monotonic()
os.kill(pid, signal.SIGINT)
print(sent, flush=True)
"""


@pytest.mark.parametrize("call", ["fit", "gain_importances"])
@pytest.mark.parametrize("handler", ["default", "returns"])
def test_sigint_while_x_is_read_in_place_is_handled_after_the_reads(call, handler):
    # Ctrl-C is taken without running its handler while x is read in place,
    # the workers stop, and the handler runs once the reads have ended: the
    # default one raises KeyboardInterrupt soon, leaving the object as it was;
    # one that returns normally lets the call go on to the same result.
    cast = ".astype(np.float32)" if call == "fit" else ""
    script = HANDLED_SIGINT.format(call=call, handler=handler, cast=cast, sizing=SIZED_BY_PREPARATION,
                                   fit_preparation=FIT_PREPARATION)
    done = run_python(f"WATCHER = {WATCHER!r}\n" + textwrap.dedent(script), timeout=300)
    lines = [line.split() for line in done.stdout.splitlines()]
    if handler == "default":
        assert lines == [["interrupted", "True", "True", "True"]]
    else:
        assert lines == [["finished", "True", "1", "True", "True"]]


CALLS_FROM_A_HANDLER = """
import signal
import numpy as np
from mirask._core import NativeForest
from mirask import _tovrel_core

rng = np.random.default_rng(4)
x = rng.standard_normal((10000, 20)).astype(np.float32)
y = (x[:, 0] + rng.standard_normal(10000) > 0).astype(np.int64)
small = rng.standard_normal((300, 6))
small_y = (small[:, 0] > 0).astype(np.int64)
maps = np.stack([rng.permutation(300) for _ in range(6)])
forest = NativeForest()

def outer():
    forest.fit(x, y, 4, 4, 1, max_bins=255, n_jobs=2)
    return forest.predict_proba(x[:2000])

def inner():
    other = NativeForest()
    other.fit(small, small_y, 5, 2, 0, max_bins=16, n_jobs=2)
    gains = _tovrel_core.gain_importances(small, small_y, np.arange(6), np.arange(6), maps, 4, 4, 3, 16, 5)[0]
    return other.predict_proba(small), gains

expected_outer = outer()
expected_inner = inner()
seen = []

def handler(signum, frame):
    try:
        forest.predict_proba(x[:5])
        seen.append("read")  # between the fit and its predict_proba
    except RuntimeError as error:
        seen.append(str(error))
    # Gains sum over trees in the order workers finish them: last bits only.
    probabilities, gains = inner()
    seen.append(probabilities == expected_inner[0] and np.allclose(gains, expected_inner[1], rtol=1e-12, atol=0))
    # Armed again only once this handler is done, so that it never runs
    # inside itself (the inner calls check for signals too). A millisecond
    # on, so that a signal is pending at every check of the fit outside its
    # binning: among them the one it always makes after its last tree.
    if armed:
        signal.setitimer(signal.ITIMER_REAL, 0.001)

armed = True
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.001)
got = outer()
armed = False
signal.setitimer(signal.ITIMER_REAL, 0)
print(got == expected_outer, "Already mutably borrowed" in seen, set(seen) <= {"Already mutably borrowed", "read", True})
"""


def test_calls_from_a_signal_handler_run_to_their_own_results():
    # Handlers run inside the fit: a call on the object being fitted is
    # refused by its borrow, calls on other objects run on pools of their
    # own to their own results, and the fit's result does not change.
    done = run_python(CALLS_FROM_A_HANDLER, timeout=300)
    assert done.stdout.split() == ["True", "True", "True"]


# Sends SIGINT to process argv[1] about every millisecond until its stdin
# closes or argv[2] seconds have passed, then prints how many it sent and over
# how many seconds.
SENDER = """
import os, select, signal, sys, time
pid, limit = int(sys.argv[1]), float(sys.argv[2])
print("sending", flush=True)
start = time.monotonic()
sent = 0
while time.monotonic() - start < limit:
    os.kill(pid, signal.SIGINT)
    sent += 1
    if select.select([sys.stdin], [], [], 0.001)[0]:
        break
print(sent, time.monotonic() - start, flush=True)
"""

SIGINT_STREAM = """
import os, signal, subprocess, sys, time
import numpy as np
from mirask._core import NativeForest
from mirask import _tovrel_core
{sizing}
{fit_preparation}

def make(n):
    global x, y, maps
    rng = np.random.default_rng(6)
    x = rng.standard_normal((n, 20)).astype({dtype})
    y = (x[:, 0] + rng.standard_normal(n) > 0).astype(np.int64)
    maps = np.stack([rng.permutation(n) for _ in range(4)])

def call():
    if "{name}" == "gain_importances":
        importances, prepared, _ = _tovrel_core.gain_importances(x, y, np.arange(20), np.arange(4), maps,
                                                                 4, 4, 3, 64, 5)
        return importances, prepared
    forest = NativeForest()
    forest.fit(x, y, {fit_arguments})
    return forest.predict_proba(x[:2000]), fit_preparation(forest)

# Each call reads its x in place for far longer than the millisecond between
# two signals.
os.environ["MIRASK_PROFILE_FIT"] = "1"
expected, prepared, alone = sized_by_preparation(make, call, {least_seconds})
del os.environ["MIRASK_PROFILE_FIT"]
handled = []
busy_until = 0.0
# Seconds spent in handlers, counted at the outermost one: caller code, whose
# time on a loaded machine (the calling thread spinning while it waits for a
# processor) is not the call's own.
depth = 0
in_handlers = 0.0

# Returns after 25 ms of work, longer than the 20 ms or so between two checks
# of a call for signals: a call that started its work again after every
# handled Ctrl-C would find the next one pending at its first check. Signals
# that come meanwhile run it again inside itself, until the same moment.
def handle(signum, frame):
    global busy_until, depth, in_handlers
    handled.append(True)
    depth += 1
    entered = time.monotonic()
    if entered >= busy_until:
        busy_until = entered + 0.025
    while time.monotonic() < busy_until:
        pass
    depth -= 1
    if depth == 0:
        in_handlers += time.monotonic() - entered

signal.signal(signal.SIGINT, handle)
# A call checks for signals only where its calling thread waits for its
# workers or passes an interruption point: where a stretch has few of those,
# one call may meet no signal there, and more calls run. The stream ends on
# its own far past the time the calls are allowed: a call it keeps from
# ending spends about half its time in handlers, and the rest still fails the
# bound below.
calls = {calls}
limit = 10 * calls * (4 * alone + 1.0) + 1.0
sender = subprocess.Popen([sys.executable, "-I", "-S", "-c", SENDER, str(os.getpid()), str(limit)],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
assert sender.stdout.readline() == "sending\\n"
same = True
slowest = 0.0
for _ in range(calls):
    handlers_before = in_handlers
    start = time.monotonic()
    got = call()[0]
    # The call's own time: without what the handlers took.
    slowest = max(slowest, time.monotonic() - start - (in_handlers - handlers_before))
    # gain_importances sums over trees in the order the workers finish them.
    same &= bool(np.array_equal(got, expected) if "{name}" != "gain_importances" else
                 np.allclose(got, expected, rtol=1e-12))
sent, sending = map(float, sender.communicate()[0].split())
# Signals came dense enough for tens of them to land in one undisturbed
# preparation.
print(same, len(handled) > 2, slowest < 4 * alone + 1.0, sent / sending * prepared > 20, flush=True)
"""

# The dtype of x, the fit's arguments after x and y, the least seconds of
# preparation, and how many calls run under the stream, for each call.
STREAMED_CALLS = {
    # Binning passes interruption points throughout.
    "binned_fit": ("np.float32", "4, 4, 1, max_depth=4, n_jobs=4, max_bins=255", 0.06, 1),
    "extra_trees_fit": ("np.float32", "4, 4, 1, max_depth=4, n_jobs=4, extra_trees=True", 0.06, 1),
    # The exact search costs far more per node: fewer, shallower trees.
    "exact_fit": ("np.float64", "2, 2, 1, max_depth=1, n_jobs=4", 0.06, 1),
    # Checks for signals only at the ends of its parallel regions: long
    # enough for the first checks to come while x is read, in a few calls.
    "gain_importances": ("np.float64", "", 0.15, 3),
}


@pytest.mark.parametrize("name", sorted(STREAMED_CALLS))
def test_a_call_goes_on_to_its_result_under_a_stream_of_handled_sigint(name):
    # SIGINT every millisecond with a handler that returns: at most one
    # restart of the in-place reads, after which signals there are only
    # noted, so each call ends with its uninterrupted result in a few times
    # its time, the handlers' time aside.
    dtype, fit_arguments, least_seconds, calls = STREAMED_CALLS[name]
    script = SIGINT_STREAM.format(name=name, dtype=dtype, fit_arguments=fit_arguments, least_seconds=least_seconds,
                                  calls=calls, sizing=SIZED_BY_PREPARATION, fit_preparation=FIT_PREPARATION)
    done = run_python(f"SENDER = {SENDER!r}\n" + textwrap.dedent(script), timeout=300)
    assert done.stdout.split() == ["True", "True", "True", "True"]

"""Native threads of one call: never more than the processors at any moment,
nested regions included, and one set of workers for the whole call instead of
fresh threads per region.

The child interpreter cannot watch itself (the calling thread keeps the
interpreter lock during the call), so the parent samples the child's thread
list from /proc while the call runs. A call's pool keeps its workers until the
call ends; so that a sampler on a loaded machine sees them however short the
call, a signal handler inside the call waits until the parent has seen them.
The handler runs at the call's interrupt checks, which outside a forced check
come about every 20 ms; a call without a forced check while its workers live
is sized in the child so that it lasts long enough for several of them.
"""

import os
import subprocess
import sys
import textwrap
import time

import pytest

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")

# The most the library caps its threads by: the processors in the affinity
# mask (a CPU quota of the process's cgroup may lower its cap further).
PROCESSORS = len(os.sched_getaffinity(0))


def child_environment():
    """Environment of the children: one thread for NumPy's own libraries, and
    the library's real processor count."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    env.pop("MIRASK_TEST_PROCESSOR_COUNT", None)
    return env


CHILD = """
import math, os, signal, sys, time
import numpy as np
from mirask._core import NativeForest
from mirask import _tovrel_core

rng = np.random.default_rng(0)
{setup}
size = 1
if {sized}:
    # An undisturbed call of size 1 measures the machine; the sampled call is
    # made about 0.25 s long, a dozen interrupt checks at the least.
    threads = len(os.listdir("/proc/self/task"))
    start = time.perf_counter()
    {call}
    size = math.ceil(0.25 / (time.perf_counter() - start))
    # Its workers are joined, but their tasks may linger a moment (bounded,
    # so that workers left running fail the checks below instead of hanging).
    deadline = time.monotonic() + 10
    while len(os.listdir("/proc/self/task")) > threads and time.monotonic() < deadline:
        pass
threads_before = len(os.listdir("/proc/self/task"))
held = []

# Runs at the call's interrupt checks. Once the call's workers exist it waits
# for the parent's line, which the parent writes when it has seen them.
def hold(signum, frame):
    if len(os.listdir("/proc/self/task")) == threads_before:
        signal.setitimer(signal.ITIMER_REAL, 0.001)
        return
    sys.stdin.readline()
    held.append(True)

signal.signal(signal.SIGALRM, hold)
print("ready", flush=True)
sys.stdin.readline()
signal.setitimer(signal.ITIMER_REAL, 0.001)
{call}
# Ignored before it is disarmed: a handler still pending arms the timer
# again, and an alarm at exit would end the process.
signal.signal(signal.SIGALRM, signal.SIG_IGN)
signal.setitimer(signal.ITIMER_REAL, 0)
print("done", len(held), flush=True)
"""

# Each call as (setup, call, sized). A fit ends with a forced interrupt check
# while its workers still exist, so it needs no sizing; the others are scaled
# by `size`, which the child sets when `sized`.
CALLS = {
    # Tree workers with node histograms of their own: nested regions.
    "fit_nested": (
        "x = rng.standard_normal((4000, 50)).astype(np.float32)\n"
        "y = (x[:, 0] + x[:, 1] > 0).astype(np.int64)",
        "NativeForest().fit(x, y, 8, 8, 0, max_bins=255, n_jobs=1000)", False),
    # One tree: every region is a histogram, binning or conversion region.
    "fit_one_tree": (
        "x = rng.standard_normal((20000, 50)).astype(np.float32)\n"
        "y = (x[:, 0] + x[:, 1] * x[:, 2] > 0).astype(np.int64)",
        "NativeForest().fit(x, y, 1, 10, 0, max_bins=255, n_jobs=2**64 - 1)", False),
    "gain_importances": (
        "x = rng.standard_normal((4000, 20))\n"
        "y = (x[:, 0] > 0).astype(np.int64)\n"
        "maps = np.stack([rng.permutation(4000) for _ in range(20)])",
        "_tovrel_core.gain_importances(x, y, np.arange(20), np.arange(20), maps, 32 * size, 10, 3, 64, 5)", True),
    "shap_importances": (
        "forest = NativeForest()\n"
        "forest.fit(rng.standard_normal((2000, 10)), rng.integers(0, 2, 2000), 20, 3, 0)\n"
        "rows = rng.standard_normal((50, 10))",
        "forest.shap_importances(np.tile(rows, (size, 1)), n_jobs=1000)", True),
}


def thread_ids(pid):
    try:
        return set(os.listdir(f"/proc/{pid}/task"))
    except FileNotFoundError:
        return set()


def sample_threads(script, release_on_first_worker=False):
    """Runs `script` in a child that prints "ready" and waits for a line, and
    samples its threads beyond those it had then until it ends; with
    `release_on_first_worker`, sends a second line once a worker appears.
    Returns what it printed, the most threads seen at once and every thread
    seen."""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_environment())
    try:
        assert child.stdout.readline().split() == ["ready"]
        # Threads of the interpreter itself, the calling thread among them.
        before = thread_ids(child.pid)
        child.stdin.write("\n")
        child.stdin.flush()
        most_at_once = 0
        seen = set()
        released = not release_on_first_worker
        while child.poll() is None:
            now = thread_ids(child.pid) - before
            most_at_once = max(most_at_once, len(now))
            seen |= now
            if now and not released:
                child.stdin.write("\n")
                child.stdin.flush()
                released = True
            # A pool's threads live until its call ends, and the handshakes
            # hold the call while it is sampled, so a short pause between
            # samples loses nothing but the cost of a busy loop.
            time.sleep(0.0005)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err[-4000:]
    return out, most_at_once, seen


@pytest.mark.parametrize("name", sorted(CALLS))
def test_one_call_runs_at_most_the_processor_count_of_threads(name):
    setup, call, sized = CALLS[name]
    out, most_at_once, seen = sample_threads(CHILD.format(setup=setup, call=call, sized=sized),
                                             release_on_first_worker=True)
    # Unless one processor leaves no room for workers, the handler waited
    # inside the call until the sampler had seen the pool.
    working = min(1, PROCESSORS - 1)
    assert out.split() == ["done", str(working)]
    assert most_at_once >= working
    # The calling thread is one of the processors' threads: no sample saw
    # more workers than the processors leave, and one pool per call means
    # that no more were ever started.
    assert most_at_once <= PROCESSORS - 1
    assert len(seen) <= PROCESSORS - 1


# A child narrows its affinity to this many processors: two where that
# leaves some of the machine's out, else one.
NARROWED = 2 if PROCESSORS > 2 else 1


@pytest.mark.skipif(PROCESSORS < 2, reason="needs a processor to leave out of the affinity mask")
@pytest.mark.parametrize("name", sorted(CALLS))
def test_a_call_runs_no_more_threads_than_the_affinity_mask_has_processors(name):
    # As a process that taskset, a cpuset or a batch scheduler's share of a
    # node starts on some of the machine's processors; its next calls read
    # the mask anew.
    setup, call, sized = CALLS[name]
    setup = f"os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:{NARROWED}])\n" + setup
    out, most_at_once, seen = sample_threads(CHILD.format(setup=setup, call=call, sized=sized),
                                             release_on_first_worker=True)
    assert out.split() == ["done", str(NARROWED - 1)]
    assert most_at_once == len(seen) == NARROWED - 1


START_FAILURE_CHILD = """
import os, resource, signal
import numpy as np
from mirask._core import NativeForest
from mirask import _tovrel_core

rng = np.random.default_rng(0)
x = rng.standard_normal((3000, 64)).astype(np.float32)
y = (x[:, 0] + x[:, 1] > 0).astype(np.int64)
maps = np.stack([rng.permutation(3000) for _ in range(8)])

# The most threads of this process seen by a handler that runs at the fit's
# interrupt checks (the last one comes after the trees, while its workers
# still exist).
samples = []
signal.signal(signal.SIGALRM, lambda signum, frame: samples.append(len(os.listdir("/proc/self/task"))))

def results(n_jobs):
    forest = NativeForest()
    samples.clear()
    signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
    forest.fit(x, y, 6, 8, 0, max_bins=64, n_jobs=n_jobs)
    signal.setitimer(signal.ITIMER_REAL, 0)
    workers = max(samples, default=threads) - threads
    gains = _tovrel_core.gain_importances(x[:, :8].astype(np.float64), y, np.arange(8), np.arange(8), maps,
                                          16, 6, 3, 32, 5)[0]
    return forest.predict_proba(x[:300]), gains, forest.shap_importances(x[:50], n_jobs=n_jobs), workers

def tasks_of(uid):
    # Threads of every process whose real user is uid: the process limit
    # counts them all.
    count = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{{pid}}/status") as status:
                fields = dict(line.split(":", 1) for line in status)
            if int(fields["Uid"].split()[0]) == uid:
                count += int(fields["Threads"])
        except (FileNotFoundError, ProcessLookupError, KeyError):
            pass
    return count

threads = len(os.listdir("/proc/self/task"))
expected = results(1)
unlimited = results(2**64 - 1)[3]
# The process limit counts threads; root is exempt from it, so the child
# drops to a user that no other process has (others of the same user would
# count against the limit and change as they come and go).
if os.geteuid() == 0:
    uid = 60000 + os.getpid() % 5000
    while tasks_of(uid):
        uid += 1
    os.setgid(uid)
    os.setuid(uid)
# The last call's workers are joined, but their tasks may linger a moment.
while len(os.listdir("/proc/self/task")) > threads:
    pass
limit = tasks_of(os.getuid()) + {extra}
resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
got = results(2**64 - 1)
# Sums over trees follow the order the workers finish in, so they agree up to
# rounding only.
print(got[0] == expected[0], np.allclose(got[1], expected[1], rtol=1e-12, atol=1e-15),
      np.allclose(got[2], expected[2], rtol=1e-12, atol=1e-15), unlimited, got[3])
"""


# With no thread or only some threads able to start, every region runs on the
# threads that did: same results, no abort.
@pytest.mark.parametrize("extra", [0, 2])
def test_threads_that_cannot_start_leave_their_work_to_the_others(extra):
    completed = subprocess.run([sys.executable, "-c", textwrap.dedent(START_FAILURE_CHILD.format(extra=extra))],
                               capture_output=True, text=True, timeout=120, env=child_environment(), cwd="/")
    assert completed.returncode == 0, completed.stderr[-4000:]
    *same, unlimited, started = completed.stdout.split()
    assert same == ["True", "True", "True"]
    # Unlimited, the fit starts workers up to the processors; under the limit
    # at most `extra` start, and at least one where the limit leaves room.
    assert 1 <= int(unlimited) <= PROCESSORS - 1 or PROCESSORS == 1
    assert min(extra, int(unlimited)) <= int(started) <= extra


HANDLER_THREAD_CHILD = """
import os, signal, sys, threading
import numpy as np
from mirask._core import NativeForest

rng = np.random.default_rng(0)
x = rng.standard_normal((4000, 50)).astype(np.float32)
y = (x[:, 0] + x[:, 1] > 0).astype(np.int64)


def fit():
    forest = NativeForest()
    forest.fit(x, y, 8, 8, 0, max_bins=255, n_jobs=8)
    return forest.predict_proba(x[:2000])


expected = fit()
threads_before = len(os.listdir("/proc/self/task"))
inner = []


def start_a_thread_that_fits(signum, frame):
    # Runs at the outer fit's interrupt checks; waits for one that comes once
    # the outer fit's workers exist (none can on one processor). The join
    # releases the interpreter lock, and the thread's fit runs while the
    # outer fit's pool is alive.
    if inner:
        return
    if os.sysconf("SC_NPROCESSORS_ONLN") > 1 and len(os.listdir("/proc/self/task")) == threads_before:
        signal.setitimer(signal.ITIMER_REAL, 0.001)
        return
    thread = threading.Thread(target=lambda: inner.append(fit()))
    thread.start()
    thread.join()


signal.signal(signal.SIGALRM, start_a_thread_that_fits)
print("ready", flush=True)
sys.stdin.readline()
signal.setitimer(signal.ITIMER_REAL, 0.001)
outer = fit()
# Ignored before it is disarmed: a handler still pending arms the timer
# again, and an alarm at exit would end the process.
signal.signal(signal.SIGALRM, signal.SIG_IGN)
signal.setitimer(signal.ITIMER_REAL, 0)
print(len(inner) == 1 and np.array_equal(inner[0], expected), np.array_equal(outer, expected), flush=True)
"""


def test_calls_of_two_threads_together_run_at_most_the_processor_count_of_threads():
    # A signal handler inside an n_jobs=8 fit starts a Python thread that runs
    # its own n_jobs=8 fit: the second thread and the native threads of both
    # calls together never outnumber the processors, and both fits get their
    # results.
    out, most_at_once, _ = sample_threads(HANDLER_THREAD_CHILD)
    assert out.split() == ["True", "True"]
    assert most_at_once <= PROCESSORS

"""Native threads of one call: never more than the processors at any moment,
nested regions included, and one set of workers for the whole call instead of
fresh threads per region.

The child interpreter cannot watch itself (the calling thread keeps the
interpreter lock during the call), so the parent samples the child's thread
list from /proc while the call runs. A call's pool keeps its workers until the
call ends; so that a sampler on a loaded machine sees them however short the
call, a signal handler inside the call waits until the parent has seen them.
The handler runs at the call's interrupt checks, which come about every 20 ms,
and at a fit's forced check after its trees. A call can end before a handler
acted inside it while its workers lived: it was shorter than the checks' pace,
or its calling thread got no processor for the rest of it, when far more
threads than processors run. Such a call shows nothing, and the child makes it
again with twice the work, until a handler has acted inside one: the verdict
waits for that, however busy the machine, instead of for a time.
"""

import os
import queue
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")

# The most the library caps its threads by: the processors in the affinity
# mask (a CPU quota of the process's cgroup may lower its cap further).
PROCESSORS = len(os.sched_getaffinity(0))

# The most calls a child makes, each with twice the work of the one before,
# while none had a handler act inside it.
TRIES = 8


def child_environment():
    """Environment of the children: one thread for NumPy's own libraries, and
    the library's real processor count."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    env.pop("MIRASK_TEST_PROCESSOR_COUNT", None)
    return env


# The child's side of sample_threads, and whether the calling thread is inside
# a call of the function named `function` (a handler that ran after the call,
# while its joined workers' tasks lingered, would show nothing of the call).
CHILD_PROTOCOL = """
import os, sys, time

def settle(threads):
    # A call's workers are joined, but their tasks may linger a moment
    # (bounded, so that workers left running fail the parent's checks
    # instead of hanging).
    deadline = time.monotonic() + 10
    while len(os.listdir("/proc/self/task")) > threads and time.monotonic() < deadline:
        pass

def wait_for(*words):
    # Lines meant for earlier calls are passed over.
    expected = [str(word) for word in words]
    while True:
        line = sys.stdin.readline()
        if not line:
            sys.exit("the parent closed the pipe")
        if line.split() == expected:
            return

in_call = False

def watch_calls(frame, event, arg):
    global in_call
    if event.startswith("c_") and getattr(arg, "__name__", None) == {function!r}:
        in_call = event == "c_call"
"""

CHILD = """
import os, signal, sys
import numpy as np
from mirask._core import NativeForest
from mirask import _tovrel_core

{protocol}
threads_before = len(os.listdir("/proc/self/task"))
rng = np.random.default_rng(0)
{setup}
# Workers to wait for: none where one processor leaves no room for them.
working = min(1, len(os.sched_getaffinity(0)) - 1)
held = []

# Runs at the call's interrupt checks. Inside the call, once its workers
# exist, it waits for the parent's line, which the parent writes when it has
# seen them; before that, or outside the call, it tries again a millisecond
# later.
def hold(signum, frame):
    if not in_call or len(os.listdir("/proc/self/task")) == threads_before:
        signal.setitimer(signal.ITIMER_REAL, 0.001)
        return
    wait_for("seen", attempt)
    held.append(True)

settle(threads_before)
print("ready", flush=True)
sys.setprofile(watch_calls)
size = 1
for attempt in range({tries}):
    wait_for("go", attempt)
    signal.signal(signal.SIGALRM, hold)
    signal.setitimer(signal.ITIMER_REAL, 0.001)
    {call}
    # Ignored before it is disarmed: a handler still pending arms the timer
    # again, and an alarm at exit would end the process.
    signal.signal(signal.SIGALRM, signal.SIG_IGN)
    signal.setitimer(signal.ITIMER_REAL, 0)
    settle(threads_before)
    if len(held) >= working or attempt == {tries} - 1:
        break
    print("again", flush=True)
    size *= 2
sys.setprofile(None)
print("done", len(held), flush=True)
"""

# Each call as (setup, call, the function it calls), its work scaled by
# `size` (its trees, or its rows where one tree is the point), which the
# child doubles for each call that showed nothing.
CALLS = {
    # Tree workers with node histograms of their own: nested regions.
    "fit_nested": (
        "x = rng.standard_normal((4000, 50)).astype(np.float32)\n"
        "y = (x[:, 0] + x[:, 1] > 0).astype(np.int64)",
        "NativeForest().fit(x, y, 8 * size, 8, 0, max_bins=255, n_jobs=1000)", "fit"),
    # One tree: every region is a histogram, binning or conversion region.
    "fit_one_tree": (
        "x = rng.standard_normal((20000, 50)).astype(np.float32)\n"
        "y = (x[:, 0] + x[:, 1] * x[:, 2] > 0).astype(np.int64)",
        "NativeForest().fit(np.tile(x, (size, 1)), np.tile(y, size), 1, 10, 0, max_bins=255, n_jobs=2**64 - 1)",
        "fit"),
    "gain_importances": (
        "x = rng.standard_normal((4000, 20))\n"
        "y = (x[:, 0] > 0).astype(np.int64)\n"
        "maps = np.stack([rng.permutation(4000) for _ in range(20)])",
        "_tovrel_core.gain_importances(x, y, np.arange(20), np.arange(20), maps, 32 * size, 10, 3, 64, 5)",
        "gain_importances"),
    "shap_importances": (
        "forest = NativeForest()\n"
        "forest.fit(rng.standard_normal((2000, 10)), rng.integers(0, 2, 2000), 20, 3, 0)\n"
        "rows = rng.standard_normal((50, 10))",
        "forest.shap_importances(np.tile(rows, (size, 1)), n_jobs=1000)", "shap_importances"),
}


def call_script(name, narrowed=None):
    setup, call, function = CALLS[name]
    if narrowed is not None:
        setup = f"os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:{narrowed}])\n" + setup
    return CHILD.format(setup=setup, call=call, tries=TRIES, protocol=CHILD_PROTOCOL.format(function=function))


def thread_ids(pid):
    try:
        return set(os.listdir(f"/proc/{pid}/task"))
    except FileNotFoundError:
        return set()


def sample_threads(script, release_on_first_worker=False):
    """Runs `script` in a child that prints "ready", makes one call or more,
    each once the line "go <n>" came (n counts its calls from 0), prints
    "again" after each call but the last, and its verdict after the last.
    Samples its threads beyond those it had at "ready" while each call runs;
    with `release_on_first_worker`, writes "seen <n>" once a worker of call n
    appears. Returns the verdict's words and, for each call, the most threads
    seen at once and every thread seen."""
    # The child's errors go to a file, which no pipe's capacity can stall.
    errors = tempfile.TemporaryFile("w+")
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=errors, text=True, env=child_environment())
    # The sampler must not wait on the child's output, so a thread reads it.
    lines = queue.Queue()

    def read_lines():
        for line in child.stdout:
            lines.put(line.split())
        lines.put(None)

    reader = threading.Thread(target=read_lines, daemon=True)
    reader.start()

    def write(*words):
        try:
            child.stdin.write(" ".join(map(str, words)) + "\n")
            child.stdin.flush()
        except BrokenPipeError:
            pass  # The child ended; its exit status tells why.

    calls = []
    try:
        verdict = lines.get(timeout=120)
        if verdict == ["ready"]:
            verdict = ["again"]
        # Threads of the interpreter itself, the calling thread among them.
        before = thread_ids(child.pid)
        while verdict == ["again"]:
            write("go", len(calls))
            most_at_once = 0
            seen = set()
            released = not release_on_first_worker
            while lines.empty() and child.poll() is None:
                now = thread_ids(child.pid) - before
                most_at_once = max(most_at_once, len(now))
                seen |= now
                if now and not released:
                    write("seen", len(calls))
                    released = True
                # A pool's threads live until its call ends, and the
                # handshakes hold the call while it is sampled, so a short
                # pause between samples loses nothing but the cost of a busy
                # loop.
                time.sleep(0.0005)
            calls.append((most_at_once, seen))
            verdict = lines.get(timeout=120)
        child.wait(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        reader.join(timeout=10)
        child.stdin.close()
        child.stdout.close()
        errors.seek(0)
        err = errors.read()
        errors.close()
    assert child.returncode == 0, err[-4000:]
    return verdict, calls


@pytest.mark.parametrize("name", sorted(CALLS))
def test_one_call_runs_at_most_the_processor_count_of_threads(name):
    verdict, calls = sample_threads(call_script(name), release_on_first_worker=True)
    # Unless one processor leaves no room for workers, the handler waited
    # inside the last call until the sampler had seen the pool.
    working = min(1, PROCESSORS - 1)
    assert verdict == ["done", str(working)]
    assert calls[-1][0] >= working
    # The calling thread is one of the processors' threads: no sample saw
    # more workers than the processors leave, and one pool per call means
    # that no more were ever started in any call.
    for most_at_once, seen in calls:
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
    verdict, calls = sample_threads(call_script(name, narrowed=NARROWED), release_on_first_worker=True)
    assert verdict == ["done", str(NARROWED - 1)]
    assert calls[-1][0] == len(calls[-1][1]) == NARROWED - 1
    for _, seen in calls:
        assert len(seen) <= NARROWED - 1


START_FAILURE_CHILD = """
import os, resource, signal
import numpy as np
from mirask._core import NativeForest
from mirask import _tovrel_core

rng = np.random.default_rng(0)
x = rng.standard_normal((3000, 64)).astype(np.float32)
y = (x[:, 0] + x[:, 1] > 0).astype(np.int64)
maps = np.stack([rng.permutation(3000) for _ in range(8)])

def results(n_jobs):
    forest = NativeForest()
    forest.fit(x, y, 6, 8, 0, max_bins=64, n_jobs=n_jobs)
    gains = _tovrel_core.gain_importances(x[:, :8].astype(np.float64), y, np.arange(8), np.arange(8), maps,
                                          16, 6, 3, 32, 5)[0]
    return forest.predict_proba(x[:300]), gains, forest.shap_importances(x[:50], n_jobs=n_jobs)

def settle():
    # The last call's workers are joined, but their tasks may linger a moment.
    while len(os.listdir("/proc/self/task")) > threads:
        pass

# The most threads of this process seen by a handler that runs at the fit's
# interrupt checks (the last one comes after the trees, while its workers
# still exist).
samples = []
signal.signal(signal.SIGALRM, lambda signum, frame: samples.append(len(os.listdir("/proc/self/task"))))

def workers_started(wanted):
    # The most workers that the handler saw in an unbounded fit. It sees them
    # only if an alarm came while they lived: a fit in which it saw fewer than
    # `wanted` runs again with twice the trees, a bounded number of times.
    trees = 6
    for attempt in range(8):
        settle()
        samples.clear()
        signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
        NativeForest().fit(x, y, trees, 8, 0, max_bins=64, n_jobs=2**64 - 1)
        signal.setitimer(signal.ITIMER_REAL, 0)
        workers = max(samples, default=threads) - threads
        if workers >= wanted:
            break
        trees *= 2
    settle()
    return workers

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
# At least one worker where the processors leave room for one.
unlimited = workers_started(min(1, len(os.sched_getaffinity(0)) - 1))
# The process limit counts threads; root is exempt from it, so the child
# drops to a user that no other process has (others of the same user would
# count against the limit and change as they come and go).
if os.geteuid() == 0:
    uid = 60000 + os.getpid() % 5000
    while tasks_of(uid):
        uid += 1
    os.setgid(uid)
    os.setuid(uid)
limit = tasks_of(os.getuid()) + {extra}
resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
started = workers_started(min({extra}, unlimited))
got = results(2**64 - 1)
# Sums over trees follow the order the workers finish in, so they agree up to
# rounding only.
print(got[0] == expected[0], np.allclose(got[1], expected[1], rtol=1e-12, atol=1e-15),
      np.allclose(got[2], expected[2], rtol=1e-12, atol=1e-15), unlimited, started)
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

{protocol}
rng = np.random.default_rng(0)
x = rng.standard_normal((4000, 50)).astype(np.float32)
y = (x[:, 0] + x[:, 1] > 0).astype(np.int64)
trees = 8


def fit():
    forest = NativeForest()
    forest.fit(x, y, trees, 8, 0, max_bins=255, n_jobs=8)
    return forest.predict_proba(x[:2000])


threads_before = len(os.listdir("/proc/self/task"))
expected = fit()
inner = []


def start_a_thread_that_fits(signum, frame):
    # Runs at the outer fit's interrupt checks; waits for one inside the fit
    # that comes once the outer fit's workers exist (none can where the
    # affinity mask has one processor), and tries again a millisecond later
    # before it. The join
    # releases the interpreter lock, and the thread's fit runs while the
    # outer fit's pool is alive.
    if inner:
        return
    if not in_call or (len(os.sched_getaffinity(0)) > 1
                       and len(os.listdir("/proc/self/task")) == threads_before):
        signal.setitimer(signal.ITIMER_REAL, 0.001)
        return
    thread = threading.Thread(target=lambda: inner.append(fit()))
    thread.start()
    thread.join()


settle(threads_before)
print("ready", flush=True)
sys.setprofile(watch_calls)
for attempt in range({tries}):
    wait_for("go", attempt)
    signal.signal(signal.SIGALRM, start_a_thread_that_fits)
    signal.setitimer(signal.ITIMER_REAL, 0.001)
    outer = fit()
    # Ignored before it is disarmed: a handler still pending arms the timer
    # again, and an alarm at exit would end the process.
    signal.signal(signal.SIGALRM, signal.SIG_IGN)
    signal.setitimer(signal.ITIMER_REAL, 0)
    if inner or attempt == {tries} - 1:
        break
    # The outer fit ended before the handler acted inside it: again with
    # twice the trees.
    trees *= 2
    expected = fit()
    settle(threads_before)
    print("again", flush=True)
sys.setprofile(None)
print(len(inner) == 1 and np.array_equal(inner[0], expected), np.array_equal(outer, expected), flush=True)
"""


def test_calls_of_two_threads_together_run_at_most_the_processor_count_of_threads():
    # A signal handler inside an n_jobs=8 fit starts a Python thread that runs
    # its own n_jobs=8 fit: the second thread and the native threads of both
    # calls together never outnumber the processors, and both fits get their
    # results.
    script = HANDLER_THREAD_CHILD.format(protocol=CHILD_PROTOCOL.format(function="fit"), tries=TRIES)
    verdict, calls = sample_threads(script)
    assert verdict == ["True", "True"]
    for most_at_once, _ in calls:
        assert most_at_once <= PROCESSORS

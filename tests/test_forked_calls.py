"""A process forked while a call runs (here from a signal handler the call
runs, during a multi-threaded fit) has none of the call's workers. Its copy of
the call ends promptly with what the unwinding carries, or with a RuntimeError
where it would have to go on without them; its own calls have every processor
again; the parent's call goes on to the result it has without the fork.

Each case runs in a child interpreter, which forks once its fit's workers
exist, or at random moments of its calls. The forked copy reports how its copy
of the call ended through a pipe; the child watches its threads and waits for
it, and kills it when it has not ended in time.
"""

import ast
import os

import pytest

from child_interpreter import run_python, sanitized

pytestmark = [
    pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc"),
    pytest.mark.skipif(os.sysconf("SC_NPROCESSORS_ONLN") < 2, reason="needs two processors for a worker"),
    # The AddressSanitizer runtime of GCC 12 keeps no lock of its allocator
    # across a fork: a child forked while workers allocate can block for ever
    # in its first allocation that needs a lock a vanished worker held (the
    # C library's own allocator takes its locks across a fork).
    pytest.mark.skipif(sanitized(), reason="the sanitizer's allocator is not fork-safe"),
]

CHILD = r"""
import os, signal, sys, time
import numpy as np
from mirask._core import NativeForest

ACTION = {action!r}
rng = np.random.default_rng(0)
x = rng.standard_normal((20000, 20)).astype(np.float32)
y = (x[:, 0] + x[:, 1] * x[:, 2] > 0).astype(np.int64)


def fit(n_jobs):
    forest = NativeForest()
    forest.fit(x, y, 40, 4, 3, n_jobs=n_jobs)
    return forest.predict_proba(x[:1000])


undisturbed = fit(1)
main_pid = os.getpid()
threads_before = len(os.listdir("/proc/self/task"))
read_end, write_end = os.pipe()
report = {{}}


def in_the_forked_copy():
    if ACTION == "exit":
        sys.exit(0)
    if ACTION == "raise":
        raise LookupError("raised in the forked copy")
    if ACTION == "fit":
        os._exit(0 if fit(4) == undisturbed else 3)
    # "return" and "refit": the copy of the fit goes on.


workers_seen = []


def fork_during_the_fit(signum, frame):
    # Forks once the workers have run for a while, so that each has made
    # itself a member of the pool: the forked process must forget them all.
    if report:
        return
    if not workers_seen and len(os.listdir("/proc/self/task")) > threads_before:
        workers_seen.append(time.monotonic())
    if not workers_seen or time.monotonic() - workers_seen[0] < 0.05:
        signal.setitimer(signal.ITIMER_REAL, 0.001)
        return
    pid = os.fork()
    if pid == 0:
        in_the_forked_copy()
        return
    start = time.monotonic()
    report["threads"] = 0
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() - start > 30:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            status = "hung"
            break
        try:
            report["threads"] = max(report["threads"], len(os.listdir(f"/proc/{{pid}}/task")))
        except FileNotFoundError:
            pass
    report["seconds"] = time.monotonic() - start
    report["status"] = status if status == "hung" else os.waitstatus_to_exitcode(status)
    os.close(write_end)
    report["outcome"] = os.read(read_end, 4096).decode()


signal.signal(signal.SIGALRM, fork_during_the_fit)
signal.setitimer(signal.ITIMER_REAL, 0.001)
try:
    result = fit(8)
    outcome = "returned"
except Exception as error:
    outcome = f"{{type(error).__name__}}: {{error}}"
if os.getpid() != main_pid:
    if ACTION == "refit":
        # A call of the forked process after its copy of the fit ended: its
        # workers must not be taken for the vanished ones.
        try:
            outcome += "; refit: " + ("the undisturbed model" if fit(8) == undisturbed else "another model")
        except Exception as error:
            outcome += f"; refit: {{type(error).__name__}}: {{error}}"
    os.write(write_end, outcome.encode())
    os._exit(0)
signal.setitimer(signal.ITIMER_REAL, 0)
assert outcome == "returned", outcome
assert report, "the fit ended before its workers were seen"
assert result == undisturbed, "the forked process changed the parent's forest"
print(report)
"""

# What the forked copy does in the handler, and how its copy of the fit must
# end: "" when the copy ended without reporting (sys.exit ended it). With
# "refit" the forked process fits again once its copy of the fit has ended.
ACTIONS = {
    "exit": "",
    "raise": "LookupError: raised in the forked copy",
    "return": "RuntimeError: the call's worker threads do not exist in a forked process",
    "refit": "RuntimeError: the call's worker threads do not exist in a forked process; "
             "refit: the undisturbed model",
}


def forked_report(action, monkeypatch):
    # A test build plans for four processors whatever the machine has; a
    # release build uses its own, two at least.
    monkeypatch.setenv("MIRASK_TEST_PROCESSOR_COUNT", "4")
    completed = run_python(CHILD.format(action=action), timeout=180)
    return ast.literal_eval(completed.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("action", sorted(ACTIONS))
def test_the_forked_copy_of_a_call_ends_promptly_with_what_unwinds_it(action, monkeypatch):
    report = forked_report(action, monkeypatch)
    assert report["status"] == 0, report
    assert report["outcome"] == ACTIONS[action], report
    assert report["seconds"] < 20, report


def test_a_call_in_the_forked_process_has_every_processor_and_the_same_model(monkeypatch):
    report = forked_report("fit", monkeypatch)
    assert report["status"] == 0, report
    # The forking thread and at least one worker of the new fit.
    assert report["threads"] > 1, report


# Forks at random moments of calls of every growth and split mode: the copy of
# the call forked at any moment (before the workers start, while they run
# tasks, while they wait for a region, as the call ends) must end within
# BOUND seconds, killed past it, with the undisturbed result, or with what the
# handler raised, or with the RuntimeError. The first copy that overruns ends
# the run, so that a hang costs one bound.
RANDOM_FORKS = r"""
import os, random, signal, time
import numpy as np
from mirask._core import NativeForest
from mirask._tovrel_core import gain_importances

BOUND = 10.0
# Rows for calls of about a tenth of a second on four threads.
ROWS = {"exact": 20000, "best_first": 20000}.get(CALL, 40000)
rng = np.random.default_rng(0)
x = rng.standard_normal((ROWS, 20)).astype(np.float32)
y = (x[:, 0] + x[:, 1] * x[:, 2] > 0).astype(np.int64)
x64 = x.astype(np.float64)
shadows = np.arange(20, dtype=np.int64)
permutations = np.stack([rng.permutation(len(x)) for _ in shadows])
SETTINGS = {"exact": {}, "histogram": {"max_bins": 64}, "extra_trees": {"extra_trees": True},
            "best_first": {"max_leaves": 64}}


def call():
    # A few more trees than threads, so that workers also wait for the
    # last trees and between regions.
    if CALL == "gain_importances":
        importances = gain_importances(x64, y, shadows, shadows, permutations, 6, 10, 3, 32, 5)[0]
        return np.array(importances)
    forest = NativeForest()
    forest.fit(x, y, 6, 4, 3, n_jobs=4, **SETTINGS[CALL])
    return np.array(forest.predict_proba(x[:500]))


def same(result):
    # Importances sum the trees' gains in the order the threads finish.
    return np.allclose(result, undisturbed, rtol=1e-9, atol=0)


call()
start = time.monotonic()
undisturbed = call()
duration = time.monotonic() - start
main_pid = os.getpid()
state = {"in_call": False}
copies = []


def fork_at_a_random_moment(signum, frame):
    if not state["in_call"]:
        return
    read_end, write_end = os.pipe()
    forked = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        state["write_end"] = write_end
        if state["action"] == "raise":
            raise LookupError("raised in the forked copy")
        return
    os.close(write_end)
    status = "hung"
    while time.monotonic() - forked < BOUND:
        done, code = os.waitpid(pid, os.WNOHANG)
        if done:
            status = os.waitstatus_to_exitcode(code)
            break
        time.sleep(0.001)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    copies.append({"action": state["action"], "status": status, "seconds": time.monotonic() - forked,
                   "outcome": os.read(read_end, 4096).decode()})
    os.close(read_end)


signal.signal(signal.SIGALRM, fork_at_a_random_moment)
calls = 0
while len(copies) < 16 and calls < 40:
    state["action"] = ("return", "raise")[calls % 2]
    calls += 1
    signal.setitimer(signal.ITIMER_REAL, random.uniform(0, duration))
    start = time.monotonic()
    # Forks only from inside the try, where the copy catches what it raises.
    try:
        state["in_call"] = True
        result = call()
        state["in_call"] = False
        outcome = "the undisturbed result" if same(result) else "another result"
    except Exception as error:
        state["in_call"] = False
        outcome = f"{type(error).__name__}: {error}"
    if os.getpid() != main_pid:
        os.write(state["write_end"], outcome.encode())
        os._exit(0)
    signal.setitimer(signal.ITIMER_REAL, 0)
    assert outcome == "the undisturbed result", outcome
    if copies and copies[-1]["status"] == "hung":
        break
    # The fastest call so far bounds the delays, so that a load that eases
    # leaves few timers firing after the call.
    duration = min(duration, time.monotonic() - start)
print({"calls": calls, "duration": duration, "copies": copies})
"""

RANDOM_OUTCOMES = {
    "return": {"the undisturbed result", "RuntimeError: the call's worker threads do not exist in a forked process"},
    "raise": {"LookupError: raised in the forked copy"},
}


@pytest.mark.parametrize("call", ["exact", "histogram", "extra_trees", "best_first", "gain_importances"])
def test_a_copy_forked_at_any_moment_of_a_call_ends_within_a_bound(call, monkeypatch):
    monkeypatch.setenv("MIRASK_TEST_PROCESSOR_COUNT", "4")
    completed = run_python(f"CALL = {call!r}\n" + RANDOM_FORKS, timeout=240)
    report = ast.literal_eval(completed.stdout.strip().splitlines()[-1])
    for copy in report["copies"]:
        assert copy["status"] == 0, (copy, report)
        assert copy["outcome"] in RANDOM_OUTCOMES[copy["action"]], (copy, report)
    assert len(report["copies"]) == 16, report


# A copy forked while the calling thread is inside one long task: a fit of two
# trees on two threads (exact splits, so no node-level regions), each thread
# growing one tree of pure leaves on many rows, forked a fifth into the trees.
# The copy must end at its next interruption point, not when its tree is
# grown: it may take a tenth of the processor time one tree takes the calling
# thread of an undisturbed fit, and less wall time than that fit. Processor
# time, which a busy machine does not stretch, keeps the margin; the copy is
# a process of one thread.
LONG_TASK = r"""
import ast, os, signal, time
import numpy as np
from mirask._core import NativeForest

rng = np.random.default_rng(0)
x = rng.standard_normal((300000, 4)).astype(np.float32)
y = rng.integers(0, 2, len(x))


def fit(trees, n_jobs):
    NativeForest().fit(x, y, trees, 2, 3, n_jobs=n_jobs)


start = time.monotonic()
thread_start = time.thread_time()
fit(1, 1)
one_tree = time.thread_time() - thread_start
one_tree_seconds = time.monotonic() - start
main_pid = os.getpid()
threads_before = len(os.listdir("/proc/self/task"))
read_end, write_end = os.pipe()
report = {"one_tree": one_tree, "one_tree_seconds": one_tree_seconds}


def fork_inside_the_trees(signum, frame):
    if "copy" in report or len(os.listdir("/proc/self/task")) == threads_before:
        if "copy" not in report:
            signal.setitimer(signal.ITIMER_REAL, 0.001)
        return
    forked = time.monotonic()
    pid = os.fork()
    if pid == 0:
        report["forked"] = (forked, time.process_time())
        return
    report["copy"] = "hung"
    while time.monotonic() - forked < 5 * one_tree_seconds + 10:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            report["copy"] = os.waitstatus_to_exitcode(status)
            break
        time.sleep(0.001)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    os.close(write_end)
    report.update(ast.literal_eval(os.read(read_end, 4096).decode() or "{}"))


signal.signal(signal.SIGALRM, fork_inside_the_trees)
signal.setitimer(signal.ITIMER_REAL, one_tree_seconds / 5)
try:
    fit(2, 2)
    outcome = "returned"
except Exception as error:
    outcome = f"{type(error).__name__}: {error}"
if os.getpid() != main_pid:
    forked, processor_start = report["forked"]
    os.write(write_end, repr({"outcome": outcome, "seconds": time.monotonic() - forked,
                              "processor_seconds": time.process_time() - processor_start}).encode())
    os._exit(0)
signal.setitimer(signal.ITIMER_REAL, 0)
assert outcome == "returned", outcome
print(report)
"""


def test_a_copy_forked_inside_a_long_task_ends_long_before_the_task(monkeypatch):
    monkeypatch.setenv("MIRASK_TEST_PROCESSOR_COUNT", "4")
    report = ast.literal_eval(run_python(LONG_TASK, timeout=240).stdout.strip().splitlines()[-1])
    assert report["copy"] == 0, report
    assert report["outcome"] == "RuntimeError: the call's worker threads do not exist in a forked process", report
    assert report["processor_seconds"] < report["one_tree"] / 10, report
    assert report["seconds"] < report["one_tree_seconds"], report

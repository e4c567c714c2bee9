"""A process forked while a call runs (here from a signal handler the call
runs, during a multi-threaded fit) has none of the call's workers. Its copy of
the call ends promptly with what the unwinding carries, or with a RuntimeError
where it would have to go on without them; its own calls have every processor
again; the parent's call goes on to the result it has without the fork.

Each case runs in a child interpreter, which forks once its fit's workers
exist. The forked copy reports how its copy of the fit ended through a pipe;
the child watches its threads and waits for it, and kills it when it has not
ended in time.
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
    # "return": the copy of the fit goes on.


def fork_during_the_fit(signum, frame):
    if report or len(os.listdir("/proc/self/task")) == threads_before:
        if not report:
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
    os.write(write_end, outcome.encode())
    os._exit(0)
signal.setitimer(signal.ITIMER_REAL, 0)
assert outcome == "returned", outcome
assert report, "the fit ended before its workers were seen"
assert result == undisturbed, "the forked process changed the parent's forest"
print(report)
"""

# What the forked copy does in the handler, and how its copy of the fit must
# end: "" when the copy ended without reporting (sys.exit ended it).
ACTIONS = {
    "exit": "",
    "raise": "LookupError: raised in the forked copy",
    "return": "RuntimeError: the call's worker threads do not exist in a forked process",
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

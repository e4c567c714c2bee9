"""A forked child has the limits of its own control groups: one that moves
into other groups after its parent's calls read theirs (a supervisor that
gives each worker process its own share, a batch job step) has those groups'
CPU quota and memory limit from its first call on, and a quota that changes
binds the calls that come a second later.

Each case makes a group below this process's own group in a real hierarchy,
which takes root and a writable controller (cgroup v1, or v2 with the
controller enabled below the process's group), and removes it afterwards. A
child interpreter calls the library, then forks a copy that moves itself into
the group and reports what its calls saw through a pipe.
"""

import ast
import os
import re
import textwrap
import time

import pytest

from child_interpreter import run_python
from control_groups import new_group

pytestmark = pytest.mark.skipif(not os.path.isfile("/proc/self/mountinfo"), reason="needs /proc")

FORKING_CHILD = r"""
import os, signal, time
import numpy as np
from mirask._core import NativeForest

GROUP, V1 = {group!r}, {v1!r}


def write(name, text):
    with open(os.path.join(GROUP, name), "w") as file:
        file.write(text)


rng = np.random.default_rng(0)
{setup}
read_end, write_end = os.pipe()
before = in_the_parent()
pid = os.fork()
if pid == 0:
    try:
        os.write(write_end, repr(in_the_copy()).encode())
    finally:
        os._exit(0)
os.close(write_end)
_, status = os.waitpid(pid, 0)
report = os.read(read_end, 1 << 16).decode()
print(repr((before, status, report)))
"""


def run_forking_child(group, setup):
    """Runs FORKING_CHILD with `setup`, which defines in_the_parent() and
    in_the_copy(), in `group`; returns what each gave once the copy ended
    with status 0."""
    directory, v1 = group
    script = FORKING_CHILD.format(group=directory, v1=v1, setup=textwrap.dedent(setup))
    out = run_python(script, timeout=120).stdout
    before, status, report = ast.literal_eval(out.strip().splitlines()[-1])
    assert status == 0 and report, f"the forked copy ended with status {status}"
    return before, ast.literal_eval(report)


CPU_SETUP = """
x = rng.standard_normal((4000, 20)).astype(np.float32)
y = (x[:, 0] + x[:, 1] > 0).astype(np.int64)
samples = []
signal.signal(signal.SIGALRM, lambda signum, frame: samples.append(len(os.listdir("/proc/self/task"))))


def threads():
    # A joined worker's task may linger a moment in /proc.
    time.sleep(0.05)
    return len(os.listdir("/proc/self/task"))


def workers():
    # The most workers a handler that runs at the fit's interrupt checks saw
    # (the last check comes after the trees, while the workers still exist).
    before = threads()
    samples.clear()
    signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
    NativeForest().fit(x, y, 16, 4, 0, n_jobs=2**64 - 1)
    signal.setitimer(signal.ITIMER_REAL, 0)
    return max(samples, default=before) - before


def set_quota(processors):
    if V1:
        write("cpu.cfs_period_us", "100000")
        write("cpu.cfs_quota_us", str(processors * 100000))
    else:
        write("cpu.max", f"{processors * 100000} 100000")


def in_the_parent():
    return workers()


def in_the_copy():
    set_quota(2)
    write("cgroup.procs", str(os.getpid()))
    own = workers()
    set_quota(3)
    time.sleep(1.1)
    return own, workers()
"""


def test_a_forked_child_moved_to_another_cpu_group_has_its_quota(monkeypatch):
    # The library's own processor count, not the test builds' stand-in.
    monkeypatch.delenv("MIRASK_TEST_PROCESSOR_COUNT", raising=False)
    with new_group("cpu") as group:
        parent_workers, (own, later) = run_forking_child(group, CPU_SETUP)
    if parent_workers < 3:
        pytest.skip("needs four processors for the process itself")
    # A quota of two processors: the calling thread and one worker.
    assert own == 1
    # The quota raised to three binds a second later.
    assert later == 2


MEMORY_SETUP = """
LIMIT = 256 << 20
x = np.arange(40.0).reshape(-1, 1)
y = (np.arange(40) % 2).astype(np.int64)


def in_the_parent():
    # The fit measures the room of the process's groups.
    NativeForest().fit(x, y, 2, 1, 0)
    return None


def in_the_copy():
    write("memory.limit_in_bytes" if V1 else "memory.max", str(LIMIT))
    write("cgroup.procs", str(os.getpid()))
    try:
        NativeForest().fit(x, y, 2, 1, 0, max_samples=2**30)
    except MemoryError as error:
        return str(error)
    return "no error"
"""

UNITS = {"B": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30, "TiB": 1 << 40}


def test_a_forked_child_moved_to_another_memory_group_has_its_limit():
    with new_group("memory") as group:
        _, message = run_forking_child(group, MEMORY_SETUP)
    # The plan is refused against the room of the child's own group, which the
    # group's limit bounds; read in the parent's groups, the room would be
    # theirs.
    found = re.fullmatch(r"max_samples 1073741824 needs .* for the in-bag rows, "
                         r"more than the ([\d.]+) (\w+) this process can hold", message)
    assert found, message
    assert float(found[1]) * UNITS[found[2]] <= 256 << 20

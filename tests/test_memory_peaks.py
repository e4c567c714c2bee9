"""A call under a memory limit trains, or ends with a MemoryError that names
what did not fit, and is never killed: with a quarter more room than its
real peak it trains, and below its real peak it is refused by name (or trains
within the limit). The plans count each phase (the per-row lists and copies,
binning, training) by what exists together in it, so that neither a plan
that falls short lets the kernel kill the process nor one that counts too
much refuses a call that fits.

Each case runs three times in a child interpreter. Where this process can
make a memory group, the child lives in a group of its own from its start,
so that x, the row maps and the interpreter are charged to it; the first run
has no limit and gives the real peak (the group's peak less its usage just
before the call), the others set the group's limit, just before the call, to
that usage plus 1.25 and 0.8 times the peak. Elsewhere a test build's limit
on the resident size stands in for the group, with the resident size's
high-water mark as the peak.
"""

import ast
import os
import re
import subprocess
import sys
import textwrap

import pytest

from child_interpreter import sanitized
from control_groups import new_group, own_group_directory

pytestmark = pytest.mark.skipif(
    sanitized(), reason="the sanitizer's shadow memory and quarantine are not the release build's peak")

CHILD = r"""
import ctypes, gc, os
GROUP, V1, FACTOR, PEAK = {group!r}, {v1!r}, {factor!r}, {peak!r}


def group_file(name):
    return os.path.join(GROUP, name)


def status_bytes(key):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024


if GROUP is None:
    # The test build's limit on the resident size, and its high-water mark.
    def usage():
        return status_bytes("VmRSS")

    def set_limit(limit):
        os.environ["MIRASK_MEMORY_LIMIT_BYTES"] = str(limit)

    def reset_peak():
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")

    def peak():
        return status_bytes("VmHWM")
elif V1:
    def usage():
        return int(open(group_file("memory.usage_in_bytes")).read())

    def set_limit(limit):
        open(group_file("memory.limit_in_bytes"), "w").write(str(limit))

    def reset_peak():
        open(group_file("memory.max_usage_in_bytes"), "w").write("0")

    def peak():
        return int(open(group_file("memory.max_usage_in_bytes")).read())
else:
    # Writing to memory.peak resets it for the file it was written through.
    peak_file = open(group_file("memory.peak"), "r+")

    def usage():
        return int(open(group_file("memory.current")).read())

    def set_limit(limit):
        open(group_file("memory.max"), "w").write(str(limit))

    def reset_peak():
        peak_file.write("reset\n")
        peak_file.flush()

    def peak():
        peak_file.seek(0)
        return int(peak_file.read())

import numpy as np
from mirask import _tovrel_core
from mirask._core import NativeForest

rng = np.random.default_rng(0)
{setup}
# What the setup freed goes back to the system: the call starts from what the
# process holds.
gc.collect()
libc = ctypes.CDLL(None)
if hasattr(libc, "malloc_trim"):
    libc.malloc_trim(0)
before = usage()
if FACTOR is not None:
    set_limit(before + int(FACTOR * PEAK))
reset_peak()
try:
    {call}
    outcome = "trained"
except MemoryError as error:
    outcome = str(error)
print(repr((outcome, peak() - before)))
"""


def seams_present():
    """Whether the extension is a test build, whose limit on the resident
    size refuses a plan the machine holds."""
    probe = textwrap.dedent("""
        import os
        import numpy as np
        from mirask._core import NativeForest
        x = np.zeros((1 << 20, 8))
        os.environ["MIRASK_MEMORY_LIMIT_BYTES"] = "1"
        try:
            NativeForest().fit(x, (np.arange(1 << 20) % 2), 1, 1, 0)
            print("release")
        except MemoryError:
            print("test")
    """)
    return subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                          timeout=60).stdout.strip() == "test"


@pytest.fixture(scope="module")
def limit_kind():
    """'group' where a memory group can be made, 'seam' in a test build,
    else the test is skipped."""
    if own_group_directory("memory") is not None:
        return "group"
    if seams_present():
        return "seam"
    pytest.skip("needs root and a memory controller, or a test build's memory limit")


def run_call(kind, setup, call, factor=None, peak=None):
    """One run of the call: (its outcome, "trained" or the MemoryError's
    message, and its peak in bytes); fails the test when the child dies."""
    def run(group, v1):
        source = CHILD.format(group=group, v1=v1, factor=factor, peak=peak, setup=textwrap.dedent(setup),
                              call=call)
        command = [sys.executable, "-c", source]
        if group is not None:
            command = ["sh", "-c", f'echo $$ > "{group}/cgroup.procs" && exec "$0" "$@"', *command]
        completed = subprocess.run(command, capture_output=True, text=True, timeout=300)
        assert completed.returncode == 0, (
            f"child ended with {completed.returncode} at {factor} times the peak:\n{completed.stderr[-3000:]}")
        return ast.literal_eval(completed.stdout.strip().splitlines()[-1])

    if kind == "seam":
        return run(None, None)
    with new_group("memory") as (group, v1):
        return run(group, v1)


ROWS = 300_000
DENSE = f"""
x = rng.standard_normal(({ROWS}, 8))
y = (x[:, 0] + 0.5 * x[:, 1] > 0).astype(np.int64)
"""
WEIGHTED = DENSE + f"w = rng.random({ROWS})\n"


def shadow(columns, rows=ROWS):
    return f"""
x = rng.standard_normal(({rows}, {columns}))
y = (x[:, 0] + x[:, 1] > 0).astype(np.int64)
maps = np.stack([rng.permutation({rows}) for _ in range({columns})])
"""


def gain_importances(columns, trees, bins=64):
    return (f"_tovrel_core.gain_importances(x, y, np.arange({columns}), np.arange({columns}), maps, "
            f"{trees}, 8, 3, {bins}, 5)")


def fit(settings, trees=12, n_jobs=4):
    return f"NativeForest().fit(x, y, {trees}, 3, 0, max_depth=10, {settings}n_jobs={n_jobs})"


# Each case: its setup and its call. Several trees per worker, so that what a
# worker's heap keeps between trees counts too.
CASES = {
    "exact-one-worker": (DENSE, fit("", trees=4, n_jobs=1)),
    "exact-four-workers": (DENSE, fit("")),
    "exact-weighted": (WEIGHTED, fit("sample_weight=w, ")),
    "histogram-four-workers": (DENSE, fit("max_bins=64, ")),
    "histogram-without-bootstrap": (DENSE, fit("max_bins=255, bootstrap=False, ")),
    "extra-trees-four-workers": (DENSE, fit("extra_trees=True, ")),
    "best-first-histogram": (DENSE, fit("max_leaves=300, max_bins=64, ", n_jobs=1)),
    "best-first-exact-out-of-bag": (DENSE, fit("max_leaves=300, oob=True, ")),
    "shap-importances": (DENSE + "forest = NativeForest()\nforest.fit(x, y, 8, 3, 0, max_depth=8, n_jobs=4)\n",
                         "forest.shap_importances(x, n_jobs=4)"),
    # One tree: binning binds. A hundred trees of few columns: training and
    # growth bind, on workers that grow many trees each.
    "gain-importances-one-tree": (shadow(10), gain_importances(10, 1, bins=255)),
    "gain-importances-100-trees": (shadow(5), gain_importances(5, 100)),
    "gain-importances-16-trees": (shadow(20), gain_importances(20, 16)),
    "gain-importances-small": (shadow(10, rows=100_000), gain_importances(10, 4)),
}

# The named refusals: a plan's ("... needs X for training, more than the Y
# this process can hold") and the growth budget's ("the tree nodes of 4
# workers needed more than ...").
NAMED_REFUSAL = re.compile(r".+ needs .+ for .+, more than the .+ this process can hold"
                           r"|the .+ of \d+ workers? needed more than the .+ left of the .+ this process can hold")


@pytest.mark.parametrize("case", CASES)
def test_a_call_trains_with_a_quarter_more_than_its_peak_and_is_refused_by_name_below_it(case, limit_kind):
    setup, call = CASES[case]
    outcome, peak = run_call(limit_kind, setup, call)
    assert outcome == "trained", outcome
    outcome, _ = run_call(limit_kind, setup, call, 1.25, peak)
    assert outcome == "trained", f"refused with {peak / 2**20:.1f} MiB of peak and a quarter more: {outcome}"
    outcome, below_peak = run_call(limit_kind, setup, call, 0.8, peak)
    if outcome == "trained":
        assert below_peak <= 0.8 * peak, f"trained to {below_peak / 2**20:.1f} MiB past its limit"
    else:
        assert NAMED_REFUSAL.fullmatch(outcome), outcome

"""Calls made inside a running call (from a signal handler, or from caller
code that the call runs, such as a sparse x's `tocsr`) have their own
interrupts: a Ctrl-C that comes while the inner call runs is taken by it,
which ends with the handler's exception or goes on to its result, and the
outer call then goes on as its handler or caller code does. No call ends in
SystemError because of another call's interrupt.

Each case runs in a child interpreter. The inner calls come in three phases
of the inner call: while it reads its x in place, while it trains from its own
copy, and in shap_importances; each phase runs for well over a second, and
SIGINT comes 0.2 s after it started. A predict made inside a call checks for
no interrupts and leaves the outer call's alone.
"""

import textwrap

import pytest

from child_interpreter import run_python

NESTED = """
import os, signal, subprocess, time
import numpy as np
import scipy.sparse
from mirask._core import NativeForest

rng = np.random.default_rng(5)
big = rng.standard_normal((300000, 20)).astype(np.float32)
big_y = (big[:, 0] > 0).astype(np.int64)
train = rng.standard_normal((60000, 20)).astype(np.float32)
train_y = (train[:, 0] + rng.standard_normal(60000) > 0).astype(np.int64)
deep = NativeForest()
deep.fit(rng.standard_normal((2000, 10)), rng.integers(0, 2, 2000), 50, 3, 0)
rows = rng.standard_normal((100, 10))
outer_x = rng.standard_normal((30000, 10)).astype(np.float32)
outer_y = (outer_x[:, 0] + rng.standard_normal(30000) > 0).astype(np.int64)
outer_sparse = scipy.sparse.random(30000, 10, density=0.3, format="csr", random_state=5)
outer_forest = NativeForest()


def in_place():
    forest = NativeForest()
    forest.fit(big, big_y, 2, 4, 1, max_bins=255, max_depth=3, n_jobs=2)
    return forest.predict_proba(big[:2000])


def training():
    forest = NativeForest()
    forest.fit(train, train_y, 8, 4, 1, max_bins=255, n_jobs=2)
    return forest.predict_proba(train[:2000])


def shap():
    return deep.shap_importances(rows, n_jobs=2)


binned = NativeForest()
binned.fit(train, train_y, 4, 4, 1, max_bins=255)


def predict():
    return binned.predict_proba(big)


PHASES = {{"in_place": in_place, "training": training, "shap": shap, "predict": predict}}
EXPECTED = {{name: phase() for name, phase in PHASES.items()}}


def same(name, got):
    # shap_importances sums over trees in the order the workers finish them.
    if name == "shap":
        return np.allclose(got, EXPECTED[name], rtol=1e-12, atol=1e-15)
    return bool(np.array_equal(got, EXPECTED[name]))


handled = []


def on_sigint(signum, frame):
    handled.append(time.monotonic())
    if "{handler}" == "raises":
        raise KeyboardInterrupt


signal.signal(signal.SIGINT, on_sigint)
outcomes = []


def nested_calls():
    # Caller code inside the outer call: each inner call takes a SIGINT.
    for name, phase in PHASES.items():
        before = len(handled)
        killer = subprocess.Popen(["sh", "-c", f"sleep 0.2; kill -INT {{os.getpid()}}"])
        start = time.monotonic()
        returned = False
        try:
            got = phase()
            returned = True
            killer.wait()
            outcomes.append(same(name, got) and len(handled) == before + 1)
        except KeyboardInterrupt:
            if name == "predict":
                # predict checks for no interrupts: the handler runs as it
                # returns.
                outcomes.append("ended")
            else:
                # Raised by the inner call itself, soon after the signal.
                late = returned or handled[-1] - start >= 0.2 + 1.5
                outcomes.append("late" if late else "interrupted")
        killer.wait()


def outer_fit_with_handler():
    outer_forest.fit(outer_x, outer_y, 20, 4, 1, max_bins=255, n_jobs=2)
    return outer_forest.predict_proba(outer_x[:2000])


class SparseX:
    # A sparse x whose tocsr runs the inner calls.
    indptr, indices, data, shape = (outer_sparse.indptr, outer_sparse.indices, outer_sparse.data,
                                    outer_sparse.shape)

    def tocsr(self):
        nested_calls()
        return outer_sparse.copy()


def outer_fit_via_tocsr(x):
    outer_forest.fit(x, outer_y, 4, 4, 1, n_jobs=2)
    return outer_forest.predict_proba(outer_sparse[:2000])


def outer_shap():
    return deep.shap_importances(rows, n_jobs=2)


if "{outer}" == "tocsr":
    expected = outer_fit_via_tocsr(outer_sparse)
    got = outer_fit_via_tocsr(SparseX())
    outer_same = bool(np.array_equal(got, expected))
else:
    run_outer = outer_fit_with_handler if "{outer}" == "fit_handler" else outer_shap
    expected = run_outer()
    armed = [True]

    def on_alarm(signum, frame):
        if armed[0]:
            armed[0] = False
            nested_calls()

    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    got = run_outer()
    signal.setitimer(signal.ITIMER_REAL, 0)
    outer_same = not armed[0] and (bool(np.array_equal(got, expected)) if "{outer}" == "fit_handler"
                                   else np.allclose(got, expected, rtol=1e-12, atol=1e-15))
print("outer", outer_same)
print("inner", *outcomes)
"""


@pytest.mark.parametrize("handler", ["returns", "raises"])
@pytest.mark.parametrize("outer", ["fit_handler", "tocsr", "shap_handler"])
def test_a_call_inside_a_call_takes_its_own_interrupts(outer, handler):
    done = run_python(textwrap.dedent(NESTED.format(outer=outer, handler=handler)), timeout=600)
    inner = ["True"] * 4 if handler == "returns" else ["interrupted"] * 3 + ["ended"]
    assert done.stdout.splitlines() == ["outer True", "inner " + " ".join(inner)], done.stderr[-4000:]

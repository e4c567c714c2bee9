"""Calls made inside a running call (from a signal handler, or from caller
code that the call runs, such as a sparse x's `tocsr`) have their own
interrupts: a Ctrl-C that comes while the inner call runs is taken by it,
which ends with the handler's exception or goes on to its result, and the
outer call then goes on as its handler or caller code does. No call ends in
SystemError because of another call's interrupt.

Each case runs in a child interpreter. The inner calls come in three phases
of the inner call: while it reads its x in place, while it trains from its own
copy, and in shap_importances. A predict made inside a call checks for no
interrupts and leaves the outer call's alone.

SIGINT comes from another process, which the child asks for it in the last
step before the inner native call (for training: in a SIGUSR1 handler that
the fit runs once it trains from its own copy). The steps run from C
(`list.extend` over `map`, the request written by `print`), so that no Python
code, a signal handler included, runs between them except from inside the
call. The handler then shows where it ran: the times taken just before and
after the call, its frame, and the weak references a fit holds on the x it
read in place (none once the fit has stopped for a Ctrl-C that came while it
read x in place). A predict's signal came before it returned when its byte was
waiting in the wakeup fd then. A call sized so that, undisturbed, it lasts a
few times the interval between a call's interrupt checks (20 ms) usually
takes its signal in the phase; when the signal misses it, the case runs
again on a call twice as long.
"""

import pytest

from child_interpreter import run_python

NESTED = r"""
import _thread, functools, io, operator, os, select, signal, subprocess, sys, time, weakref

import numpy as np
from mirask._core import NativeForest


def draw(seed, n, width):
    return np.random.default_rng(seed).standard_normal((n, width), dtype=np.float32)


def labels(x, noise_seed):
    return (x[:, 0] + draw(noise_seed, x.shape[0], 1)[:, 0] > 0).astype(np.int64)


def run_steps(done, steps):
    # Appends what each step returns as it returns, so that `done` shows how
    # far the steps got when one raises.
    done.extend(map(operator.call, steps))


deep = NativeForest()
deep.fit(draw(6, 300, 10), labels(draw(6, 300, 10), 7), 20, 3, 0)
binned = NativeForest()
binned_x = draw(8, 2000, 20)
binned.fit(binned_x, labels(binned_x, 9), 4, 4, 1, max_bins=255)


# Each phase: make(n) gives the x the call reads in place (None if it reads
# none) and a start() that gives a fresh call and the reader of its result.
def in_place(n):
    # A binned fit reads its float32 x in place until the codes are built;
    # two trees of depth 3 take a small part of the call.
    x = draw(1, n, 20)
    y = (x[:, 0] > 0).astype(np.int64)

    def start():
        forest = NativeForest()
        return (functools.partial(forest.fit, x, y, 2, 4, 1, max_bins=255, max_depth=3, n_jobs=2),
                lambda _: forest.predict_proba(x[:2000]))
    return x, start


def training(n):
    x = draw(2, n, 20)
    y = labels(x, 3)

    def start():
        forest = NativeForest()
        return (functools.partial(forest.fit, x, y, 8, 4, 1, max_bins=255, n_jobs=2),
                lambda _: forest.predict_proba(x[:2000]))
    return x, start


def shap(n):
    rows = draw(4, n, 10)
    return None, lambda: (functools.partial(deep.shap_importances, rows, n_jobs=2), lambda got: got)


def predict(n):
    x = draw(5, n, 20)
    return None, lambda: (functools.partial(binned.predict_proba, x), lambda got: got)


def sized(make, n, shortest):
    # The phase at the first size from n on whose undisturbed call lasts
    # `shortest` seconds here, and that call's result.
    while True:
        x, start = make(n)
        call, read = start()
        began = time.monotonic()
        got = call()
        took = time.monotonic() - began
        if took >= shortest:
            return n, x, start, read(got)
        assert n < 1 << 21, f"{n} rows take {took} s"
        n = int(n * min(16.0, max(1.2, 1.2 * shortest / took)))


# The SIGINT comes from another process, as a Ctrl-C does; each line written
# to it asks for one. The request is a print to an unbuffered stream: C code
# that runs no signal handler (a buffered writer runs them after each write),
# so a SIGINT that comes before the write returns waits for the next step.
# The SIGUSR1 handler, which the training fit runs once it trains from its
# own copy (signals other than SIGINT wait for the end of the in-place
# reads), is that print too: its SIGINT waits for the fit's next check.
killer = subprocess.Popen(["sh", "-c", 'while read -r _; do kill -INT "$0"; done', str(os.getpid())],
                          stdin=subprocess.PIPE, bufsize=0,
                          env={key: value for key, value in os.environ.items() if key != "LD_PRELOAD"})
ask_for_sigint = functools.partial(print, file=io.TextIOWrapper(killer.stdin, write_through=True), flush=True)
signal.signal(signal.SIGUSR1, ask_for_sigint)
ask_in_training = functools.partial(_thread.interrupt_main, signal.SIGUSR1)

# The signal handlers' C part writes each signal's number here on arrival.
wakeup_read, wakeup_write = os.pipe()
os.set_blocking(wakeup_read, False)
os.set_blocking(wakeup_write, False)
signal.set_wakeup_fd(wakeup_write, warn_on_full_buffer=False)
wakeup_ready = functools.partial(select.select, [wakeup_read], [], [], 0)


arrivals = bytearray()


def drain_wakeup():
    while wakeup_ready()[0]:
        arrivals.extend(os.read(wakeup_read, 4096))


# name: (make, first size, shortest undisturbed call, how SIGINT is asked for,
# weak references the fit holds on its x where its handler must run).
PLAN = {
    "in_place": (in_place, 2000, 0.05, ask_for_sigint, 0),
    "training": (training, 1000, 0.08, ask_in_training, 1),
    "shap": (shap, 2, 0.04, ask_for_sigint, None),
    "predict": (predict, 2000, 0.03, ask_for_sigint, None),
}
PHASES = {}
for name, plan in PLAN.items():
    PHASES[name] = sized(*plan[:3])
    print(name, "rows", PHASES[name][0], file=sys.stderr)


def same(name, got, expected):
    # shap_importances sums over trees in the order the workers finish them.
    if name == "shap":
        return np.allclose(got, expected, rtol=1e-12, atol=1e-15)
    return bool(np.array_equal(got, expected))


handled = []
reading = [None]


def on_sigint(signum, frame):
    # When, how many weak references the fit holds on its x, and whether the
    # handler ran from a check in the steps' frame (not nested in another
    # handler's code).
    x = reading[0]
    handled.append((time.monotonic(), None if x is None else weakref.getweakrefcount(x),
                    frame.f_code is run_steps.__code__))
    if HANDLER == "raises":
        raise KeyboardInterrupt


signal.signal(signal.SIGINT, on_sigint)


def wait_for_sigint(before):
    deadline = time.monotonic() + 60
    while len(handled) == before and time.monotonic() < deadline:
        select.select([wakeup_read], [], [], 0.05)
        drain_wakeup()


def one_try(name):
    # One inner call that takes a SIGINT: its outcome, or None when the signal
    # missed the phase (it came too late, or in another phase).
    _, x, start, expected = PHASES[name]
    ask, references = PLAN[name][3:]
    call, read = start()
    drain_wakeup()
    arrivals.clear()
    before = len(handled)
    reading[0] = x
    done = []
    try:
        run_steps(done, (time.monotonic, ask, call, wakeup_ready, time.monotonic))
        wait_for_sigint(before)
    except KeyboardInterrupt:
        # The handler's, raised inside the call or after it.
        pass
    reading[0] = None
    drain_wakeup()
    if len(handled) != before + 1:
        return f"handled {len(handled) - before} times"
    when, held, from_steps = handled[-1]
    returned = len(done) == 5
    if HANDLER == "returns" and returned and not same(name, read(done[2]), expected):
        return "False"
    if name == "predict":
        # predict checks for no interrupts: the handler runs as it returns,
        # and the signal came while it ran if its byte was waiting then.
        if not returned or when < done[4]:
            return "taken by predict"
        in_phase = from_steps and done[3][0] and signal.SIGINT in arrivals
        outcome = "ended" if HANDLER == "raises" else "True"
    else:
        inside = from_steps and done[0] < when and (not returned or when < done[4])
        in_phase = inside and held == references
        outcome = "True" if HANDLER == "returns" else "returned" if returned else "interrupted"
    if not in_phase:
        ended = f"returned at {done[4] - done[0]:.4f} s" if returned else "raised"
        print(f"{name} missed: handler at {when - done[0]:.4f} s, call {ended}, {held} weak references, "
              f"{'from the steps' if from_steps else 'in other code'}", file=sys.stderr)
        return None
    return outcome


outcomes = []
nested_at = []


def nested_calls():
    # Caller code inside the outer call: each inner call takes a SIGINT.
    nested_at.append(time.monotonic())
    for name, (make, _, shortest, _, _) in PLAN.items():
        for _ in range(5):
            outcome = one_try(name)
            if outcome is not None:
                break
            # A longer call leaves the signal more time (the machine may have
            # been slower while the phase was sized).
            PHASES[name] = sized(make, 2 * PHASES[name][0], shortest)
        outcomes.append(outcome or "late")


class Csr:
    # A CSR matrix as the fit's sparse conversion reads one.
    def __init__(self, dense):
        self.shape = dense.shape
        self.indptr = np.concatenate([[0], np.cumsum((dense != 0).sum(axis=1))]).astype(np.int64)
        self.indices = np.nonzero(dense)[1].astype(np.int64)
        self.data = dense[dense != 0].astype(np.float64)

    def tocsr(self):
        return self

    def sum_duplicates(self):
        pass

    def sort_indices(self):
        pass


class SparseX(Csr):
    # A sparse x whose tocsr runs the inner calls.
    def tocsr(self):
        nested_calls()
        return super().tocsr()


armed = [False]


def on_alarm(signum, frame):
    if armed[0]:
        armed[0] = False
        nested_calls()


signal.signal(signal.SIGALRM, on_alarm)
outer_forest = NativeForest()


def outer_fit(n):
    # Trees that take a few checks' time: the outer workers go on training
    # while the handler runs on the calling thread.
    x = draw(13, n, 10)
    y = labels(x, 14)
    return None, lambda: (functools.partial(outer_forest.fit, x, y, 20, 4, 1, max_bins=255, n_jobs=2),
                          lambda _: outer_forest.predict_proba(x[:2000]))


if OUTER == "tocsr":
    dense = draw(10, 1000, 10) * (draw(11, 1000, 10) > 0.5)
    outer_y = labels(dense, 12)
    plain = Csr(dense)

    def start(x=plain):
        return (functools.partial(outer_forest.fit, x, outer_y, 4, 4, 1, n_jobs=2),
                lambda _: outer_forest.predict_proba(plain))
    call, read = start()
    expected = read(call())
    start = functools.partial(start, SparseX(dense))
    ask_for_inner_calls = time.monotonic
else:
    # The handler runs at the outer call's first check outside its in-place
    # reads; fit checks once more before it stores its model, but
    # shap_importances must run past its first check.
    make = outer_fit if OUTER == "fit_handler" else shap
    n, _, start, expected = sized(make, 500 if OUTER == "fit_handler" else 2, 0.05)
    ask_for_inner_calls = functools.partial(_thread.interrupt_main, signal.SIGALRM)

for _ in range(3):
    outcomes.clear()
    nested_at.clear()
    armed[0] = True
    call, read = start()
    done = []
    run_steps(done, (time.monotonic, ask_for_inner_calls, call, time.monotonic))
    inside = len(nested_at) == 1 and done[0] < nested_at[0] < done[3]
    if inside:
        break
    print("the inner calls ran after the outer call", file=sys.stderr)
    if OUTER == "shap_handler":
        n, _, start, expected = sized(make, 2 * n, 0.05)
got = read(done[2])
if OUTER == "shap_handler":
    outer_same = np.allclose(got, expected, rtol=1e-12, atol=1e-15)
else:
    outer_same = bool(np.array_equal(got, expected))
killer.stdin.close()
killer.wait()
print("outer", inside and outer_same)
print("inner", *outcomes)
"""


@pytest.mark.parametrize("handler", ["returns", "raises"])
@pytest.mark.parametrize("outer", ["fit_handler", "tocsr", "shap_handler"])
def test_a_call_inside_a_call_takes_its_own_interrupts(outer, handler):
    done = run_python(f"OUTER = {outer!r}\nHANDLER = {handler!r}\n" + NESTED, timeout=600)
    inner = ["True"] * 4 if handler == "returns" else ["interrupted"] * 3 + ["ended"]
    assert done.stdout.splitlines() == ["outer True", "inner " + " ".join(inner)], done.stderr[-4000:]

"""gain_importances: call shape, argument conversion, validation order and
the importances of the shadow-feature forest."""

import os

import numpy as np
import pytest

from mirask import _tovrel_core

PARAMETERS = ["x", "y", "active", "sources", "permutations", "trees", "depth", "seed", "bins", "extra_seed"]


def make_arguments(rows=40, cols=3, n_shadow=2, trees=4, seed=0, **overrides):
    """A valid call as a dict of the ten arguments; overrides replace any."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols))
    arguments = dict(
        x=x,
        y=(x[:, 0] > 0).astype(np.int64),
        active=np.arange(cols, dtype=np.int64),
        sources=np.arange(n_shadow, dtype=np.int64) % cols,
        permutations=np.stack([rng.permutation(rows) for _ in range(n_shadow)]).astype(np.int64),
        trees=trees,
        depth=6,
        seed=3,
        bins=32,
        extra_seed=5,
    )
    arguments.update(overrides)
    return arguments


def call(arguments):
    return _tovrel_core.gain_importances(**arguments)


def call_positionally(arguments):
    return _tovrel_core.gain_importances(*[arguments[name] for name in PARAMETERS])


def with_cell(array, index, value):
    array = array.copy()
    array[index] = value
    return array


def test_module_exports_one_function_with_a_text_signature():
    function = _tovrel_core.gain_importances
    assert _tovrel_core.__all__ == ["gain_importances"]
    assert function.__name__ == "gain_importances"
    assert function.__module__ == _tovrel_core.__name__
    assert function.__text_signature__ == "(" + ", ".join(PARAMETERS) + ")"
    assert function.__doc__ is None


# --- call shape -------------------------------------------------------------

def test_keywords_in_any_order_match_positional_arguments():
    arguments = make_arguments(trees=1)
    positional = call_positionally(arguments)
    shuffled = {name: arguments[name] for name in reversed(PARAMETERS)}
    by_keyword = _tovrel_core.gain_importances(**shuffled)
    mixed = _tovrel_core.gain_importances(arguments["x"], arguments["y"],
                                          **{name: arguments[name] for name in PARAMETERS[2:]})
    assert by_keyword[0] == positional[0]
    assert mixed[0] == positional[0]


@pytest.mark.parametrize(
    "call_shape, message",
    [
        (lambda v, a: ((*v, 7), {}), "gain_importances() takes 10 positional arguments but 11 were given"),
        (lambda v, a: (v[:-1], {}), "gain_importances() missing 1 required positional argument: 'extra_seed'"),
        (lambda v, a: (v[:-3], {}),
         "gain_importances() missing 3 required positional arguments: 'seed', 'bins', and 'extra_seed'"),
        (lambda v, a: (v, {"depth_limit": 3}), "gain_importances() got an unexpected keyword argument 'depth_limit'"),
        (lambda v, a: (v, {"x": a["x"]}), "gain_importances() got multiple values for argument 'x'"),
    ],
    ids=["eleventh positional", "missing", "three missing", "unknown keyword", "given twice"],
)
def test_wrong_call_shape_raises_type_error(call_shape, message):
    arguments = make_arguments()
    args, kwargs = call_shape([arguments[name] for name in PARAMETERS], arguments)
    with pytest.raises(TypeError) as caught:
        _tovrel_core.gain_importances(*args, **kwargs)
    assert str(caught.value) == message
    assert not hasattr(caught.value, "__notes__")


# --- argument conversion ----------------------------------------------------

@pytest.mark.parametrize(
    "name, value, error",
    [
        ("x", lambda a: a["x"].astype(np.float32), TypeError),
        ("x", lambda a: a["x"][:, 0].copy(), TypeError),
        ("x", lambda a: a["x"].tolist(), TypeError),
        ("y", lambda a: a["y"].astype(np.int32), TypeError),
        ("y", lambda a: a["y"].astype(np.uint64), TypeError),
        ("active", lambda a: a["active"].astype(np.float64), TypeError),
        ("sources", lambda a: a["sources"].reshape(1, -1), TypeError),
        ("permutations", lambda a: a["permutations"][0].copy(), TypeError),
        ("trees", lambda a: -1, OverflowError),
        ("trees", lambda a: 2**64, OverflowError),
        ("trees", lambda a: 2.0, TypeError),
        ("depth", lambda a: None, TypeError),
        ("bins", lambda a: "32", TypeError),
        ("extra_seed", lambda a: -5, OverflowError),
    ],
)
def test_failed_conversion_keeps_its_error_and_names_the_argument(name, value, error):
    arguments = make_arguments()
    arguments[name] = value(arguments)
    with pytest.raises(error) as caught:
        call(arguments)
    assert caught.value.__notes__ == [f"while processing '{name}'"]


def test_conversion_runs_in_parameter_order_before_the_label_check():
    arguments = make_arguments(y=np.full(40, -1, dtype=np.int64), bins=-1, trees=1.5)
    with pytest.raises(TypeError) as caught:
        call(arguments)
    assert caught.value.__notes__ == ["while processing 'trees'"]


def test_integers_accept_bool_and_index_objects():
    reference = call(make_arguments(trees=1, depth=1, bins=32))
    converted = call(make_arguments(trees=True, depth=np.uint8(1), bins=np.int64(32)))
    assert converted[0] == reference[0]


@pytest.mark.parametrize(
    "layout",
    [
        lambda x: np.asfortranarray(x),
        lambda x: np.ascontiguousarray(x[::-1])[::-1],
        lambda x: np.repeat(x, 2, axis=1)[:, ::2],
        lambda x: np.ascontiguousarray(x[:, ::-1])[:, ::-1],
    ],
    ids=["fortran", "negative row stride", "column stride 2", "negative column stride"],
)
def test_any_memory_layout_reads_the_same_values(layout):
    arguments = make_arguments(trees=1)
    reference = call(arguments)
    arguments["x"] = layout(arguments["x"])
    arguments["permutations"] = np.asfortranarray(arguments["permutations"])
    arguments["active"] = np.repeat(arguments["active"], 2)[::2]
    assert call(arguments)[0] == reference[0]


# --- validation -------------------------------------------------------------

def negative_label(a):
    return with_cell(a["y"], 3, -1)


@pytest.mark.parametrize(
    "overrides",
    [
        lambda a: {},
        lambda a: {"bins": 1},
        lambda a: {"x": with_cell(a["x"], (0, 0), np.nan)},
        lambda a: {"active": np.array([], dtype=np.int64)},
        lambda a: {"permutations": a["permutations"][:, :5]},
        lambda a: {"y": np.array([-1], dtype=np.int64)},
        lambda a: {"y": np.broadcast_to(np.int64(-1), (40,)), "bins": 0},
    ],
    ids=["alone", "bins", "nan", "empty active", "short permutations", "wrong length", "broadcast"],
)
def test_negative_label_is_reported_before_every_other_check(overrides):
    arguments = make_arguments()
    changes = overrides(arguments)
    arguments.update(changes)
    if "y" not in changes:
        arguments["y"] = negative_label(arguments)
    with pytest.raises(ValueError, match="^invalid labels$"):
        call(arguments)


INVALID_ARRAYS_OR_SETTINGS = {
    "no rows": lambda a: {"x": a["x"][:0], "y": a["y"][:0], "permutations": a["permutations"][:, :0]},
    "no columns": lambda a: {"x": a["x"][:, :0]},
    "empty y": lambda a: {"y": a["y"][:0]},
    "y one short": lambda a: {"y": a["y"][:-1]},
    "trees 0": lambda a: {"trees": 0},
    "depth 0": lambda a: {"depth": 0},
    "bins 0": lambda a: {"bins": 0},
    "bins 1": lambda a: {"bins": 1},
    "bins 256": lambda a: {"bins": 256},
    "empty active": lambda a: {"active": a["active"][:0]},
    "empty sources": lambda a: {"sources": a["sources"][:0], "permutations": a["permutations"][:0]},
    "active -1": lambda a: {"active": with_cell(a["active"], 1, -1)},
    "active = cols": lambda a: {"active": with_cell(a["active"], 1, 3)},
    "sources -1": lambda a: {"sources": with_cell(a["sources"], 0, -1)},
    "sources = cols": lambda a: {"sources": with_cell(a["sources"], 1, 3)},
    "permutations rows + 1 columns": lambda a: {
        "permutations": np.concatenate([a["permutations"], a["permutations"][:, :1]], axis=1)},
    "permutations one row short": lambda a: {"permutations": a["permutations"][:1]},
    "permutations entry = rows": lambda a: {"permutations": with_cell(a["permutations"], (1, 7), 40)},
    "permutations entry -1": lambda a: {"permutations": with_cell(a["permutations"], (0, 0), -1)},
    "nan in x": lambda a: {"x": with_cell(a["x"], (39, 2), np.nan)},
    "+inf in x": lambda a: {"x": with_cell(a["x"], (5, 1), np.inf)},
    "-inf in x": lambda a: {"x": with_cell(a["x"], (0, 0), -np.inf)},
    # Checked before the labels are looked at by the core.
    "bins 1 with all labels 0": lambda a: {"bins": 1, "y": np.zeros(40, dtype=np.int64)},
}


@pytest.mark.parametrize("case", INVALID_ARRAYS_OR_SETTINGS)
def test_invalid_arrays_or_settings(case):
    arguments = make_arguments()
    arguments.update(INVALID_ARRAYS_OR_SETTINGS[case](arguments))
    with pytest.raises(ValueError, match="^invalid training arrays or settings$"):
        call(arguments)


# Large enough that the entry and finiteness scans run in several blocks: a
# bad element in any block, read through any layout, is found.
LARGE_BAD_ELEMENTS = {
    "nan in the last row": lambda a: {"x": with_cell(a["x"], (-1, 2), np.nan)},
    "inf mid-way, column-major x": lambda a: {"x": np.asfortranarray(with_cell(a["x"], (50_000, 0), np.inf))},
    "nan in the last row, every other row": lambda a: {
        "x": with_cell(np.repeat(a["x"], 2, axis=0), (-2, 1), np.nan)[::2]},
    "permutation entry -1 in the last map": lambda a: {"permutations": with_cell(a["permutations"], (-1, -1), -1)},
    "permutation entry = rows in a middle map": lambda a: {
        "permutations": with_cell(a["permutations"], (2, 3), 100_000)},
}


@pytest.mark.parametrize("case", LARGE_BAD_ELEMENTS)
def test_bad_element_in_any_block_of_a_large_input(case):
    arguments = make_arguments(rows=100_000, n_shadow=5, trees=1)
    arguments.update(LARGE_BAD_ELEMENTS[case](arguments))
    with pytest.raises(ValueError, match="^invalid training arrays or settings$"):
        call(arguments)


@pytest.mark.parametrize(
    "labels",
    [np.zeros(40, dtype=np.int64), np.array([0, 1] * 19 + [0, 40], dtype=np.int64),
     np.array([0, 1] * 19 + [0, 2**62], dtype=np.int64)],
    ids=["all zero", "label = rows", "huge label"],
)
def test_invalid_classification_labels(labels):
    with pytest.raises(ValueError, match="^invalid classification labels$"):
        call(make_arguments(y=labels))


@pytest.mark.parametrize("too_large", ["rows", "columns"])
def test_huge_shapes_are_refused_before_allocation(too_large):
    # Broadcast views give 2**32 rows or 2**31 virtual columns without the
    # memory behind them.
    rows = 2**32 if too_large == "rows" else 2
    n_active = 2**31 - 1 if too_large == "columns" else 1
    x = np.broadcast_to(np.array([[0.5]]), (rows, 1))
    y = np.broadcast_to(np.array([1], dtype=np.int64), (rows,))
    active = np.broadcast_to(np.array([0], dtype=np.int64), (n_active,))
    permutations = np.broadcast_to(np.array([[0]], dtype=np.int64), (1, rows))
    with pytest.raises(ValueError, match="^X shape is too large$"):
        _tovrel_core.gain_importances(x, y, active, np.array([0]), permutations, 1, 1, 0, 2, 0)


@pytest.mark.parametrize(
    "overrides",
    [
        lambda a: {"bins": 2},
        lambda a: {"bins": 255},
        lambda a: {"permutations": with_cell(a["permutations"], (0, slice(0, 10)), 4)},
        lambda a: {"permutations": np.zeros_like(a["permutations"])},
        lambda a: {"y": np.ones(40, dtype=np.int64)},
        lambda a: {"y": np.where(a["y"] == 0, 7, 39)},
    ],
    ids=["bins 2", "bins 255", "repeated rows in a permutation", "constant permutation",
         "only class 1", "largest label rows - 1"],
)
def test_accepted_edge_cases(overrides):
    arguments = make_arguments()
    arguments.update(overrides(arguments))
    importances, prep_seconds, train_seconds = call(arguments)
    assert len(importances) == 5
    assert all(isinstance(value, float) and value >= 0.0 for value in importances)
    assert isinstance(prep_seconds, float) and prep_seconds >= 0.0
    assert isinstance(train_seconds, float) and train_seconds >= 0.0


# --- results ----------------------------------------------------------------

def informative_problem(rows=600, seed=1):
    """Column 0 decides the label; columns 1 and 2 are noise."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, 3))
    y = (x[:, 0] + 0.2 * rng.standard_normal(rows) > 0).astype(np.int64)
    sources = np.array([0, 1, 2], dtype=np.int64)
    permutations = np.stack([rng.permutation(rows) for _ in sources]).astype(np.int64)
    return dict(x=x, y=y, active=np.arange(3, dtype=np.int64), sources=sources,
                permutations=permutations, trees=60, depth=6, seed=11, bins=64, extra_seed=13)


def test_informative_column_ranks_above_every_shadow():
    importances, _, _ = call(informative_problem())
    assert len(importances) == 6
    assert sum(importances) == pytest.approx(1.0, abs=1e-12)
    real, shadows = importances[:3], importances[3:]
    assert real[0] > 0.5
    # The shadow of column 0 keeps its own entry and does not inherit its gain.
    assert real[0] > 5 * max(shadows)


def test_repeated_columns_are_separate_virtual_columns():
    arguments = informative_problem()
    permutation = arguments["permutations"][0]
    arguments.update(active=np.array([0, 0, 1], dtype=np.int64), sources=np.array([0, 0], dtype=np.int64),
                     permutations=np.stack([permutation, permutation]))
    importances, _, _ = call(arguments)
    assert len(importances) == 5
    assert importances[0] > 0.1 and importances[1] > 0.1
    assert importances[0] + importances[1] > 10 * (importances[3] + importances[4])


def test_constant_columns_give_all_zero_importances():
    arguments = make_arguments(x=np.full((40, 3), 2.5))
    importances, _, _ = call(arguments)
    assert importances == [0.0] * 5


def test_training_order_does_not_depend_on_the_input_row_order():
    # Reordering the rows of x and y, with the row maps remapped to match,
    # leaves the virtual matrix the same up to row order, so the canonical
    # order trains on exactly the same data.
    arguments = make_arguments(rows=200, trees=1)
    reference = call(arguments)
    order = np.random.default_rng(9).permutation(200)
    inverse = np.argsort(order)
    reordered = dict(arguments, x=arguments["x"][order], y=arguments["y"][order],
                     permutations=inverse[arguments["permutations"][:, order]])
    assert call(reordered)[0] == reference[0]


def test_one_tree_is_reproducible_and_many_trees_agree_to_rounding():
    one_tree = informative_problem()
    one_tree["trees"] = 1
    assert call(one_tree)[0] == call(one_tree)[0]

    many = informative_problem()
    many["trees"] = 3 * (os.cpu_count() or 1) + 1
    first = call(many)[0]
    for _ in range(3):
        np.testing.assert_allclose(call(many)[0], first, rtol=1e-12, atol=1e-15)


def test_seeds_change_the_forest():
    arguments = informative_problem()
    reference = call(arguments)[0]
    assert call(dict(arguments, seed=12))[0] != reference
    assert call(dict(arguments, extra_seed=14))[0] != reference


def test_arrays_are_not_modified():
    arguments = make_arguments(trees=2)
    copies = {name: np.copy(arguments[name]) for name in PARAMETERS[:5]}
    call(arguments)
    for name, copy in copies.items():
        np.testing.assert_array_equal(arguments[name], copy)


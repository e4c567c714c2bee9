"""The module `_core`, the class shell of NativeForest and the binding layer
under it: loading, the type, the plain accessors, call shapes, argument
conversions and borrows."""

import importlib.machinery
import importlib.metadata
import importlib.util
import inspect
import json
import math
import subprocess
import sys

import numpy as np
import pytest

import mirask
import mirask._core
from mirask import _core
from mirask._core import NativeForest

# Every method that needs a fitted forest, with arguments of the right shape.
# `x` is deliberately no matrix at all: the fitted check comes first.
FITTED_METHODS = [
    ("predict", ("not a matrix",), {}),
    ("predict_proba", ("not a matrix",), {}),
    ("feature_importances", (), {}),
    ("gain_importances", (), {}),
    ("tree_normalized_gain_importances", (), {}),
    ("permutation_importances", (), {}),
    ("oob_predict_proba", (), {}),
    ("shap_tree_arrays", (), {}),
    ("tree_shap", (None,), {}),
    ("tree_shap", ("not a matrix",), {}),
    ("shap_importances", (None,), {"n_jobs": 3}),
    ("shap_importances", ("not a matrix",), {}),
]

# The five required arguments of fit, all valid for conversion.
FIT_REQUIRED = dict(
    x=np.zeros((2, 1)), y=np.array([0, 1], dtype=np.int64), n_estimators=1, max_features=1, random_state=0
)


def fit_error(forest, **overrides):
    """The exception that fit raises with FIT_REQUIRED updated by `overrides`."""
    with pytest.raises(Exception) as info:
        forest.fit(**{**FIT_REQUIRED, **overrides})
    return info.value


def assert_note(error, name):
    assert getattr(error, "__notes__", None) == [f"while processing '{name}'"]


# --- loading -------------------------------------------------------------------


def test_both_import_paths_give_the_registered_module():
    assert _core is mirask._core is sys.modules["mirask._core"]
    assert _core.__name__ == "mirask._core"
    assert _core.__doc__ == ""


def test_extension_is_one_abi3_file_serving_both_modules():
    assert _core.__file__.endswith("_native.abi3.so")
    assert mirask._tovrel_core.__file__ == _core.__file__
    assert mirask._tovrel_core.__name__ == "mirask._tovrel_core"


def test_installed_wheel_is_tagged_abi3():
    try:
        wheel = importlib.metadata.distribution("mirask").read_text("WHEEL")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("mirask is not installed as a distribution")
    assert "Tag: cp311-abi3-" in wheel


def fresh_module_object():
    """A second module object of `_core`, created but not yet executed."""
    loader = importlib.machinery.ExtensionFileLoader("mirask._core", _core.__file__)
    spec = importlib.util.spec_from_file_location("mirask._core", _core.__file__, loader=loader)
    return loader, loader.create_module(spec)


def test_exec_slot_creates_or_extends_all_and_reuses_the_type():
    assert _core.__all__ == ["NativeForest"]
    loader, module = fresh_module_object()
    module.__all__ = ["other"]
    loader.exec_module(module)
    assert module.__all__ == ["other", "NativeForest"]
    assert module.NativeForest is NativeForest


@pytest.mark.parametrize("value, type_name", [(("other",), "tuple"), (None, "NoneType")])
def test_exec_slot_refuses_an_all_that_is_not_a_list(value, type_name):
    loader, module = fresh_module_object()
    module.__all__ = value
    with pytest.raises(TypeError, match=rf"^'{type_name}' object is not an instance of 'list'$"):
        loader.exec_module(module)


# Run in a child process: loads both modules of the extension in one
# sub-interpreter of each kind (own lock; shared lock; shared lock that
# refuses modules not declared fit for several interpreters, 3.13 and newer)
# and appends what happened to a file; prints "unavailable" when this
# interpreter has no way to make sub-interpreters.
SUBINTERPRETER_PROBE = """
import importlib.machinery, importlib.util, json
outcomes = []
for name in ("_core", "_tovrel_core"):
    loader = importlib.machinery.ExtensionFileLoader(name, LIBRARY)
    spec = importlib.util.spec_from_file_location(name, LIBRARY, loader=loader)
    try:
        module = importlib.util.module_from_spec(spec)
        loader.exec_module(module)
        outcomes.append("imported " + ",".join(module.__all__))
    except ImportError as error:
        outcomes.append("ImportError: " + str(error))
with open(RESULTS, "a") as out:
    out.write(json.dumps([KIND, outcomes]) + "\\n")
"""

SUBINTERPRETER_CHILD = """
import sys
library, results_file, probe = sys.argv[1:4]
try:
    import _interpreters as api  # CPython 3.13 and newer
    configs = {"isolated": api.new_config("isolated"), "legacy": api.new_config("legacy"),
               "shared-checked": api.new_config("legacy", check_multi_interp_extensions=True)}
    def run(kind, code):
        interp = api.create(configs[kind])
        try:
            failure = api.exec(interp, code)
            assert failure is None, failure
        finally:
            api.destroy(interp)
except ImportError:
    try:
        import _xxsubinterpreters as api  # CPython 3.12
    except ImportError:
        print("unavailable")
        raise SystemExit(0)
    configs = {"isolated": True, "legacy": False}
    def run(kind, code):
        interp = api.create(isolated=(kind == "isolated"))
        try:
            api.run_string(interp, code)
        finally:
            api.destroy(interp)
for kind in configs:
    code = probe.replace("LIBRARY", repr(library)).replace("RESULTS", repr(results_file))
    run(kind, code.replace("KIND", repr(kind)))
print("ran")
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="sub-interpreters with their own lock need CPython 3.12")
def test_interpreters_with_their_own_lock_cannot_load_the_modules(tmp_path):
    # The type objects and the NumPy table are process-wide, so an interpreter
    # with a lock of its own is refused, while interpreters that share the
    # main lock load both modules.
    results_file = tmp_path / "results.jsonl"
    completed = subprocess.run(
        [sys.executable, "-c", SUBINTERPRETER_CHILD, _core.__file__, str(results_file), SUBINTERPRETER_PROBE],
        capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    if completed.stdout.strip() == "unavailable":
        pytest.skip("this interpreter offers no sub-interpreters")
    outcomes = dict(json.loads(line) for line in results_file.read_text().splitlines())
    refused = outcomes.pop("isolated")
    assert refused == ["ImportError: module _core does not support loading in subinterpreters",
                       "ImportError: module _tovrel_core does not support loading in subinterpreters"]
    assert "legacy" in outcomes
    for kind, loaded in outcomes.items():
        assert loaded == ["imported NativeForest", "imported gain_importances"], kind


# Run in a child process: a stand-in for NumPy's multiarray module whose API
# table answers only the two version queries (entries 0 and 211), so the
# first use of an array must stop at the version check.
FAKE_NUMPY_CHILD = """
import ctypes, sys, types
abi, feature = int(sys.argv[1], 0), int(sys.argv[2], 0)
query = ctypes.CFUNCTYPE(ctypes.c_uint)
answers = [query(lambda: abi), query(lambda: feature)]
table = (ctypes.c_void_p * 300)()
table[0] = ctypes.cast(answers[0], ctypes.c_void_p).value
table[211] = ctypes.cast(answers[1], ctypes.c_void_p).value
new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
multiarray = types.ModuleType("numpy._core.multiarray")
multiarray._ARRAY_API = new_capsule(ctypes.addressof(table), None, None)
sys.modules.update({"numpy": types.ModuleType("numpy"), "numpy._core": types.ModuleType("numpy._core"),
                    "numpy._core.multiarray": multiarray})
from mirask._core import NativeForest
for attempt in range(2):
    try:
        NativeForest().training_order()
    except ImportError as error:
        print(error)
"""


@pytest.mark.parametrize(
    "abi, feature, message",
    [
        ("0x03000000", "0x16", "mirask supports NumPy 1.x and 2.x (C ABI versions 0x01000009 and 0x02000000); "
                               "the loaded NumPy has C ABI version 0x03000000"),
        ("0x01000008", "0x11", "mirask supports NumPy 1.x and 2.x (C ABI versions 0x01000009 and 0x02000000); "
                               "the loaded NumPy has C ABI version 0x01000008"),
        ("0x01000009", "0x6", "mirask needs NumPy's C API feature version 0x7 (NumPy 1.7) or newer; "
                              "the loaded NumPy has 0x6"),
    ],
    ids=["later-abi", "earlier-abi", "old-feature-version"],
)
def test_numpy_of_an_unknown_layout_is_refused_on_first_use(abi, feature, message):
    # Refused on every use, not only the first: the table is kept only once
    # it passed the check.
    completed = subprocess.run([sys.executable, "-c", FAKE_NUMPY_CHILD, abi, feature],
                               capture_output=True, text=True, timeout=60)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    assert completed.stdout.splitlines() == [message, message]


# --- the type ------------------------------------------------------------------


def test_type_has_no_module_part_and_cannot_be_subclassed():
    assert NativeForest.__name__ == NativeForest.__qualname__ == "NativeForest"
    assert repr(NativeForest) == "<class 'NativeForest'>"
    assert NativeForest.__text_signature__ == "()"
    with pytest.raises(TypeError):
        type("Sub", (NativeForest,), {})


SHAP_TREE_ARRAYS_DOC = (
    "Export compact tree arrays for the experimental Python TreeSHAP facade.\n"
    "Children are reversed because QUARN's left branch is `value > pivot`,\n"
    "while sklearn tree arrays define left as `value <= threshold`."
)
TREE_SHAP_DOC = (
    "Experimental native TreeSHAP (`tree_path_dependent`) for the forest's\n"
    "vote probabilities. Returns `(values, base_values)`."
)
SHAP_IMPORTANCES_DOC = "Reduce ensemble TreeSHAP values directly to normalized global importances."

# The methods that take no argument at all.
NO_ARGUMENT_METHODS = [
    "fit_profile", "is_fitted", "training_order", "feature_importances", "gain_importances",
    "tree_normalized_gain_importances", "permutation_importances", "oob_predict_proba", "shap_tree_arrays",
]

# Text signature and documentation text of every method but fit.
METHOD_TEXTS = {
    **{name: ("($self)", None) for name in NO_ARGUMENT_METHODS if name != "shap_tree_arrays"},
    "shap_tree_arrays": ("($self)", SHAP_TREE_ARRAYS_DOC),
    "predict": ("($self, x)", None),
    "predict_proba": ("($self, x)", None),
    "tree_shap": ("($self, x)", TREE_SHAP_DOC),
    "shap_importances": ("($self, x, n_jobs=1)", SHAP_IMPORTANCES_DOC),
}


@pytest.mark.parametrize("name, signature, doc", [(n, *t) for n, t in METHOD_TEXTS.items()],
                         ids=list(METHOD_TEXTS))
def test_method_signature_and_documentation(name, signature, doc):
    method = getattr(NativeForest, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


def test_fit_signature():
    fit = inspect.signature(NativeForest.fit).parameters
    assert len(fit) == 29  # self and the 28 parameters
    assert [p for p, v in fit.items() if v.default is inspect.Parameter.empty] == [
        "self", "x", "y", "n_estimators", "max_features", "random_state",
    ]
    assert fit["criterion"].default == "gini" and fit["extra_trees_backend"].default == "exact"
    assert fit["bin_sample_size"].default == 200000 and fit["max_leaves"].default is None
    assert NativeForest.fit.__doc__ is None


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1,), {}, "NativeForest.__new__() takes 0 positional arguments but 1 was given"),
        ((1, 2), {}, "NativeForest.__new__() takes 0 positional arguments but 2 were given"),
        ((), {"a": 1}, "NativeForest.__new__() got an unexpected keyword argument 'a'"),
        ((1,), {"a": 1}, "NativeForest.__new__() takes 0 positional arguments but 1 was given"),
    ],
)
def test_constructor_takes_no_arguments(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        NativeForest(*args, **kwargs)
    assert str(info.value) == message


# --- the plain accessors -------------------------------------------------------


def test_new_object_is_unfitted_with_empty_state(forest):
    assert forest.is_fitted() is False
    profile = forest.fit_profile()
    assert profile == {} and type(profile) is dict
    profile["x"] = 1.0
    assert forest.fit_profile() == {}


def test_training_order_returns_a_new_writeable_uint64_array_each_call(forest):
    first, second = forest.training_order(), forest.training_order()
    for order in (first, second):
        assert type(order) is np.ndarray
        assert order.dtype == np.uint64 and order.shape == (0,) and order.strides == (8,)
        assert order.flags.writeable and not order.flags.owndata
        assert order.base is not None
    assert first is not second and first.base is not second.base


def test_training_order_arrays_are_private_copies(forest):
    forest.fit(**{**FIT_REQUIRED, "x": np.array([[3.0], [1.0], [2.0]]), "y": np.array([0, 1, 0])})
    first, second = forest.training_order(), forest.training_order()
    assert sorted(first.tolist()) == [0, 1, 2] and first.tolist() == second.tolist()
    expected = first.tolist()
    first[:] = 7
    assert second.tolist() == expected and forest.training_order().tolist() == expected


def test_training_order_buffer_outlives_the_object():
    order = NativeForest().training_order()
    view = order[:]
    del order
    assert view.base is not None and view.tolist() == []


# --- call shapes ---------------------------------------------------------------


@pytest.mark.parametrize(
    "method, args, kwargs, message",
    [
        ("predict", (), {}, "NativeForest.predict() missing 1 required positional argument: 'x'"),
        ("predict", (1, 2), {}, "NativeForest.predict() takes 1 positional arguments but 2 were given"),
        ("predict_proba", (), {"y": 1}, "NativeForest.predict_proba() got an unexpected keyword argument 'y'"),
        ("predict", (1,), {"x": 1}, "NativeForest.predict() got multiple values for argument 'x'"),
        ("tree_shap", (1, 2), {}, "NativeForest.tree_shap() takes 1 positional arguments but 2 were given"),
        ("shap_importances", (1, 2, 3), {},
         "NativeForest.shap_importances() takes from 1 to 2 positional arguments but 3 were given"),
        ("shap_importances", (), {"n_jobs": 1},
         "NativeForest.shap_importances() missing 1 required positional argument: 'x'"),
        ("fit", (1, 2, 3, 4), {}, "NativeForest.fit() missing 1 required positional argument: 'random_state'"),
        ("fit", (1, 2, 3), {},
         "NativeForest.fit() missing 2 required positional arguments: 'max_features' and 'random_state'"),
        ("fit", (1,), {"max_features": 1},
         "NativeForest.fit() missing 3 required positional arguments: 'y', 'n_estimators', and 'random_state'"),
        ("fit", tuple(range(29)), {},
         "NativeForest.fit() takes from 5 to 28 positional arguments but 29 were given"),
        ("fit", (), {"extra_trees_backend": "exact", "nope": 1},
         "NativeForest.fit() got an unexpected keyword argument 'nope'"),
        ("fit", (1, 2), {"y": 2},
         "NativeForest.fit() got multiple values for argument 'y'"),
    ],
)
def test_call_shape_errors(forest, method, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(forest, method)(*args, **kwargs)
    assert str(info.value) == message
    assert not hasattr(info.value, "__notes__")


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        # Surplus positional arguments come before everything else.
        (tuple(range(30)), {"bogus": 1}, "takes from 5 to 28 positional arguments but 30 were given"),
        # Keywords are checked in the order they were passed, before missing ones.
        ((1,), {"bogus": 1, "x": 2}, "got an unexpected keyword argument 'bogus'"),
        ((1,), {"x": 2, "bogus": 1}, "got multiple values for argument 'x'"),
        ((), {"bogus": 1}, "got an unexpected keyword argument 'bogus'"),
    ],
)
def test_call_shape_precedence(forest, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        forest.fit(*args, **kwargs)
    assert str(info.value) == "NativeForest.fit() " + message


@pytest.mark.parametrize("fitted", [False, True], ids=["unfitted", "fitted"])
@pytest.mark.parametrize("method", NO_ARGUMENT_METHODS)
def test_methods_without_parameters_refuse_arguments(forest, method, fitted):
    # The interpreter refuses the argument before the fitted check runs.
    if fitted:
        forest.fit(**FIT_REQUIRED)
    with pytest.raises(TypeError) as info:
        getattr(forest, method)(1)
    assert str(info.value) == f"NativeForest.{method}() takes no arguments (1 given)"


@pytest.mark.parametrize("method, args, kwargs", FITTED_METHODS)
def test_unfitted_forest_refuses_methods_that_need_a_forest(forest, method, args, kwargs):
    with pytest.raises(RuntimeError, match="^forest is not fitted$"):
        getattr(forest, method)(*args, **kwargs)


def model(forest, x):
    """What a fit decides: the trees as exported and the probabilities of x."""
    return forest.shap_tree_arrays(), forest.predict_proba(x)


def three_feature_data(rows=40):
    rng = np.random.default_rng(5)
    x = rng.standard_normal((rows, 3)).astype(np.float32).astype(np.float64)
    y = (x[:, 0] + 0.5 * x[:, 1] + 0.3 * rng.standard_normal(rows) > 0).astype(np.int64)
    return x, y


def test_all_fit_arguments_by_keyword_in_any_order_mean_what_they_mean_by_position(forest):
    x, y = three_feature_data()
    # Each of these but n_jobs is off its default, so a keyword given to the
    # wrong parameter changes the model (one job: several store the trees in
    # the order they finish).
    settings = dict(
        x=x, y=y, n_estimators=5, max_features=2, random_state=3,
        sample_weight=np.random.default_rng(0).uniform(0.5, 2.0, len(y)), min_leaf_weight=0.5,
        criterion="entropy", max_depth=4, max_leaves=9, min_samples_split=3, min_samples_leaf=2,
        min_impurity_decrease=0.001, bootstrap=True, max_samples=30, oob=True, permutation_importance=True,
        n_jobs=1, max_bins=None, balanced_subsample=True, ccp_alpha=0.001, monotonic_cst=[1, 0, 0],
        binning_strategy="sampled_sort", bin_sample_size=20, binning_seed=8, extra_trees=True, extra_seed=11,
        extra_trees_backend="exact",
    )
    assert list(settings) == list(inspect.signature(NativeForest.fit).parameters)[1:]
    forest.fit(**dict(reversed(settings.items())))
    by_position = NativeForest()
    by_position.fit(*settings.values())
    assert model(forest, x) == model(by_position, x)
    assert forest.oob_predict_proba() == by_position.oob_predict_proba()
    assert forest.permutation_importances() == by_position.permutation_importances()


# --- argument conversions ------------------------------------------------------


def big_endian_int64():
    return np.array([0, 1], dtype=">i8")


@pytest.mark.parametrize(
    "name, value, kind, message",
    [
        ("y", [0, 1], TypeError, "'list' object is not an instance of 'ndarray'"),
        ("y", None, TypeError, "'None' is not an instance of 'ndarray'"),
        ("y", np.array([0.0, 1.0]), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
        ("y", np.array([0, 1], dtype=np.int32), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
        ("y", np.zeros((2, 1), dtype=np.int64), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
        ("y", big_endian_int64(), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
        ("n_estimators", -1, OverflowError, None),
        ("n_estimators", 2**64, OverflowError, None),
        ("n_estimators", 2.0, TypeError, None),
        ("max_depth", None, TypeError, None),
        ("sample_weight", np.ones(2, dtype=np.float32), TypeError,
         "'ndarray' object is not an instance of 'ndarray'"),
        ("min_leaf_weight", "0.5", TypeError, None),
        ("criterion", 1, TypeError, "'int' object is not an instance of 'str'"),
        ("bootstrap", 1, TypeError, "'int' object is not an instance of 'bool'"),
        ("oob", None, TypeError, "'NoneType' object is not an instance of 'bool'"),
        ("extra_trees", np.int64(1), TypeError, "'int64' object is not an instance of 'bool'"),
        ("monotonic_cst", "01", TypeError, None),
        ("monotonic_cst", {1: 1}, TypeError, "'dict' object is not an instance of 'Sequence'"),
        ("monotonic_cst", [200], OverflowError, "number too large to fit in target type"),
        ("monotonic_cst", [1, 200], OverflowError, "number too large to fit in target type"),
        ("monotonic_cst", (-129,), OverflowError, "number too small to fit in target type"),
        ("monotonic_cst", [1.0], TypeError, None),
        ("extra_trees_backend", b"exact", TypeError, "'bytes' object is not an instance of 'str'"),
    ],
)
def test_failed_conversion_keeps_its_error_and_names_the_argument(forest, name, value, kind, message):
    # Every argument is converted before the first check runs: a setting
    # that the first checks refuse is not reported.
    refused = {"ccp_alpha": math.nan} if name == "n_estimators" else {"n_estimators": 0}
    error = fit_error(forest, **refused, **{name: value})
    assert type(error) is kind
    if message is not None:
        assert str(error) == message
    assert_note(error, name)


def test_conversion_runs_in_parameter_order(forest):
    error = fit_error(forest, y=[0, 1], n_estimators=-1, criterion=1)
    assert_note(error, "y")
    error = fit_error(forest, n_estimators=-1, criterion=1)
    assert_note(error, "n_estimators")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def odd_stride_int64():
    # Elements 9 bytes apart from an odd address: neither aligned nor a
    # multiple of the element size.
    raw = np.zeros(32, dtype=np.uint8)
    raw[10] = 1
    return np.ndarray(shape=(2,), dtype=np.int64, buffer=raw, offset=1, strides=(9,))


def odd_stride_int64(values):
    # Elements 9 bytes apart from an odd address: neither aligned nor a
    # multiple of the element size.
    raw = np.zeros(9 * len(values) + 8, dtype=np.uint8)
    array = np.ndarray(shape=(len(values),), dtype=np.int64, buffer=raw, offset=1, strides=(9,))
    array[:] = values
    return array


FORMS_X, FORMS_Y = three_feature_data()


# Each accepted form with the plain form it must train alike.
@pytest.mark.parametrize(
    "overrides, plain",
    [
        (dict(n_estimators=True, max_features=np.uint8(1), random_state=Index(2**64 - 1)),
         dict(n_estimators=1, max_features=1, random_state=2**64 - 1)),
        (dict(bootstrap=np.False_, oob=np.True_, extra_trees=False), dict(bootstrap=False, oob=True)),
        (dict(min_leaf_weight=1, min_impurity_decrease=np.float32(0.03125), ccp_alpha=Index(0)),
         dict(min_leaf_weight=1.0, min_impurity_decrease=0.03125, ccp_alpha=0.0)),
        (dict(max_leaves=None, max_samples=None, max_bins=None, monotonic_cst=None, sample_weight=None), dict()),
        (dict(monotonic_cst=[-1, 0, np.int8(1)], max_bins=Index(3)), dict(monotonic_cst=[-1, 0, 1], max_bins=3)),
        (dict(monotonic_cst=range(-1, 2)), dict(monotonic_cst=[-1, 0, 1])),
        (dict(monotonic_cst=(-1, 0, 1)), dict(monotonic_cst=[-1, 0, 1])),
        (dict(y=np.ascontiguousarray(FORMS_Y[::-1])[::-1]), dict()),
        (dict(y=odd_stride_int64(FORMS_Y), sample_weight=np.ones(2 * len(FORMS_Y))[::2]),
         dict(sample_weight=np.ones(len(FORMS_Y)))),
        (dict(y=FORMS_Y.astype(np.longlong)), dict()),
    ],
    ids=["integers", "bools", "floats", "absent", "sequences", "range", "tuple", "negative-stride",
         "odd-stride", "longlong"],
)
def test_accepted_argument_forms_train_like_their_plain_form(forest, overrides, plain):
    required = dict(x=FORMS_X, y=FORMS_Y, n_estimators=4, max_features=2, random_state=0)
    forest.fit(**{**required, **overrides})
    reference = NativeForest()
    reference.fit(**{**required, **plain})
    assert model(forest, FORMS_X) == model(reference, FORMS_X)


# --- borrows -------------------------------------------------------------------


class CallsBack:
    """An integer whose `__index__` first calls `callback` and keeps what that raised."""

    def __init__(self, callback, value=1):
        self.callback, self.value, self.raised = callback, value, None

    def __index__(self):
        try:
            self.callback()
        except Exception as error:
            self.raised = error
        return self.value


def test_shared_call_inside_fit_is_refused(forest):
    class Reentering:
        def __index__(self):
            forest.is_fitted()
            return 1

    error = fit_error(forest, n_estimators=Reentering())
    assert type(error) is RuntimeError and str(error) == "Already mutably borrowed"
    assert_note(error, "n_estimators")
    # Every exit releases the borrow.
    assert forest.is_fitted() is False


def test_fit_inside_a_shared_call_is_refused(forest):
    n_jobs = CallsBack(lambda: forest.fit(**FIT_REQUIRED))
    with pytest.raises(RuntimeError, match="^forest is not fitted$"):
        forest.shap_importances(None, n_jobs=n_jobs)
    assert str(n_jobs.raised) == "Already borrowed"
    forest.fit(**FIT_REQUIRED)
    assert forest.is_fitted()


def test_shared_calls_nest(forest):
    n_jobs = CallsBack(lambda: forest.shap_importances(None, n_jobs=CallsBack(forest.is_fitted)))
    with pytest.raises(RuntimeError, match="^forest is not fitted$"):
        forest.shap_importances(None, n_jobs=n_jobs)
    assert str(n_jobs.raised) == "forest is not fitted"


def test_borrows_are_per_object(forest):
    other = NativeForest()
    n_jobs = CallsBack(lambda: other.fit(**FIT_REQUIRED))
    with pytest.raises(RuntimeError, match="^forest is not fitted$"):
        forest.shap_importances(None, n_jobs=n_jobs)
    assert n_jobs.raised is None and other.is_fitted()

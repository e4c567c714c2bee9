"""What `import mirask` puts in the package: its own names and the version."""

import importlib.metadata
import pathlib
import shutil
import subprocess
import sys
import tomllib

import mirask

OWN_NAMES = {"__version__", "_core", "_tovrel_core"}
# What the import system gives every package.
MODULE_ATTRIBUTES = {"__builtins__", "__cached__", "__doc__", "__file__", "__loader__", "__name__", "__package__",
                     "__path__", "__spec__"}


def test_namespace_holds_only_the_modules_and_the_version():
    assert set(dir(mirask)) - MODULE_ATTRIBUTES == OWN_NAMES
    assert mirask._core.__name__ == "mirask._core"
    assert sys.modules["mirask._tovrel_core"] is mirask._tovrel_core


PYPROJECT = pathlib.Path(__file__).resolve().parents[1] / "pyproject.toml"


def test_version_is_the_distributions():
    # The version the package states is the one its build gives the
    # distribution, and the installed distribution's when there is one (the
    # sanitizer and NumPy 1.26 runs import a staged copy that is not).
    project = tomllib.loads(PYPROJECT.read_text(encoding="utf-8"))["project"]
    assert mirask.__version__ == project["version"]
    try:
        installed = importlib.metadata.version("mirask")
    except importlib.metadata.PackageNotFoundError:
        installed = None
    if installed is not None:
        assert mirask.__version__ == installed


def test_copy_that_is_not_installed_has_the_same_namespace_and_version(tmp_path):
    # A copy with no distribution metadata anywhere on the path: -S keeps
    # site-packages out.
    package = pathlib.Path(mirask.__file__).parent
    copy = tmp_path / "mirask"
    shutil.copytree(package, copy, ignore=shutil.ignore_patterns("__pycache__"))
    script = (f"import sys; sys.path.insert(0, {str(tmp_path)!r}); import mirask; "
              "print(mirask.__file__); print(mirask.__version__); print(sorted(dir(mirask)))")
    completed = subprocess.run([sys.executable, "-S", "-c", script], capture_output=True, text=True, timeout=60)
    assert completed.returncode == 0, completed.stderr
    where, version, names = completed.stdout.splitlines()
    assert pathlib.Path(where).parent == copy
    assert version == mirask.__version__
    assert set(eval(names)) - MODULE_ATTRIBUTES == OWN_NAMES

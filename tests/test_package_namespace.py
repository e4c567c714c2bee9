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


def checkout_version(package_file):
    """The version in the nearest enclosing pyproject.toml of this project,
    or None when there is none."""
    for folder in pathlib.Path(package_file).resolve().parents[1:]:
        candidate = folder / "pyproject.toml"
        if candidate.is_file():
            project = tomllib.loads(candidate.read_text(encoding="utf-8")).get("project", {})
            if project.get("name") == "mirask":
                return project["version"]
    return None


def test_version_is_the_installed_distributions_or_the_checkouts():
    # An installed copy reports its distribution's version; a copy that is
    # not installed (the staged package of a build folder) the version of the
    # checkout it sits in.
    try:
        expected = importlib.metadata.version("mirask")
    except importlib.metadata.PackageNotFoundError:
        expected = checkout_version(mirask.__file__)
    assert expected is not None
    assert mirask.__version__ == expected


def test_copy_that_is_not_installed_reads_the_version_from_its_checkout(tmp_path):
    # A source-tree layout (pyproject.toml above python/mirask) with no
    # distribution metadata anywhere on the path: -S keeps site-packages out.
    package = pathlib.Path(mirask.__file__).parent
    copy = tmp_path / "python" / "mirask"
    shutil.copytree(package, copy, ignore=shutil.ignore_patterns("__pycache__"))
    (tmp_path / "pyproject.toml").write_text('[project]\nname = "mirask"\nversion = "7.8.9"\n')
    script = (f"import sys; sys.path.insert(0, {str(copy.parent)!r}); import mirask; "
              "print(mirask.__version__); print(sorted(dir(mirask)))")
    completed = subprocess.run([sys.executable, "-S", "-c", script], capture_output=True, text=True, timeout=60)
    assert completed.returncode == 0, completed.stderr
    version, names = completed.stdout.splitlines()
    assert version == "7.8.9"
    assert set(eval(names)) - MODULE_ATTRIBUTES == OWN_NAMES

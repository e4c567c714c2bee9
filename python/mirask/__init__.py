"""Random-forest classifier and shadow-feature importances in one native extension.

The native code is one shared library, ``_native``, which serves two modules
through their own initialisation exports: ``mirask._core`` (the class
``NativeForest``) and ``mirask._tovrel_core`` (the function
``gain_importances``). Both are loaded here from that one file and registered
under their full names, so ``import mirask._core`` and ``from mirask import
_core`` work alike.

The loading helpers are deleted once they have run and import what they need
locally, so the package's namespace holds only ``__version__`` and the two
modules.
"""


def _load_native_modules():
    import ctypes
    import importlib.machinery
    import importlib.util
    import pathlib
    import sys

    package_dir = pathlib.Path(__file__).resolve().parent
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        candidate = package_dir / f"_native{suffix}"
        if candidate.is_file():
            path = str(candidate)
            break
    else:
        raise ImportError(f"mirask: the native library _native is missing from {package_dir}")

    def load(name):
        fullname = f"{__name__}.{name}"
        loader = importlib.machinery.ExtensionFileLoader(fullname, path)
        spec = importlib.util.spec_from_file_location(fullname, path, loader=loader)
        module = importlib.util.module_from_spec(spec)
        sys.modules[fullname] = module
        try:
            loader.exec_module(module)
        except BaseException:
            del sys.modules[fullname]
            raise
        globals()[name] = module

    load("_core")
    # The library is already loaded by the first module, so this only looks
    # the symbol up in the same image.
    if hasattr(ctypes.CDLL(path), "PyInit__tovrel_core"):
        load("_tovrel_core")


def _package_version():
    # The installed distribution's version; a copy that is not installed (a
    # source checkout on the path, or the sanitizer run's staged package in
    # the build folder) reads it from the nearest enclosing pyproject.toml of
    # this project.
    import importlib.metadata
    import pathlib
    import tomllib

    try:
        return importlib.metadata.version(__name__)
    except importlib.metadata.PackageNotFoundError:
        pass
    for folder in pathlib.Path(__file__).resolve().parents[1:]:
        candidate = folder / "pyproject.toml"
        if candidate.is_file():
            try:
                project = tomllib.loads(candidate.read_text(encoding="utf-8")).get("project", {})
            except (OSError, UnicodeDecodeError, tomllib.TOMLDecodeError):
                continue
            if project.get("name") == __name__ and isinstance(project.get("version"), str):
                return project["version"]
    return "0+unknown"


_load_native_modules()
__version__ = _package_version()
del _load_native_modules, _package_version

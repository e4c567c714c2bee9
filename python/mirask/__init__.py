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


# The distribution's version, as pyproject.toml states it. A literal, so that
# importing the package reads no metadata: that lookup took longer than
# loading the native library.
__version__ = "0.1.0"

_load_native_modules()
del _load_native_modules

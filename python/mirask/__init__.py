"""Random-forest classifier and shadow-feature importances in one native extension.

The native code is one shared library, ``_native``, which serves two modules
through their own initialisation exports: ``mirask._core`` (the class
``NativeForest``) and ``mirask._tovrel_core`` (the function
``gain_importances``). Both are loaded here from that one file and registered
under their full names, so ``import mirask._core`` and ``from mirask import
_core`` work alike.
"""

import ctypes
import importlib.machinery
import importlib.util
import pathlib
import sys


def _native_library_path():
    package_dir = pathlib.Path(__file__).resolve().parent
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        candidate = package_dir / f"_native{suffix}"
        if candidate.is_file():
            return str(candidate)
    raise ImportError(f"mirask: the native library _native is missing from {package_dir}")


def _load_module(name, path):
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
    return module


def _exports(path, symbol):
    # The library is already loaded by the first module, so this only looks
    # the symbol up in the same image.
    return hasattr(ctypes.CDLL(path), symbol)


_path = _native_library_path()
_load_module("_core", _path)
if _exports(_path, "PyInit__tovrel_core"):
    _load_module("_tovrel_core", _path)

del _path

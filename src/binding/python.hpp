#pragma once
// The one include of the interpreter's headers. Everything Python-facing is
// built against the stable ABI of CPython 3.11, so a single abi3 file serves
// every later interpreter as well.

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

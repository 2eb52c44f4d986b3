// The extension module ombrel_framework._ombrel.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef ombrel_module = {
    PyModuleDef_HEAD_INIT,
    "_ombrel",
    "Native core of the Ombrel Framework.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__ombrel() { return PyModule_Create(&ombrel_module); }

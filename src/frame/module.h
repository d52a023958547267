// The module frame every extension module of the package shares: a multi-phase
// definition with a create and an exec slot, one interpreter per process, one
// initialisation per process, the version warning and registration in sys.modules.
#pragma once

#include <Python.h>

namespace frame {

struct ModuleFrame {
    PyModuleDef def;         // first member: the slots find the frame through the definition
    const char *full_name;   // "korvel._quillet"
    const char *short_name;  // "_quillet"
    int (*body)(PyObject *module);  // binds the module's names; 0 or -1
    PyObject *module;        // the module once exec began (owned), else null
    int64_t interpreter_id;  // interpreter of the first creation, -1 before
};

// The definition is filled here; the module body is the module's own.
#define KORVEL_MODULE(short_name_, body_)                                                    \
    static ::frame::ModuleFrame module_frame_ = ::frame::make_frame("korvel." #short_name_,  \
                                                                    #short_name_, body_);   \
    PyMODINIT_FUNC PyInit_##short_name_() { return PyModuleDef_Init(&module_frame_.def); }

ModuleFrame make_frame(const char *full_name, const char *short_name,
                       int (*body)(PyObject *module));

// Binds a module-level function as a built-in function whose __module__ is the
// module's full dotted name. `def` must outlive the module (a static).
int add_function(PyObject *module, PyMethodDef *def);

// Binds a static type, readied beforehand, under its own short name.
int add_type(PyObject *module, const char *name, PyTypeObject *type);

}  // namespace frame

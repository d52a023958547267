// What the parser module takes from the rest of the package, fixed while it loads.
#pragma once

#include <Python.h>

namespace ravelin {

// Private bindings: set once during the load, never rebound, owned by the module
// for the life of the process. Rebinding the module attributes changes nothing here.
struct Services {
    PyObject *URL = nullptr;
    PyObject *CIPlurimap = nullptr;
    PyObject *CIPlurimapProxy = nullptr;
    PyObject *HttpVersion = nullptr;
    PyObject *HttpVersion10 = nullptr;
    PyObject *HttpVersion11 = nullptr;
    PyObject *SEC_WEBSOCKET_KEY1 = nullptr;
    PyObject *CONTENT_ENCODING = nullptr;
    PyObject *EMPTY_PAYLOAD = nullptr;
    PyObject *StreamReader = nullptr;
    PyObject *DeflateBuffer = nullptr;
    PyObject *known_headers = nullptr;  // tuple of the 77 fieldnames constants
    PyObject *method_names = nullptr;   // list of 46 str, indexed by llhttp method number
    PyObject *module_dict = nullptr;    // the module's namespace (exception classes by name)
};

extern Services services;

// The object bound to `name` in the module namespace, else among the builtins, as a
// new reference; NameError "name '%U' is not defined" when neither has it. The
// exception classes are looked up this way at every raise.
PyObject *lookup_name(const char *name);

}  // namespace ravelin

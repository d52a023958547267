// What the parser module takes from the rest of the package, fixed while it loads.
#pragma once

#include <Python.h>

#include "internals.h"
#include "plurimap_api.h"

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
    PyObject *method_names = nullptr;   // tuple of 46 str, indexed by llhttp method number
    PyObject *module_dict = nullptr;    // the module's namespace (exception classes by name)
};

extern Services services;

// The header mapping's C entry, when the bound CIPlurimap and CIPlurimapProxy are
// plurimap's native types: the parser then makes mappings, adds headers and makes views
// through it. Anything else (a subclass, a stand-in, a class whose add or constructor was
// replaced) goes through the Python calls.
struct DirectMapping {
    const Plurimap_CAPI *api = nullptr;
    frame::TypeWatch mapping;  // add, __init__, __new__ of CIPlurimap
    frame::TypeWatch proxy;    // __init__, __new__ of CIPlurimapProxy

    bool usable() noexcept { return api != nullptr && mapping.unchanged() && proxy.unchanged(); }
};

extern DirectMapping direct_mapping;

// The URL of an origin-form target, built in place when `URL.build` is still the
// function tessel defines and URL's slots are still its own: the same object that
// build(path=..., query_string=..., fragment=..., encoded=True) returns.
// The same holds for the root target "/", built by URL("/", encoded=True) while URL's
// __init__ is tessel's own.
struct DirectUrl {
    PyObject *build = nullptr;  // the function under the classmethod (owned)
    frame::TypeWatch watch;     // build and the six slots of URL
    frame::TypeWatch init;      // __init__ and __new__ of URL, watched once `root` is set
    bool root = false;
    Py_ssize_t scheme = -1, authority = -1, path = -1, query = -1, fragment = -1, cache = -1;
};

extern DirectUrl direct_url;

// EMPTY_PAYLOAD's end of body, skipped while its class's feed_eof is still a function
// whose code does nothing but return None: brooklet's, which keeps no state because the
// one object is shared by every message. A replaced method, a new code object or an
// instance attribute lookup of a different kind makes the parser call it again.
struct DirectEmpty {
    PyTypeObject *type = nullptr;  // the class of EMPTY_PAYLOAD, held by services
    PyObject *feed_eof = nullptr;  // the function seen at load (owned)
    PyObject *code = nullptr;      // its code object then (owned)
    frame::TypeWatch watch;        // feed_eof, __getattribute__ of that class

    bool skips_feed_eof(PyObject *payload) noexcept {
        return feed_eof != nullptr && Py_IS_TYPE(payload, type) && watch.unchanged() &&
               PyFunction_GET_CODE(feed_eof) == code;
    }
};

extern DirectEmpty direct_empty;

// The object bound to `name` in the module namespace, else among the builtins, as a
// new reference; NameError "name '%U' is not defined" when neither has it. The
// exception classes are looked up this way at every raise.
PyObject *lookup_name(const char *name);

}  // namespace ravelin

// What the parser module takes from the rest of the package, fixed while it loads.
#pragma once

#include <Python.h>

#include "brooklet_api.h"
#include "internals.h"
#include "plurimap_api.h"

namespace ravelin {

// Private bindings: set once during the load, never rebound, owned by the module
// for the life of the process (never released: parsers may outlive the module). Rebinding the
// module attributes changes nothing here.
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
    PyObject *known_headers = nullptr;  // tuple of the fieldnames constants, in the table's order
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
    void clear() noexcept {
        api = nullptr;
        mapping.clear();
        proxy.clear();
    }
};

// Never destroyed; the module's release function empties it.
extern frame::Undestroyed<DirectMapping> direct_mapping_storage;
inline DirectMapping &direct_mapping = direct_mapping_storage.value;

// The body stream's C entry, when the bound StreamReader is brooklet's native type: the
// parser then makes its streams and feeds them through it, while the payload is of that very
// type and the methods it stands in for are the type's own. A subclass, a rebound class, a
// replaced method or a filter in front goes through the Python calls.
struct DirectStream {
    const Brooklet_CAPI *api = nullptr;
    frame::TypeWatch watch;  // the feeding methods, __init__ and __new__ of StreamReader

    bool feeds(PyObject *payload) noexcept {
        return api != nullptr && Py_IS_TYPE(payload, api->stream_type) && watch.unchanged();
    }
    bool makes() noexcept { return api != nullptr && watch.unchanged(); }
    void clear() noexcept {
        api = nullptr;
        watch.clear();
    }
};

// Never destroyed; the module's release function empties it.
extern frame::Undestroyed<DirectStream> direct_stream_storage;
inline DirectStream &direct_stream = direct_stream_storage.value;

// tessel's factory of origin-form URLs, bound at load from URL._origin_factory: the factory,
// the functions it stands in for with their code as tessel defined them, and what it does as
// data (each slot with its fixed value, then the slots of the three parts). The parser makes
// a URL through it instead of calling `URL.build` (still looked up at each call) while that
// lookup gives the very function running that code, and instead of calling
// URL("/", encoded=True) while URL's constructor is the very __init__ running its code. It
// follows the data natively while the slots it names are URL's own object slots (a stored
// slot is then what attribute assignment stores), and calls the factory otherwise.
struct DirectUrl {
    static constexpr int kMostFixed = 8;
    struct Store {
        Py_ssize_t offset = -1;     // of the slot, from its member descriptor
        PyObject *value = nullptr;  // held by `fixed`
    };

    PyObject *url = nullptr;  // URL, held by services
    frame::Ref factory;       // a function of (cls, path, query_string, fragment)
    frame::Ref build;         // the function under the classmethod URL.build
    frame::Ref build_code;    // its code
    frame::Ref init;          // URL.__init__; null unless URL is made by type and object.__new__
    frame::Ref init_code;
    frame::Ref fixed;                // the data's (name, value) pairs, holding the values
    frame::Ref no_args;              // ()
    Store fixed_stores[kMostFixed];  // the slots with a fixed value
    int fixed_count = 0;
    Py_ssize_t part_offsets[3] = {-1, -1, -1};  // of the path, query string and fragment slots
    bool native = false;                        // false: the factory is called
    frame::TypeWatch watch;  // _origin_factory, build, __init__, __new__, __setattr__, the slots

    // Whether `method`, what looking up URL.build gave, is tessel's own.
    bool builds(PyObject *method) noexcept {
        return factory && PyMethod_Check(method) && PyMethod_GET_FUNCTION(method) == build.get() &&
               PyMethod_GET_SELF(method) == url &&
               PyFunction_GET_CODE(build.get()) == build_code.get() && watch.unchanged();
    }
    // Whether calling URL runs tessel's own __init__ on a new object.
    bool constructs() noexcept {
        return init && PyFunction_GET_CODE(init.get()) == init_code.get() && watch.unchanged();
    }
    // The factory's URL of the three parts. A new reference, or null with an exception.
    PyObject *make(PyObject *path, PyObject *query, PyObject *fragment);
    void clear() noexcept;
};

// Never destroyed; the module's release function empties it.
extern frame::Undestroyed<DirectUrl> direct_url_storage;
inline DirectUrl &direct_url = direct_url_storage.value;

// EMPTY_PAYLOAD's end of body, skipped while its class declares that its feed_eof does
// nothing (brooklet's does: the one object is shared by every message and keeps no state)
// and that method is still the one seen at load, running the same code. A replaced method
// or flag, a new code object or an attribute lookup of another kind makes the parser call
// it again.
struct DirectEmpty {
    PyTypeObject *type = nullptr;  // the class of EMPTY_PAYLOAD, held by services
    frame::Ref feed_eof;           // the function seen at load
    frame::Ref code;               // its code object then
    frame::TypeWatch watch;        // feed_eof, the flag, __getattribute__ of that class

    bool skips_feed_eof(PyObject *payload) noexcept {
        return type != nullptr && Py_IS_TYPE(payload, type) && watch.unchanged() &&
               PyFunction_GET_CODE(feed_eof.get()) == code.get();
    }
    void clear() noexcept {
        type = nullptr;
        feed_eof.reset();
        code.reset();
        watch.clear();
    }
};

// Never destroyed; the module's release function empties it.
extern frame::Undestroyed<DirectEmpty> direct_empty_storage;
inline DirectEmpty &direct_empty = direct_empty_storage.value;

// The object bound to `name` in the module namespace, else among the builtins, as a
// new reference; NameError "name '%U' is not defined" when neither has it. The
// exception classes are looked up this way at every raise.
PyObject *lookup_name(const char *name);

}  // namespace ravelin

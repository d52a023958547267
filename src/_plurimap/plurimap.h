// What the files of plurimap._plurimap share: the types, the key folding, the storage.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

#include "plurimap_api.h"
#include "ref.h"

namespace plurimap {

using frame::Ref;
using Map = PlurimapObject;
using Entry = PlurimapEntry;

// Heap types (their Python-level attributes may be replaced, as those of the Python classes
// they stand for), made by the module body and kept for the life of the process.
struct Types {
    PyTypeObject *istr = nullptr;
    PyTypeObject *map = nullptr;
    PyTypeObject *ci_map = nullptr;
    PyTypeObject *proxy = nullptr;
    PyTypeObject *ci_proxy = nullptr;
    PyTypeObject *keys_view = nullptr;
    PyTypeObject *values_view = nullptr;
    PyTypeObject *items_view = nullptr;
    PyTypeObject *iterator = nullptr;
};
extern Types types;

// Set by the module body, owned for the life of the process.
struct Names {
    PyObject *add = nullptr;    // "add", interned
    PyObject *items = nullptr;  // "items"
    PyObject *keys = nullptr;   // "keys"
    PyObject *get = nullptr;    // "get"
    PyObject *getone = nullptr;
    PyObject *getall = nullptr;
    PyObject *copy = nullptr;
    PyObject *dict = nullptr;                // "__dict__"
    PyObject *add_method = nullptr;          // Plurimap.add, the method descriptor
    PyObject *items_method = nullptr;        // Plurimap.items
    PyObject *proxy_items_method = nullptr;  // PlurimapProxy.items
    PyObject *str_lower = nullptr;           // str.lower, the unbound method
    PyObject *Mapping = nullptr;             // collections.abc.Mapping
};
extern Names names;

struct Proxy {
    PyObject_HEAD
    PyObject *mapping;  // a Plurimap, null until __init__ ran
    uint8_t ci;         // a CIPlurimapProxy
};

// --- istr and folding (istr.cpp) -------------------------------------------------------

struct IStr {
    PyUnicodeObject base;
    PyObject *fold;  // its lower-cased exact str, made on first use; null before
    Py_hash_t fold_hash;
};

extern PyType_Spec istr_spec;

// How a key is matched. `fold` receives a new reference, `hash` its hash.
// For storing (add, __setitem__): 1, or -1 with the error the Python classes raise for a
// key that is not a str. For lookups: 1, 0 when the key cannot be present (not a str), -1.
int fold_for_store(bool ci, PyObject *key, Ref &fold, Py_hash_t &hash);
int fold_for_lookup(bool ci, PyObject *key, Ref &fold, Py_hash_t &hash);

// A str whose equality is str's own: compared here without running Python code.
inline bool plain_str(PyObject *s) {
    return PyUnicode_Check(s) && Py_TYPE(s)->tp_richcompare == PyUnicode_Type.tp_richcompare;
}

// The hash of an exact str: the one it keeps once computed.
inline Py_hash_t str_hash(PyObject *s) {
    const Py_hash_t kept = reinterpret_cast<PyASCIIObject *>(s)->hash;
    return kept != -1 ? kept : PyObject_Hash(s);
}

inline bool same_text(PyObject *a, PyObject *b) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b)) return false;
    const int kind = PyUnicode_KIND(a);
    if (kind != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), size_t(n) * size_t(kind)) == 0;
}

// --- storage and operations (mapping.cpp) ----------------------------------------------

extern PyType_Spec map_spec;
extern PyType_Spec ci_map_spec;

inline bool is_map(PyObject *op) {
    return PyObject_TypeCheck(op, types.map);
}
inline bool is_exact_map(PyObject *op) {
    return Py_IS_TYPE(op, types.map) || Py_IS_TYPE(op, types.ci_map);
}

// Released mappings and proxies of the exact types, kept for reuse as the interpreter keeps
// tuples and lists: a kept object is untracked by the collector, holds no reference (not
// even to its type) and keeps its collector header as untracking left it. Builds for
// memory checking compile the lists out (KORVEL_OBJECT_POOL=0): a kept object is never
// freed, so an extra release of one would go unseen.
#ifndef KORVEL_OBJECT_POOL
#define KORVEL_OBJECT_POOL 1
#endif

class FreeList {
  public:
    // A kept object made an object of `type` with one reference, or null.
    PyObject *take(PyTypeObject *type) noexcept {
        if (!KORVEL_OBJECT_POOL || count_ == 0) return nullptr;
        PyObject *obj = items_[--count_];
        PyObject_Init(obj, type);  // takes the reference to the heap type
        return obj;
    }
    // Keeps a released object; false when the list is full.
    bool keep(PyObject *obj) noexcept {
        if (!KORVEL_OBJECT_POOL || count_ == kSize) return false;
        items_[count_++] = obj;
        return true;
    }

  private:
    static constexpr int kSize = 64;
    PyObject *items_[kSize];
    int count_ = 0;
};

PyObject *new_map(PyTypeObject *type);
// Puts a mapping (and the proxy it kept out with it) under the collector.
void track_map(Map *m);
int map_add(Map *m, PyObject *key, PyObject *value);
// Position of the first entry matching (fold, hash) at or after `start`; -1 when there is
// none, -2 with an exception (a Python-level key comparison failed or changed the mapping).
Py_ssize_t map_find(Map *m, PyObject *fold, Py_hash_t hash, Py_ssize_t start = 0);
// Whether `key` is present: 1, 0, -1.
int map_contains_key(Map *m, PyObject *key);
// 1 for equal, 0 for not, -1 with an exception. `stored` is the fold of an entry of `m`;
// a Python-level comparison that changes `m` is an error.
int fold_equal(Map *m, PyObject *stored, PyObject *probe);
PyObject *map_getitem(Map *m, PyObject *key);
PyObject *map_get(Map *m, PyObject *key, PyObject *fallback);  // fallback: null for KeyError
PyObject *map_getall(Map *m, PyObject *key, PyObject *fallback);
PyObject *map_copy(PyObject *self);
// "<Name(k: v, ...)>" over the entries of `m`, named after `owner`'s type.
PyObject *entries_repr(PyObject *owner, Map *m);
int map_equal(PyObject *self, PyObject *other);  // 1, 0, -1, or 2 for NotImplemented
void raise_changed(Map *m, const char *during);

// (k, v) = pair, with the interpreter's messages. 0 or -1.
int unpack_pair(PyObject *pair, Ref &first, Ref &second);

// The generic type call, for type objects whose own fast call does not apply.
PyObject *call_type(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames);

// The name of `type` as Python shows it (__name__), as a new reference.
inline PyObject *type_name(PyObject *op) {
    return PyType_GetName(Py_TYPE(op));
}

// --- proxies (proxy.cpp) and views (views.cpp) -----------------------------------------

extern PyType_Spec proxy_spec;
extern PyType_Spec ci_proxy_spec;
PyObject *proxy_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames);
PyObject *map_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames);
PyObject *new_proxy(PyTypeObject *type, PyObject *mapping);
inline bool is_proxy(PyObject *op) {
    return PyObject_TypeCheck(op, types.proxy);
}
// The proxy's mapping (borrowed), or null with AttributeError before __init__.
Map *proxy_map(PyObject *proxy);

extern PyType_Spec keys_view_spec;
extern PyType_Spec values_view_spec;
extern PyType_Spec items_view_spec;
extern PyType_Spec iterator_spec;
enum class Walk : uint8_t { keys, values, items };
PyObject *new_view(PyTypeObject *type, PyObject *mapping);
PyObject *new_iterator(PyObject *mapping, Walk walk);

}  // namespace plurimap

// The C-level entry to plurimap._plurimap for other extension modules of the project (the
// parser adds headers and makes the view through it; the serializer walks the entries).
//
//   const Plurimap_CAPI *api = Plurimap_ImportAPI();   // once, at load; null with an exception
//   PyObject *m = api->new_mapping();                  // an empty exact CIPlurimap
//   api->add(m, name, value);                          // 0 or -1
//   PyObject *view = api->new_proxy(m);                // its CIPlurimapProxy
//
// Calls through the table skip the Python-level lookup of `add` and the type calls: use
// them only where the class a caller was given *is* the native type (compare with the type
// pointers below), so that subclasses and stand-ins keep their Python behaviour.
//
// The object layout is readable in place. Between two calls that can run Python code a
// reader may walk `entries[0..size)`; after any such call (str(), repr(), __eq__, a
// finalizer, and any allocation of a tracked object: a list, a tuple, since it can start a
// collection, which runs gc.callbacks and finalizers) it must re-read `entries` and `size`
// and compare `version` with the value it saw, since every mutation changes `version` and
// may move or shrink the array. Take a reference to an entry's key or value before such a
// call, not after: the entry's own may be gone by then.
#pragma once

#include <Python.h>
#include <stdint.h>

#define PLURIMAP_CAPSULE_NAME "plurimap._plurimap._C_API"
#define PLURIMAP_API_VERSION 1

#ifdef __cplusplus
extern "C" {
#endif

// One value added under a key. All three references are owned by the mapping.
typedef struct {
    Py_hash_t hash;   // hash of `fold`
    PyObject *fold;   // the key as matched: its lower-cased exact str (case-insensitive
                      // mappings) or the key itself (case-sensitive ones)
    PyObject *key;    // the key as it was given
    PyObject *value;  // any object
} PlurimapEntry;

// Plurimap, CIPlurimap and their subclasses.
typedef struct {
    PyObject ob_base;
    // `size` entries in insertion order, room for `capacity` (the first few live inside the
    // object itself)
    PlurimapEntry *entries;
    Py_ssize_t size;
    Py_ssize_t capacity;
    uint64_t version;  // changes on every mutation
    // First-entry index over the folds, built on a lookup in a large mapping; private.
    int32_t *index;
    Py_ssize_t index_slots;  // a power of two, 0 while there is no table
    Py_ssize_t index_used;
    uint8_t index_valid;
    uint8_t ci;        // keys match regardless of letter case
    uint8_t odd_keys;  // some fold compares by a Python-level __eq__ (case-sensitive only)
    // A proxy kept out of the collector while this mapping is (borrowed; private).
    PyObject *untracked_view;
} PlurimapObject;

typedef struct {
    int api_version;  // PLURIMAP_API_VERSION
    PyTypeObject *istr_type;
    PyTypeObject *plurimap_type;
    PyTypeObject *ciplurimap_type;
    PyTypeObject *proxy_type;
    PyTypeObject *ciproxy_type;
    // A new, empty, exact CIPlurimap, or null with an exception.
    PyObject *(*new_mapping)(void);
    // Appends (key, value) to a Plurimap or CIPlurimap (checked by the caller) as its own
    // add() does, without looking `add` up. Borrowed arguments. 0, or -1 with an exception.
    int (*add)(PyObject *mapping, PyObject *key, PyObject *value);
    // A new exact CIPlurimapProxy over a CIPlurimap, or null with an exception (TypeError
    // for anything else, as CIPlurimapProxy() raises).
    PyObject *(*new_proxy)(PyObject *mapping);
} Plurimap_CAPI;

// The table of the loaded module (importing it if needed), or null with an exception.
static inline const Plurimap_CAPI *Plurimap_ImportAPI(void) {
    const Plurimap_CAPI *api = (const Plurimap_CAPI *)PyCapsule_Import(PLURIMAP_CAPSULE_NAME, 0);
    if (api != NULL && api->api_version != PLURIMAP_API_VERSION) {
        PyErr_Format(PyExc_ImportError, "plurimap._plurimap C API version %d, expected %d",
                     api->api_version, PLURIMAP_API_VERSION);
        return NULL;
    }
    return api;
}

#ifdef __cplusplus
}
#endif

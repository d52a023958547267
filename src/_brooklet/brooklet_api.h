// The C-level entry to korvel._brooklet for other extension modules of the package (the
// parser feeds body spans, chunk ends and the end of a body through it).
//
//   const Brooklet_CAPI *api = Brooklet_ImportAPI();    // once, at load; null with an exception
//   PyObject *s = api->new_stream(protocol, limit, timer, loop);
//   api->feed(s, at, n, nullptr);                        // 0 or -1
//
// Calls through the table skip the Python-level method lookups and the argument objects:
// use them only where the object *is* of the exact native StreamReader type and its
// methods are still the native ones, so that subclasses and replaced methods keep their
// Python behaviour. Every call may run Python code (flow control, a waiting reader's wake):
// the caller holds its own reference to the stream, and `at` is read before any of it runs.
#pragma once

#include <Python.h>

#define BROOKLET_CAPSULE_NAME "korvel._brooklet._C_API"
#define BROOKLET_API_VERSION 2

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int api_version;  // BROOKLET_API_VERSION
    PyTypeObject *stream_type;
    PyTypeObject *empty_type;
    // A new stream of the exact type, as StreamReader(protocol, limit, timer=timer, loop=loop)
    // makes it (None for no timer). Borrowed arguments; null with an exception.
    PyObject *(*new_stream)(PyObject *protocol, long limit, PyObject *timer, PyObject *loop);
    // feed_data() of the bytes [at, at + n). `whole`, when not null, is an exact bytes
    // object holding just those bytes, which the stream may keep instead of a copy.
    // 0, or -1 with an exception.
    int (*feed)(PyObject *stream, const char *at, Py_ssize_t n, PyObject *whole);
    // feed_eof(), set_exception(exc), begin_/end_http_chunk_receiving(). 0 or -1.
    int (*feed_eof)(PyObject *stream);
    int (*set_exception)(PyObject *stream, PyObject *exc);
    int (*begin_chunk)(PyObject *stream);
    int (*end_chunk)(PyObject *stream);
} Brooklet_CAPI;

// The table of the loaded module (importing it if needed), or null with an exception.
static inline const Brooklet_CAPI *Brooklet_ImportAPI(void) {
    const Brooklet_CAPI *api = (const Brooklet_CAPI *)PyCapsule_Import(BROOKLET_CAPSULE_NAME, 0);
    if (api != NULL && api->api_version != BROOKLET_API_VERSION) {
        PyErr_Format(PyExc_ImportError, "korvel._brooklet C API version %d, expected %d",
                     api->api_version, BROOKLET_API_VERSION);
        return NULL;
    }
    return api;
}

#ifdef __cplusplus
}
#endif

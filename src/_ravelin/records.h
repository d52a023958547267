// RawRequestMessage and RawResponseMessage: read-only records of one message head.
#pragma once

#include <Python.h>

#include <cstdint>

#include "known_headers.h"

namespace ravelin {

extern PyTypeObject RawRequestMessageType;
extern PyTypeObject RawResponseMessageType;

// Readies both record types. 0 or -1.
int records_ready();

// Fast constructors for the parser: no argument parsing, no type checks. Object
// arguments are borrowed; method, path and reason are str or None; the three flags
// are stored as True or False. A null `headers` or `raw_headers` is made from `lines` when
// first read; the record takes `lines` over in every case (null is allowed when neither is
// null). New reference, or null with MemoryError set.
PyObject *new_request_message(PyObject *method, PyObject *path, PyObject *version,
                              PyObject *headers, PyObject *raw_headers, bool should_close,
                              PyObject *compression, bool upgrade, bool chunked, PyObject *url,
                              HeadLines *lines = nullptr);
PyObject *new_response_message(PyObject *version, int32_t code, PyObject *reason, PyObject *headers,
                               PyObject *raw_headers, bool should_close, PyObject *compression,
                               bool upgrade, bool chunked, HeadLines *lines = nullptr);

// Binds _unpickle_RawRequestMessage and _unpickle_RawResponseMessage. 0 or -1.
int records_add_unpickle_functions(PyObject *module);

}  // namespace ravelin

// RawRequestMessage and RawResponseMessage.
#include "records.h"

#include <Python.h>
#include <structmember.h>

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "args.h"
#include "docs.h"
#include "known_headers.h"
#include "module.h"
#include "ref.h"
#include "trace.h"

namespace ravelin {

namespace {

using frame::Ref;

struct RequestMessage {
    PyObject_HEAD
    PyObject *method;
    PyObject *path;
    PyObject *version;
    PyObject *headers;
    PyObject *raw_headers;
    PyObject *should_close;
    PyObject *compression;
    PyObject *upgrade;
    PyObject *chunked;
    PyObject *url;
    HeadLines *lines;  // owned; while set, a null headers or raw_headers is made from it
};

struct ResponseMessage {
    PyObject_HEAD
    PyObject *version;
    int32_t code;
    PyObject *reason;
    PyObject *headers;
    PyObject *raw_headers;
    PyObject *should_close;
    PyObject *compression;
    PyObject *upgrade;
    PyObject *chunked;
    HeadLines *lines;  // owned; while set, a null headers or raw_headers is made from it
};

RequestMessage *as_request(PyObject *obj) {
    return reinterpret_cast<RequestMessage *>(obj);
}
ResponseMessage *as_response(PyObject *obj) {
    return reinterpret_cast<ResponseMessage *>(obj);
}

// ---------------------------------------------------------------------------------------
// Pool of released records of exactly the base types. A pooled record is untracked by the
// collector, its object fields are null and its GC header (before the object) is left as
// untracking left it; reuse re-initialises only the object header, as the interpreter's own
// free lists do.

// Builds for memory checking compile the pool out (KORVEL_RECORD_POOL=0): a pooled record
// is never freed, so an extra release of one would go unseen.
#ifndef KORVEL_RECORD_POOL
#define KORVEL_RECORD_POOL 1
#endif
constexpr bool kPooling = KORVEL_RECORD_POOL != 0;
constexpr int kPoolSize = 250;

struct Pool {
    PyObject *items[kPoolSize];
    int count = 0;
};

Pool request_pool;
Pool response_pool;

// A new record with every object field null and `code` 0, tracked by the collector.
PyObject *alloc_record(PyTypeObject *type, PyTypeObject *base, Pool &pool) {
    if (kPooling && type == base && pool.count > 0) {
        PyObject *obj = pool.items[--pool.count];
        // The static type needs no reference; PyObject_Init sets the count to one.
        PyObject_Init(obj, type);
        PyObject_GC_Track(obj);
        return obj;
    }
    // PyType_GenericAlloc zeroes the object and tracks it.
    return type->tp_alloc(type, 0);
}

void release_record(PyObject *obj, PyTypeObject *base, Pool &pool) {
    if (kPooling && Py_IS_TYPE(obj, base) && pool.count < kPoolSize) {
        pool.items[pool.count++] = obj;
        return;
    }
    Py_TYPE(obj)->tp_free(obj);
}

// ---------------------------------------------------------------------------------------
// Field helpers

// The lines go once both fields are made or set.
void settle_lines(PyObject *headers, PyObject *raw_headers, HeadLines *&lines) noexcept {
    if (headers != nullptr && raw_headers != nullptr && lines != nullptr)
        release_head_lines(std::exchange(lines, nullptr));
}

// A field a parsed head leaves null, made from its lines on first read: the head's mapping
// and its view (`mapping`) or its pairs tuple. Once stored it stays, so every read gives the
// same object. Borrowed, or null with an exception.
PyObject *made_field(PyObject *&field, bool mapping, PyObject *&headers, PyObject *&raw_headers,
                     HeadLines *&lines) {
    if (field != nullptr) return field;
    if (lines == nullptr || (mapping && head_mapping_api == nullptr)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    {
        // Owned while the objects are made: code a collection runs may reset the record.
        ++lines->owners;
        HeldLines held(lines);
        Ref made;
        if (mapping) {
            Ref made_mapping = head_mapping(held.get());
            if (made_mapping) made = Ref::steal(head_mapping_api->new_proxy(made_mapping.get()));
        } else {
            made = pairs_of_lines(held.get());
        }
        if (field == nullptr) {
            if (!made) return nullptr;
            field = made.release();
        } else {
            PyErr_Clear();  // what is there by now stays; a failure of ours is moot
        }
        settle_lines(headers, raw_headers, lines);
    }
    // Read once the scope's references are let go: releasing an unused view, or the lines and
    // the mapping a chunked head's lines keep, frees objects that code may have reached.
    return field;
}

// Both fields made, for what reads every field. 0, or -1 with an exception.
int make_both(PyObject *&headers, PyObject *&raw_headers, HeadLines *&lines) {
    if (made_field(headers, true, headers, raw_headers, lines) == nullptr) return -1;
    return made_field(raw_headers, false, headers, raw_headers, lines) == nullptr ? -1 : 0;
}

// str or None, exactly: every Python-level way into a text field checks this.
int store_text(PyObject *&field, PyObject *value) {
    if (frame::check_value_type(value, &PyUnicode_Type, true) < 0) return -1;
    frame::set_field(field, value);
    return 0;
}

int store_code(int32_t &field, PyObject *value) {
    int32_t code;
    if (frame::as_int32(value, &code) < 0) return -1;
    field = code;
    return 0;
}

PyObject *bool_object(bool value) {
    return Py_NewRef(value ? Py_True : Py_False);
}

// Interned at load, never released. Each load sets whichever is still unset, so a load
// that failed part way leaves none missing for the next one.
PyObject *dict_name = nullptr;  // "__dict__"

// The record's instance dict when its type has one (subclasses only), as a new reference;
// null without an exception when there is none.
Ref instance_dict(PyObject *self) {
    Ref dict = Ref::steal(PyObject_GetAttr(self, dict_name));
    if (!dict && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return dict;
}

// Applies the trailing item of a state tuple to the instance dict, if there is one.
int update_instance_dict(PyObject *self, PyObject *state, Py_ssize_t nfields) {
    if (PyTuple_GET_SIZE(state) <= nfields) return 0;
    Ref dict = instance_dict(self);
    if (!dict) return PyErr_Occurred() ? -1 : 0;
    Ref result = Ref::steal(
        PyObject_CallMethod(dict.get(), "update", "O", PyTuple_GET_ITEM(state, nfields)));
    return result ? 0 : -1;
}

// state[i], or IndexError when the tuple is too short.
PyObject *state_item(PyObject *state, Py_ssize_t i) {
    if (i < PyTuple_GET_SIZE(state)) return PyTuple_GET_ITEM(state, i);
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return nullptr;
}

// Takes a strong reference to each of `values`, read from a record's fields, into `held`.
// Python code run while they are used (a field's __repr__ or __bool__, a subclass's
// __dict__, a finalizer run by a collection at an allocation) may re-initialise the record
// and release what its fields held.
void hold(std::span<PyObject *const> values, std::span<Ref> held) {
    for (size_t i = 0; i < values.size(); ++i) held[i] = Ref::ref(values[i]);
}

PyObject *joined_repr(const char *type_name, const std::span<const char *const> names,
                      PyObject *const *values) {
    Ref parts = Ref::steal(PyList_New(0));
    if (!parts) return nullptr;
    for (size_t i = 0; i < names.size(); ++i) {
        Ref part = Ref::steal(PyUnicode_FromFormat("%s=%R", names[i], values[i]));
        if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
    }
    Ref sep = Ref::steal(PyUnicode_FromString(", "));
    if (!sep) return nullptr;
    Ref body = Ref::steal(PyUnicode_Join(sep.get(), parts.get()));
    if (!body) return nullptr;
    return PyUnicode_FromFormat("<%s(%U)>", type_name, body.get());
}

// A checksum as an int: an int (or subclass) by value, anything else through __int__.
Ref checksum_int(PyObject *obj) {
    if (PyLong_Check(obj)) return Ref::ref(obj);
    PyNumberMethods *nb = Py_TYPE(obj)->tp_as_number;
    if (nb == nullptr || nb->nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    Ref value = Ref::steal(nb->nb_int(obj));
    if (value && !PyLong_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                     Py_TYPE(value.get())->tp_name);
        return nullptr;
    }
    return value;
}

// pickle.PickleError naming `checksum` as Python's '%x' does (a negative one as -5).
int raise_incompatible(const char *format, PyObject *checksum) {
    Ref pickle = Ref::steal(PyImport_ImportModule("pickle"));
    if (!pickle) return -1;
    Ref error = Ref::steal(PyObject_GetAttrString(pickle.get(), "PickleError"));
    if (!error) return -1;
    Ref pattern = Ref::steal(PyUnicode_FromString(format));
    if (!pattern) return -1;
    Ref message = Ref::steal(PyUnicode_Format(pattern.get(), checksum));
    if (!message) return -1;
    PyErr_SetObject(error.get(), message.get());
    return -1;
}

// The checksum argument of a reconstruction function: one of `accepted`, else PickleError.
// Any integer is compared; one too large for a C long matches none.
int check_checksum(PyObject *arg, std::span<const long> accepted, const char *format) {
    Ref checksum = checksum_int(arg);
    if (!checksum) return -1;
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(checksum.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) return -1;
    if (overflow == 0) {
        for (long ok : accepted) {
            if (value == ok) return 0;
        }
    }
    return raise_incompatible(format, checksum.get());
}

int check_state_tuple(PyObject *state) {
    return frame::check_value_type(state, &PyTuple_Type, false);
}

// (function, (type, checksum, None), state) when the state must go through __setstate__,
// else (function, (type, checksum, state)).
PyObject *reduce_value(PyObject *function, PyObject *type, long checksum, PyObject *state,
                       bool use_setstate) {
    if (function == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the record reconstruction functions are not bound");
        return nullptr;
    }
    if (use_setstate) {
        return Py_BuildValue("O(OlO)O", function, type, checksum, Py_None, state);
    }
    return Py_BuildValue("O(OlO)", function, type, checksum, state);
}

// Builds the state tuple from `values`, appending the instance dict if there is one.
// `use_setstate` is set when the dict exists or any object field (every value but the one
// at `native`, a converted native field, or -1) is not None.
Ref make_state(PyObject *self, std::span<PyObject *const> values, Py_ssize_t native,
               bool *use_setstate) {
    Ref dict = instance_dict(self);
    if (!dict && PyErr_Occurred()) return nullptr;
    const Py_ssize_t n = Py_ssize_t(values.size());
    Ref state = Ref::steal(PyTuple_New(n + (dict ? 1 : 0)));
    if (!state) return nullptr;
    *use_setstate = bool(dict);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *value = values[size_t(i)];
        if (i != native && value != Py_None) *use_setstate = true;
        PyTuple_SET_ITEM(state.get(), i, Py_NewRef(value));
    }
    if (dict) PyTuple_SET_ITEM(state.get(), n, dict.release());
    return state;
}

// `base.__new__(type)` through the interpreter, so a wrong `type` gets its usual errors.
PyObject *new_via_base(PyTypeObject *base, PyObject *type) {
    return PyObject_CallMethod(reinterpret_cast<PyObject *>(base), "__new__", "O", type);
}

// ---------------------------------------------------------------------------------------
// RawRequestMessage

constexpr std::array<const char *, 10> kRequestFields = {
    "method",       "path",        "version", "headers", "raw_headers",
    "should_close", "compression", "upgrade", "chunked", "url",
};
constexpr Py_ssize_t kRequestStateSize = 10;
constexpr long kRequestChecksum = 0x1408252;
constexpr long kRequestChecksums[] = {0x1408252, 0xf602a9f, 0x03e51e3};
constexpr const char kRequestIncompatible[] =
    "Incompatible checksums (0x%x vs (0x1408252, 0xf602a9f, 0x03e51e3) = (chunked, compression, "
    "headers, method, path, raw_headers, should_close, upgrade, url, version))";

PyObject *request_unpickler = nullptr;  // owned, set when the module binds it

PyObject *request_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *obj = alloc_record(type, &RawRequestMessageType, request_pool);
    if (obj == nullptr) return nullptr;
    RequestMessage *self = as_request(obj);
    self->method = Py_NewRef(Py_None);
    self->path = Py_NewRef(Py_None);
    self->version = Py_NewRef(Py_None);
    self->headers = Py_NewRef(Py_None);
    self->raw_headers = Py_NewRef(Py_None);
    self->should_close = Py_NewRef(Py_None);
    self->compression = Py_NewRef(Py_None);
    self->upgrade = Py_NewRef(Py_None);
    self->chunked = Py_NewRef(Py_None);
    self->url = Py_NewRef(Py_None);
    return obj;
}

// method and path are exact str or None: they cannot take part in a cycle.
int request_traverse(PyObject *obj, visitproc visit, void *arg) {
    RequestMessage *self = as_request(obj);
    Py_VISIT(self->version);
    Py_VISIT(self->headers);
    Py_VISIT(self->raw_headers);
    Py_VISIT(self->should_close);
    Py_VISIT(self->compression);
    Py_VISIT(self->upgrade);
    Py_VISIT(self->chunked);
    Py_VISIT(self->url);
    return 0;
}

int request_clear(PyObject *obj) {
    RequestMessage *self = as_request(obj);
    frame::set_none(self->version);
    frame::set_none(self->headers);
    frame::set_none(self->raw_headers);
    frame::set_none(self->should_close);
    frame::set_none(self->compression);
    frame::set_none(self->upgrade);
    frame::set_none(self->chunked);
    frame::set_none(self->url);
    release_head_lines(std::exchange(self->lines, nullptr));
    return 0;
}

void request_dealloc(PyObject *obj) {
    PyObject_GC_UnTrack(obj);
    Py_TRASHCAN_BEGIN(obj, request_dealloc) RequestMessage *self = as_request(obj);
    Py_CLEAR(self->method);
    Py_CLEAR(self->path);
    Py_CLEAR(self->version);
    Py_CLEAR(self->headers);
    Py_CLEAR(self->raw_headers);
    Py_CLEAR(self->should_close);
    Py_CLEAR(self->compression);
    Py_CLEAR(self->upgrade);
    Py_CLEAR(self->chunked);
    Py_CLEAR(self->url);
    release_head_lines(std::exchange(self->lines, nullptr));
    release_record(obj, &RawRequestMessageType, request_pool);
    Py_TRASHCAN_END
}

int request_init(PyObject *obj, PyObject *args, PyObject *kwargs) {
    frame::Traced traced("korvel._ravelin.RawRequestMessage.__init__");
    PyObject *argv[10];
    if (frame::parse_tuple({"__init__", kRequestFields, 10}, args, kwargs, argv) < 0) return -1;
    RequestMessage *self = as_request(obj);
    if (store_text(self->method, argv[0]) < 0) return -1;
    if (store_text(self->path, argv[1]) < 0) return -1;
    frame::set_field(self->version, argv[2]);
    frame::set_field(self->headers, argv[3]);
    frame::set_field(self->raw_headers, argv[4]);
    frame::set_field(self->should_close, argv[5]);
    frame::set_field(self->compression, argv[6]);
    frame::set_field(self->upgrade, argv[7]);
    frame::set_field(self->chunked, argv[8]);
    frame::set_field(self->url, argv[9]);
    settle_lines(self->headers, self->raw_headers, self->lines);
    return 0;
}

PyObject *request_repr(PyObject *obj) {
    frame::Traced traced("korvel._ravelin.RawRequestMessage.__repr__");
    RequestMessage *self = as_request(obj);
    if (make_both(self->headers, self->raw_headers, self->lines) < 0) return nullptr;
    PyObject *const values[] = {
        self->method,       self->path,        self->version, self->headers, self->raw_headers,
        self->should_close, self->compression, self->upgrade, self->chunked, self->url};
    Ref held[std::size(values)];
    hold(values, held);
    return joined_repr("RawRequestMessage", kRequestFields, values);
}

PyObject *request_replace(PyObject *obj, PyObject *args, PyObject *kwargs) {
    frame::Traced traced("korvel._ravelin.RawRequestMessage._replace");
    if (frame::no_positional("_replace", PyTuple_GET_SIZE(args)) < 0) return nullptr;
    if (frame::check_keywords_are_str("_replace", kwargs) < 0) return nullptr;
    RequestMessage *self = as_request(obj);
    if (make_both(self->headers, self->raw_headers, self->lines) < 0) return nullptr;
    // The copy is made of the fields as they are now, whatever the truth tests run.
    PyObject *const values[] = {
        self->method,       self->path,        self->version, self->headers, self->raw_headers,
        self->should_close, self->compression, self->upgrade, self->chunked, self->url};
    Ref held[std::size(values)];
    hold(values, held);
    const int should_close = PyObject_IsTrue(values[5]);
    if (should_close < 0) return nullptr;
    const int upgrade = PyObject_IsTrue(values[7]);
    if (upgrade < 0) return nullptr;
    const int chunked = PyObject_IsTrue(values[8]);
    if (chunked < 0) return nullptr;
    Ref copy = Ref::steal(new_request_message(values[0], values[1], values[2], values[3], values[4],
                                              should_close, values[6], upgrade, chunked, values[9],
                                              nullptr));
    if (!copy || kwargs == nullptr) return copy.release();

    RequestMessage *out = as_request(copy.get());
    PyObject **const fields[] = {
        &out->method,       &out->path,        &out->version, &out->headers, &out->raw_headers,
        &out->should_close, &out->compression, &out->upgrade, &out->chunked, &out->url};
    for (size_t i = 0; i < kRequestFields.size(); ++i) {
        PyObject *value = PyDict_GetItemString(kwargs, kRequestFields[i]);  // borrowed
        if (value == nullptr) continue;
        if (i < 2) {
            if (store_text(*fields[i], value) < 0) return nullptr;
        } else {
            frame::set_field(*fields[i], value);
        }
    }
    return copy.release();
}

PyObject *request_reduce(PyObject *obj, PyObject *) {
    frame::Traced traced("korvel._ravelin.RawRequestMessage.__reduce__");
    RequestMessage *self = as_request(obj);
    if (make_both(self->headers, self->raw_headers, self->lines) < 0) return nullptr;
    PyObject *const values[] = {self->chunked, self->compression, self->headers,      self->method,
                                self->path,    self->raw_headers, self->should_close, self->upgrade,
                                self->url,     self->version};
    Ref held[std::size(values)];
    hold(values, held);  // before the subclass's __dict__ can run anything
    // That code may also assign __class__: the type is the one the fields were read from.
    Ref type = Ref::ref(reinterpret_cast<PyObject *>(Py_TYPE(obj)));
    bool use_setstate = false;
    Ref state = make_state(obj, values, -1, &use_setstate);
    if (!state) return nullptr;
    return reduce_value(request_unpickler, type.get(), kRequestChecksum, state.get(), use_setstate);
}

// Fields in alphabetical order from a state tuple; a trailing item updates the instance dict.
int request_apply_state(PyObject *obj, PyObject *state) {
    if (check_state_tuple(state) < 0) return -1;
    RequestMessage *self = as_request(obj);
    PyObject **const fields[] = {
        &self->chunked,     &self->compression,  &self->headers, &self->method, &self->path,
        &self->raw_headers, &self->should_close, &self->upgrade, &self->url,    &self->version};
    for (Py_ssize_t i = 0; i < kRequestStateSize; ++i) {
        PyObject *item = state_item(state, i);
        if (item == nullptr) return -1;
        if (i == 3 || i == 4) {
            if (store_text(*fields[i], item) < 0) return -1;
        } else {
            frame::set_field(*fields[i], item);
        }
    }
    settle_lines(self->headers, self->raw_headers, self->lines);
    return update_instance_dict(obj, state, kRequestStateSize);
}

PyObject *request_setstate(PyObject *obj, PyObject *state) {
    frame::Traced traced("korvel._ravelin.RawRequestMessage.__setstate__");
    if (request_apply_state(obj, state) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMemberDef request_members[] = {
    {"method", T_OBJECT_EX, offsetof(RequestMessage, method), READONLY, docs::kMethod},
    {"path", T_OBJECT_EX, offsetof(RequestMessage, path), READONLY, docs::kPath},
    {"version", T_OBJECT_EX, offsetof(RequestMessage, version), READONLY, docs::kVersion},
    {"should_close", T_OBJECT_EX, offsetof(RequestMessage, should_close), READONLY,
     docs::kShouldClose},
    {"compression", T_OBJECT_EX, offsetof(RequestMessage, compression), READONLY,
     docs::kCompression},
    {"upgrade", T_OBJECT_EX, offsetof(RequestMessage, upgrade), READONLY, docs::kUpgrade},
    {"chunked", T_OBJECT_EX, offsetof(RequestMessage, chunked), READONLY, docs::kChunked},
    {"url", T_OBJECT_EX, offsetof(RequestMessage, url), READONLY, docs::kUrl},
    {nullptr, 0, 0, 0, nullptr},
};

PyObject *request_headers(PyObject *obj, void *) {
    RequestMessage *self = as_request(obj);
    return Py_XNewRef(
        made_field(self->headers, true, self->headers, self->raw_headers, self->lines));
}

PyObject *request_raw_headers(PyObject *obj, void *) {
    RequestMessage *self = as_request(obj);
    return Py_XNewRef(
        made_field(self->raw_headers, false, self->headers, self->raw_headers, self->lines));
}

PyGetSetDef request_getset[] = {
    {"headers", &request_headers, nullptr, docs::kHeaders, nullptr},
    {"raw_headers", &request_raw_headers, nullptr, docs::kRawHeaders, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef request_methods[] = {
    {"_replace", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&request_replace)),
     METH_VARARGS | METH_KEYWORDS, docs::kReplace},
    {"__reduce__", &request_reduce, METH_NOARGS, nullptr},
    {"__setstate__", &request_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------------------
// RawResponseMessage

constexpr std::array<const char *, 9> kResponseFields = {
    "version",      "code",        "reason",  "headers", "raw_headers",
    "should_close", "compression", "upgrade", "chunked",
};
constexpr Py_ssize_t kResponseStateSize = 9;
constexpr long kResponseChecksum = 0xc7706dc;
constexpr long kResponseChecksums[] = {0xc7706dc, 0xcb2b2ba, 0x4febc0e};
constexpr const char kResponseIncompatible[] =
    "Incompatible checksums (0x%x vs (0xc7706dc, 0xcb2b2ba, 0x4febc0e) = (chunked, code, "
    "compression, headers, raw_headers, reason, should_close, upgrade, version))";

PyObject *response_unpickler = nullptr;  // owned, set when the module binds it

PyObject *response_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *obj = alloc_record(type, &RawResponseMessageType, response_pool);
    if (obj == nullptr) return nullptr;
    ResponseMessage *self = as_response(obj);
    self->version = Py_NewRef(Py_None);
    self->code = 0;
    self->reason = Py_NewRef(Py_None);
    self->headers = Py_NewRef(Py_None);
    self->raw_headers = Py_NewRef(Py_None);
    self->should_close = Py_NewRef(Py_None);
    self->compression = Py_NewRef(Py_None);
    self->upgrade = Py_NewRef(Py_None);
    self->chunked = Py_NewRef(Py_None);
    return obj;
}

int response_traverse(PyObject *obj, visitproc visit, void *arg) {
    ResponseMessage *self = as_response(obj);
    Py_VISIT(self->version);
    Py_VISIT(self->headers);
    Py_VISIT(self->raw_headers);
    Py_VISIT(self->should_close);
    Py_VISIT(self->compression);
    Py_VISIT(self->upgrade);
    Py_VISIT(self->chunked);
    return 0;
}

int response_clear(PyObject *obj) {
    ResponseMessage *self = as_response(obj);
    frame::set_none(self->version);
    frame::set_none(self->headers);
    frame::set_none(self->raw_headers);
    frame::set_none(self->should_close);
    frame::set_none(self->compression);
    frame::set_none(self->upgrade);
    frame::set_none(self->chunked);
    release_head_lines(std::exchange(self->lines, nullptr));
    return 0;
}

void response_dealloc(PyObject *obj) {
    PyObject_GC_UnTrack(obj);
    Py_TRASHCAN_BEGIN(obj, response_dealloc) ResponseMessage *self = as_response(obj);
    Py_CLEAR(self->version);
    self->code = 0;
    Py_CLEAR(self->reason);
    Py_CLEAR(self->headers);
    Py_CLEAR(self->raw_headers);
    Py_CLEAR(self->should_close);
    Py_CLEAR(self->compression);
    Py_CLEAR(self->upgrade);
    Py_CLEAR(self->chunked);
    release_head_lines(std::exchange(self->lines, nullptr));
    release_record(obj, &RawResponseMessageType, response_pool);
    Py_TRASHCAN_END
}

int response_init(PyObject *obj, PyObject *args, PyObject *kwargs) {
    frame::Traced traced("korvel._ravelin.RawResponseMessage.__init__");
    PyObject *argv[9];
    if (frame::parse_tuple({"__init__", kResponseFields, 9}, args, kwargs, argv) < 0) return -1;
    ResponseMessage *self = as_response(obj);
    frame::set_field(self->version, argv[0]);
    if (store_code(self->code, argv[1]) < 0) return -1;
    if (store_text(self->reason, argv[2]) < 0) return -1;
    frame::set_field(self->headers, argv[3]);
    frame::set_field(self->raw_headers, argv[4]);
    frame::set_field(self->should_close, argv[5]);
    frame::set_field(self->compression, argv[6]);
    frame::set_field(self->upgrade, argv[7]);
    frame::set_field(self->chunked, argv[8]);
    settle_lines(self->headers, self->raw_headers, self->lines);
    return 0;
}

PyObject *response_repr(PyObject *obj) {
    frame::Traced traced("korvel._ravelin.RawResponseMessage.__repr__");
    ResponseMessage *self = as_response(obj);
    if (make_both(self->headers, self->raw_headers, self->lines) < 0) return nullptr;
    Ref code = Ref::steal(PyLong_FromLong(self->code));
    if (!code) return nullptr;
    PyObject *const values[] = {self->version,     code.get(),        self->reason,
                                self->headers,     self->raw_headers, self->should_close,
                                self->compression, self->upgrade,     self->chunked};
    Ref held[std::size(values)];
    hold(values, held);
    return joined_repr("RawResponseMessage", kResponseFields, values);
}

PyObject *response_reduce(PyObject *obj, PyObject *) {
    frame::Traced traced("korvel._ravelin.RawResponseMessage.__reduce__");
    ResponseMessage *self = as_response(obj);
    if (make_both(self->headers, self->raw_headers, self->lines) < 0) return nullptr;
    Ref code = Ref::steal(PyLong_FromLong(self->code));
    if (!code) return nullptr;
    PyObject *const values[] = {self->chunked,      code.get(),        self->compression,
                                self->headers,      self->raw_headers, self->reason,
                                self->should_close, self->upgrade,     self->version};
    Ref held[std::size(values)];
    hold(values, held);  // before the subclass's __dict__ can run anything
    // That code may also assign __class__: the type is the one the fields were read from.
    Ref type = Ref::ref(reinterpret_cast<PyObject *>(Py_TYPE(obj)));
    bool use_setstate = false;
    Ref state = make_state(obj, values, 1, &use_setstate);
    if (!state) return nullptr;
    return reduce_value(response_unpickler, type.get(), kResponseChecksum, state.get(),
                        use_setstate);
}

int response_apply_state(PyObject *obj, PyObject *state) {
    if (check_state_tuple(state) < 0) return -1;
    ResponseMessage *self = as_response(obj);
    PyObject **const fields[] = {
        &self->chunked,     nullptr,       &self->compression,  &self->headers,
        &self->raw_headers, &self->reason, &self->should_close, &self->upgrade,
        &self->version};
    for (Py_ssize_t i = 0; i < kResponseStateSize; ++i) {
        PyObject *item = state_item(state, i);
        if (item == nullptr) return -1;
        if (i == 1) {
            if (store_code(self->code, item) < 0) return -1;
        } else if (i == 5) {
            if (store_text(*fields[i], item) < 0) return -1;
        } else {
            frame::set_field(*fields[i], item);
        }
    }
    settle_lines(self->headers, self->raw_headers, self->lines);
    return update_instance_dict(obj, state, kResponseStateSize);
}

PyObject *response_setstate(PyObject *obj, PyObject *state) {
    frame::Traced traced("korvel._ravelin.RawResponseMessage.__setstate__");
    if (response_apply_state(obj, state) < 0) return nullptr;
    Py_RETURN_NONE;
}

static_assert(sizeof(int32_t) == sizeof(int), "code is exposed as a C int member");

PyMemberDef response_members[] = {
    {"version", T_OBJECT_EX, offsetof(ResponseMessage, version), READONLY, docs::kVersion},
    {"code", T_INT, offsetof(ResponseMessage, code), READONLY, docs::kCode},
    {"reason", T_OBJECT_EX, offsetof(ResponseMessage, reason), READONLY, docs::kReason},
    {"should_close", T_OBJECT_EX, offsetof(ResponseMessage, should_close), READONLY,
     docs::kShouldClose},
    {"compression", T_OBJECT_EX, offsetof(ResponseMessage, compression), READONLY,
     docs::kCompression},
    {"upgrade", T_OBJECT_EX, offsetof(ResponseMessage, upgrade), READONLY, docs::kUpgrade},
    {"chunked", T_OBJECT_EX, offsetof(ResponseMessage, chunked), READONLY, docs::kChunked},
    {nullptr, 0, 0, 0, nullptr},
};

PyObject *response_headers(PyObject *obj, void *) {
    ResponseMessage *self = as_response(obj);
    return Py_XNewRef(
        made_field(self->headers, true, self->headers, self->raw_headers, self->lines));
}

PyObject *response_raw_headers(PyObject *obj, void *) {
    ResponseMessage *self = as_response(obj);
    return Py_XNewRef(
        made_field(self->raw_headers, false, self->headers, self->raw_headers, self->lines));
}

PyGetSetDef response_getset[] = {
    {"headers", &response_headers, nullptr, docs::kHeaders, nullptr},
    {"raw_headers", &response_raw_headers, nullptr, docs::kRawHeaders, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef response_methods[] = {
    {"__reduce__", &response_reduce, METH_NOARGS, nullptr},
    {"__setstate__", &response_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------------------
// Reconstruction functions

constexpr std::array<const char *, 3> kUnpickleParams = {"type", "checksum", "state"};

PyObject *unpickle_request(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Traced traced("korvel._ravelin._unpickle_RawRequestMessage");
    PyObject *argv[3];
    if (frame::parse_fastcall({"_unpickle_RawRequestMessage", kUnpickleParams, 3}, args, nargs,
                              kwnames, argv) < 0)
        return nullptr;
    if (check_checksum(argv[1], kRequestChecksums, kRequestIncompatible) < 0) return nullptr;
    Ref result = Ref::steal(new_via_base(&RawRequestMessageType, argv[0]));
    if (!result) return nullptr;
    if (argv[2] != Py_None && request_apply_state(result.get(), argv[2]) < 0) return nullptr;
    return result.release();
}

PyObject *unpickle_response(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    frame::Traced traced("korvel._ravelin._unpickle_RawResponseMessage");
    PyObject *argv[3];
    if (frame::parse_fastcall({"_unpickle_RawResponseMessage", kUnpickleParams, 3}, args, nargs,
                              kwnames, argv) < 0)
        return nullptr;
    if (check_checksum(argv[1], kResponseChecksums, kResponseIncompatible) < 0) return nullptr;
    Ref result = Ref::steal(new_via_base(&RawResponseMessageType, argv[0]));
    if (!result) return nullptr;
    if (argv[2] != Py_None && response_apply_state(result.get(), argv[2]) < 0) return nullptr;
    return result.release();
}

PyMethodDef unpickle_request_def = {
    "_unpickle_RawRequestMessage",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&unpickle_request)),
    METH_FASTCALL | METH_KEYWORDS,
    "_unpickle_RawRequestMessage(type, checksum, state)\n--\n\n",
};
PyMethodDef unpickle_response_def = {
    "_unpickle_RawResponseMessage",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&unpickle_response)),
    METH_FASTCALL | METH_KEYWORDS,
    "_unpickle_RawResponseMessage(type, checksum, state)\n--\n\n",
};

// Binds `def` in the module and keeps the function object for __reduce__.
int bind_unpickler(PyObject *module, PyMethodDef *def, PyObject *&keep) {
    if (frame::add_function(module, def) < 0) return -1;
    PyObject *function = PyObject_GetAttrString(module, def->ml_name);
    if (function == nullptr) return -1;
    Py_XSETREF(keep, function);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------

// The slots not named are zero, as the interpreter expects of a static type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

PyTypeObject RawRequestMessageType = {
    .ob_base = KORVEL_TYPE_HEAD,
    .tp_name = "korvel._ravelin.RawRequestMessage",
    .tp_basicsize = sizeof(RequestMessage),
    .tp_itemsize = 0,
    .tp_dealloc = &request_dealloc,
    .tp_repr = &request_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = docs::kRequestMessage,
    .tp_traverse = &request_traverse,
    .tp_clear = &request_clear,
    .tp_methods = request_methods,
    .tp_members = request_members,
    .tp_getset = request_getset,
    .tp_init = &request_init,
    .tp_alloc = &PyType_GenericAlloc,
    .tp_new = &request_new,
    .tp_free = &PyObject_GC_Del,
};

PyTypeObject RawResponseMessageType = {
    .ob_base = KORVEL_TYPE_HEAD,
    .tp_name = "korvel._ravelin.RawResponseMessage",
    .tp_basicsize = sizeof(ResponseMessage),
    .tp_itemsize = 0,
    .tp_dealloc = &response_dealloc,
    .tp_repr = &response_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = docs::kResponseMessage,
    .tp_traverse = &response_traverse,
    .tp_clear = &response_clear,
    .tp_methods = response_methods,
    .tp_members = response_members,
    .tp_getset = response_getset,
    .tp_init = &response_init,
    .tp_alloc = &PyType_GenericAlloc,
    .tp_new = &response_new,
    .tp_free = &PyObject_GC_Del,
};

#pragma GCC diagnostic pop

int records_ready() {
    if (dict_name == nullptr) dict_name = PyUnicode_InternFromString("__dict__");
    if (dict_name == nullptr) return -1;
    if (PyType_Ready(&RawRequestMessageType) < 0) return -1;
    return PyType_Ready(&RawResponseMessageType);
}

PyObject *new_request_message(PyObject *method, PyObject *path, PyObject *version,
                              PyObject *headers, PyObject *raw_headers, bool should_close,
                              PyObject *compression, bool upgrade, bool chunked, PyObject *url,
                              HeadLines *lines) {
    HeldLines held(lines);
    PyObject *obj = alloc_record(&RawRequestMessageType, &RawRequestMessageType, request_pool);
    if (obj == nullptr) return nullptr;
    // A new record's fields are null: plain stores, no release.
    RequestMessage *self = as_request(obj);
    self->method = Py_NewRef(method);
    self->path = Py_NewRef(path);
    self->version = Py_NewRef(version);
    self->headers = Py_XNewRef(headers);
    self->raw_headers = Py_XNewRef(raw_headers);
    if (headers == nullptr || raw_headers == nullptr) self->lines = held.release();
    self->should_close = bool_object(should_close);
    self->compression = Py_NewRef(compression);
    self->upgrade = bool_object(upgrade);
    self->chunked = bool_object(chunked);
    self->url = Py_NewRef(url);
    return obj;
}

PyObject *new_response_message(PyObject *version, int32_t code, PyObject *reason, PyObject *headers,
                               PyObject *raw_headers, bool should_close, PyObject *compression,
                               bool upgrade, bool chunked, HeadLines *lines) {
    HeldLines held(lines);
    PyObject *obj = alloc_record(&RawResponseMessageType, &RawResponseMessageType, response_pool);
    if (obj == nullptr) return nullptr;
    ResponseMessage *self = as_response(obj);
    self->version = Py_NewRef(version);
    self->code = code;
    self->reason = Py_NewRef(reason);
    self->headers = Py_XNewRef(headers);
    self->raw_headers = Py_XNewRef(raw_headers);
    if (headers == nullptr || raw_headers == nullptr) self->lines = held.release();
    self->should_close = bool_object(should_close);
    self->compression = Py_NewRef(compression);
    self->upgrade = bool_object(upgrade);
    self->chunked = bool_object(chunked);
    return obj;
}

int records_add_unpickle_functions(PyObject *module) {
    if (bind_unpickler(module, &unpickle_request_def, request_unpickler) < 0) return -1;
    return bind_unpickler(module, &unpickle_response_def, response_unpickler);
}

}  // namespace ravelin

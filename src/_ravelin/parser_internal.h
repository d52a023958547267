// The HttpParser object, its virtual operations and what the parser's files share.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "known_headers.h"
#include "llhttp.h"

namespace ravelin {

struct HttpParser;

// Where the bytes of a text the parser collects are: in the piece being parsed, or in the
// bytearray that collects them.
struct Span {
    const char *at = nullptr;  // null for none
    size_t size = 0;
};

// Virtual operations in slot order. Each returns 0, or -1 with the exception set;
// http_version returns a new reference or null. Subclasses replace only
// _on_status_complete.
struct ParserOps {
    int (*_init)(HttpParser *self, int parser_type, PyObject *protocol, PyObject *loop,
                 int32_t limit, PyObject *timer, size_t max_line_size, size_t max_headers,
                 size_t max_field_size, PyObject *payload_exception, bool response_with_body,
                 bool read_until_eof, bool auto_decompress);
    int (*_process_header)(HttpParser *self);
    int (*_on_header_field)(HttpParser *self, const char *at, size_t length);
    int (*_on_header_value)(HttpParser *self, const char *at, size_t length);
    int (*_on_headers_complete)(HttpParser *self);
    int (*_on_message_complete)(HttpParser *self);
    int (*_on_chunk_header)(HttpParser *self);
    int (*_on_chunk_complete)(HttpParser *self);
    int (*_on_status_complete)(HttpParser *self);
    PyObject *(*http_version)(HttpParser *self);
};

// Object fields hold strong references and are None when unset (cycle clearing sets
// the fields it visits to None as well). The bytearrays are None only before _init.
// While a method runs (_busy), the fields change only through the parser's own code:
// Python code that the callbacks call cannot re-enter the parser, and a parser in use
// is reachable, so the collector does not clear it.
struct HttpParser {
    PyObject_HEAD
    const ParserOps *ops;
    llhttp_t *_llhttp_state;  // _llhttp, which sits next to the fields the callbacks read
    PyObject *_name_buf;      // bytearray
    PyObject *_value_buf;     // bytearray
    bool _value_seen;
    PyObject *_protocol;
    PyObject *_loop;
    PyObject *_timer;
    size_t _max_line_size;
    size_t _max_field_size;
    size_t _max_headers;
    bool _response_with_body;
    bool _read_until_eof;
    bool _in_message;
    PyObject *_url;
    PyObject *_line_buf;  // bytearray
    PyObject *_path;
    PyObject *_reason;
    PyObject *_headers;
    PyObject *_raw_headers;  // list
    bool _upgraded;
    PyObject *_messages;  // list
    PyObject *_payload;
    bool _payload_failed;
    PyObject *_payload_exception;
    PyObject *_pending_error;
    bool _auto_decompress;
    int32_t _limit;
    PyObject *_encoding_header;
    Py_buffer _view;  // holds the caller's buffer only while feed_data runs

    // Guards against hostile callers and input.
    bool _initialised;   // _init ran to its end; parsing before that is refused
    bool _busy;          // inside feed_data, feed_eof or __init__: re-entry is refused
    bool _pending_own;   // _pending_error is a refusal the parser made itself
    PyObject *_refusal;  // identity of the refusal being raised, never dereferenced
    size_t _ext_size;    // chunk-extension bytes of the current chunk
    bool _head_queued;   // the current message's pair is the last one queued
    bool _name_seen;     // a name span, even an empty one, began the pending header
    bool _maybe_key1;    // a header of this head may fold to Sec-WebSocket-Key1
    SeenHeaders *_seen;  // the objects kept for repeated lines; owned, PyMem, made on first use
    // With the native mapping a head's lines are staged as text and its record makes its
    // pairs and mapping when they are first read; _raw_headers is None then, and so is
    // _headers until the first trailer of a chunked message takes the head's mapping (made
    // then, or by a read of the record before) for its trailers.
    bool _lazy;
    HeadStage _stage;  // the lazy message's lines not yet in _made; owned
    HeadLines *_made;  // the lines of this message's record, one owner, or null

    // Checks of the bytes between spans (wire.h).
    const char *_wire_at;   // the next byte of the piece to check; set only inside feed_data
    uint16_t _wire;         // wire:: state bits
    uint8_t _wire_fault;    // a fault found between callbacks, refused by the next one
    uint8_t _status_size;   // response: bytes between the version and the reason so far
    char _status_bytes[5];  // the first five of them

    // The pending header's name and value, and the start line's text. A text that is one
    // span of a bytes piece (which cannot change while feed_data holds it) is read where it
    // is, its bytearray left empty; it is copied there when a second span joins it or the
    // piece ends (at feed_data's end), and the span shows the bytearray's bytes from then
    // on. Only the parser changes its bytearrays: no traverse shows them.
    Span _name_span;     // in _name_buf
    Span _value_span;    // in _value_buf
    Span _line_span;     // in _line_buf
    bool _spans_direct;  // the piece is a bytes object: spans may stay in it

    llhttp_t _llhttp;
};

// One stage that the parsers share: a head that arrives in one piece is gathered there, in
// memory that stays in the cache from one request to the next whichever connection sends
// it, where each parser's own stage is met cold by a server with many connections. A parser
// takes it when it begins to stage a line with its own stage empty, and gives it back once
// its head is taken or its call ends; lines still staged then become its own, by swapping
// the two stages, which cannot fail. One parser holds it at a time: another parser that code
// run meanwhile feeds stages in its own.
extern HeadStage shared_stage;
extern const HttpParser *shared_stage_user;

// The stage the parser's lines are in.
inline HeadStage &stage_of(HttpParser *self) noexcept {
    return shared_stage_user == self ? shared_stage : self->_stage;
}

// The stage a line is added to: the shared one when it is free and the parser's is empty.
inline HeadStage &staging(HttpParser *self) noexcept {
    if (shared_stage_user == nullptr && self->_stage.count == 0) shared_stage_user = self;
    return stage_of(self);
}

// Gives the shared stage back if the parser holds it, keeping the lines staged there.
inline void return_stage(HttpParser *self) noexcept {
    if (shared_stage_user != self) return;
    if (shared_stage.count > 0) std::swap(shared_stage, self->_stage);
    shared_stage_user = nullptr;
}

// Interned names and constant objects, made once when the types are readied.
struct ParserNames {
    PyObject *feed_data, *feed_eof, *set_exception, *begin_http_chunk_receiving,
        *end_http_chunk_receiving, *add, *lower, *build;
    PyObject *gzip, *deflate, *br, *empty, *messages;
    PyObject *kw_stream;     // ("timer", "loop", "limit")
    PyObject *kw_origin;     // ("path", "query_string", "fragment", "encoded")
    PyObject *kw_authority;  // ("authority", "encoded")
    PyObject *kw_encoded;    // ("encoded",)
};
extern ParserNames names;

inline constexpr uint8_t kMethodConnect = 5;

// Refuses the message: raises the exception class bound to `name` in the module
// namespace, called with `args`, and marks it as the parser's own refusal, so that
// feed_data hands the messages completed before it over with it. Returns -1.
int refuse(HttpParser *self, const char *name, PyObject *const *args, size_t nargs);
int refuse(HttpParser *self, const char *name, const char *message);

// The base operations (callbacks.cpp and parser.cpp).
int parser_init(HttpParser *self, int parser_type, PyObject *protocol, PyObject *loop,
                int32_t limit, PyObject *timer, size_t max_line_size, size_t max_headers,
                size_t max_field_size, PyObject *payload_exception, bool response_with_body,
                bool read_until_eof, bool auto_decompress);
int process_header(HttpParser *self);
int on_header_field(HttpParser *self, const char *at, size_t length);
int on_header_value(HttpParser *self, const char *at, size_t length);
int on_headers_complete(HttpParser *self);
int on_message_complete(HttpParser *self);
int on_chunk_header(HttpParser *self);
int on_chunk_complete(HttpParser *self);
int on_status_complete(HttpParser *self);
PyObject *http_version(HttpParser *self);

// The operation table of HttpParser with its own or a subclass's _on_status_complete,
// the one operation the subclasses replace.
constexpr ParserOps parser_ops(int (*status_complete)(HttpParser *)) {
    return ParserOps{
        ._init = parser_init,
        ._process_header = process_header,
        ._on_header_field = on_header_field,
        ._on_header_value = on_header_value,
        ._on_headers_complete = on_headers_complete,
        ._on_message_complete = on_message_complete,
        ._on_chunk_header = on_chunk_header,
        ._on_chunk_complete = on_chunk_complete,
        ._on_status_complete = status_complete,
        .http_version = http_version,
    };
}

// The callbacks of every request parser, or of every response parser (which also takes
// cb_on_version): static, shared by all.
const llhttp_settings_t *parser_settings(int parser_type);
int cb_on_version(llhttp_t *state, const char *at, size_t length);

// Object creation of every parser type: the HttpParser construction, then `ops`.
PyObject *parser_alloc(PyTypeObject *type, const ParserOps *ops);
// Cycle-collector support and deallocation, shared by all parser types.
int parser_traverse(PyObject *op, visitproc visit, void *arg);
int parser_clear(PyObject *op);
void parser_dealloc(PyObject *op);
// The constructor shared by both published types: parses and converts the eleven
// arguments, then runs _init. 0 or -1.
int parser_construct(HttpParser *self, PyObject *args, PyObject *kwargs, int parser_type);

// Raises the exception class bound to `name` in the module namespace (or among the
// builtins), called with `args`. Always returns -1.
int raise_named(const char *name, PyObject *const *args, size_t nargs);
int raise_named(const char *name, const char *message);

// The parser's bytearrays are its own and never exported, so they are emptied and
// refilled in place, keeping their memory between headers and between messages
// (PyByteArray_Resize would give it back on every emptying). An exported buffer
// takes PyByteArray_Resize's path and its BufferError.
inline int clear_bytearray(PyObject *buf) {
    auto *ba = reinterpret_cast<PyByteArrayObject *>(buf);
    if (ba->ob_exports > 0) return PyByteArray_Resize(buf, 0);
    Py_SET_SIZE(ba, 0);
    ba->ob_start = ba->ob_bytes;
    if (ba->ob_bytes != nullptr) ba->ob_bytes[0] = '\0';
    return 0;
}

// Appends a span to a bytearray. 0 or -1 (MemoryError).
inline int extend(PyObject *buf, const char *at, size_t length) {
    if (length == 0) return 0;
    auto *ba = reinterpret_cast<PyByteArrayObject *>(buf);
    const Py_ssize_t size = Py_SIZE(ba);
    const Py_ssize_t needed = size + Py_ssize_t(length);
    if (ba->ob_exports == 0 && ba->ob_start == ba->ob_bytes && needed < ba->ob_alloc) {
        Py_SET_SIZE(ba, needed);
        ba->ob_bytes[needed] = '\0';
    } else if (PyByteArray_Resize(buf, needed) < 0) {
        return -1;
    }
    std::memcpy(PyByteArray_AS_STRING(buf) + size, at, length);
    return 0;
}

// --- the collected texts: in the piece, or in their bytearrays -----------------------------

// Copies a span of the piece into its bytearray (empty then), which it mirrors from here on.
// 0, or -1 with MemoryError (the span is dropped then).
inline int spill(PyObject *buf, Span &span) {
    if (span.size == 0 || span.at == PyByteArray_AS_STRING(buf)) return 0;
    if (extend(buf, span.at, span.size) < 0) {
        span = Span{};
        return -1;
    }
    span.at = PyByteArray_AS_STRING(buf);
    return 0;
}

// The span after a change of its bytearray, which may have moved the bytes.
inline void mirror(PyObject *buf, Span &span) {
    span = Span{PyByteArray_AS_STRING(buf), size_t(PyByteArray_GET_SIZE(buf))};
}

// Adds a span of the piece to a text: taken as it is when it is the first and the piece is a
// bytes object, else appended in the bytearray. 0 or -1 (MemoryError).
inline int collect(const HttpParser *self, PyObject *buf, Span &span, const char *at,
                   size_t length) {
    if (length == 0) return 0;
    if (span.size == 0 && self->_spans_direct) {
        span = Span{at, length};
        return 0;
    }
    if (spill(buf, span) < 0 || extend(buf, at, length) < 0) return -1;
    mirror(buf, span);
    return 0;
}

// Empties a text. 0 or -1.
inline int drop(PyObject *buf, Span &span) {
    const bool collected = span.size != 0 && span.at == PyByteArray_AS_STRING(buf);
    span = Span{};
    return collected ? clear_bytearray(buf) : 0;
}

// Calls a method with vectorcall; args[0] is the receiver and args[-1] must be
// writable scratch (PY_VECTORCALL_ARGUMENTS_OFFSET).
inline PyObject *call_method(PyObject *name, PyObject **args, size_t nargs) {
    return PyObject_VectorcallMethod(name, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}
inline PyObject *call_method0(PyObject *name, PyObject *receiver) {
    PyObject *args[2] = {nullptr, receiver};
    return call_method(name, args + 1, 1);
}

}  // namespace ravelin

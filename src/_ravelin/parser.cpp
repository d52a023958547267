// HttpParser: construction, _init, feed_data, feed_eof, set_upgraded, the error
// mapping and cycle-collector support. The llhttp callbacks are in callbacks.cpp,
// the two published subclasses in request_parser.cpp and response_parser.cpp.
#include "parser.h"

#include <array>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "args.h"
#include "docs.h"
#include "known_headers.h"
#include "module.h"
#include "parser_internal.h"
#include "ref.h"
#include "services.h"
#include "trace.h"
#include "wire.h"

namespace ravelin {

using frame::Ref;

ParserNames names;

namespace {

const ParserOps kParserOps = parser_ops(on_status_complete);

inline HttpParser *as_parser(PyObject *op) {
    return reinterpret_cast<HttpParser *>(op);
}

// Every object field: None from allocation, released at deallocation.
std::array<PyObject **, 16> object_fields(HttpParser *self) {
    return {&self->_name_buf,      &self->_value_buf,
            &self->_protocol,      &self->_loop,
            &self->_timer,         &self->_url,
            &self->_line_buf,      &self->_path,
            &self->_reason,        &self->_headers,
            &self->_raw_headers,   &self->_messages,
            &self->_payload,       &self->_payload_exception,
            &self->_pending_error, &self->_encoding_header};
}

// Raises an exception instance, keeping the traceback it already carries.
int raise_object(Ref exc) {
    if (!exc) return -1;
    if (!PyExceptionInstance_Check(exc.get())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return -1;
    }
    PyObject *type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc.get())));
    PyObject *tb = PyException_GetTraceback(exc.get());
    PyErr_Restore(type, exc.release(), tb);
    return -1;
}

Ref latin1(const char *text) {
    if (text == nullptr) text = "";
    return Ref::steal(PyUnicode_DecodeLatin1(text, Py_ssize_t(std::strlen(text)), nullptr));
}

// The exception describing llhttp's current error, with llhttp's reason text.
Ref parser_error_from_errno(llhttp_t *state) {
    const char *cls;
    switch (llhttp_get_errno(state)) {
        case HPE_INVALID_METHOD:
        case HPE_INVALID_VERSION:
        case HPE_INVALID_STATUS:
            cls = "BadStatusLine";
            break;
        case HPE_INVALID_URL:
            cls = "InvalidURLError";
            break;
        default:
            cls = "BadHttpMessage";
            break;
    }
    Ref reason = latin1(llhttp_get_error_reason(state));
    if (!reason) return nullptr;
    Ref type = Ref::steal(lookup_name(cls));
    if (!type) return nullptr;
    return Ref::steal(PyObject_CallOneArg(type.get(), reason.get()));
}

// Parsing before _init completed would run llhttp over uninitialised memory or read
// fields of the wrong type; the published constructors always run it, so only a
// bypassed or failed __init__ gets here. A parser is not re-entrant: a callback that
// calls back into its own parser would overwrite the held view or reset llhttp
// while it runs.
int require_ready(HttpParser *self, const char *method) {
    if (self->_busy) {
        PyErr_Format(PyExc_RuntimeError,
                     "%.200s.%s() called from inside the parser's own callbacks",
                     Py_TYPE(self)->tp_name, method);
        return -1;
    }
    if (self->_initialised) return 0;
    PyErr_Format(PyExc_RuntimeError, "%.200s object is not initialised", Py_TYPE(self)->tp_name);
    return -1;
}

// Marks the parser as running for the life of a method call.
class Busy {
  public:
    explicit Busy(HttpParser *self) noexcept : self_(self) { self_->_busy = true; }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;
    ~Busy() {
        return_stage(self_);
        self_->_busy = false;
    }

  private:
    HttpParser *self_;
};

// The parse failure about to be raised carries the messages completed before it, so
// that a server can still answer them. A message whose body the failure cut short
// is not among them: its stream would never end. Only the parser's own exceptions
// get them: one raised by service or payload code may be shared.
int hand_over_messages(HttpParser *self, PyObject *exc, bool body_cut) {
    Ref family = Ref::steal(lookup_name("BadHttpMessage"));
    if (!family) return -1;
    const int member = PyObject_IsInstance(exc, family.get());
    if (member <= 0) return member;
    Ref fresh = Ref::steal(PyList_New(0));
    if (!fresh) return -1;
    Ref messages = Ref::steal(self->_messages);
    self->_messages = fresh.release();
    const Py_ssize_t n = PyList_GET_SIZE(messages.get());
    if (body_cut && n > 0 && PyList_SetSlice(messages.get(), n - 1, n, nullptr) < 0) return -1;
    return PyObject_SetAttr(exc, names.messages, messages.get());
}

PyObject *raise_parse_error(HttpParser *self) {
    Ref exc;
    bool own = true;
    if (self->_pending_error != Py_None) {
        exc = Ref::steal(self->_pending_error);
        self->_pending_error = Py_NewRef(Py_None);
        own = self->_pending_own;
        self->_pending_own = false;
    } else {
        exc = parser_error_from_errno(self->_llhttp_state);
        if (!exc) return nullptr;
    }
    // Taken before any code can run: the current message's pair is the last queued.
    const bool body_cut = self->_in_message && self->_head_queued;
    frame::set_none(self->_payload);
    if (own && hand_over_messages(self, exc.get(), body_cut) < 0) return nullptr;
    raise_object(std::move(exc));
    return nullptr;
}

// A tail slice counts bytes; a memoryview of wider items or several dimensions is
// sliced through its byte-format cast.
Ref tail_of(PyObject *data, Py_ssize_t at) {
    if (PyMemoryView_Check(data)) {
        const Py_buffer *view = PyMemoryView_GET_BUFFER(data);
        if (view->itemsize != 1 || view->ndim != 1) {
            Ref bytewise = Ref::steal(PyObject_CallMethod(data, "cast", "s", "B"));
            if (!bytewise) return nullptr;
            return Ref::steal(PySequence_GetSlice(bytewise.get(), at, PY_SSIZE_T_MAX));
        }
    }
    return Ref::steal(PySequence_GetSlice(data, at, PY_SSIZE_T_MAX));
}

// The texts still collected may point into the piece: copied before it is released. Should a
// copy fail, a text is incomplete, so the parser fails from here on as llhttp does after a
// callback's failure.
int keep_pending(HttpParser *self) {
    self->_spans_direct = false;
    if (spill(self->_name_buf, self->_name_span) == 0 &&
        spill(self->_value_buf, self->_value_span) == 0 &&
        spill(self->_line_buf, self->_line_span) == 0)
        return 0;
    self->_name_span = self->_value_span = self->_line_span = Span{};
    llhttp_t *state = self->_llhttp_state;
    state->error = HPE_INTERNAL;
    llhttp_set_error_reason(state, "Out of memory for a header");
    return -1;
}

// --- Python-visible methods -------------------------------------------------------

PyObject *feed_data(PyObject *op, PyObject *data) {
    frame::Traced traced("korvel._ravelin.HttpParser.feed_data");
    HttpParser *self = as_parser(op);
    if (require_ready(self, "feed_data") < 0) return traced.fail_null();
    Busy busy(self);
    if (PyObject_GetBuffer(data, &self->_view, PyBUF_SIMPLE) < 0) return traced.fail_null();

    llhttp_t *state = self->_llhttp_state;
    const char *start = static_cast<const char *>(self->_view.buf);
    self->_spans_direct = PyBytes_CheckExact(data);
    wire::piece_begins(self);
    const llhttp_errno_t err = llhttp_execute(state, start, size_t(self->_view.len));
    wire::piece_ends(self, err);
    if (keep_pending(self) < 0) {
        PyBuffer_Release(&self->_view);
        return traced.fail_null();
    }
    // When the flag is up but this call did not pause for the switch, the tail is
    // the whole argument.
    Py_ssize_t tail_at = 0;
    if (err == HPE_PAUSED_UPGRADE) {
        // The switch takes effect here, after the whole message that asked for it.
        llhttp_resume_after_upgrade(state);
        tail_at = llhttp_get_error_pos(state) - start;
        self->_upgraded = true;
        PyBuffer_Release(&self->_view);
    } else {
        PyBuffer_Release(&self->_view);
        if (PyErr_Occurred()) {
            // A failure no callback could store (message begin): raise it as it is.
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            frame::set_none(self->_payload);
            PyErr_Restore(type, value, tb);
            return traced.fail_null();
        }
        if (err != HPE_OK && !self->_payload_failed) return raise_parse_error(self);
    }

    Ref tail = self->_upgraded ? tail_of(data, tail_at)
                               : Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!tail) return traced.fail_null();
    Ref result = Ref::steal(PyTuple_New(3));
    if (!result) return traced.fail_null();
    Ref messages;
    if (PyList_GET_SIZE(self->_messages) > 0) {
        Ref fresh = Ref::steal(PyList_New(0));
        if (!fresh) return traced.fail_null();
        messages = Ref::steal(self->_messages);  // handed over to the caller
        self->_messages = fresh.release();
    } else {
        messages = Ref::steal(PyTuple_New(0));  // the shared empty tuple
        if (!messages) return traced.fail_null();
    }
    PyTuple_SET_ITEM(result.get(), 0, messages.release());
    PyTuple_SET_ITEM(result.get(), 1, Py_NewRef(self->_upgraded ? Py_True : Py_False));
    PyTuple_SET_ITEM(result.get(), 2, tail.release());
    return result.release();
}

PyObject *feed_eof(PyObject *op, PyObject *) {
    frame::Traced traced("korvel._ravelin.HttpParser.feed_eof");
    HttpParser *self = as_parser(op);
    if (require_ready(self, "feed_eof") < 0) return traced.fail_null();
    Busy busy(self);
    llhttp_t *state = self->_llhttp_state;
    if (self->_payload != Py_None) {
        if (state->flags & F_CHUNKED) {
            raise_named("TransferEncodingError",
                        "Not enough data for satisfy transfer length header.");
            return traced.fail_null();
        }
        if (state->flags & F_CONTENT_LENGTH) {
            raise_named("ContentLengthError", "Not enough data for satisfy content length header.");
            return traced.fail_null();
        }
        if (llhttp_get_errno(state) != HPE_OK) {
            Ref reason = latin1(llhttp_get_error_reason(state));
            if (!reason) return traced.fail_null();
            PyObject *args[1] = {reason.get()};
            raise_named("PayloadEncodingError", args, 1);
            return traced.fail_null();
        }
        Ref payload = Ref::ref(self->_payload);
        if (direct_stream.feeds(payload.get())) {
            if (direct_stream.api->feed_eof(payload.get()) < 0) return traced.fail_null();
        } else if (!Ref::steal(call_method0(names.feed_eof, payload.get()))) {
            return traced.fail_null();
        }
        Py_RETURN_NONE;
    }
    if (self->_in_message) {
        // A failed parser holds a refused head: nothing is built from it, nor from one
        // that the checks between its spans refuse.
        if (llhttp_get_errno(state) != HPE_OK || !wire::head_cut_acceptable(self)) Py_RETURN_NONE;
        if (self->ops->_on_headers_complete(self) < 0) return traced.fail_null();
        const Py_ssize_t n = PyList_GET_SIZE(self->_messages);
        if (n > 0) return Py_NewRef(PyTuple_GET_ITEM(PyList_GET_ITEM(self->_messages, n - 1), 0));
    }
    Py_RETURN_NONE;
}

PyObject *set_upgraded(PyObject *op, PyObject *val) {
    frame::Traced traced("korvel._ravelin.HttpParser.set_upgraded");
    const int flag = PyObject_IsTrue(val);
    if (flag < 0) return traced.fail_null();
    as_parser(op)->_upgraded = flag != 0;
    Py_RETURN_NONE;
}

// A parser holds a connection's live state (llhttp, a held view, payload streams):
// there is nothing to rebuild it from.
PyObject *no_pickling(PyObject *self) {
    PyErr_Format(PyExc_TypeError,
                 "cannot pickle '%.200s' object: the type has no default __reduce__",
                 Py_TYPE(self)->tp_name);
    return nullptr;
}

PyObject *parser_reduce(PyObject *self, PyObject *) {
    frame::Traced traced("korvel._ravelin.HttpParser.__reduce__");
    return no_pickling(self);
}

PyObject *parser_setstate(PyObject *self, PyObject *) {
    frame::Traced traced("korvel._ravelin.HttpParser.__setstate__");
    return no_pickling(self);
}

PyMethodDef parser_methods[] = {
    {"feed_data", feed_data, METH_O, docs::kFeedData},
    {"feed_eof", feed_eof, METH_NOARGS, docs::kFeedEof},
    {"set_upgraded", set_upgraded, METH_O, docs::kSetUpgraded},
    {"__reduce__", parser_reduce, METH_NOARGS, nullptr},
    {"__setstate__", parser_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// --- object lifecycle -------------------------------------------------------------

PyObject *parser_new(PyTypeObject *type, PyObject *, PyObject *) {
    return parser_alloc(type, &kParserOps);
}

Ref intern(const char *text) {
    return Ref::steal(PyUnicode_InternFromString(text));
}

// Every name is checked on its own: a load that failed part way leaves some set, and
// the next load completes the rest.
int make_names() {
    struct Entry {
        PyObject **slot;
        const char *text;
    };
    const Entry entries[] = {
        {&names.feed_data, "feed_data"},
        {&names.feed_eof, "feed_eof"},
        {&names.set_exception, "set_exception"},
        {&names.begin_http_chunk_receiving, "begin_http_chunk_receiving"},
        {&names.end_http_chunk_receiving, "end_http_chunk_receiving"},
        {&names.add, "add"},
        {&names.lower, "lower"},
        {&names.build, "build"},
        {&names.gzip, "gzip"},
        {&names.deflate, "deflate"},
        {&names.br, "br"},
        {&names.empty, ""},
        {&names.messages, "messages"},
    };
    for (const Entry &e : entries) {
        if (*e.slot != nullptr) continue;
        Ref s = intern(e.text);
        if (!s) return -1;
        *e.slot = s.release();  // kept for the life of the process
    }
    // Keyword names, interned so that a callee matches them by identity.
    struct Keywords {
        PyObject **slot;
        std::initializer_list<const char *> words;
    };
    const Keywords keywords[] = {
        {&names.kw_stream, {"timer", "loop", "limit"}},
        {&names.kw_origin, {"path", "query_string", "fragment", "encoded"}},
        {&names.kw_authority, {"authority", "encoded"}},
        {&names.kw_encoded, {"encoded"}},
    };
    for (const Keywords &k : keywords) {
        if (*k.slot != nullptr) continue;
        Ref tuple = Ref::steal(PyTuple_New(Py_ssize_t(k.words.size())));
        if (!tuple) return -1;
        Py_ssize_t i = 0;
        for (const char *word : k.words) {
            Ref s = intern(word);
            if (!s) return -1;
            PyTuple_SET_ITEM(tuple.get(), i++, s.release());
        }
        *k.slot = tuple.release();
    }
    return 0;
}

}  // namespace

// --- shared with the subclasses and the callbacks ---------------------------------

int parser_traverse(PyObject *op, visitproc visit, void *arg) {
    HttpParser *self = as_parser(op);
    Py_VISIT(self->_protocol);
    Py_VISIT(self->_loop);
    Py_VISIT(self->_timer);
    Py_VISIT(self->_url);
    Py_VISIT(self->_headers);
    Py_VISIT(self->_raw_headers);
    Py_VISIT(self->_messages);
    Py_VISIT(self->_payload);
    Py_VISIT(self->_payload_exception);
    Py_VISIT(self->_pending_error);
    Py_VISIT(self->_view.obj);
    return 0;
}

int parser_clear(PyObject *op) {
    HttpParser *self = as_parser(op);
    frame::set_none(self->_protocol);
    frame::set_none(self->_loop);
    frame::set_none(self->_timer);
    frame::set_none(self->_url);
    frame::set_none(self->_headers);
    frame::set_none(self->_raw_headers);
    frame::set_none(self->_messages);
    frame::set_none(self->_payload);
    frame::set_none(self->_payload_exception);
    frame::set_none(self->_pending_error);
    Py_CLEAR(self->_view.obj);
    return 0;
}

void parser_dealloc(PyObject *op) {
    HttpParser *self = as_parser(op);
    PyObject_GC_UnTrack(op);
    for (PyObject **field : object_fields(self)) Py_CLEAR(*field);
    free_seen_headers(std::exchange(self->_seen, nullptr));
    return_stage(self);
    free_stage(self->_stage);
    release_head_lines(std::exchange(self->_made, nullptr));
    Py_TYPE(op)->tp_free(op);
}

PyObject *parser_alloc(PyTypeObject *type, const ParserOps *ops) {
    PyObject *op = type->tp_alloc(type, 0);
    if (op == nullptr) return nullptr;
    HttpParser *self = as_parser(op);
    self->ops = &kParserOps;
    for (PyObject **field : object_fields(self)) *field = Py_NewRef(Py_None);
    self->_llhttp_state = &self->_llhttp;
    self->ops = ops;
    return op;
}

int parser_init(HttpParser *self, int parser_type, PyObject *protocol, PyObject *loop,
                int32_t limit, PyObject *timer, size_t max_line_size, size_t max_headers,
                size_t max_field_size, PyObject *payload_exception, bool response_with_body,
                bool read_until_eof, bool auto_decompress) {
    frame::Traced traced("korvel._ravelin.HttpParser._init");
    self->_initialised = false;
    self->_pending_own = false;
    self->_refusal = nullptr;
    self->_ext_size = 0;
    self->_wire = 0;
    self->_wire_fault = wire::kNoFault;
    llhttp_init(self->_llhttp_state, llhttp_type_t(parser_type), parser_settings(parser_type));
    self->_llhttp_state->data = self;  // borrowed: the state lives inside the parser
    self->_llhttp_state->content_length = 0;

    frame::set_field(self->_protocol, protocol);
    frame::set_field(self->_loop, loop);
    frame::set_field(self->_timer, timer);

    Ref line_buf = Ref::steal(PyByteArray_FromStringAndSize(nullptr, 0));
    if (!line_buf) return traced.fail();
    frame::set_field(self->_line_buf, std::move(line_buf));
    self->_line_span = Span{};
    frame::set_none(self->_payload);
    self->_payload_failed = false;
    frame::set_field(self->_payload_exception, payload_exception);
    Ref messages = Ref::steal(PyList_New(0));
    if (!messages) return traced.fail();
    frame::set_field(self->_messages, std::move(messages));
    Ref name_buf = Ref::steal(PyByteArray_FromStringAndSize(nullptr, 0));
    if (!name_buf) return traced.fail();
    frame::set_field(self->_name_buf, std::move(name_buf));
    Ref value_buf = Ref::steal(PyByteArray_FromStringAndSize(nullptr, 0));
    if (!value_buf) return traced.fail();
    frame::set_field(self->_value_buf, std::move(value_buf));
    self->_name_span = Span{};
    self->_value_span = Span{};
    self->_value_seen = false;

    self->_max_line_size = max_line_size;
    self->_max_headers = max_headers;
    self->_max_field_size = max_field_size;
    self->_response_with_body = response_with_body;
    self->_read_until_eof = read_until_eof;
    self->_upgraded = false;
    self->_auto_decompress = auto_decompress;
    frame::set_none(self->_encoding_header);

    frame::set_none(self->_pending_error);
    self->_limit = limit;
    self->_initialised = true;
    return 0;
}

PyObject *http_version(HttpParser *self) {
    const unsigned major = self->_llhttp_state->http_major;
    const unsigned minor = self->_llhttp_state->http_minor;
    if (major == 1 && minor == 1) return Py_NewRef(services.HttpVersion11);
    if (major == 1 && minor == 0) return Py_NewRef(services.HttpVersion10);
    frame::Traced traced("korvel._ravelin.HttpParser.http_version");
    Ref maj = Ref::steal(PyLong_FromUnsignedLong(major));
    if (!maj) return traced.fail_null();
    Ref min = Ref::steal(PyLong_FromUnsignedLong(minor));
    if (!min) return traced.fail_null();
    PyObject *args[2] = {maj.get(), min.get()};
    return PyObject_Vectorcall(services.HttpVersion, args, 2, nullptr);
}

int raise_named(const char *name, PyObject *const *args, size_t nargs) {
    Ref type = Ref::steal(lookup_name(name));
    if (!type) return -1;
    return raise_object(Ref::steal(PyObject_Vectorcall(type.get(), args, nargs, nullptr)));
}

int raise_named(const char *name, const char *message) {
    Ref text = Ref::steal(PyUnicode_FromString(message));
    if (!text) return -1;
    PyObject *args[1] = {text.get()};
    return raise_named(name, args, 1);
}

namespace {

constexpr std::array<const char *, 11> kInitParams = {
    "protocol",           "loop",           "limit",           "timer",
    "max_line_size",      "max_headers",    "max_field_size",  "payload_exception",
    "response_with_body", "read_until_eof", "auto_decompress",
};

int size_arg(PyObject *obj, size_t fallback, size_t *out) {
    if (obj == nullptr) {
        *out = fallback;
        return 0;
    }
    return frame::as_size(obj, out);
}

int bool_arg(PyObject *obj, bool fallback, bool *out) {
    if (obj == nullptr) {
        *out = fallback;
        return 0;
    }
    const int v = frame::as_bool(obj);
    if (v < 0) return -1;
    *out = v != 0;
    return 0;
}

}  // namespace

int parser_construct(HttpParser *self, PyObject *args, PyObject *kwargs, int parser_type) {
    if (self->_busy) return require_ready(self, "__init__");
    Busy busy(self);
    PyObject *argv[kInitParams.size()];
    if (frame::parse_tuple({"__init__", kInitParams, 3}, args, kwargs, argv) < 0) return -1;
    int32_t limit;
    size_t max_line_size, max_headers, max_field_size;
    bool response_with_body, read_until_eof, auto_decompress;
    if (frame::as_int32(argv[2], &limit) < 0) return -1;
    if (size_arg(argv[4], 8190, &max_line_size) < 0) return -1;
    if (size_arg(argv[5], 32768, &max_headers) < 0) return -1;
    if (size_arg(argv[6], 8190, &max_field_size) < 0) return -1;
    if (bool_arg(argv[8], true, &response_with_body) < 0) return -1;
    if (bool_arg(argv[9], false, &read_until_eof) < 0) return -1;
    if (bool_arg(argv[10], true, &auto_decompress) < 0) return -1;
    PyObject *timer = argv[3] != nullptr ? argv[3] : Py_None;
    PyObject *payload_exception = argv[7] != nullptr ? argv[7] : Py_None;
    return self->ops->_init(self, parser_type, argv[0], argv[1], limit, timer, max_line_size,
                            max_headers, max_field_size, payload_exception, response_with_body,
                            read_until_eof, auto_decompress);
}

// Slots not named here stay empty.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject HttpParserType = {
    .ob_base = KORVEL_TYPE_HEAD,
    .tp_name = "korvel._ravelin.HttpParser",
    .tp_basicsize = sizeof(HttpParser),
    .tp_dealloc = parser_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = parser_traverse,
    .tp_clear = parser_clear,
    .tp_methods = parser_methods,
    .tp_new = parser_new,
};
#pragma GCC diagnostic pop

int parser_types_ready() {
    if (make_names() < 0) return -1;
    if (PyType_Ready(&HttpParserType) < 0) return -1;
    if (PyType_Ready(&HttpRequestParserType) < 0) return -1;
    return PyType_Ready(&HttpResponseParserType);
}

}  // namespace ravelin

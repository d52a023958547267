// The llhttp callbacks of HttpParser and the operations they drive: start line and
// header collection under the size and count limits, message assembly, body and
// chunk delivery to the payload object.
//
// Callback error protocol: a callback runs its work, and when the work fails it keeps
// the exception in _pending_error (feed_data raises it once llhttp has stopped) and
// returns -1. Message begin and body spans differ; see there.
#include <cstdint>
#include <cstring>

#include "known_headers.h"
#include "methods.h"
#include "parser_internal.h"
#include "records.h"
#include "ref.h"
#include "services.h"
#include "trace.h"
#include "wire.h"

namespace ravelin {

HeadStage shared_stage{};
const HttpParser *shared_stage_user = nullptr;

using frame::Ref;

namespace {

inline HttpParser *parser_of(llhttp_t *state) {
    return static_cast<HttpParser *>(state->data);
}

// Takes the raised exception, normalised and carrying its traceback. Never null
// when an exception is set.
Ref fetch_exception() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
}

int store_error(HttpParser *self) {
    Ref exc = fetch_exception();
    // The refusal is still the very object refuse() raised: it stayed the pending
    // exception since (the traceback entries added on the way hold it while a collection
    // they start runs code), so it was never freed and the identity test is sound.
    self->_pending_own = exc && exc.get() == self->_refusal;
    self->_refusal = nullptr;
    frame::set_field(self->_pending_error, std::move(exc));
    return -1;
}

int line_too_long(HttpParser *self, const char *message, size_t limit, size_t size) {
    Ref text = Ref::steal(PyUnicode_FromString(message));
    if (!text) return -1;
    Ref lim = Ref::steal(PyLong_FromSize_t(limit));
    if (!lim) return -1;
    Ref got = Ref::steal(PyLong_FromSize_t(size));
    if (!got) return -1;
    PyObject *args[3] = {text.get(), lim.get(), got.get()};
    return refuse(self, "LineTooLong", args, 3);
}

// The offset of the first SP or HTAB in a name span, else `length`. A header name is
// a token, and whitespace before the colon is a known way to make two parsers
// disagree about a header.
inline size_t find_blank(const char *at, size_t length) {
    size_t i = 0;
    while (i < length && at[i] != ' ' && at[i] != '\t') ++i;
    return i;
}

// Whether a name span holds SP or HTAB: find_blank's answer for the test made on every
// name. The bytes are first tested eight at a time for one below '!' (the borrow of the
// subtraction shows in the high bit of such a byte, and only of such a byte); llhttp takes
// no name byte below '!' but a blank, so the byte loop runs only for a name that holds one.
inline bool has_blank(const char *at, size_t length) {
    constexpr uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
    const auto low_in = [](uint64_t word) { return (word - kOnes * '!') & ~word & kHigh; };
    uint64_t word, low;
    if (length < 8) {
        if (length < 4) return find_blank(at, length) < length;
        uint32_t first, last;  // the first four and the last four, overlapping
        std::memcpy(&first, at, sizeof first);
        std::memcpy(&last, at + length - 4, sizeof last);
        low = low_in(first | uint64_t(last) << 32);
    } else {
        size_t i = 0;
        low = 0;
        for (; i + 8 <= length && low == 0; i += 8) {
            std::memcpy(&word, at + i, sizeof word);
            low = low_in(word);
        }
        if (low == 0 && i != length) {
            std::memcpy(&word, at + length - 8, sizeof word);  // the last eight, overlapping
            low = low_in(word);
        }
    }
    return low != 0 && find_blank(at, length) < length;
}

// Refuses a header name holding whitespace, naming it up to its first blank: the
// same text however the name was split. With kNameBlank the blank is collected already.
int blank_in_name(HttpParser *self, const char *at, size_t length, bool begins_header) {
    const Span collected = self->_name_span;
    if (self->_wire & wire::kNameBlank) {
        at = collected.at;
        length = collected.size;
        begins_header = true;
    }
    length = find_blank(at, length) + 1;
    const size_t before = begins_header ? 0 : collected.size;
    Ref name = Ref::steal(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(before + length)));
    if (!name) return -1;
    if (before > 0) std::memcpy(PyBytes_AS_STRING(name.get()), collected.at, before);
    std::memcpy(PyBytes_AS_STRING(name.get()) + before, at, length);
    PyObject *args[1] = {name.get()};
    return refuse(self, "InvalidHeader", args, 1);
}

// A name span holding a blank, or one more span of such a name: refused once the name is
// known to be complete. A name that a piece's end cut off may yet turn out to be no name at
// all (a line without colon), which llhttp refuses as it finds out; so the outcome is the
// same however the line was split.
[[gnu::noinline]] int name_blank(HttpParser *self, const char *at, size_t length) {
    if (at + length != wire::piece_end(self))
        return blank_in_name(self, at, length, self->_value_seen);
    self->_wire |= wire::kNameBlank;
    return 0;
}

// llhttp accepts a line such as ": value" and reports an empty name for it; its value
// would be glued onto whatever name comes next, in this message or the next one.
inline bool name_missing(const HttpParser *self) {
    return self->_name_span.size == 0;
}

int empty_name(HttpParser *self) {
    return refuse(self, "BadHttpMessage", "Empty header name");
}

// --- message begin, start line, header spans --------------------------------------

// Without a handler of its own: a failure stays raised and feed_data raises it.
int cb_on_message_begin(llhttp_t *state) {
    frame::Traced traced("korvel._ravelin.cb_on_message_begin");
    HttpParser *self = parser_of(state);
    self->_in_message = true;
    self->_head_queued = false;
    self->_name_seen = false;
    self->_maybe_key1 = false;
    self->_ext_size = 0;
    self->_wire = 0;
    clear_stage(stage_of(self));
    return_stage(self);
    release_head_lines(std::exchange(self->_made, nullptr));
    self->_lazy = direct_mapping.usable() && head_mapping_api != nullptr;
    if (self->_lazy) {
        frame::set_none(self->_headers);
        frame::set_none(self->_raw_headers);
    } else {
        Ref headers = Ref::steal(PyObject_CallNoArgs(services.CIPlurimap));
        if (!headers) return traced.fail();
        frame::set_field(self->_headers, std::move(headers));
        // A new list each time: emptying the previous one in place saved too little to keep.
        Ref raw_headers = Ref::steal(PyList_New(0));
        if (!raw_headers) return traced.fail();
        frame::set_field(self->_raw_headers, std::move(raw_headers));
    }
    if (drop(self->_line_buf, self->_line_span) < 0) return traced.fail();
    frame::set_none(self->_path);
    frame::set_none(self->_reason);
    return 0;
}

// A request target or reason phrase span. The limit counts what the line holds
// already, so a line split into small pieces cannot grow past it.
int start_line_span(HttpParser *self, const char *at, size_t length, const char *where) {
    frame::Traced traced(where);
    if (wire::line_span(self, at, length) < 0) return traced.fail();
    const size_t total = self->_line_span.size + length;
    if (total > self->_max_line_size) {
        line_too_long(self, "Status line is too long", self->_max_line_size, total);
        return traced.fail();
    }
    return collect(self, self->_line_buf, self->_line_span, at, length);
}

int cb_on_url(llhttp_t *state, const char *at, size_t length) {
    HttpParser *self = parser_of(state);
    return start_line_span(self, at, length, "korvel._ravelin.cb_on_url") < 0 ? store_error(self)
                                                                              : 0;
}

int cb_on_status(llhttp_t *state, const char *at, size_t length) {
    HttpParser *self = parser_of(state);
    return start_line_span(self, at, length, "korvel._ravelin.cb_on_status") < 0 ? store_error(self)
                                                                                 : 0;
}

}  // namespace

// A response's version begins the checks of its status line (wire.h).
int cb_on_version(llhttp_t *state, const char *at, size_t length) {
    wire::start(parser_of(state), at, length, wire::kStatus);
    return 0;
}

namespace {

int header_field_span(HttpParser *self, const char *at, size_t length) {
    frame::Traced traced("korvel._ravelin.cb_on_header_field");
    if (wire::before_name(self, at, length) < 0) return traced.fail();
    if (self->ops->_on_status_complete(self) < 0) return traced.fail();
    const size_t collected = self->_name_span.size;
    // A span after a value begins the next header; the pending one is not counted.
    const bool begins_header = self->_value_seen || collected == 0;
    const size_t size = (self->_value_seen ? 0 : collected) + length;
    if (size > self->_max_field_size) {
        line_too_long(self, "Header name is too long", self->_max_field_size, size);
        return traced.fail();
    }
    if (((self->_wire & wire::kNameBlank) || has_blank(at, length)) &&
        name_blank(self, at, length) < 0)
        return traced.fail();
    if (begins_header) {
        // Header lines of this message so far, trailers included: the flushed ones,
        // the pending one, and the one this span begins.
        const size_t flushed =
            self->_lazy ? size_t(stage_of(self).count + (self->_made ? self->_made->count : 0))
            : PyList_Check(self->_raw_headers) ? size_t(PyList_GET_SIZE(self->_raw_headers))
                                               : 0;
        if (flushed + (self->_value_seen ? 1 : 0) + 1 > self->_max_headers) {
            refuse(self, "BadHttpMessage", "Too many headers");
            return traced.fail();
        }
    }
    if (self->ops->_on_header_field(self, at, length) < 0) return traced.fail();
    self->_name_seen = true;
    return 0;
}

int cb_on_header_field(llhttp_t *state, const char *at, size_t length) {
    HttpParser *self = parser_of(state);
    return header_field_span(self, at, length) < 0 ? store_error(self) : 0;
}

int header_value_span(HttpParser *self, const char *at, size_t length) {
    frame::Traced traced("korvel._ravelin.cb_on_header_value");
    bool space = false;
    if (wire::plain_gap(self, at, ": ")) {
        self->_wire_at = at + length;
    } else {
        if (self->_wire & wire::kNameBlank) {
            blank_in_name(self, at, length, false);
            return traced.fail();
        }
        if (wire::value_span(self, at, length, space) < 0) return traced.fail();
    }
    // An empty span with no name span before it is only llhttp catching up with a
    // head that feed_eof already completed.
    if (name_missing(self) && (length > 0 || self->_name_seen)) {
        empty_name(self);
        return traced.fail();
    }
    const size_t size = self->_value_span.size + (space ? 1 : 0) + length;
    if (size > self->_max_field_size) {
        line_too_long(self, "Header value is too long", self->_max_field_size, size);
        return traced.fail();
    }
    if (space) {
        if (spill(self->_value_buf, self->_value_span) < 0 || extend(self->_value_buf, " ", 1) < 0)
            return traced.fail();
        mirror(self->_value_buf, self->_value_span);
    }
    return self->ops->_on_header_value(self, at, length);
}

int cb_on_header_value(llhttp_t *state, const char *at, size_t length) {
    HttpParser *self = parser_of(state);
    return header_value_span(self, at, length) < 0 ? store_error(self) : 0;
}

// --- head complete, body, chunks, message complete --------------------------------

// 1xx, 204 and 304 responses end with their head whatever their length headers say, and
// so does every response when the client says it has none (the answer to a HEAD).
inline bool ends_with_head(const HttpParser *self, const llhttp_t *state) {
    const uint16_t status = state->status_code;
    return state->type == HTTP_RESPONSE &&
           (!self->_response_with_body || status / 100 == 1 || status == 204 || status == 304);
}

int headers_complete(HttpParser *self) {
    frame::Traced traced("korvel._ravelin.cb_on_headers_complete");
    if (wire::section_end(self) < 0) return traced.fail();
    if (self->_value_seen && name_missing(self)) {
        empty_name(self);
        return traced.fail();
    }
    if (self->ops->_on_status_complete(self) < 0) return traced.fail();
    // llhttp frames a body of 2**64 - 1 bytes, which no stream can carry: everything
    // after the head would silently become body.
    const llhttp_t *state = self->_llhttp_state;
    if ((state->flags & F_CONTENT_LENGTH) && state->content_length == UINT64_MAX) {
        refuse(self, "BadHttpMessage", "Content-Length is too large");
        return traced.fail();
    }
    if (wire::request_framing(self) < 0) return traced.fail();
    // Set as llhttp sets it when the callback returns 1, so that the record's should_close
    // and the choice of payload know the body is skipped.
    if (ends_with_head(self, state)) self->_llhttp_state->flags |= F_SKIPBODY;
    return self->ops->_on_headers_complete(self);
}

// 2 tells llhttp that the message has no body and the connection switches protocol
// right after the head: so for CONNECT and for a response that switches (a 101 has
// no content). A request asking for an upgrade switches only after its whole
// message, body included; with 0 llhttp reads the body first, then pauses. 1 tells it
// that the message ends with its head.
int cb_on_headers_complete(llhttp_t *state) {
    HttpParser *self = parser_of(state);
    if (headers_complete(self) < 0) return store_error(self);
    if (state->method == kMethodConnect && state->type == HTTP_REQUEST) return 2;
    if (state->upgrade != 0 && state->type != HTTP_REQUEST) return 2;
    if (state->flags & F_SKIPBODY) return 1;
    if (state->flags & F_CHUNKED) self->_wire |= wire::kTrailers;
    return 0;
}

// A failing payload gets the failure through set_exception (wrapped in
// _payload_exception when set), and parsing stops without raising: the package
// learns of it from the stream. Nothing goes to _pending_error.
int payload_failed(HttpParser *self, PyObject *payload) {
    Ref exc = fetch_exception();
    if (self->_payload_exception != Py_None) {
        Ref text = Ref::steal(PyObject_Str(exc.get()));
        if (!text) return -1;
        exc = Ref::steal(PyObject_CallOneArg(self->_payload_exception, text.get()));
        if (!exc) return -1;
    }
    if (direct_stream.feeds(payload)) {
        if (direct_stream.api->set_exception(payload, exc.get()) < 0) return -1;
    } else {
        PyObject *args[3] = {nullptr, payload, exc.get()};
        Ref done = Ref::steal(call_method(names.set_exception, args + 1, 2));
        if (!done) return -1;
    }
    self->_payload_failed = true;
    return -1;
}

// The bytes before a body span: chunk-size lines.
int body_framing(HttpParser *self, const char *at, size_t length) {
    frame::Traced traced("korvel._ravelin.cb_on_body");
    return wire::body_span(self, at, length) < 0 ? traced.fail() : 0;
}

int cb_on_body(llhttp_t *state, const char *at, size_t length) {
    HttpParser *self = parser_of(state);
    if (!wire::plain_body(self, at, length) && body_framing(self, at, length) < 0)
        return store_error(self);
    frame::Traced traced("korvel._ravelin.cb_on_body");
    Ref payload = Ref::ref(self->_payload);
    // A piece that is all body (a large upload read after its head) is handed on as the
    // caller's bytes object itself: it cannot change, and a copy would cost as much as
    // the rest of the span's way to the reader.
    PyObject *whole = self->_view.obj;
    if (whole == nullptr || !PyBytes_CheckExact(whole) || at != self->_view.buf ||
        Py_ssize_t(length) != self->_view.len)
        whole = nullptr;
    if (direct_stream.feeds(payload.get())) {
        // The stream copies the span (or takes `whole`) before any Python code runs.
        if (direct_stream.api->feed(payload.get(), at, Py_ssize_t(length), whole) == 0) return 0;
        return payload_failed(self, payload.get());
    }
    Ref body = whole != nullptr ? Ref::ref(whole)
                                : Ref::steal(PyBytes_FromStringAndSize(at, Py_ssize_t(length)));
    if (!body) return traced.fail();
    Ref size = Ref::steal(PyLong_FromSize_t(length));
    if (!size) return traced.fail();
    PyObject *args[4] = {nullptr, payload.get(), body.get(), size.get()};
    Ref done = Ref::steal(call_method(names.feed_data, args + 1, 3));
    if (done) return 0;
    return payload_failed(self, payload.get());
}

int message_complete(HttpParser *self) {
    frame::Traced traced("korvel._ravelin.cb_on_message_complete");
    // Refused while the message is still in progress: its body never ended.
    if (wire::message_end(self) < 0) return traced.fail();
    self->_in_message = false;
    self->_head_queued = false;
    if (self->_value_seen && name_missing(self)) {
        empty_name(self);
        return traced.fail();
    }
    // The last trailer line of a chunked message is still pending: it belongs to
    // this message, and nothing of it may reach the next one.
    if (self->ops->_process_header(self) < 0) return traced.fail();
    // Nothing reads the message's lines from here on: they go now, while they are still in
    // the cache, and not when the connection's next request begins.
    clear_stage(stage_of(self));
    return_stage(self);
    release_head_lines(std::exchange(self->_made, nullptr));
    return self->ops->_on_message_complete(self);
}

int cb_on_message_complete(llhttp_t *state) {
    HttpParser *self = parser_of(state);
    return message_complete(self) < 0 ? store_error(self) : 0;
}

int cb_on_chunk_header(llhttp_t *state) {
    HttpParser *self = parser_of(state);
    self->_ext_size = 0;  // the size line is read: the next chunk counts afresh
    return self->ops->_on_chunk_header(self) < 0 ? store_error(self) : 0;
}

// Chunk extensions carry nothing the package reads, but llhttp would take any amount
// of them: the names and values of one chunk's size line share the line limit.
int chunk_extension_span(HttpParser *self, size_t length, const char *where) {
    frame::Traced traced(where);
    const size_t size = self->_ext_size + length;
    if (size > self->_max_line_size) {
        line_too_long(self, "Chunk extensions are too long", self->_max_line_size, size);
        return traced.fail();
    }
    self->_ext_size = size;
    return 0;
}

int cb_on_chunk_extension_name(llhttp_t *state, const char *, size_t length) {
    HttpParser *self = parser_of(state);
    return chunk_extension_span(self, length, "korvel._ravelin.cb_on_chunk_extension_name") < 0
               ? store_error(self)
               : 0;
}

int cb_on_chunk_extension_value(llhttp_t *state, const char *, size_t length) {
    HttpParser *self = parser_of(state);
    return chunk_extension_span(self, length, "korvel._ravelin.cb_on_chunk_extension_value") < 0
               ? store_error(self)
               : 0;
}

int cb_on_chunk_complete(llhttp_t *state) {
    HttpParser *self = parser_of(state);
    return self->ops->_on_chunk_complete(self) < 0 ? store_error(self) : 0;
}

// The content coding the parser decodes, from the Content-Encoding value; None for
// anything else (lists, unknown or prefixed codings, surrounding spaces).
Ref content_coding(PyObject *value) {
    Ref lowered = Ref::steal(call_method0(names.lower, value));
    if (!lowered) return nullptr;
    if (PyUnicode_Check(lowered.get())) {
        for (PyObject *known : {names.gzip, names.deflate, names.br}) {
            const int cmp = PyUnicode_Compare(lowered.get(), known);
            if (cmp == -1 && PyErr_Occurred()) return nullptr;
            if (cmp == 0) return lowered;
        }
    }
    return Ref::ref(Py_None);
}

// Rule order: a length, chunking, CONNECT, then a response body read until the end
// of input. The length headers of a response that ends with its head frame no body.
bool has_body(const HttpParser *self, const llhttp_t *state, bool chunked) {
    const uint64_t length = state->content_length;
    if (!(state->flags & F_SKIPBODY)) {
        if (length > 0 && length < UINT64_MAX) return true;
        if (chunked) return true;
    }
    if (state->method == kMethodConnect) return true;
    return state->status_code >= 199 && length == 0 && self->_read_until_eof;
}

Ref new_stream(HttpParser *self) {
    if (direct_stream.makes())
        return Ref::steal(direct_stream.api->new_stream(self->_protocol, self->_limit, self->_timer,
                                                        self->_loop));
    Ref limit = Ref::steal(PyLong_FromLong(self->_limit));
    if (!limit) return nullptr;
    PyObject *args[5] = {nullptr, self->_protocol, self->_timer, self->_loop, limit.get()};
    return Ref::steal(PyObject_Vectorcall(services.StreamReader, args + 1,
                                          1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names.kw_stream));
}

}  // namespace

// --- virtual operations -----------------------------------------------------------

int on_header_field(HttpParser *self, const char *at, size_t length) {
    if (self->_value_seen && self->ops->_process_header(self) < 0) return -1;
    return collect(self, self->_name_buf, self->_name_span, at, length);
}

int on_header_value(HttpParser *self, const char *at, size_t length) {
    if (collect(self, self->_value_buf, self->_value_span, at, length) < 0) return -1;
    self->_value_seen = true;
    return 0;
}

namespace {

// A line added to the mapping as it comes: a head's without the native mapping, a trailer.
int add_line(HttpParser *self, PyObject *name, PyObject *value) {
    // A direct add needs the very native type.
    Ref headers = Ref::ref(self->_headers);
    if (direct_mapping.usable() && Py_IS_TYPE(headers.get(), direct_mapping.api->ciplurimap_type)) {
        if (direct_mapping.api->add(headers.get(), name, value) < 0) return -1;
    } else if (headers.get() != Py_None) {
        // Python code runs and may add anything: the membership test at head end decides.
        self->_maybe_key1 = true;
        PyObject *args[4] = {nullptr, headers.get(), name, value};
        Ref added = Ref::steal(call_method(names.add, args + 1, 3));
        if (!added) return -1;
    }
    if (name == services.CONTENT_ENCODING) frame::set_field(self->_encoding_header, value);
    // Every ASCII spelling of a known name gives its constant, so only the constant itself
    // or a name with other letters (which str.lower may fold onto ASCII ones) can be it.
    if (name == services.SEC_WEBSOCKET_KEY1 || (!self->_maybe_key1 && !PyUnicode_IS_ASCII(name)))
        self->_maybe_key1 = true;
    return 0;
}

// Whether the bytes are all ASCII, read a word at a time.
bool ascii(const char *at, Py_ssize_t size) {
    uint64_t high = 0;
    Py_ssize_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, at + i, sizeof word);
        high |= word;
    }
    for (; i < size; ++i) high |= static_cast<unsigned char>(at[i]);
    return (high & 0x8080808080808080u) == 0;
}

// A line of a lazy head: staged, with what the head's end reads of it now.
int stage_header(HttpParser *self, const char *name, Py_ssize_t name_size, const char *value,
                 Py_ssize_t value_size) {
    const int index = known_row(name, name_size);
    PyObject *known = index >= 0 ? PyTuple_GET_ITEM(services.known_headers, index) : nullptr;
    // The one value the head's end reads is made now.
    PyObject *text = nullptr;
    if (stage_line(staging(self), self->_seen, index, name, name_size, value, value_size,
                   known == services.CONTENT_ENCODING, text) < 0)
        return -1;
    if (known == services.CONTENT_ENCODING) frame::set_field(self->_encoding_header, text);
    // Known names are ASCII; another name with other letters may fold onto the refused one.
    if (known == services.SEC_WEBSOCKET_KEY1 ||
        (known == nullptr && !self->_maybe_key1 && !ascii(name, name_size)))
        self->_maybe_key1 = true;
    return 0;
}

// The first trailer of a lazy head: the head's mapping, which the trailers go to, is made now
// unless a read of the record made it first. A chunked message seldom has any, so this stays
// out of the per-line path.
[[gnu::noinline, gnu::cold]] int map_trailers(HttpParser *self) {
    ++self->_made->owners;
    HeldLines head(self->_made);
    head.get()->keeps_mapping = true;
    Ref mapping = head_mapping(head.get());
    if (!mapping) return -1;
    frame::set_field(self->_headers, std::move(mapping));
    return 0;
}

}  // namespace

int process_header(HttpParser *self) {
    const Py_ssize_t name_size = Py_ssize_t(self->_name_span.size);
    if (name_size == 0) return 0;
    frame::Traced traced("korvel._ravelin.HttpParser._process_header");
    const char *name = self->_name_span.at;
    const Py_ssize_t value_size = Py_ssize_t(self->_value_span.size);
    const char *value = value_size > 0 ? self->_value_span.at : "";
    // A lazy message's lines are staged, its trailers (after its head, whose lines are made)
    // also added to the mapping of the head.
    if (self->_made != nullptr && self->_lazy && self->_headers == Py_None &&
        map_trailers(self) < 0)
        return traced.fail();
    const bool mapped = !self->_lazy || self->_headers != Py_None;
    HeaderObjects line;
    if (self->_lazy && stage_header(self, name, name_size, value, value_size) < 0)
        return traced.fail();
    if (mapped && (header_objects(self->_seen, name, name_size, value, value_size, line) < 0 ||
                   add_line(self, line.name.get(), line.value.get()) < 0))
        return traced.fail();

    if (drop(self->_name_buf, self->_name_span) < 0 ||
        drop(self->_value_buf, self->_value_span) < 0)
        return traced.fail();
    self->_value_seen = false;
    self->_name_seen = false;
    if (self->_lazy) return 0;
    Ref pair = Ref::steal(PyTuple_New(2));
    if (!pair) return traced.fail();
    PyTuple_SET_ITEM(pair.get(), 0, line.raw_name.release());
    PyTuple_SET_ITEM(pair.get(), 1, line.raw_value.release());
    // Two bytes objects can never be part of a cycle: keep the pair out of the
    // collector's way, as it would itself decide at its first pass.
    PyObject_GC_UnTrack(pair.get());
    return PyList_Append(self->_raw_headers, pair.get());
}

namespace {

// The pairs tuple of a head, copied from the pairs list.
Ref head_pairs(HttpParser *self) {
    // Held across the tuple's allocation, as the list's size is read again after it.
    const Ref held = Ref::ref(self->_raw_headers);
    PyObject *list = held.get();
    if (!PyList_Check(list)) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    // Not PyList_AsTuple: it reads the list's size and items before allocating the tuple,
    // and the collection that allocation may run can hand the list (the parser's traverse
    // shows it) to Python code that changes it.
    const Py_ssize_t n = PyList_GET_SIZE(list);
    Ref pairs = Ref::steal(PyTuple_New(n));
    if (!pairs) return pairs;
    if (PyList_GET_SIZE(list) != n) {
        PyErr_SetString(PyExc_RuntimeError, "the header list changed while it was copied");
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(pairs.get(), i, Py_NewRef(PyList_GET_ITEM(list, i)));
    // A tuple of untracked byte pairs holds nothing the collector needs to see.
    PyObject_GC_UnTrack(pairs.get());
    return pairs;
}

}  // namespace

namespace {

// The lines of a lazy head for its record, one owner of them. The parser keeps an owner
// until the message ends: feed_eof may complete it again (after a new init), and its head
// then holds the same lines and the trailers staged since.
HeadLines *head_lines(HttpParser *self) {
    HeadStage &stage = stage_of(self);
    if (self->_made == nullptr || stage.count > 0) {
        HeadLines *made = take_head_lines(stage, self->_made);
        if (made == nullptr) return nullptr;
        release_head_lines(std::exchange(self->_made, made));
    }
    return_stage(self);  // emptied
    ++self->_made->owners;
    return self->_made;
}

}  // namespace

int on_headers_complete(HttpParser *self) {
    frame::Traced traced("korvel._ravelin.HttpParser._on_headers_complete");
    if (self->ops->_process_header(self) < 0) return traced.fail();
    llhttp_t *state = self->_llhttp_state;
    PyObject *method = http_method_str(state->method);  // borrowed, shared per method
    // Transfer-Encoding in an HTTP/1.0 message: the framing cannot be trusted, so the
    // connection closes after it whatever Connection says.
    const bool before_11 =
        state->http_major < 1 || (state->http_major == 1 && state->http_minor < 1);
    const bool should_close = !llhttp_should_keep_alive(state) ||
                              (before_11 && (state->flags & F_TRANSFER_ENCODING) != 0);
    const bool upgrade = state->upgrade != 0;
    const bool chunked = (state->flags & F_CHUNKED) != 0;
    Ref raw_headers, headers;  // null for a lazy head: its record makes them when read
    HeldLines lines(self->_lazy ? head_lines(self) : nullptr);
    bool direct = self->_lazy;
    if (self->_lazy) {
        if (lines.get() == nullptr) return traced.fail();
        // Its trailers go to the mapping its records show.
        if (chunked) lines.get()->keeps_mapping = true;
        if (self->_headers != Py_None) {
            // This message's head was made before: the mapping is the one its trailers
            // went to.
            Ref mapping = Ref::ref(self->_headers);
            headers = Ref::steal(head_mapping_api->new_proxy(mapping.get()));
            if (!headers) return traced.fail();
        } else if (self->_maybe_key1) {
            // A name that may fold onto the refused one needs the mapping's own test.
            Ref mapping = mapping_of_lines(lines.get());
            if (!mapping) return traced.fail();
            headers = Ref::steal(head_mapping_api->new_proxy(mapping.get()));
            if (!headers) return traced.fail();
            frame::set_field(self->_headers, std::move(mapping));
        }
    } else {
        raw_headers = head_pairs(self);
        if (!raw_headers) return traced.fail();
        Ref mapping = Ref::ref(self->_headers);
        direct = direct_mapping.usable() &&
                 Py_IS_TYPE(mapping.get(), direct_mapping.api->ciplurimap_type);
        headers = Ref::steal(direct ? direct_mapping.api->new_proxy(mapping.get())
                                    : PyObject_CallOneArg(services.CIPlurimapProxy, mapping.get()));
        if (!headers) return traced.fail();
    }

    // The native mapping holds only what this head added, so the membership test is needed
    // only when one of those names may be the refused one.
    const int has_key1 = direct && !self->_maybe_key1
                             ? 0
                             : PySequence_Contains(headers.get(), services.SEC_WEBSOCKET_KEY1);
    if (has_key1 < 0) return traced.fail();
    if (has_key1 == 1) {
        refuse(self, "InvalidHeader", &services.SEC_WEBSOCKET_KEY1, 1);
        return traced.fail();
    }

    Ref encoding = Ref::ref(Py_None);
    if (self->_encoding_header != Py_None) {
        Ref value = Ref::steal(self->_encoding_header);
        self->_encoding_header = Py_NewRef(Py_None);
        encoding = content_coding(value.get());
        if (!encoding) return traced.fail();
    }

    Ref version = Ref::steal(self->ops->http_version(self));
    if (!version) return traced.fail();
    Ref record;
    if (state->type == HTTP_REQUEST) {
        record = Ref::steal(new_request_message(method, self->_path, version.get(), headers.get(),
                                                raw_headers.get(), should_close, encoding.get(),
                                                upgrade, chunked, self->_url, lines.release()));
    } else {
        record = Ref::steal(new_response_message(
            version.get(), int32_t(state->status_code), self->_reason, headers.get(),
            raw_headers.get(), should_close, encoding.get(), upgrade, chunked, lines.release()));
    }
    if (!record) return traced.fail();

    Ref payload =
        has_body(self, state, chunked) ? new_stream(self) : Ref::ref(services.EMPTY_PAYLOAD);
    if (!payload) return traced.fail();
    frame::set_field(self->_payload, payload.get());
    if (encoding.get() != Py_None && self->_auto_decompress) {
        PyObject *args[2] = {payload.get(), encoding.get()};
        Ref deflate = Ref::steal(PyObject_Vectorcall(services.DeflateBuffer, args, 2, nullptr));
        if (!deflate) return traced.fail();
        frame::set_field(self->_payload, std::move(deflate));
    }
    // Without response_with_body a response ends with its head (cb_on_headers_complete); a
    // request's body still goes to the stream, which nobody reads.
    PyObject *handed = self->_response_with_body ? payload.get() : services.EMPTY_PAYLOAD;

    Ref pair = Ref::steal(PyTuple_New(2));
    if (!pair) return traced.fail();
    PyTuple_SET_ITEM(pair.get(), 0, record.release());
    PyTuple_SET_ITEM(pair.get(), 1, Py_NewRef(handed));
    if (PyList_Append(self->_messages, pair.get()) < 0) return traced.fail();
    self->_head_queued = true;
    return 0;
}

int on_message_complete(HttpParser *self) {
    frame::Traced traced("korvel._ravelin.HttpParser._on_message_complete");
    if (direct_empty.skips_feed_eof(self->_payload)) {
        frame::set_none(self->_payload);
        return 0;
    }
    Ref payload = Ref::ref(self->_payload);
    if (direct_stream.feeds(payload.get())) {
        if (direct_stream.api->feed_eof(payload.get()) < 0) return traced.fail();
    } else if (!Ref::steal(call_method0(names.feed_eof, payload.get()))) {
        return traced.fail();
    }
    frame::set_none(self->_payload);
    return 0;
}

int on_chunk_header(HttpParser *self) {
    frame::Traced traced("korvel._ravelin.HttpParser._on_chunk_header");
    Ref payload = Ref::ref(self->_payload);
    if (direct_stream.feeds(payload.get())) return direct_stream.api->begin_chunk(payload.get());
    return Ref::steal(call_method0(names.begin_http_chunk_receiving, payload.get())) ? 0 : -1;
}

int on_chunk_complete(HttpParser *self) {
    frame::Traced traced("korvel._ravelin.HttpParser._on_chunk_complete");
    Ref payload = Ref::ref(self->_payload);
    if (direct_stream.feeds(payload.get())) return direct_stream.api->end_chunk(payload.get());
    return Ref::steal(call_method0(names.end_http_chunk_receiving, payload.get())) ? 0 : -1;
}

int on_status_complete(HttpParser *) {
    return 0;
}

namespace {

llhttp_settings_t make_settings(int parser_type) {
    llhttp_settings_t made;
    llhttp_settings_init(&made);
    llhttp_settings_t *settings = &made;
    if (parser_type == HTTP_RESPONSE) settings->on_version = cb_on_version;
    settings->on_message_begin = cb_on_message_begin;
    settings->on_url = cb_on_url;
    settings->on_status = cb_on_status;
    settings->on_header_field = cb_on_header_field;
    settings->on_header_value = cb_on_header_value;
    settings->on_headers_complete = cb_on_headers_complete;
    settings->on_body = cb_on_body;
    settings->on_message_complete = cb_on_message_complete;
    settings->on_chunk_header = cb_on_chunk_header;
    settings->on_chunk_complete = cb_on_chunk_complete;
    settings->on_chunk_extension_name = cb_on_chunk_extension_name;
    settings->on_chunk_extension_value = cb_on_chunk_extension_value;
    return made;
}

}  // namespace

const llhttp_settings_t *parser_settings(int parser_type) {
    static const llhttp_settings_t request = make_settings(HTTP_REQUEST);
    static const llhttp_settings_t response = make_settings(HTTP_RESPONSE);
    return parser_type == HTTP_RESPONSE ? &response : &request;
}

int refuse(HttpParser *self, const char *name, PyObject *const *args, size_t nargs) {
    raise_named(name, args, nargs);
    if (PyErr_Occurred()) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        self->_refusal = value;  // compared by identity only, in store_error
        PyErr_Restore(type, value, tb);
    }
    return -1;
}

int refuse(HttpParser *self, const char *name, const char *message) {
    Ref text = Ref::steal(PyUnicode_FromString(message));
    if (!text) return -1;
    PyObject *args[1] = {text.get()};
    return refuse(self, name, args, 1);
}

}  // namespace ravelin

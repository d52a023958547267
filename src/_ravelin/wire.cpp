// The checks of wire.h that do not run on every span.
#include "wire.h"

#include <cstring>

#include "ref.h"

namespace ravelin::wire {

using frame::Ref;

namespace {

inline bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A status code is three digits after one SP; the SP after it may end the line.
bool status_ok(const HttpParser *self, bool reason_follows) {
    const uint8_t n = self->_status_size;
    const char *s = self->_status_bytes;
    if (n != 4 && n != 5) return false;
    if (s[0] != ' ' || !is_digit(s[1]) || !is_digit(s[2]) || !is_digit(s[3])) return false;
    return n == 5 ? s[4] == ' ' : !reason_follows;
}

// ASCII letters compared without case (the locale's tolower would fold others as well).
bool equal_folded(const char *a, size_t n, const char *lower) {
    if (std::strlen(lower) != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

bool is_transfer_encoding(PyObject *pair) {
    if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) return false;
    PyObject *name = PyTuple_GET_ITEM(pair, 0);
    return PyBytes_CheckExact(name) &&
           equal_folded(PyBytes_AS_STRING(name), size_t(PyBytes_GET_SIZE(name)),
                        "transfer-encoding");
}

// The first coding of a Transfer-Encoding value other than chunked: its offset and size.
// Codings are separated by commas, each may carry parameters after a ";".
bool other_coding(const char *s, Py_ssize_t n, Py_ssize_t *at, Py_ssize_t *size) {
    Py_ssize_t i = 0;
    while (i < n) {
        while (i < n && (is_blank(s[i]) || s[i] == ',')) ++i;
        const Py_ssize_t begin = i;
        while (i < n && s[i] != ',' && s[i] != ';' && !is_blank(s[i])) ++i;
        if (i > begin && !equal_folded(s + begin, size_t(i - begin), "chunked")) {
            *at = begin;
            *size = i - begin;
            return true;
        }
        while (i < n && s[i] != ',') ++i;
    }
    return false;
}

}  // namespace

const char *scan(HttpParser *self, const char *p, const char *end, bool to_blank) {
    if (self->_wire_fault != kNoFault) return end;
    uint16_t w = self->_wire;
    while (p < end) {
        const char c = *p++;
        if (w & kCr) {
            w &= ~kCr;
            if (c != '\n') {
                self->_wire_fault = kBareCr;
                w |= kFault;
                break;
            }
        } else if (c == '\r') {
            w |= kCr;
            continue;
        } else if (c != '\n') {
            w &= ~kLineStart;
            if (w & kStatus) {
                if (self->_status_size < sizeof self->_status_bytes)
                    self->_status_bytes[self->_status_size] = c;
                if (self->_status_size <= sizeof self->_status_bytes) ++self->_status_size;
            }
            continue;
        }
        // A line end: LF, or CR LF.
        if (w & kStatus) {
            w &= ~kStatus;
            if (!status_ok(self, false)) {
                self->_wire_fault = kBadStatus;
                w |= kFault;
                break;
            }
        }
        if (to_blank && (w & kLineStart)) {
            self->_wire = w & ~(kLineEnded | kLineStart);
            return p;
        }
        w |= kLineEnded | kLineStart;
    }
    self->_wire = w;
    return end;
}

int refuse_fault(HttpParser *self) {
    if (self->_wire_fault == kBadStatus)
        return refuse(self, "BadStatusLine", "Status code is not three digits after one space");
    return refuse(self, "BadHttpMessage", "Bare CR: a CR not followed by LF outside the body");
}

int reason_begins(HttpParser *self, const char *at) {
    const char *from = self->_wire_at;
    // The status line whole in this piece, as it usually comes.
    if (self->_wire == (kOn | kStatus) && self->_status_size == 0 && at - from == 5 &&
        from[0] == ' ' && is_digit(from[1]) && is_digit(from[2]) && is_digit(from[3]) &&
        from[4] == ' ') {
        self->_wire = kOn;
        return 0;
    }
    if (before_span(self, at) < 0) return -1;
    if (!(self->_wire & kStatus)) return 0;
    self->_wire &= ~kStatus;
    if (status_ok(self, true)) return 0;
    self->_wire_fault = kBadStatus;
    self->_wire |= kFault;
    return refuse_fault(self);
}

int section_end_checked(HttpParser *self) {
    if (!(self->_wire & kOn)) return 0;
    self->_wire &= ~kVersion;
    const char *stop = scan(self, self->_wire_at, piece_end(self), true);
    if (self->_wire_fault != kNoFault) return refuse_fault(self);
    self->_wire_at = stop;
    self->_wire |= kCheck;
    return 0;
}

int name_span(HttpParser *self, const char *at, size_t length) {
    const uint16_t w = self->_wire;
    if (w & kVersion) {
        // The first name after a request line: llhttp checked the version and its line end.
        if (self->_wire_fault != kNoFault) return refuse_fault(self);
        self->_wire = (w & ~(kVersion | kCr)) | kLineEnded | kLineStart;
    } else if (before_span(self, at) < 0) {
        return -1;
    }
    after_span(self, at, length);
    self->_wire &= ~(kFold | kCheck);
    return 0;
}

int body_span(HttpParser *self, const char *at, size_t length) {
    // The usual chunk-size line: the line end after the previous chunk's data (none before
    // the first chunk), a size with perhaps extensions, and a line end.
    const char *from = self->_wire_at;
    if ((self->_wire & ~(kQuiet | kCheck)) == kOn && at - from >= 3 &&
        std::memcmp(at - 2, "\r\n", 2) == 0) {
        const char *p = std::memcmp(from, "\r\n", 2) == 0 ? from + 2 : from;
        while (p < at - 2 && *p != '\r' && *p != '\n') ++p;
        if (p == at - 2) {
            self->_wire_at = at + length;
            self->_wire |= kCheck | (length == 0 ? kLineEnded | kLineStart : 0);
            return 0;
        }
    }
    if (before_span(self, at) < 0) return -1;
    after_span(self, at, length);
    self->_wire |= kCheck;
    return 0;
}

namespace {

int folded_value(HttpParser *self, const char *&at, size_t &length, bool folded, bool &space) {
    PyObject *buf = self->_value_buf;
    if (spill(buf, self->_value_span) < 0) return -1;
    if (folded) {
        if (self->_llhttp_state->type == HTTP_REQUEST)
            return refuse(self, "BadHttpMessage", "Obsolete line folding in a header value");
        // The blanks that end the line before the fold belong to the fold.
        const char *bytes = PyByteArray_AS_STRING(buf);
        const Py_ssize_t size = PyByteArray_GET_SIZE(buf);
        Py_ssize_t kept = size;
        while (kept > 0 && is_blank(bytes[kept - 1])) --kept;
        if (kept < size && PyByteArray_Resize(buf, kept) < 0) return -1;
        mirror(buf, self->_value_span);
        self->_wire |= kFold;
    }
    // The blanks that begin the continuation too; they may go on in the next span.
    while (length > 0 && is_blank(*at)) {
        ++at;
        --length;
    }
    if (length == 0) return 0;
    self->_wire &= ~kFold;
    space = PyByteArray_GET_SIZE(buf) > 0;
    return 0;
}

}  // namespace

int value_span(HttpParser *self, const char *&at, size_t &length, bool &space) {
    if (before_span(self, at) < 0) return -1;
    if (length == 0) self->_wire |= kEmptyValue;
    const bool folded = length != 0 && (self->_wire & kLineEnded) != 0;
    after_span(self, at, length);
    // A value without a name continues nothing: the caller refuses it.
    if (self->_name_span.size == 0) return 0;
    if (folded || (self->_wire & kFold)) return folded_value(self, at, length, folded, space);
    return 0;
}

int request_framing_checked(HttpParser *self) {
    const llhttp_t *state = self->_llhttp_state;
    const bool length = (state->flags & F_CONTENT_LENGTH) != 0;
    // The last header line of the head is still pending.
    if (self->ops->_process_header(self) < 0) return -1;
    Ref value;                     // what `coding` points into: the pair's bytes, or the stage
    const char *coding = nullptr;  // the value holding a coding other than chunked
    Py_ssize_t at = 0, size = 0;
    if (self->_lazy) {
        static const int row = known_row("transfer-encoding", 17);
        const HeadStage &stage = stage_of(self);
        for (Py_ssize_t i = 0; i < stage.count; ++i) {
            const HeadLine &line = stage.lines[i];
            if (line.index != row) continue;
            if (length)
                return refuse(self, "BadHttpMessage",
                              "Content-Length can't be present with Transfer-Encoding");
            const char *text = line.raw_value != nullptr ? PyBytes_AS_STRING(line.raw_value)
                                                         : stage.text + line.value_at;
            if (other_coding(text, Py_ssize_t(line.value_size), &at, &size)) {
                coding = text;
                break;
            }
        }
    } else {
        Ref pairs = Ref::ref(self->_raw_headers);
        if (!PyList_Check(pairs.get())) return 0;
        // Nothing in the loop can run Python code: the items stay the list's.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
            PyObject *pair = PyList_GET_ITEM(pairs.get(), i);
            if (!is_transfer_encoding(pair)) continue;
            // llhttp reads an empty Transfer-Encoding as absent, and the body by its length.
            if (length)
                return refuse(self, "BadHttpMessage",
                              "Content-Length can't be present with Transfer-Encoding");
            PyObject *raw = PyTuple_GET_ITEM(pair, 1);
            if (PyBytes_CheckExact(raw) &&
                other_coding(PyBytes_AS_STRING(raw), PyBytes_GET_SIZE(raw), &at, &size)) {
                value = Ref::ref(raw);
                coding = PyBytes_AS_STRING(raw);
                break;
            }
        }
    }
    // A final coding other than chunked leaves the length unknown, which llhttp refuses.
    if (coding == nullptr || !(state->flags & F_CHUNKED)) return 0;
    // Decoding runs no Python code: the stage stays as it is.
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(coding + at, size, "surrogateescape"));
    if (!text) return -1;
    Ref lowered = Ref::steal(call_method0(names.lower, text.get()));
    if (!lowered) return -1;
    PyObject *args[1] = {lowered.get()};
    return refuse(self, "UnsupportedTransferCoding", args, 1);
}

bool head_cut_acceptable(const HttpParser *self) {
    if (self->_wire_fault != kNoFault || (self->_wire & kNameBlank)) return false;
    return !(self->_wire & kStatus) || status_ok(self, false);
}

}  // namespace ravelin::wire

// Checks of the bytes llhttp reads leniently: the line ends, the status code's digits, the
// header lines that continue a value, and the framing headers of a request.
//
// llhttp reports only spans; the bytes between them (the separators, the line ends, the
// status code, the chunk-size lines) it reads on its own. Where it reads them loosely two
// parsers can frame the same bytes differently: a CR without LF ends its line and hides
// the next byte, so that a front end and this parser see different headers or message
// ends. From a message's first span to its end, the bytes between spans are checked here
// as each next span, the end of the head or the end of the message arrives (body spans
// are content and stay unchecked). A check that a piece's end cut off keeps a few bits of
// state for the next piece; a fault found there is refused by the next callback.
//
// Each callback first tests for the usual case, the usual separator and nothing pending,
// which costs a few instructions; everything else goes out of line.
#pragma once

#include <cstring>

#include "parser_internal.h"

namespace ravelin::wire {

// Bits of HttpParser::_wire.
enum : uint16_t {
    kOn = 1,            // inside a message, from its first span: bytes outside spans are checked
    kCr = 2,            // the last byte checked is a CR: the next one must be LF
    kLineEnded = 4,     // a line ended since the last span
    kLineStart = 8,     // the last byte checked ended a line: a line end now ends a blank line
    kStatus = 16,       // response: the bytes between the version and the reason are collected
    kTrailers = 32,     // a chunked body follows the head: a trailer section ends the message
    kVersion = 64,      // request: the rest of the request line, which llhttp checks itself
    kFold = 128,        // response: a folded value goes on; its leading blanks are dropped
    kNameBlank = 256,   // the pending name holds a blank; refused once it is complete
    kEmptyValue = 512,  // an empty value arrived: perhaps an empty Transfer-Encoding
    kFault = 1024,      // _wire_fault holds a fault: no callback takes the usual path
    kCheck = 2048,      // the next name's line start was read by no check of llhttp's
};

// Bits that leave the usual case usual.
inline constexpr uint16_t kQuiet = kTrailers | kEmptyValue;

// HttpParser::_wire_fault: a fault found between callbacks, refused by the next one.
enum : uint8_t { kNoFault, kBareCr, kBadStatus };

// The end of the piece llhttp is reading.
inline const char *piece_end(const HttpParser *self) {
    return static_cast<const char *>(self->_view.buf) + self->_view.len;
}

// Nothing pending, and the bytes since the last span are the two of `pair`.
inline bool plain_gap(const HttpParser *self, const char *at, const char (&pair)[3]) {
    const char *from = self->_wire_at;
    return (self->_wire & ~kQuiet) == kOn && at - from == 2 && std::memcmp(from, pair, 2) == 0;
}

// Checks [p, end); with `to_blank`, stops after the line end that closes a blank line and
// returns where, else returns `end`. A fault goes to _wire_fault.
[[gnu::noinline]] const char *scan(HttpParser *self, const char *p, const char *end, bool to_blank);

// Raises the exception for _wire_fault. Returns -1.
[[gnu::noinline]] int refuse_fault(HttpParser *self);

// Before a span that starts at `at`: the bytes since the previous span. 0, or -1 with the
// refusal raised.
inline int before_span(HttpParser *self, const char *at) {
    if (!(self->_wire & kOn)) return 0;
    if (at != self->_wire_at) scan(self, self->_wire_at, at, false);
    return self->_wire_fault == kNoFault ? 0 : refuse_fault(self);
}

// After a span: the checks go on from its end. Its bytes are line content; an empty span
// has none (llhttp reports an empty value after its line end, and cuts spans at a piece's
// end).
inline void after_span(HttpParser *self, const char *at, size_t length) {
    self->_wire_at = at + length;
    if (length != 0) self->_wire &= ~(kLineEnded | kLineStart);
}

// The first span of a message, a request's target or a response's version, turns the
// checks on from its end.
inline void start(HttpParser *self, const char *at, size_t length, uint16_t bits) {
    self->_wire = kOn | bits;
    self->_wire_fault = kNoFault;
    self->_status_size = 0;
    self->_wire_at = at + length;
}

// The status line's reason phrase begins at `at`: the bytes since the version must be
// " ddd ". 0, or -1 with the refusal raised.
[[gnu::noinline]] int reason_begins(HttpParser *self, const char *at);

// A request target or reason phrase span.
inline int line_span(HttpParser *self, const char *at, size_t length) {
    if (!(self->_wire & kOn)) {
        start(self, at, length, kVersion);
        return 0;
    }
    if (self->_wire & kStatus) {
        if (reason_begins(self, at) < 0) return -1;
    } else if (before_span(self, at) < 0) {
        return -1;
    }
    after_span(self, at, length);
    self->_wire |= kCheck;
    return 0;
}

// A header name span after anything but a value. 0, or -1 with the refusal raised.
[[gnu::noinline]] int name_span(HttpParser *self, const char *at, size_t length);

// A header name span. After a value that is not empty llhttp takes nothing but CR LF or LF
// before the next name, so only a name after anything else (the status line, the
// chunk-size lines before the trailers: kCheck) needs its bytes checked.
inline int before_name(HttpParser *self, const char *at, size_t length) {
    if ((self->_wire & ~kQuiet) != kOn) return name_span(self, at, length);
    self->_wire_at = at + length;
    return 0;
}

// A header value span after anything but ": ", or with something pending. A value span
// that comes after a line end continues the previous line (obsolete line folding): a
// request is refused; in a response the fold and the blanks around it become one SP.
// Updates the span to the part to append, and `space` to whether the SP goes before it.
// 0, or -1 with the refusal raised.
[[gnu::noinline]] int value_span(HttpParser *self, const char *&at, size_t &length, bool &space);

// A body span after anything but the end of the head or of the previous body span: the
// chunk-size lines. 0, or -1 with the refusal raised.
[[gnu::noinline]] int body_span(HttpParser *self, const char *at, size_t length);

inline bool plain_body(HttpParser *self, const char *at, size_t length) {
    if (at != self->_wire_at || (self->_wire & ~(kQuiet | kCheck)) != kOn) return false;
    self->_wire_at = at + length;
    self->_wire |= kCheck;
    return true;
}

// The end of a head, or of a chunked message's trailer section: checks up to the blank
// line that ends it. 0, or -1 with the refusal raised.
[[gnu::noinline]] int section_end_checked(HttpParser *self);

inline int section_end(HttpParser *self) {
    const char *from = self->_wire_at;
    if ((self->_wire & ~(kQuiet | kCheck)) == kOn && piece_end(self) - from >= 4 &&
        std::memcmp(from, "\r\n\r\n", 4) == 0) {
        self->_wire_at = from + 4;
        self->_wire |= kCheck;
        return 0;
    }
    return section_end_checked(self);
}

// The end of a message: a chunked one ends with its trailer section. The checks stop
// until the next message's first span. 0, or -1 with the refusal raised.
inline int message_end(HttpParser *self) {
    if ((self->_wire & kTrailers) && section_end(self) < 0) return -1;
    if (self->_wire_fault != kNoFault) return refuse_fault(self);
    self->_wire = 0;
    return 0;
}

// Requests: Content-Length with Transfer-Encoding, and codings other than chunked, which
// the parser does not decode. 0, or -1 with the refusal raised.
[[gnu::noinline]] int request_framing_checked(HttpParser *self);

inline int request_framing(HttpParser *self) {
    const llhttp_t *state = self->_llhttp_state;
    // llhttp refuses a Content-Length with a Transfer-Encoding that has a value; an empty one
    // comes as an empty value span.
    const bool suspect = (state->flags & F_TRANSFER_ENCODING) ||
                         ((state->flags & F_CONTENT_LENGTH) && (self->_wire & kEmptyValue));
    return state->type == HTTP_REQUEST && suspect ? request_framing_checked(self) : 0;
}

// A head that the end of input cut short is built only when nothing checked so far
// refuses it: no fault, no name with a blank, and a valid status code.
bool head_cut_acceptable(const HttpParser *self);

// feed_data is about to run llhttp over a piece / llhttp returned `err` for it.
inline void piece_begins(HttpParser *self) {
    self->_wire_at = static_cast<const char *>(self->_view.buf);
}
inline void piece_ends(HttpParser *self, llhttp_errno_t err) {
    if ((self->_wire & kOn) && err == HPE_OK) scan(self, self->_wire_at, piece_end(self), false);
    self->_wire_at = nullptr;
}

}  // namespace ravelin::wire

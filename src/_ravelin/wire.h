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
#pragma once

#include "parser_internal.h"

namespace ravelin::wire {

// Bits of HttpParser::_wire.
enum : uint8_t {
    kOn = 1,         // inside a message, from its first span: bytes outside spans are checked
    kCr = 2,         // the last byte checked is a CR: the next one must be LF
    kLineEnded = 4,  // a line ended since the last span
    kLineStart = 8,  // the last byte checked ended a line: a line end now ends a blank line
    kStatus = 16,    // response: the bytes between the version and the reason are collected
    kTrailers = 32,  // a chunked body follows the head: a trailer section ends the message
};

// HttpParser::_wire_fault: a fault found between callbacks, refused by the next one.
enum : uint8_t { kNoFault, kBareCr, kBadStatus };

// The end of the piece llhttp is reading.
inline const char *piece_end(const HttpParser *self) {
    return static_cast<const char *>(self->_view.buf) + self->_view.len;
}

// Checks [p, end); with `to_blank`, stops after the line end that closes a blank line and
// returns where, else returns `end`. A fault goes to _wire_fault.
const char *scan(HttpParser *self, const char *p, const char *end, bool to_blank);

// Raises the exception for _wire_fault. Returns -1.
int refuse_fault(HttpParser *self);

// Before a span that starts at `at`: the bytes since the previous span. 0, or -1 with the
// refusal raised.
inline int before_span(HttpParser *self, const char *at) {
    const uint8_t w = self->_wire;
    if (!(w & kOn)) return 0;
    const char *from = self->_wire_at;
    // The usual separators, CR LF before a name and ": " before a value, take no loop.
    if (at - from == 2 && !(w & (kCr | kStatus)) && from[0] == '\r' && from[1] == '\n')
        self->_wire = w | kLineEnded | kLineStart;
    else if (at - from == 2 && !(w & (kCr | kStatus)) && from[0] == ':' && from[1] == ' ')
        self->_wire = w & ~kLineStart;
    else if (at != from)
        scan(self, from, at, false);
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
inline void start(HttpParser *self, const char *at, size_t length, uint8_t bits) {
    self->_wire = kOn | bits;
    self->_wire_fault = kNoFault;
    self->_status_size = 0;
    self->_wire_at = at + length;
}

// The status line's reason phrase begins: the bytes before it must be " ddd ". 0, or -1
// with the refusal raised.
int status_before_reason(HttpParser *self);

// A request target or reason phrase span.
inline int line_span(HttpParser *self, const char *at, size_t length) {
    if (!(self->_wire & kOn)) {
        start(self, at, length, 0);
        return 0;
    }
    if (before_span(self, at) < 0) return -1;
    if ((self->_wire & kStatus) && status_before_reason(self) < 0) return -1;
    after_span(self, at, length);
    return 0;
}

// The end of a head, or of a chunked message's trailer section: checks up to the blank
// line that ends it. 0, or -1 with the refusal raised.
int section_end(HttpParser *self);

// The end of a message: a chunked one ends with its trailer section. The checks stop
// until the next message's first span. 0, or -1 with the refusal raised.
inline int message_end(HttpParser *self) {
    if ((self->_wire & kTrailers) && section_end(self) < 0) return -1;
    if (self->_wire_fault != kNoFault) return refuse_fault(self);
    self->_wire = 0;
    return 0;
}

// A value span that comes after a line end continues the previous line (obsolete line
// folding): a request is refused; in a response the fold and the blanks around it become
// one SP. Updates the span to the part to append, and `space` to whether the SP goes
// before it. 0, or -1 with the refusal raised.
int folded_value(HttpParser *self, const char *&at, size_t &length, bool folded, bool &space);

// Requests: Content-Length with Transfer-Encoding, and codings other than chunked, which
// the parser does not decode. 0, or -1 with the refusal raised.
int request_framing(HttpParser *self);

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

// Docstrings of the parser module's types and methods. A first line "name(...)" ended
// by "\n--\n\n" is the text signature: the interpreter strips it from __doc__ and
// gives it to inspect.signature.
#pragma once

namespace ravelin::docs {

// Adjacent string literals join with nothing between them, so a class name placed right before
// this macro gives "HttpRequestParser(protocol, loop, ...". The interpreter takes a type's
// signature only when the text starts with the type's own name and "(", and it gives up at a blank
// line before the ")\n--\n\n" marker; the whole text would then stay in __doc__. Defaults are read
// as Python expressions, hence None and True.
#define KORVEL_PARSER_SIGNATURE                                                  \
    "(protocol, loop, limit, timer=None, max_line_size=8190, max_headers=32768," \
    " max_field_size=8190, payload_exception=None, response_with_body=True,"     \
    " read_until_eof=False, auto_decompress=True)\n--\n\n"

// Starts in mid-line, because both users end their own text with "stream. " just before it; a
// newline at the front would break that line. Both parsers get the full list, so a request
// parser's help also describes the two response options.
#define KORVEL_PARSER_OPTIONS                                                              \
    "protocol is the connection's protocol object; each body stream calls its\n"           \
    "pause_reading() and resume_reading() for flow control. loop and timer are handed\n"   \
    "to every body stream; limit is the stream's flow-control window in bytes.\n"          \
    "max_line_size bounds the request target or reason phrase and the chunk extensions\n"  \
    "of one chunk, max_field_size one header name and one header value, max_headers the\n" \
    "header lines of one message (trailers included). payload_exception, when set,\n"      \
    "is the class that wraps a failure of a body stream. With response_with_body false\n"  \
    "a response has no body (the answer to a HEAD): it ends with its head and is paired\n" \
    "with EMPTY_PAYLOAD. read_until_eof reads a response body without length or\n"         \
    "chunking until feed_eof(). auto_decompress decodes gzip, deflate and br bodies on\n"  \
    "their way into the stream.\n"

// inline constexpr gives one array with static storage however many sources include the header, so
// a pointer to it stays valid for the whole run.
inline constexpr const char kRequestParser[] =
    "HttpRequestParser" KORVEL_PARSER_SIGNATURE
    "Incremental parser of the HTTP/1.x requests arriving on one connection.\n\n"
    "Feed it the received bytes in pieces of any size with feed_data(); it returns a\n"
    "(RawRequestMessage, stream) pair per request head and pushes each body into its\n"
    "stream. " KORVEL_PARSER_OPTIONS;

// Last use of the two macros, which are undefined right after it. An edit to a default or an
// option there reaches both parsers' help.
inline constexpr const char kResponseParser[] =
    "HttpResponseParser" KORVEL_PARSER_SIGNATURE
    "Incremental parser of the HTTP/1.x responses arriving on one connection.\n\n"
    "Feed it the received bytes in pieces of any size with feed_data(); it returns a\n"
    "(RawResponseMessage, stream) pair per response head and pushes each body into its\n"
    "stream. " KORVEL_PARSER_OPTIONS;

#undef KORVEL_PARSER_SIGNATURE
#undef KORVEL_PARSER_OPTIONS

// $self marks the bound argument, which inspect drops, and the slash makes data positional-only: a
// bound method shows (data, /). As an example of the failure rule, two complete heads followed by
// a malformed third raise an error whose messages list holds two pairs.
inline constexpr const char kFeedData[] =
    "feed_data($self, data, /)\n--\n\n"
    "Parse the next piece of the connection's input; return (messages, upgraded, tail).\n\n"
    "data is any object with the buffer protocol; it is parsed in place and not kept.\n"
    "messages is a list of the (record, stream) pairs whose heads completed since the\n"
    "last return, in order, or () when there are none. upgraded is True once the\n"
    "connection switched protocol (a CONNECT, an accepted Upgrade, a 101 response);\n"
    "tail is then the bytes of data after the switch (for the call that switched: the\n"
    "bytes after the message), in data's own type, and b'' otherwise.\n\n"
    "Malformed input raises a BadHttpMessage subclass (BadStatusLine, InvalidURLError,\n"
    "LineTooLong, InvalidHeader, ...). Such a parse failure carries the attribute\n"
    "messages: the list of pairs completed before it in order, which this call would\n"
    "otherwise have returned, so that they can still be answered. A failed parser\n"
    "stays failed: later calls raise again. A failing body stream gets the error\n"
    "through set_exception() instead, and parsing stops without raising.\n"
    "Calling it from inside the parser's own callbacks raises RuntimeError.";

inline constexpr const char kFeedEof[] =
    "feed_eof($self, /)\n--\n\n"
    "Tell the parser that the connection's input ended.\n\n"
    "Ends a body read until end of input and returns None. Inside a body with a length\n"
    "or chunking, raises ContentLengthError or TransferEncodingError. Inside a head,\n"
    "builds the message from what arrived and returns its record; the pair comes back\n"
    "from the next feed_data(). After a parse failure it builds nothing and returns None.";

// The signature is only descriptive: the interpreter doesn't enforce it, so it must be changed
// together with the method's own argument handling.
inline constexpr const char kSetUpgraded[] =
    "set_upgraded($self, val, /)\n--\n\n"
    "Set whether the connection counts as switched; set_upgraded(False) after declining\n"
    "an Upgrade, then feed the tail back as the next request.";

// The literals join without a separator, so the space that opens the second one keeps the argument
// list readable. None of the ten fields has a default.
inline constexpr const char kRequestMessage[] =
    "RawRequestMessage(method, path, version, headers, raw_headers, should_close,"
    " compression, upgrade, chunked, url)\n--\n\n"
    "Read-only record of one request head, as the parser hands it over.";

// Seven of these nine fields also occur in the request record and share the field texts below;
// code and reason are the response's own.
inline constexpr const char kResponseMessage[] =
    "RawResponseMessage(version, code, reason, headers, raw_headers, should_close,"
    " compression, upgrade, chunked)\n--\n\n"
    "Read-only record of one response head, as the parser hands it over.";

// With the slash right after $self, a bound call shows just (**changes), so fields are given by
// keyword, as in record._replace(path='/x').
inline constexpr const char kReplace[] =
    "_replace($self, /, **changes)\n--\n\n"
    "Return a copy of the record with the given fields replaced.";

// Fields of both records.
inline constexpr const char kMethod[] = "The request method, such as 'GET'.";
inline constexpr const char kPath[] = "The request target as received, decoded as text.";
inline constexpr const char kVersion[] = "The HTTP version, an HttpVersion(major, minor).";
inline constexpr const char kCode[] = "The status code.";
inline constexpr const char kReason[] = "The reason phrase, '' when there is none.";
inline constexpr const char kHeaders[] =
    "Read-only case-insensitive view of the headers (trailers are added as they arrive).";
// Repeated lines stay separate pairs, and a name keeps its received case: HOST stays b'HOST' here,
// while the mapping's key is the shared constant.
inline constexpr const char kRawHeaders[] =
    "The header lines of the head as (name, value) bytes pairs, as received.";
inline constexpr const char kShouldClose[] = "True when the connection closes after this message.";
inline constexpr const char kCompression[] =
    "The body's content coding, 'gzip', 'deflate' or 'br', else None.";
// This is about the message's request to switch, while upgraded from feed_data() tells whether the
// connection did switch.
inline constexpr const char kUpgrade[] = "True when the message asks to switch protocols.";
inline constexpr const char kChunked[] = "True when the body uses chunked transfer coding.";
inline constexpr const char kUrl[] = "The request target as a URL.";

}  // namespace ravelin::docs

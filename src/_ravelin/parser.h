// HttpParser and its two published subclasses.
#pragma once

#include <Python.h>

namespace ravelin {

extern PyTypeObject HttpParserType;
extern PyTypeObject HttpRequestParserType;
extern PyTypeObject HttpResponseParserType;

// Readies HttpParser, then HttpRequestParser and HttpResponseParser on it. 0 or -1.
int parser_types_ready();

}  // namespace ravelin

// Known header names: one shared fieldnames constant per well-known name.
#pragma once

#include <Python.h>

#include <cstdint>

#include "known_headers_table.h"
#include "ref.h"

// The generated matcher: the index into the known-header table, or -1.
// Reads only bytes [0, count); allocates nothing; safe from any thread.
extern "C" __attribute__((visibility("default"))) int find_header(const char *name, int count);

namespace ravelin {

// The fieldnames attribute names of the table rows, in index order.
extern const char *const kKnownHeaderConstants[kKnownHeaderCount];

// Builds services.known_headers from the module's `fieldnames`. 0 or -1.
int build_known_header_table(PyObject *module_dict);

// The four objects of one received header line: its name and value as received (bytes)
// and as the mapping gets them (str). A known name gives the table's shared constant;
// any other name, and every value, is decoded as UTF-8 with surrogateescape.
struct HeaderObjects {
    frame::Ref raw_name, raw_value, name, value;
    bool shared = false;  // the raw objects are the ones kept for the next line like it
};

// The objects one parser last made for each known name. A connection sends the same lines
// again with every request (Host, User-Agent, Accept...), and bytes and str are immutable, so
// an equal line is given the same objects instead of copying and decoding it again. Strong
// references, owned by the parser, so they go with its connection. One block from the
// interpreter's allocator: this header, then a row per known name seen so far (a connection
// uses a few of them), grown as more are seen.
struct alignas(PyObject *) SeenHeaders {
    struct Row {
        PyObject *raw_name, *raw_value, *value;
    };
    uint8_t at[kKnownHeaderCount];  // 1 + the row of each known name; 0 before it is seen
    uint8_t count, capacity;        // rows in use and rows allocated

    Row *rows() noexcept { return reinterpret_cast<Row *>(this + 1); }
};
static_assert(sizeof(SeenHeaders) % alignof(SeenHeaders::Row) == 0, "rows follow the header");

// Releases the table and what it holds (null is allowed).
void free_seen_headers(SeenHeaders *seen) noexcept;

// Fills `out` for the bytes of a header line, sharing the objects of an equal line in
// `seen` (made on first use, moved as it grows). 0, or -1 with the exception set.
int header_objects(SeenHeaders *&seen, const char *name, Py_ssize_t name_size, const char *value,
                   Py_ssize_t value_size, HeaderObjects &out);

}  // namespace ravelin

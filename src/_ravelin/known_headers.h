// Known header names: one shared fieldnames constant per well-known name.
#pragma once

#include <Python.h>

// The generated matcher: index 0..76 into the known-header table, or -1.
// Reads only bytes [0, count); allocates nothing; safe from any thread.
extern "C" __attribute__((visibility("default"))) int find_header(const char *name, int count);

namespace ravelin {

// Number of rows of the known-header table.
inline constexpr int kKnownHeaderCount = 77;

// The fieldnames attribute names of the table rows, in index order.
extern const char *const kKnownHeaderConstants[kKnownHeaderCount];

// Builds services.known_headers from the module's `fieldnames`. 0 or -1.
int build_known_header_table(PyObject *module_dict);

// The header name object for the bytes of `raw_name`: the table's shared constant
// for a known name, else the bytes decoded as UTF-8 with surrogateescape.
// New reference, or null with the exception set.
PyObject *find_header_name(PyObject *raw_name);

}  // namespace ravelin

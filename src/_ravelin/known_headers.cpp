// The known-header table and the name objects for received header names.
#include "known_headers.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "parser_internal.h"
#include "ref.h"
#include "services.h"
#include "trace.h"

namespace ravelin {

int build_known_header_table(PyObject *module_dict) {
    using frame::Ref;
    Ref table = Ref::steal(PyTuple_New(kKnownHeaderCount));
    if (!table) return -1;
    for (int i = 0; i < kKnownHeaderCount; ++i) {
        // Looked up for every row, as the module namespace holds it at this point.
        // Held: the attribute lookup may run code that rebinds the name.
        Ref fieldnames = Ref::ref(PyDict_GetItemString(module_dict, "fieldnames"));
        if (!fieldnames) {
            PyErr_SetString(PyExc_NameError, "name 'fieldnames' is not defined");
            return -1;
        }
        PyObject *constant = PyObject_GetAttrString(fieldnames.get(), kKnownHeaderConstants[i]);
        if (constant == nullptr) return -1;
        PyTuple_SET_ITEM(table.get(), i, constant);
    }
    Py_XSETREF(services.known_headers, table.release());
    return 0;
}

namespace {

using frame::Ref;

// Values up to this size are kept for reuse; longer ones are rarely repeated byte for byte.
constexpr Py_ssize_t kSharedValueSize = 256;

bool holds(PyObject *bytes, const char *at, Py_ssize_t size) {
    return bytes != nullptr && PyBytes_GET_SIZE(bytes) == size &&
           std::memcmp(PyBytes_AS_STRING(bytes), at, size_t(size)) == 0;
}

Ref decode_utf8(const char *data, Py_ssize_t size) {
    if (size == 0) return Ref::ref(names.empty);
    return Ref::steal(PyUnicode_DecodeUTF8(data, size, "surrogateescape"));
}

Ref new_bytes(const char *at, Py_ssize_t size) {
    return Ref::steal(PyBytes_FromStringAndSize(at, size));
}

int unknown_header(const char *name, Py_ssize_t name_size, const char *value, Py_ssize_t value_size,
                   HeaderObjects &out) {
    out.raw_name = new_bytes(name, name_size);
    if (!out.raw_name) return -1;
    out.raw_value = new_bytes(value, value_size);
    if (!out.raw_value) return -1;
    {
        frame::Traced traced("korvel._ravelin.find_header");
        out.name = decode_utf8(name, name_size);
        if (!out.name) return -1;
    }
    out.value = decode_utf8(value, value_size);
    return out.value ? 0 : -1;
}

}  // namespace

void free_seen_headers(SeenHeaders *seen) noexcept {
    if (seen == nullptr) return;
    for (int i = 0; i < seen->count; ++i) {
        SeenHeaders::Row &row = seen->rows()[i];
        Py_XDECREF(row.raw_name);
        Py_XDECREF(row.raw_value);
        Py_XDECREF(row.value);
    }
    PyMem_Free(seen);
}

namespace {

// The row of known name `index` in `seen`, made (and the table made or grown) when it has
// none yet; null with MemoryError. Releases nothing, so no Python code runs.
SeenHeaders::Row *seen_row(SeenHeaders *&seen, int index) {
    constexpr int kFirstRows = 16;
    if (seen != nullptr && seen->at[index] != 0) return &seen->rows()[seen->at[index] - 1];
    const int count = seen == nullptr ? 0 : seen->count;
    const int capacity = seen == nullptr ? 0 : seen->capacity;
    if (count == capacity) {
        const int grown = capacity == 0 ? kFirstRows : std::min(2 * capacity, kKnownHeaderCount);
        auto *block = static_cast<SeenHeaders *>(
            PyMem_Realloc(seen, sizeof(SeenHeaders) + size_t(grown) * sizeof(SeenHeaders::Row)));
        if (block == nullptr) {
            PyErr_NoMemory();
            return nullptr;
        }
        if (seen == nullptr) std::memset(block, 0, sizeof(SeenHeaders));
        block->capacity = uint8_t(grown);
        seen = block;
    }
    SeenHeaders::Row &row = seen->rows()[seen->count++];
    row = {nullptr, nullptr, nullptr};
    seen->at[index] = seen->count;
    return &row;
}

}  // namespace

int header_objects(SeenHeaders *&seen, const char *name, Py_ssize_t name_size, const char *value,
                   Py_ssize_t value_size, HeaderObjects &out) {
    const int index = name_size <= INT_MAX ? find_header(name, int(name_size)) : -1;
    if (index < 0) return unknown_header(name, name_size, value, value_size, out);
    // The table moves only here, so the row stays valid across the allocations below
    // (which may run Python code, but never this parser's).
    SeenHeaders::Row *row = seen_row(seen, index);
    if (row == nullptr) return -1;
    SeenHeaders::Row &last = *row;
    out.name = Ref::ref(PyTuple_GET_ITEM(services.known_headers, index));
    if (holds(last.raw_name, name, name_size)) {
        out.raw_name = Ref::ref(last.raw_name);
    } else {
        out.raw_name = new_bytes(name, name_size);
        if (!out.raw_name) return -1;
        Py_XSETREF(last.raw_name, Py_NewRef(out.raw_name.get()));
    }
    out.shared = value_size <= kSharedValueSize;
    if (out.shared && holds(last.raw_value, value, value_size)) {
        out.raw_value = Ref::ref(last.raw_value);
        out.value = Ref::ref(last.value);
        return 0;
    }
    out.raw_value = new_bytes(value, value_size);
    if (!out.raw_value) return -1;
    out.value = decode_utf8(value, value_size);
    if (!out.value) return -1;
    if (out.shared) {
        Py_XSETREF(last.raw_value, Py_NewRef(out.raw_value.get()));
        Py_XSETREF(last.value, Py_NewRef(out.value.get()));
    }
    return 0;
}

}  // namespace ravelin

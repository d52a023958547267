// The byte buffer a message head is written into: UTF-8 straight from a str's own
// representation, growing linearly in STORAGE_CHUNK steps.
#pragma once

#include <Python.h>

#include <cstring>

namespace quillet {

constexpr Py_ssize_t STORAGE_CHUNK = 16384;

// Shared by every call; see HeaderWriter::start for who may write into it.
extern unsigned char _initial_storage[STORAGE_CHUNK];

// One per serialization. `storage` is _initial_storage (then capacity is STORAGE_CHUNK and
// this writer holds the claim on it) or a PyMem block of exactly `capacity` bytes it owns.
struct HeaderWriter {
    unsigned char *storage = nullptr;
    Py_ssize_t capacity = 0;
    Py_ssize_t length = 0;

    HeaderWriter() = default;
    HeaderWriter(const HeaderWriter &) = delete;
    HeaderWriter &operator=(const HeaderWriter &) = delete;
    ~HeaderWriter();

    // Starts in _initial_storage, or in a heap block of the same size when another call
    // (re-entrant, or on another thread while this one ran Python code) writes there.
    // Returns 0, or -1 with MemoryError.
    int start();
};

// Adds one STORAGE_CHUNK of capacity; leaves the writer unchanged on failure.
int _grow(HeaderWriter &writer);

inline int _write_byte(HeaderWriter &writer, unsigned char byte) {
    if (writer.length == writer.capacity && _grow(writer) < 0) return -1;
    writer.storage[writer.length++] = byte;
    return 0;
}

// Copies 0 to 32 bytes with fixed-size moves the compiler inlines; header names and values
// are mostly this short, and a call into the C library costs more than the copy.
inline void copy_short(unsigned char *to, const unsigned char *from, Py_ssize_t n) {
    if (n >= 8) {
        if (n > 16) {
            std::memcpy(to, from, 16);
            std::memcpy(to + n - 16, from + n - 16, 16);
        } else {
            std::memcpy(to, from, 8);
            std::memcpy(to + n - 8, from + n - 8, 8);
        }
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) to[i] = from[i];
    }
}

// Appends `n` bytes: the same bytes and growth steps as `n` calls of _write_byte.
inline int _write_run(HeaderWriter &writer, const unsigned char *bytes, Py_ssize_t n) {
    if (n <= 32 && writer.capacity - writer.length >= n) {
        copy_short(writer.storage + writer.length, bytes, n);
        writer.length += n;
        return 0;
    }
    while (n > 0) {
        if (writer.length == writer.capacity && _grow(writer) < 0) return -1;
        const Py_ssize_t room = writer.capacity - writer.length;
        const Py_ssize_t step = n < room ? n : room;
        std::memcpy(writer.storage + writer.length, bytes, size_t(step));
        writer.length += step;
        bytes += step;
        n -= step;
    }
    return 0;
}

// Non-ASCII text, code point by code point.
int _write_wide_str(HeaderWriter &writer, PyObject *s);

// Appends the UTF-8 form of `s` (any str); lone surrogates are skipped. 0 or -1.
inline int _write_str(HeaderWriter &writer, PyObject *s) {
    if (PyUnicode_IS_READY(s) && PyUnicode_IS_ASCII(s)) {
        return _write_run(writer, static_cast<const unsigned char *>(PyUnicode_DATA(s)),
                          PyUnicode_GET_LENGTH(s));
    }
    return _write_wide_str(writer, s);
}

}  // namespace quillet

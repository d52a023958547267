/*
 * Turns a str into UTF-8 bytes at the end of a HeaderWriter, and manages the memory behind it. A
 * writer calls start() first, which claims the one static buffer or allocates a block; appends
 * then go through _write_byte or _write_run, which call _grow when the storage is full. Growing
 * out of the static buffer gives up the claim early, otherwise the destructor does.
 */
#include "header_writer.h"

namespace quillet {

unsigned char _initial_storage[STORAGE_CHUNK];

namespace {

// Set while a writer holds _initial_storage. Every access happens with the interpreter
// lock held, which orders them.
bool initial_storage_in_use = false;

// Appends an encoded code point of 1 to 4 bytes.
inline int write_small(HeaderWriter &writer, const unsigned char *bytes, Py_ssize_t n) {
    // With length 16383 of 16384, a 3-byte sequence fails this test: its first byte fills the
    // storage and the second triggers _grow.
    if (writer.capacity - writer.length >= n) {
        for (Py_ssize_t i = 0; i < n; ++i) writer.storage[writer.length + i] = bytes[i];
        writer.length += n;
        return 0;
    }
    // Across a growth step: byte by byte, so the step falls where it would for single bytes.
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (_write_byte(writer, bytes[i]) < 0) return -1;
    }
    return 0;
}

// Encodes one code point; surrogates and values past U+10FFFF give nothing.
inline int write_code_point(HeaderWriter &writer, Py_UCS4 cp) {
    unsigned char buf[4];
    Py_ssize_t n;
    if (cp < 0x80) {
        return _write_byte(writer, static_cast<unsigned char>(cp));
    } else if (cp < 0x800) {
        // U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        buf[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        buf[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        // Returns success, so the caller's loop goes on with the next character.
        if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
        buf[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        buf[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 3;
    } else if (cp <= 0x10FFFF) {
        buf[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
        buf[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
        buf[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        buf[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 4;
    } else {
        return 0;
    }
    return write_small(writer, buf, n);
}

}  // namespace

// Call once per writer: it overwrites `storage` without releasing what was there.
int HeaderWriter::start() {
    length = 0;
    if (!initial_storage_in_use) {
        initial_storage_in_use = true;
        storage = _initial_storage;
        capacity = STORAGE_CHUNK;
        return 0;
    }
    storage = static_cast<unsigned char *>(PyMem_Malloc(size_t(STORAGE_CHUNK)));
    if (storage == nullptr) {
        capacity = 0;
        PyErr_NoMemory();
        return -1;
    }
    capacity = STORAGE_CHUNK;
    return 0;
}

HeaderWriter::~HeaderWriter() {
    // The pointer decides, not the flag: after this writer has grown onto the heap, the flag may
    // be another writer's claim. A writer without storage passes null, which PyMem_Free ignores.
    if (storage == _initial_storage) {
        initial_storage_in_use = false;
    } else {
        PyMem_Free(storage);
    }
}

int _grow(HeaderWriter &writer) {
    // The appenders call this with length == capacity, so sizes run 16384, 32768, 49152.
    const Py_ssize_t new_capacity = writer.length + STORAGE_CHUNK;
    unsigned char *block;
    if (writer.storage == _initial_storage) {
        block = static_cast<unsigned char *>(PyMem_Malloc(size_t(new_capacity)));
        if (block != nullptr) {
            std::memcpy(block, _initial_storage, size_t(writer.capacity));
            // This writer is done with the shared storage: the next call may have it.
            initial_storage_in_use = false;
        }
    } else {
        // A failed realloc leaves the old block valid, and `storage` still points to it for the
        // destructor to free.
        block = static_cast<unsigned char *>(PyMem_Realloc(writer.storage, size_t(new_capacity)));
    }
    if (block == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    writer.storage = block;
    writer.capacity = new_capacity;
    return 0;
}

int _write_wide_str(HeaderWriter &writer, PyObject *s) {
    if (PyUnicode_READY(s) < 0) return -1;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const void *data = PyUnicode_DATA(s);
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: {
            const auto *chars = static_cast<const Py_UCS1 *>(data);
            // _write_str already handles ready ASCII text, so from there this is reached only when
            // PyUnicode_READY has just built the representation.
            if (PyUnicode_IS_ASCII(s)) return _write_run(writer, chars, n);
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (write_code_point(writer, chars[i]) < 0) return -1;
            }
            return 0;
        }
        case PyUnicode_2BYTE_KIND: {
            // Characters above U+FFFF make a str 4-byte kind, so a surrogate here is never half of
            // a pair to be joined.
            const auto *chars = static_cast<const Py_UCS2 *>(data);
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (write_code_point(writer, chars[i]) < 0) return -1;
            }
            return 0;
        }
        default: {
            const auto *chars = static_cast<const Py_UCS4 *>(data);
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (write_code_point(writer, chars[i]) < 0) return -1;
            }
            return 0;
        }
    }
}

}  // namespace quillet

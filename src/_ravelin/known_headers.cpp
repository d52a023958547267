// The known-header table and the name objects for received header names.
#include "known_headers.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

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
[[gnu::noinline]] SeenHeaders::Row *new_seen_row(SeenHeaders *&seen, int index) {
    constexpr int kFirstRows = 16;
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

inline SeenHeaders::Row *seen_row(SeenHeaders *&seen, int index) {
    if (seen != nullptr && seen->at[index] != 0) return &seen->rows()[seen->at[index] - 1];
    return new_seen_row(seen, index);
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

// --- heads whose objects are made when first read ---------------------------------------

const Plurimap_CAPI *head_mapping_api = nullptr;

int known_row(const char *name, Py_ssize_t size) {
    return size <= INT_MAX ? find_header(name, int(size)) : -1;
}

namespace {

// Grows a PyMem array to hold at least `needed` items. 0, or -1 with MemoryError.
template <typename T>
int reserve(T *&items, size_t &capacity, size_t needed) {
    if (needed <= capacity) return 0;
    size_t grown = capacity == 0 ? 16 : 2 * capacity;
    while (grown < needed) grown *= 2;
    if (grown > PY_SSIZE_T_MAX / sizeof(T)) {
        PyErr_NoMemory();
        return -1;
    }
    auto *bigger = static_cast<T *>(PyMem_Realloc(items, grown * sizeof(T)));
    if (bigger == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    items = bigger;
    capacity = grown;
    return 0;
}

void release_line(HeadLine &line) noexcept {
    Py_XDECREF(line.raw_name);
    Py_XDECREF(line.raw_value);
    Py_XDECREF(line.value);
}

// The objects a line shares with the kept ones of its known name: the kept ones when the
// line is equal to them, new ones kept when the name is seen for the first time, else
// none (the line's own are made from its text when read).
int share_kept(SeenHeaders *&seen, int index, const char *name, Py_ssize_t name_size,
               const char *value, Py_ssize_t value_size, Ref &raw_name, Ref &raw_value, Ref &text) {
    // The table moves only here, so the row stays valid across the allocations below
    // (which may run Python code, but never this parser's).
    SeenHeaders::Row *row = seen_row(seen, index);
    if (row == nullptr) return -1;
    if (holds(row->raw_name, name, name_size)) {
        raw_name = Ref::ref(row->raw_name);
    } else if (row->raw_name == nullptr) {
        raw_name = new_bytes(name, name_size);
        if (!raw_name) return -1;
        row->raw_name = Py_NewRef(raw_name.get());
    }
    if (value_size > kSharedValueSize) return 0;
    if (holds(row->raw_value, value, value_size)) {
        raw_value = Ref::ref(row->raw_value);
        text = Ref::ref(row->value);
    } else if (row->raw_value == nullptr) {
        raw_value = new_bytes(value, value_size);
        if (!raw_value) return -1;
        text = decode_utf8(value, value_size);
        if (!text) return -1;
        row->raw_value = Py_NewRef(raw_value.get());
        row->value = Py_NewRef(text.get());
    }
    return 0;
}

}  // namespace

int stage_line(HeadStage &stage, SeenHeaders *&seen, int index, const char *name,
               Py_ssize_t name_size, const char *value, Py_ssize_t value_size, bool text,
               PyObject *&made) {
    made = nullptr;
    const size_t at = stage.text_size;
    // Values start on a word, where the decoder reads them a word at a time.
    const size_t value_at = (at + size_t(name_size) + 7) & ~size_t(7);
    const size_t end = value_at + size_t(value_size);
    if (end > UINT32_MAX) {
        PyErr_NoMemory();
        return -1;
    }
    size_t capacity = size_t(stage.capacity);
    if (reserve(stage.lines, capacity, size_t(stage.count) + 1) < 0) return -1;
    stage.capacity = Py_ssize_t(capacity);
    if (reserve(stage.text, stage.text_capacity, end) < 0) return -1;

    Ref raw_name, raw_value, str_value;
    if (index >= 0 && share_kept(seen, index, name, name_size, value, value_size, raw_name,
                                 raw_value, str_value) < 0)
        return -1;
    if (text && !str_value) {
        str_value = decode_utf8(value, value_size);
        if (!str_value) return -1;
    }
    made = str_value.get();
    // Nothing below runs code or fails. A line made of kept objects alone needs no text.
    if (index < 0 || !raw_name || !raw_value || !str_value) {
        std::memcpy(stage.text + at, name, size_t(name_size));
        std::memcpy(stage.text + value_at, value, size_t(value_size));
        stage.text_size = end;
    }
    stage.lines[stage.count++] = HeadLine{
        .name_at = uint32_t(at),
        .name_size = uint32_t(name_size),
        .value_at = uint32_t(value_at),
        .value_size = uint32_t(value_size),
        .index = index,
        .raw_name = raw_name.release(),
        .raw_value = raw_value.release(),
        .value = str_value.release(),
    };
    return 0;
}

void clear_stage(HeadStage &stage) noexcept {
    // Emptied first: the releases run no code, but the stage is consistent anyway.
    const Py_ssize_t n = std::exchange(stage.count, 0);
    stage.text_size = 0;
    for (Py_ssize_t i = 0; i < n; ++i) release_line(stage.lines[i]);
}

void free_stage(HeadStage &stage) noexcept {
    clear_stage(stage);
    PyMem_Free(std::exchange(stage.lines, nullptr));
    PyMem_Free(std::exchange(stage.text, nullptr));
    stage.capacity = 0;
    stage.text_capacity = 0;
}

namespace {

// Released blocks kept for the next heads. A connection makes one per request, and a block is
// mostly over the interpreter's small-object size, so the system allocator would serve each:
// that costs more than the head's other work on its block. A kept block serves a head that
// needs at least half of it. Builds for memory checking keep none (KORVEL_RECORD_POOL=0):
// a reused block would hide a read after its release.
#ifndef KORVEL_RECORD_POOL
#define KORVEL_RECORD_POOL 1
#endif
constexpr int kSpareBlocks = KORVEL_RECORD_POOL != 0 ? 4 : 0;
constexpr size_t kSpareMost = 16384;

struct SpareBlocks {
    void *blocks[kSpareBlocks + 1];
    size_t sizes[kSpareBlocks + 1];
    int count = 0;
};
SpareBlocks spare;

void *new_block(size_t size, size_t &got) {
    got = size;
    if constexpr (kSpareBlocks == 0) return PyMem_Malloc(size);
    for (int i = spare.count - 1; i >= 0; --i) {
        if (spare.sizes[i] >= size && spare.sizes[i] / 2 <= size) {
            void *block = spare.blocks[i];
            got = spare.sizes[i];
            --spare.count;
            spare.blocks[i] = spare.blocks[spare.count];
            spare.sizes[i] = spare.sizes[spare.count];
            return block;
        }
    }
    return PyMem_Malloc(size);
}

void free_block(void *block, size_t size) noexcept {
    if constexpr (kSpareBlocks == 0) {
        PyMem_Free(block);
        return;
    }
    if (spare.count < kSpareBlocks && size <= kSpareMost) {
        spare.blocks[spare.count] = block;
        spare.sizes[spare.count] = size;
        ++spare.count;
        return;
    }
    PyMem_Free(block);
}

}  // namespace

HeadLines *take_head_lines(HeadStage &stage, const HeadLines *before) {
    const Py_ssize_t kept = before == nullptr ? 0 : before->count;
    const size_t kept_text = before == nullptr ? 0 : before->text_size;
    const Py_ssize_t n = kept + stage.count;
    const size_t size =
        sizeof(HeadLines) + size_t(n) * sizeof(HeadLine) + kept_text + stage.text_size;
    if (size > UINT32_MAX) {
        PyErr_NoMemory();
        return nullptr;
    }
    size_t got = 0;
    auto *block = static_cast<HeadLines *>(new_block(size, got));
    if (block == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    block->owners = 1;
    block->keeps_mapping = false;
    block->mapping = nullptr;
    block->count = uint32_t(n);
    block->text_size = uint32_t(kept_text + stage.text_size);
    block->block_size = uint32_t(got);
    HeadLine *lines = block->lines();
    char *text = const_cast<char *>(block->text());
    if (kept > 0) {
        std::memcpy(lines, before->lines(), size_t(kept) * sizeof(HeadLine));
        std::memcpy(text, before->text(), kept_text);
        for (Py_ssize_t i = 0; i < kept; ++i) {
            Py_XINCREF(lines[i].raw_name);
            Py_XINCREF(lines[i].raw_value);
            Py_XINCREF(lines[i].value);
        }
    }
    if (stage.count > 0)
        std::memcpy(lines + kept, stage.lines, size_t(stage.count) * sizeof(HeadLine));
    if (stage.text_size > 0) std::memcpy(text + kept_text, stage.text, stage.text_size);
    for (Py_ssize_t i = kept; i < n; ++i) {
        lines[i].name_at += uint32_t(kept_text);
        lines[i].value_at += uint32_t(kept_text);
    }
    // The stage's references moved with its lines.
    stage.count = 0;
    stage.text_size = 0;
    return block;
}

void release_head_lines(HeadLines *lines) noexcept {
    if (lines == nullptr || --lines->owners > 0) return;
    for (Py_ssize_t i = 0; i < lines->count; ++i) release_line(lines->lines()[i]);
    // A chunked head's mapping: the parser's str, unless code found it through the collector
    // and added others, so a caller reads what it needs of a record only after this.
    Py_XDECREF(lines->mapping);
    free_block(lines, lines->block_size);
}

Ref pairs_of_lines(HeadLines *lines) {
    const Py_ssize_t n = lines->count;
    Ref pairs = Ref::steal(PyTuple_New(n));
    if (!pairs) return nullptr;
    // Out of the collector while it is filled (code a collection runs must not find it half
    // made); a tuple of untracked byte pairs holds nothing the collector needs to see.
    PyObject_GC_UnTrack(pairs.get());
    const char *text = lines->text();
    for (Py_ssize_t i = 0; i < n; ++i) {
        const HeadLine &line = lines->lines()[i];
        Ref name = line.raw_name != nullptr ? Ref::ref(line.raw_name)
                                            : new_bytes(text + line.name_at, line.name_size);
        if (!name) return nullptr;
        Ref value = line.raw_value != nullptr ? Ref::ref(line.raw_value)
                                              : new_bytes(text + line.value_at, line.value_size);
        if (!value) return nullptr;
        PyObject *pair = PyTuple_New(2);
        if (pair == nullptr) return nullptr;
        PyTuple_SET_ITEM(pair, 0, name.release());
        PyTuple_SET_ITEM(pair, 1, value.release());
        // Two bytes objects can never be part of a cycle.
        PyObject_GC_UnTrack(pair);
        PyTuple_SET_ITEM(pairs.get(), i, pair);
    }
    return pairs;
}

Ref mapping_of_lines(HeadLines *lines) {
    Ref mapping = Ref::steal(head_mapping_api->new_mapping());
    if (!mapping) return nullptr;
    const char *text = lines->text();
    for (Py_ssize_t i = 0; i < lines->count; ++i) {
        const HeadLine &line = lines->lines()[i];
        Ref key;
        if (line.index >= 0) {
            key = Ref::ref(PyTuple_GET_ITEM(services.known_headers, line.index));
        } else {
            frame::Traced traced("korvel._ravelin.find_header");
            key = decode_utf8(text + line.name_at, line.name_size);
            if (!key) return nullptr;
        }
        Ref value = line.value != nullptr ? Ref::ref(line.value)
                                          : decode_utf8(text + line.value_at, line.value_size);
        if (!value || head_mapping_api->add(mapping.get(), key.get(), value.get()) < 0)
            return nullptr;
    }
    return mapping;
}

Ref head_mapping(HeadLines *lines) {
    if (lines->mapping == nullptr) {
        Ref made = mapping_of_lines(lines);
        if (!made || !lines->keeps_mapping) return made;
        // A read that code run meanwhile made first is the one kept: all see one mapping.
        if (lines->mapping == nullptr) lines->mapping = Py_NewRef(made.get());
    }
    return Ref::ref(lines->mapping);
}

}  // namespace ravelin

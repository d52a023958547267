// Known header names: one shared fieldnames constant per well-known name.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>

#include "known_headers_table.h"
#include "plurimap_api.h"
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

// --- heads whose objects are made when first read ---------------------------------------
//
// A head's lines are kept as text, and its pairs tuple and mapping are made from them on
// the first read of the record's raw_headers or headers: a server that reads neither, or
// only one, does not pay for the other, and a head costs two blocks instead of some fifty
// objects. Lines that repeat the parser's kept objects for their known name (a client
// sends the same Host, Accept... with every request) hold those objects instead.

// One line: its name and value within the text, its known row, and the kept objects it
// shares (strong references, or null when they are made from the text). A line of a known
// name that shares all three has no text.
struct HeadLine {
    uint32_t name_at, name_size, value_at, value_size;
    int32_t index;  // the known name's row, or -1
    PyObject *raw_name, *raw_value, *value;
};

// The lines of one head as the parser gathers them, owned by the parser (PyMem blocks,
// kept and reused from head to head). Releasing the references runs no Python code: they
// are bytes and str.
struct HeadStage {
    HeadLine *lines;
    Py_ssize_t count, capacity;
    char *text;
    size_t text_size, text_capacity;
};

// The lines of one head, in one block owned by its record and by every read making objects
// from it at the moment (`owners`), so that code run by a collection during a read may
// reset the record without freeing what the read walks.
struct alignas(PyObject *) HeadLines {
    Py_ssize_t owners;
    uint32_t count;
    uint32_t text_size;
    uint32_t block_size;  // the bytes of the block, which may be more than its lines need
    // The lines of a chunked head keep the mapping made from them (`mapping`, a strong
    // reference, once made): every record of these lines shows it, and the message's
    // trailers are added to it. Other heads' records each own the mapping they make.
    bool keeps_mapping;
    PyObject *mapping;

    HeadLine *lines() noexcept { return reinterpret_cast<HeadLine *>(this + 1); }
    const HeadLine *lines() const noexcept { return reinterpret_cast<const HeadLine *>(this + 1); }
    const char *text() const noexcept { return reinterpret_cast<const char *>(lines() + count); }
};

// The header mapping's C entry through which mappings are made from a head's lines:
// plurimap's table, static data of a module that is never unloaded. Set at load when the
// bound mapping classes are the native ones, never cleared.
extern const Plurimap_CAPI *head_mapping_api;

// Adds a line to `stage`, sharing the objects kept in `seen` for an equal line of a known
// name (`index`, its row, or -1; made and kept the first time the name is seen). `text` asks
// for the str value now (a Content-Encoding, which the head's end reads); it is returned
// borrowed in `made`. 0, or -1 with the exception set (the stage is unchanged then).
int stage_line(HeadStage &stage, SeenHeaders *&seen, int index, const char *name,
               Py_ssize_t name_size, const char *value, Py_ssize_t value_size, bool text,
               PyObject *&made);
// Releases the stage's references and empties it, keeping its blocks.
void clear_stage(HeadStage &stage) noexcept;
// Releases the stage's references and blocks.
void free_stage(HeadStage &stage) noexcept;
// The row of a known name, or -1.
int known_row(const char *name, Py_ssize_t size);

// A block (one owner) of the lines of `before` (null, or a block of this message made
// before: the lines get references of their own) followed by the stage's, which is emptied:
// its references move. Null with MemoryError (the stage is unchanged then).
HeadLines *take_head_lines(HeadStage &stage, const HeadLines *before);
// Drops one owner; the last releases the references and the block (null is allowed).
void release_head_lines(HeadLines *lines) noexcept;

// One owner of a block, released at the end of its scope.
class HeldLines {
  public:
    HeldLines() = default;
    explicit HeldLines(HeadLines *lines) noexcept : lines_(lines) {}
    HeldLines(const HeldLines &) = delete;
    HeldLines &operator=(const HeldLines &) = delete;
    ~HeldLines() { release_head_lines(lines_); }

    HeadLines *get() const noexcept { return lines_; }
    HeadLines *release() noexcept { return std::exchange(lines_, nullptr); }

  private:
    HeadLines *lines_ = nullptr;
};

// A tuple of the head's (name, value) bytes pairs, or null with an exception.
frame::Ref pairs_of_lines(HeadLines *lines);
// A new native CIPlurimap of the head's lines keyed and valued as header_objects makes them,
// in order, or null with an exception.
frame::Ref mapping_of_lines(HeadLines *lines);
// The mapping of the head's lines: the one the block keeps, made on the first call, or a new
// one when the block keeps none; null with an exception. The caller holds an owner of the
// block: making the mapping allocates, and a collection may run code that reads or resets a
// record of these lines meanwhile.
frame::Ref head_mapping(HeadLines *lines);

}  // namespace ravelin

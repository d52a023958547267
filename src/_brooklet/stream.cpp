// korvel._brooklet: the byte streams of message bodies. StreamReader keeps the pieces the
// parser feeds (small ones merged), the HTTP chunk ends and the flow-control window; its
// reads return a small awaitable that answers at once when the stream already holds the
// answer, and otherwise waits on a future of the running loop. EmptyStreamReader's one
// instance, EMPTY_PAYLOAD, is the payload of every message without a body.
//
// Python code can run at every call into the interpreter that is not a bytes allocation
// (flow control, a source's pull, a future's methods, a collection started by a tracked
// allocation): the state is re-read after each such call, never kept in locals across it.
#include <Python.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "args.h"
#include "brooklet_api.h"
#include "module.h"
#include "ref.h"
#include "trace.h"

namespace {

using frame::Ref;

// Pieces shorter than this are copied into a growing buffer once a stream holds a few
// pieces, so that a body sent in tiny pieces costs no object per piece; longer pieces are
// kept as they came, without a copy.
constexpr Py_ssize_t kSmallPiece = 512;
// Pieces kept as they came before small ones are merged: a reader that keeps up with the
// parser sees the pieces as they were fed.
constexpr Py_ssize_t kLoosePieces = 16;

// Attribute names used for lookups and calls into Python objects. intern_names() fills the slots
// and skips those already set, so a name added here also needs an entry in that function's table,
// or its slot stays null.
struct Names {
    PyObject *pause_reading, *resume_reading, *pull, *discard, *done, *set_result, *set_exception,
        *result, *blocking, *create_future, *get_running_loop, *IncompleteReadError, *enter, *exit,
        *iter_any, *iter_chunks;
};
Names names;  // interned at load, kept for the life of the process

// --- the pieces ---------------------------------------------------------------------

// A piece as fed (a bytes object), or one that small pieces were merged into (its own
// storage). `start`: bytes of it already read.
struct Piece {
    // This field tells the two kinds apart: at() and release() test it for null before they touch
    // `buf`.
    PyObject *bytes;  // owned, or null for a merged piece
    char *buf;        // a merged piece's storage (PyMem)
    Py_ssize_t start;
    Py_ssize_t end;  // bytes held (a bytes piece: its size)
    // Bytes allocated for `buf`. It stays 0 for a bytes piece, which is never appended to in
    // place.
    Py_ssize_t cap;

    // Unread bytes. For a merged piece holding 250 bytes of which 200 were read, start is 200, end
    // is 250 and left() is 50.
    Py_ssize_t left() const noexcept { return end - start; }
    // The address holds only until the piece next changes: append_tail() may move or reallocate
    // `buf`, and advance() may replace `bytes` with a shorter object.
    const char *at() const noexcept {
        return (bytes != nullptr ? PyBytes_AS_STRING(bytes) : buf) + start;
    }
    // Frees the storage but leaves the fields as they were. Callers therefore take the piece out
    // of the ring, or are about to with no Python code in between, so that the slot is not
    // released twice.
    void release() noexcept {
        if (bytes != nullptr)
            Py_DECREF(bytes);  // a bytes object runs no code when it goes
        else
            PyMem_Free(buf);
    }
};

// The state shared by the feeding side and the reads. The unread bytes of the ring add up to total
// - cursor, and feed(), consumed() and hold() keep free_ equal to high - (total - cursor) - held.
// With limit 100, high is 200; after 150 bytes fed, 30 read and 20 held back, free_ is 200 - 120 -
// 20 = 60. Code that moves bytes in or out must change the ring and these counters together before
// it calls into Python.
struct Stream {
    PyObject_HEAD
    PyObject *protocol;   // owned, never null (None)
    PyObject *loop;       // owned, never null (None); kept, the running loop is used
    PyObject *timer;      // owned or null
    PyObject *exception;  // owned or null
    // begin_wait() sets it. wake() and set_exception() take it out before completing it, and
    // end_wait() clears whatever is there when the wait ends.
    PyObject *waiter;     // the future a reader waits on, owned or null
    PyObject *upstream;   // a filter holding input back, owned or null
    // The pieces in order, a ring of `ring_cap` (a power of two) slots from `ring_head`.
    Piece *ring;
    // The capacity is zero until the first push_back(). From then on it stays a power of two,
    // because slot numbers are wrapped with `& (ring_cap - 1)`.
    Py_ssize_t ring_cap, ring_head, count;
    // Stream positions (in fed bytes) where an HTTP chunk ended that readers have not
    // passed yet: the first in `split` (0: none), each later one as the distance from the
    // one before, in base-128 digits (low first, high bit: more follow) from `splits_at`
    // on, so that a body of one-byte chunks costs a byte per chunk.
    uint8_t *splits;
    // Bytes written to `splits`, bytes allocated for it, and the offset of the first distance not
    // decoded yet.
    Py_ssize_t splits_len, splits_cap, splits_at;
    // `last_split` is the position of the latest chunk end recorded. It is kept after readers pass
    // it, since end_chunk() measures the next distance from it and uses it to recognise a chunk
    // without data.
    int64_t split, last_split;
    int64_t limit, high;  // high: the high-water mark, the flow-control window
    // Bytes taken before the protocol is paused: the window less what is buffered and what
    // a filter in front holds back.
    int64_t free_;
    int64_t total;   // bytes fed since the start
    int64_t cursor;  // bytes read since the start: the rest is buffered
    int64_t held;    // bytes the filter holds back
    // `eof` means that no more bytes come to the stream itself. `input_ended` is the filter's word
    // that it has the end while it may still hold bytes back, so it counts for is_eof() but does
    // not end a read.
    bool eof, paused, input_ended;
    bool tail_open;  // the last piece is a merged one that small pieces go into
    bool chunked;    // chunk ends are recorded (begin_http_chunk_receiving came)
};

Stream *as_stream(PyObject *op) {
    return reinterpret_cast<Stream *>(op);
}

PyTypeObject *stream_type;  // heap types made at load, never released
PyTypeObject *empty_type;
PyObject *empty_payload;

// The ring must not be empty. The reference points into the ring's storage, so a push_back() that
// grows the ring leaves it dangling.
Piece &front(Stream *s) noexcept {
    return s->ring[s->ring_head];
}
// Needs a piece in the ring. With ring_head 6, count 3 and ring_cap 8, the last piece is in slot
// (6 + 3 - 1) & 7 = 0, past the wrap.
Piece &back(Stream *s) noexcept {
    return s->ring[(s->ring_head + s->count - 1) & (s->ring_cap - 1)];
}
Piece &piece_at(Stream *s, Py_ssize_t i) noexcept {
    return s->ring[(s->ring_head + i) & (s->ring_cap - 1)];
}
// Only forgets the slot. The caller has already taken over the piece's storage or released it, or
// holds a copy of the Piece to release next.
void pop_front(Stream *s) noexcept {
    s->ring_head = (s->ring_head + 1) & (s->ring_cap - 1);
    if (--s->count == 0) s->ring_head = 0;
}

// Takes over the piece's storage on success. On failure the ring is unchanged and the storage is
// still the caller's to free, as append_piece() does.
int push_back(Stream *s, const Piece &piece) {
    if (s->count == s->ring_cap) {
        // Starting at 8 and doubling keeps the capacity a power of two, which the index masks
        // need.
        const Py_ssize_t cap = s->ring_cap != 0 ? 2 * s->ring_cap : 8;
        auto *ring = static_cast<Piece *>(PyMem_Malloc(size_t(cap) * sizeof(Piece)));
        if (ring == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        // Copies in reading order, so the new ring starts at slot 0. piece_at() still works with
        // the old ring, head and capacity here, hence the fields are replaced only after the loop.
        for (Py_ssize_t i = 0; i < s->count; ++i) ring[i] = piece_at(s, i);
        PyMem_Free(s->ring);
        s->ring = ring;
        s->ring_cap = cap;
        s->ring_head = 0;
    }
    s->ring[(s->ring_head + s->count) & (s->ring_cap - 1)] = piece;
    ++s->count;
    return 0;
}

// Each piece leaves the ring before its storage goes. The byte counters are not touched:
// set_exception() and stream_reset() bring them in line afterwards.
void drop_pieces(Stream *s) noexcept {
    while (s->count != 0) {
        Piece p = front(s);
        pop_front(s);
        p.release();
    }
    s->tail_open = false;
}

// Appends to the merged last piece, moving its unread bytes down or growing it.
int append_tail(Stream *s, const char *at, Py_ssize_t n) {
    Piece &p = back(s);
    // Sliding the unread bytes down may make enough room without an allocation. With cap 256,
    // start 200, end 250 and 100 bytes to add, 6 are free at the end; after the move end is 50 and
    // the 100 fit.
    if (n > p.cap - p.end) {
        if (p.start != 0) {
            memmove(p.buf, p.buf + p.start, size_t(p.left()));
            p.end -= p.start;
            p.start = 0;
        }
        if (n > p.cap - p.end) {
            // Growing by a quarter plus 64 bytes keeps the number of reallocations low over many
            // tiny feeds: 256 becomes 384. The next line covers an addition that still does not
            // fit.
            Py_ssize_t cap = p.cap + p.cap / 4 + 64;
            if (cap < p.end + n) cap = p.end + n;
            char *buf = static_cast<char *>(PyMem_Realloc(p.buf, size_t(cap)));
            // A failed PyMem_Realloc leaves the old block valid, so the piece and its unread bytes
            // are still intact when the error goes out.
            if (buf == nullptr) {
                PyErr_NoMemory();
                return -1;
            }
            p.buf = buf;
            p.cap = cap;
        }
    }
    memcpy(p.buf + p.end, at, size_t(n));
    p.end += n;
    return 0;
}

// A new piece: merged when small and a few are buffered, else bytes (`obj` when it is the
// exact bytes of [at, at + n), else a copy).
int append_piece(Stream *s, const char *at, Py_ssize_t n, PyObject *obj) {
    Piece p{};
    // Both conditions matter for opening a merged piece only. Once one is open, feed() sends
    // further small pieces into it whatever the count is, until a long piece follows or the merged
    // one is read up.
    if (n < kSmallPiece && s->count >= kLoosePieces) {
        // A tiny piece gets 256 bytes at once so that the next ones fit without growing the
        // buffer. One of 300 bytes gets exactly 300, and append_tail() enlarges it if more
        // follows.
        const Py_ssize_t cap = n < 256 ? 256 : n;
        p.buf = static_cast<char *>(PyMem_Malloc(size_t(cap)));
        if (p.buf == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        memcpy(p.buf, at, size_t(n));
        p.end = n;
        p.cap = cap;
        if (push_back(s, p) < 0) {
            PyMem_Free(p.buf);
            return -1;
        }
        // Set only after the push has worked, as append_tail() writes into back() without checking
        // what kind of piece it is.
        s->tail_open = true;
        return 0;
    }
    // The caller's object gets another reference and its bytes are not copied. Without one, the
    // bytes are copied now, because `at` may point into a buffer that is good for this call only.
    p.bytes = obj != nullptr ? Py_NewRef(obj) : PyBytes_FromStringAndSize(at, n);
    if (p.bytes == nullptr) return -1;
    p.end = n;
    if (push_back(s, p) < 0) {
        Py_DECREF(p.bytes);
        return -1;
    }
    // The new last piece is an immutable bytes object, so an earlier merged piece, if there was
    // one, takes no more additions. Otherwise later bytes would be put before this piece.
    s->tail_open = false;
    return 0;
}

// --- calls out ----------------------------------------------------------------------

// `raise exc` for a stored exception.
void raise_stored(PyObject *exc) {
    // set_exception() stores what it is given without checking it, so the kind is sorted out here:
    // an instance is raised as it is, a class is raised without a value, and anything else turns
    // into a TypeError for the reader.
    if (PyExceptionInstance_Check(exc))
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
    else if (PyExceptionClass_Check(exc))
        PyErr_SetNone(exc);
    else
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
}

// getattr(obj, name, None): a new reference, null without an exception when missing or None.
int optional_attr(PyObject *obj, PyObject *name, Ref &out) {
    PyObject *found = nullptr;
    // A missing attribute gives 0 with `found` null. Other errors raised by the lookup, such as
    // one from a property, come back as -1 and are passed on.
    if (_PyObject_LookupAttr(obj, name, &found) < 0) return -1;
    out = Ref::steal(found);
    if (found == Py_None) out.reset();
    return 0;
}

// Completes a future nobody completed yet: set_result(None), or set_exception(exc).
int resolve(PyObject *future, PyObject *exc) {
    // A reader's future may already be done, for example when its task was cancelled while the
    // stream still refers to it. set_result() on such a future would raise InvalidStateError in
    // the feeding code, so done() is asked first.
    Ref done = Ref::steal(PyObject_CallMethodNoArgs(future, names.done));
    if (!done) return -1;
    const int is_done = PyObject_IsTrue(done.get());
    // One test for two outcomes: 1 means that the future is complete and nothing is left to do, -1
    // that the truth test itself raised.
    if (is_done != 0) return is_done < 0 ? -1 : 0;
    Ref r =
        Ref::steal(exc != nullptr ? PyObject_CallMethodOneArg(future, names.set_exception, exc)
                                  : PyObject_CallMethodOneArg(future, names.set_result, Py_None));
    return r ? 0 : -1;
}

// Lets a waiting reader look at the stream again. It passes no data: the future's result is None,
// and the read runs op_step() anew once its task resumes.
int wake(Stream *s) {
    if (s->waiter == nullptr) return 0;
    Ref waiter = Ref::steal(s->waiter);
    // The field is emptied before the future's methods run, so code they call finds no waiter and
    // cannot complete this one a second time. The local reference keeps the future alive
    // meanwhile.
    s->waiter = nullptr;
    return resolve(waiter.get(), nullptr);
}

// Asks the protocol to stop delivering. Without a pause_reading() method `paused` stays false, so
// no resume call is owed later.
int pause(Stream *s) {
    Ref protocol = Ref::ref(s->protocol);
    if (protocol.get() == Py_None) return 0;
    Ref method;
    if (optional_attr(protocol.get(), names.pause_reading, method) < 0) return -1;
    if (!method) return 0;
    // Set before the call, so that a feed made from inside pause_reading() sees the stream as
    // paused and does not pause it again.
    s->paused = true;
    return Ref::steal(PyObject_CallNoArgs(method.get())) ? 0 : -1;
}

// The counterpart of pause(). The flag is cleared even when the protocol is None or has no
// resume_reading(); if the lookup itself fails, it stays set and the error goes out.
int resume(Stream *s) {
    Ref protocol = Ref::ref(s->protocol);
    Ref method;
    if (protocol.get() != Py_None &&
        optional_attr(protocol.get(), names.resume_reading, method) < 0)
        return -1;
    // Cleared before the call because resume_reading() may feed the stream at once, and that feed
    // must be able to pause it again.
    s->paused = false;
    if (!method) return 0;
    return Ref::steal(PyObject_CallNoArgs(method.get())) ? 0 : -1;
}

// Two separate thresholds keep the protocol from being switched back and forth. high - free_ is
// the bytes buffered plus those held; with limit 100 the pause comes at 201 and the resume at 99
// or fewer. Anything between leaves the state as it is.
int flow(Stream *s) {
    if (s->paused) {
        if (s->high - s->free_ < s->limit) return resume(s);
    } else if (s->free_ < 0) {
        return pause(s);
    }
    return 0;
}

// --- feeding --------------------------------------------------------------------------

int feed(Stream *s, const char *at, Py_ssize_t n, PyObject *obj) {
    // The bytes are stored before wake() or pause() can run Python code, which is why `at` has to
    // stay valid only up to that point. An empty piece with no merged tail open changes nothing
    // and wakes nobody.
    if (s->tail_open && n < kSmallPiece) {
        if (append_tail(s, at, n) < 0) return -1;
    } else if (n != 0) {
        if (append_piece(s, at, n, obj) < 0) return -1;
    } else {
        return 0;
    }
    s->total += n;
    // The window as this feed leaves it is noted before wake() runs. `paused` is read again
    // afterwards, since code run by the wake may have changed it.
    const int64_t free = s->free_ -= n;
    if (wake(s) < 0) return -1;
    if (free < 0 && !s->paused) return pause(s);
    return 0;
}

// Bytes already buffered stay readable: the reads look at the pieces before they look at `eof`.
// The flag is set ahead of wake() so that the resumed read finds it.
int feed_eof(Stream *s) {
    s->eof = true;
    return wake(s);
}

// Fails the stream in a fixed order: store the exception, fail the waiting reader, drop the
// filter, then empty the buffer and reopen the window. Since the exception is stored first, a read
// started by one of the calls in between already raises it.
int set_exception(Stream *s, PyObject *exc) {
    frame::set_field(s->exception, exc == Py_None ? nullptr : exc);
    if (s->waiter != nullptr) {
        Ref waiter = Ref::steal(s->waiter);
        s->waiter = nullptr;
        if (resolve(waiter.get(), exc) < 0) return -1;
    }
    if (s->upstream != nullptr) {
        // Nobody reads the rest: the filter can drop what it holds.
        Ref upstream = Ref::steal(s->upstream);
        // The filter is detached before discard() runs, so a call back into the stream from there
        // can no longer reach it through pull(). What it held stops counting at the same time.
        s->upstream = nullptr;
        s->held = 0;
        if (!Ref::steal(PyObject_CallMethodNoArgs(upstream.get(), names.discard))) return -1;
    }
    // Reads raise from now on: the bytes buffered are dropped, and they no longer keep the
    // protocol paused (the parser may carry on with the connection).
    drop_pieces(s);
    // Marks the dropped bytes as read, which makes the buffered count zero. `total` is left alone,
    // so total_bytes still reports what was fed.
    s->cursor = s->total;
    s->split = 0;
    s->splits_at = 0;
    s->splits_len = 0;
    s->free_ = s->high;
    // The protocol was possibly paused for bytes that are now gone, and no later read would get as
    // far as consumed() to resume it.
    return s->paused ? resume(s) : 0;
}

int begin_chunk(Stream *s) {
    s->chunked = true;
    return 0;
}

int end_chunk(Stream *s) {
    if (!s->chunked) {
        PyErr_SetString(PyExc_RuntimeError,
                        "end_http_chunk_receiving() without begin_http_chunk_receiving()");
        return -1;
    }
    // A chunk end is recorded as the position after the last byte fed, so the parser has to feed a
    // chunk's data before it calls this.
    const int64_t pos = s->total;
    uint64_t delta = uint64_t(pos - s->last_split);
    // A chunk without data (the zero-size last chunk) marks no new boundary.
    if (delta == 0) return 0;
    if (s->split == 0) {
        s->last_split = pos;
        // One that readers have already reached (only ever the first) is reported by the
        // next readchunk() as an empty read, or passed by the next read of bytes.
        s->split = pos;
    } else {
        // A 64-bit distance takes at most ten digits of seven bits. Ensuring ten free bytes here
        // lets the loop below write without further checks.
        if (s->splits_cap - s->splits_len < 10) {
            const Py_ssize_t cap = s->splits_cap + s->splits_cap / 4 + 64;
            auto *grown = static_cast<uint8_t *>(PyMem_Realloc(s->splits, size_t(cap)));
            if (grown == nullptr) {
                PyErr_NoMemory();
                return -1;
            }
            s->splits = grown;
            s->splits_cap = cap;
        }
        // Moved only once the storage is there, so after a failed allocation `last_split` still
        // matches the distances recorded.
        s->last_split = pos;
        // Writes the low seven bits first. With an unread end at 100 and a new one at 300, the
        // distance 200 becomes the bytes 0xC8 (72 with the high bit set) and 0x01, and 72 + 1 *
        // 128 gives 200 again.
        while (delta >= 0x80) {
            s->splits[s->splits_len++] = uint8_t((delta & 0x7F) | 0x80);
            delta >>= 7;
        }
        s->splits[s->splits_len++] = uint8_t(delta);
    }
    // A reader may be waiting with nothing buffered, having read the chunk's bytes before its end
    // was known. The wake lets readchunk() report that end.
    return wake(s);
}

// `nbytes` replaces the earlier figure and is not added to it. Going from 50 held to 20 gives 30
// bytes back to the window, and flow() then pauses or resumes the protocol as the new sum
// requires.
int hold(Stream *s, int64_t nbytes, bool ended) {
    s->free_ += s->held - nbytes;
    s->held = nbytes;
    // Can only be switched on here: a later call with `ended` false does not take the end back.
    if (ended) s->input_ended = true;
    return flow(s);
}

// --- taking bytes -------------------------------------------------------------------

// Drops the chunk ends at or before `cursor`: reads have passed them.
void pass_splits(Stream *s, int64_t cursor) noexcept {
    // With the latest end passed, all earlier ones are passed too. The storage can start again
    // from its beginning and split = 0 says that no end is pending.
    if (s->last_split <= cursor) {
        s->split = 0;
        s->splits_at = 0;
        s->splits_len = 0;
        return;
    }
    Py_ssize_t at = s->splits_at;
    int64_t split = s->split;
    // Adds distances until an end lies beyond the cursor. With ends at 100, 300 and 350 and the
    // cursor at 320, split goes from 100 to 300 and then to 350, where the loop stops. Since
    // last_split is past the cursor here, such an end exists.
    while (split <= cursor && at < s->splits_len) {
        uint8_t byte = s->splits[at++];
        uint64_t delta = byte & 0x7F;
        int shift = 7;
        // The high bit says that another digit follows, worth 128 times more than the one before.
        // This is the inverse of the writing loop in end_chunk().
        while ((byte & 0x80) && at < s->splits_len) {
            byte = s->splits[at++];
            delta |= uint64_t(byte & 0x7F) << shift;
            shift += 7;
        }
        split += int64_t(delta);
    }
    s->split = split;
    // The decoded front is cut off only when it is large and more than half of what is stored. The
    // move therefore copies fewer bytes than it frees, and short lists are never moved.
    if (at > 4096 && 2 * at > s->splits_len) {
        memmove(s->splits, s->splits + at, size_t(s->splits_len - at));
        s->splits_len -= at;
        at = 0;
    }
    s->splits_at = at;
}

// Marks k more bytes of a piece read, fewer than it has left. A bytes piece read for the
// most part keeps the rest alone rather than all of it, when memory allows.
void advance(Piece &p, Py_ssize_t k) noexcept {
    // With a fresh bytes piece of 1000, reading 400 only sets start to 400, as 2 * 400 is not over
    // 1000. Reading 600 copies the last 400 bytes into an object of their own and lets go of the
    // large one, so a short rest does not pin the whole piece.
    const Py_ssize_t end = p.start + k;
    if (p.bytes != nullptr && 2 * end > p.end) {
        PyObject *rest = PyBytes_FromStringAndSize(PyBytes_AS_STRING(p.bytes) + end, p.end - end);
        if (rest != nullptr) {
            // Drops the old object, after which pointers from at() are no longer good. take() has
            // copied the bytes it needs before it calls this.
            Py_SETREF(p.bytes, rest);
            p.start = 0;
            p.end = PyBytes_GET_SIZE(rest);
            return;
        }
        PyErr_Clear();  // kept whole
    }
    p.start = end;
}

// Removes the first piece; the bytes of it not yet read.
PyObject *pop_head(Stream *s) {
    // The caller has to follow up with consumed() for the size returned, since the counters are
    // not changed here. When the copy cannot be allocated, the piece is still in the ring.
    Piece &p = front(s);
    PyObject *out;
    if (p.bytes != nullptr && p.start == 0) {
        // An untouched bytes piece goes out as the very object that was fed. Its reference moves
        // from the ring to the caller, hence no release() on this path.
        out = p.bytes;  // handed over
    } else {
        out = PyBytes_FromStringAndSize(p.at(), p.left());
        if (out == nullptr) return nullptr;
        // The merged piece open for additions is the last one, and the first piece is also the
        // last only when it is alone. Leaving the flag set would let append_tail() write into a
        // piece that is gone.
        if (p.bytes == nullptr && s->count == 1) s->tail_open = false;
        p.release();
    }
    pop_front(s);
    return out;
}

// The accounting after bytes have left the ring. It passes the chunk ends reached, asks the filter
// for more and lets the protocol go on. It comes after the ring has been updated because the last
// two steps can run Python code that feeds or reads this stream.
int consumed(Stream *s, int64_t n) {
    const int64_t cursor = s->cursor += n;
    s->free_ += n;
    if (s->split != 0 && s->split <= cursor) pass_splits(s, cursor);
    if (s->upstream != nullptr) {
        const int64_t size = s->total - cursor;
        // The filter is asked once the buffer is under the limit, and then for enough to fill the
        // window. With limit 100 and 60 bytes left, it is offered 200 - 60 = 140. The local
        // reference keeps it alive if pull() detaches it.
        if (size < s->limit) {
            Ref upstream = Ref::ref(s->upstream);
            Ref room = Ref::steal(PyLong_FromLongLong(s->high - size));
            if (!room) return -1;
            if (!Ref::steal(PyObject_CallMethodOneArg(upstream.get(), names.pull, room.get())))
                return -1;
        }
    }
    // Worked out from the fields again, as pull() may have fed the stream or changed what is held.
    // Bytes held back count here too, so an empty buffer alone does not guarantee a resume.
    if (s->paused && s->high - s->free_ < s->limit) return resume(s);
    return 0;
}

// Removes up to n bytes (everything when n < 0) from a stream holding some.
PyObject *take(Stream *s, int64_t n) {
    const int64_t size = s->total - s->cursor;
    if (n < 0 || n > size) n = size;
    Ref data;
    // Three cases, to copy as little as possible: part of the first piece, exactly the first
    // piece, which may be handed over uncopied, or a span over several pieces joined into one new
    // object.
    Piece &head = front(s);
    const Py_ssize_t left = head.left();
    if (n < left) {
        data = Ref::steal(PyBytes_FromStringAndSize(head.at(), Py_ssize_t(n)));
        if (!data) return nullptr;
        advance(head, Py_ssize_t(n));
    } else if (n == left) {
        data = Ref::steal(pop_head(s));
        if (!data) return nullptr;
    } else {
        // The result is allocated at full size before a piece is touched, so running out of memory
        // leaves the stream as it was.
        data = Ref::steal(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(n)));
        if (!data) return nullptr;
        char *to = PyBytes_AS_STRING(data.get());
        Py_ssize_t need = Py_ssize_t(n);
        // With pieces of 100, 50 and 300 bytes and n = 200, the first two are copied and removed,
        // then 50 bytes of the third are copied and advance() moves its start to 50.
        while (need != 0 && s->count != 0) {
            Piece &p = front(s);
            const Py_ssize_t k = p.left() <= need ? p.left() : need;
            memcpy(to, p.at(), size_t(k));
            to += k;
            need -= k;
            if (k == p.left()) {
                if (p.bytes == nullptr && s->count == 1) s->tail_open = false;
                // `p` refers to a slot in the ring, so the Piece is copied out before the slot is
                // given up and its storage freed.
                Piece gone = p;
                pop_front(s);
                gone.release();
            } else {
                advance(p, k);
            }
        }
    }
    if (consumed(s, n) < 0) return nullptr;
    return data.release();
}

// Returns whatever is left of the first piece, without a size limit and without stopping at a
// chunk end. step_readchunk() uses it only when no chunk end is pending.
PyObject *take_first(Stream *s) {
    Ref data = Ref::steal(pop_head(s));
    if (!data) return nullptr;
    if (consumed(s, PyBytes_GET_SIZE(data.get())) < 0) return nullptr;
    return data.release();
}

PyObject *empty_bytes() {
    return PyBytes_FromStringAndSize(nullptr, 0);
}

// --- the awaitable of a read ---------------------------------------------------------

enum class Kind : uint8_t {
    Read,         // read(n), n > 0
    ReadNone,     // read(0)
    ReadAll,      // read(n), n < 0
    ReadAny,      // readany()
    ReadExactly,  // readexactly(n)
    ReadLine,     // readline()
    ReadChunk,    // readchunk()
    NextAny,      // the next of iter_any()
    NextChunk,    // the next of iter_chunks()
    Ready,        // answers `value`
    EmptyExactly  // EMPTY_PAYLOAD.readexactly(n)
};

// A read goes from Fresh to Running, then back and forth between Waiting and Running, and ends in
// Done. Running is set before Python code can be called, so a re-entrant send(), throw() or
// close() is refused rather than run on half-changed state.
enum class State : uint8_t { Fresh, Running, Waiting, Done };

struct Pieces;

// One read, written as a hand-made coroutine. Nothing is taken from the stream when it is made;
// the work starts with the first send(). What must survive a wait is kept here, because op_step()
// starts over each time.
struct ReadOp {
    PyObject_HEAD
    Stream *stream;    // owned; null for EMPTY_PAYLOAD's reads
    Pieces *pieces;    // the iterator of NextAny and NextChunk, owned
    PyObject *value;   // Ready: the answer; ReadAll: the first part
    PyObject *parts;   // ReadAll: a list of the parts when there are several
    PyObject *future;  // waited on, owned while waiting
    PyObject *exit;    // the timer's __exit__ while waiting
    // The size asked for by Read, ReadExactly and EmptyExactly; the other kinds do not use it.
    int64_t n;
    Kind kind;
    State state;
};

// The iterator behind `async for`. It hands out a new ReadOp per step, and those steps refer back
// to it so that they share the `finished` flag.
struct Pieces {
    PyObject_HEAD
    Stream *stream;  // owned; null for EMPTY_PAYLOAD
    bool chunks;     // iter_chunks(), else iter_any()
    // Once set, later steps raise StopAsyncIteration without looking at the stream. A step's
    // failure, the normal end and aclose() all set it.
    bool finished;
};

// Declared ahead because new_op() and new_pieces() need the type objects, whose definitions need
// functions that come later.
extern PyTypeObject read_type;
extern PyTypeObject pieces_type;

ReadOp *new_op(Stream *s, Kind kind, int64_t n = 0) {
    ReadOp *op = PyObject_GC_New(ReadOp, &read_type);
    if (op == nullptr) return nullptr;
    // A null stream is allowed: the answers made by ready() and the reads of EMPTY_PAYLOAD have
    // none.
    op->stream = reinterpret_cast<Stream *>(Py_XNewRef(reinterpret_cast<PyObject *>(s)));
    op->pieces = nullptr;
    op->value = nullptr;
    op->parts = nullptr;
    op->future = nullptr;
    op->exit = nullptr;
    op->n = n;
    op->kind = kind;
    op->state = State::Fresh;
    // PyObject_GC_New leaves the fields uninitialised, so the object is shown to the collector
    // only after each pointer has a value that op_traverse() can visit.
    PyObject_GC_Track(op);
    return op;
}

// Takes over the reference to `value`. A null is passed through with its exception, so that a call
// such as ready(empty_bytes()) needs no check in between.
PyObject *ready(PyObject *value) {
    if (value == nullptr) return nullptr;
    ReadOp *op = new_op(nullptr, Kind::Ready);
    if (op == nullptr) {
        Py_DECREF(value);
        return nullptr;
    }
    op->value = value;
    return reinterpret_cast<PyObject *>(op);
}

void op_clear_refs(ReadOp *op) {
    Py_CLEAR(op->stream);
    Py_CLEAR(op->pieces);
    Py_CLEAR(op->value);
    Py_CLEAR(op->parts);
    Py_CLEAR(op->future);
    Py_CLEAR(op->exit);
}

// The name that goes into the error about a second waiting reader. Iterator steps are reported as
// the read they stand for, NextChunk as readchunk and NextAny as readany.
const char *wait_name(Kind kind) {
    switch (kind) {
        case Kind::Read:
        case Kind::ReadAll:
            return "read";
        case Kind::ReadExactly:
            return "readexactly";
        case Kind::ReadLine:
            return "readline";
        case Kind::ReadChunk:
        case Kind::NextChunk:
            return "readchunk";
        default:
            return "readany";
    }
}

// Each name has to start with "korvel._brooklet.", because op_finalize() skips that many
// characters to get the short name for its warning.
const char *traced_name(Kind kind) {
    switch (kind) {
        case Kind::Read:
        case Kind::ReadNone:
        case Kind::ReadAll:
            return "korvel._brooklet.StreamReader.read";
        case Kind::ReadExactly:
        case Kind::EmptyExactly:
            return "korvel._brooklet.StreamReader.readexactly";
        case Kind::ReadLine:
            return "korvel._brooklet.StreamReader.readline";
        case Kind::ReadChunk:
            return "korvel._brooklet.StreamReader.readchunk";
        case Kind::NextChunk:
            return "korvel._brooklet.StreamReader.iter_chunks";
        case Kind::NextAny:
            return "korvel._brooklet.StreamReader.iter_any";
        default:
            return "korvel._brooklet.StreamReader.readany";
    }
}

// The answer of a read from what the stream holds: 1 with `out` set, 0 when the reader
// must wait, -1 with an exception.
int step_read_all(ReadOp *op, Ref &out) {
    // Collects the body piecewise. Each pass empties the buffer, which lets flow control bring in
    // more, so a body larger than the window can be read whole. The parts live in the ReadOp and
    // are still there after a wait.
    Stream *s = op->stream;
    for (;;) {
        if (s->exception != nullptr) {
            raise_stored(s->exception);
            return -1;
        }
        if (s->count != 0) {
            Ref part = Ref::steal(take(s, -1));
            if (!part) return -1;
            // The first part is kept by itself and a list is made only for a second one. A body
            // that was buffered as a single untouched piece is thus returned without a join or a
            // copy.
            if (op->value == nullptr) {
                op->value = part.release();
            } else {
                // `value` stays set after it went into the list. It marks that a first part
                // exists, so the third and later parts take this branch as well and are appended.
                if (op->parts == nullptr) {
                    Ref list = Ref::steal(PyList_New(0));
                    if (!list || PyList_Append(list.get(), op->value) < 0) return -1;
                    op->parts = list.release();
                }
                if (PyList_Append(op->parts, part.get()) < 0) return -1;
            }
        } else if (s->eof) {
            // Reached with nothing buffered, and looked at after take(), whose call to the filter
            // may have fed more bytes or the end itself.
            break;
        } else {
            return 0;
        }
    }
    if (op->parts != nullptr) {
        Ref empty = Ref::steal(empty_bytes());
        if (!empty) return -1;
        out = Ref::steal(_PyBytes_Join(empty.get(), op->parts));
        return out ? 1 : -1;
    }
    out = op->value != nullptr ? Ref::steal(std::exchange(op->value, nullptr))
                               : Ref::steal(empty_bytes());
    return out ? 1 : -1;
}

int step_readline(Stream *s, Ref &out) {
    if (s->exception != nullptr) {
        raise_stored(s->exception);
        return -1;
    }
    // Counts the bytes in the pieces already searched, so that the newline's offset in its own
    // piece can be turned into a length from the cursor. With "ab" and "c\nd" buffered, the
    // newline is at offset 1 of the second piece: 2 + 1 + 1 = 4 bytes are taken and "d" stays.
    int64_t scanned = 0;
    for (Py_ssize_t i = 0; i < s->count; ++i) {
        const Piece &p = piece_at(s, i);
        const char *at = p.at();
        const void *nl = memchr(at, '\n', size_t(p.left()));
        if (nl != nullptr) {
            out = Ref::steal(take(s, scanned + (static_cast<const char *>(nl) - at) + 1));
            return out ? 1 : -1;
        }
        scanned += p.left();
    }
    // Checked only when nothing buffered holds a newline. A complete line longer than the limit is
    // therefore still returned, and exactly `limit` bytes without a newline are still allowed to
    // wait for more.
    if (scanned > s->limit) {
        PyErr_SetString(PyExc_ValueError, "Line is too long");
        return -1;
    }
    if (s->eof) {
        // At the end of the body the last line may lack its newline. take() needs a stream that
        // holds something, hence the separate empty answer.
        out = Ref::steal(s->count != 0 ? take(s, -1) : empty_bytes());
        return out ? 1 : -1;
    }
    return 0;
}

// readchunk(): (data, at a chunk end), both kept apart for the iterator.
int step_readchunk(Stream *s, Ref &data, bool &end) {
    if (s->exception != nullptr) {
        raise_stored(s->exception);
        return -1;
    }
    const int64_t split = s->split;
    if (split != 0) {
        end = true;
        // Everything up to the chunk end comes back as one object, joined from several pieces if
        // need be. With the cursor at 100 and the end at 300, 200 bytes are taken, and consumed()
        // moves split on to the next end.
        if (split > s->cursor) {
            data = Ref::steal(take(s, split - s->cursor));
            return data ? 1 : -1;
        }
        // Reads pass the ends they reach, so this one came once its bytes were read (the
        // last bytes of a chunk decoded before its end is known, as a gzip trailer makes):
        // it is still this chunk's end.
        pass_splits(s, s->cursor);
        // An empty read with the flag set. The iterator does not mistake it for the end of the
        // body, which is an empty read with the flag unset.
        data = Ref::steal(empty_bytes());
        return data ? 1 : -1;
    }
    // No chunk end is known beyond the cursor, so the next piece is given as it is, without the
    // flag.
    end = false;
    if (s->count != 0) {
        data = Ref::steal(take_first(s));
        return data ? 1 : -1;
    }
    if (s->eof) {
        data = Ref::steal(empty_bytes());
        return data ? 1 : -1;
    }
    return 0;
}

// Returns -1 in all cases, so a step can return its result directly. The class is looked up when
// it is needed; if the import, the lookup or the construction fails, that error is raised instead.
int raise_incomplete(PyObject *partial, int64_t expected) {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return -1;
    Ref cls = Ref::steal(PyObject_GetAttr(asyncio.get(), names.IncompleteReadError));
    if (!cls) return -1;
    Ref n = Ref::steal(PyLong_FromLongLong(expected));
    if (!n) return -1;
    Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(cls.get(), partial, n.get(), nullptr));
    if (!exc) return -1;
    raise_stored(exc.get());
    return -1;
}

int stop_async() {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    return -1;
}

// Tries to answer with what is there now, under the convention of the step functions above: 1, 0
// or -1. It may be called many times for one read, as op_run() repeats it after a wait or a
// successful pull.
int op_step(ReadOp *op, Ref &out) {
    Stream *s = op->stream;
    // A read whose references a collection cleared (in a cycle of garbage) answers nothing.
    if (s == nullptr && op->kind != Kind::Ready && op->kind != Kind::EmptyExactly) {
        if (op->kind == Kind::NextAny || op->kind == Kind::NextChunk) return stop_async();
        out = Ref::steal(empty_bytes());
        return out ? 1 : -1;
    }
    switch (op->kind) {
        case Kind::Ready:
            // The answer is moved out, as a read is awaited only once. Where a collection has
            // already cleared it, None stands in.
            out = Ref::steal(std::exchange(op->value, nullptr));
            if (!out) out = Ref::ref(Py_None);
            return 1;
        case Kind::EmptyExactly:
            if (op->n > 0) {
                Ref partial = Ref::steal(empty_bytes());
                return partial ? raise_incomplete(partial.get(), op->n) : -1;
            }
            out = Ref::steal(empty_bytes());
            return out ? 1 : -1;
        case Kind::ReadNone:
            if (s->exception != nullptr) {
                raise_stored(s->exception);
                return -1;
            }
            out = Ref::steal(empty_bytes());
            return out ? 1 : -1;
        case Kind::Read:
        case Kind::ReadAny:
        case Kind::NextAny:
            if (op->pieces != nullptr && op->pieces->finished) return stop_async();
            if (s->exception != nullptr) {
                raise_stored(s->exception);
                return -1;
            }
            // Buffered data goes before the end of the body, so nothing fed ahead of feed_eof() is
            // lost. The stored exception goes before both.
            if (s->count != 0) {
                out = Ref::steal(op->kind == Kind::Read ? take(s, op->n) : take_first(s));
                return out ? 1 : -1;
            }
            if (s->eof) {
                if (op->kind == Kind::NextAny) return stop_async();
                out = Ref::steal(empty_bytes());
                return out ? 1 : -1;
            }
            return 0;
        case Kind::ReadAll:
            return step_read_all(op, out);
        case Kind::ReadExactly: {
            const int64_t n = op->n;
            if (n < 0) {
                PyErr_SetString(PyExc_ValueError, "readexactly size can not be less than zero");
                return -1;
            }
            // Waits only while bytes are missing, more can come and no exception is stored.
            // Nothing is taken out before all n bytes are there, so a read cancelled during its
            // wait leaves the stream unchanged.
            if (s->total - s->cursor < n && !s->eof) {
                if (s->exception == nullptr) return 0;
            }
            if (s->exception != nullptr) {
                raise_stored(s->exception);
                return -1;
            }
            // The body ended early. The rest is removed from the stream and travels in the
            // exception: with 30 bytes left, readexactly(50) raises with those 30 as the partial
            // data and 50 as the expected size.
            if (s->total - s->cursor < n) {
                Ref partial = Ref::steal(s->count != 0 ? take(s, -1) : empty_bytes());
                return partial ? raise_incomplete(partial.get(), n) : -1;
            }
            // readexactly(0) gets here even on an empty stream, on which take() must not be
            // called.
            out = Ref::steal(n != 0 ? take(s, n) : empty_bytes());
            return out ? 1 : -1;
        }
        case Kind::ReadLine:
            return step_readline(s, out);
        case Kind::ReadChunk:
        case Kind::NextChunk: {
            if (op->pieces != nullptr && op->pieces->finished) return stop_async();
            Ref data;
            bool end = false;
            const int r = step_readchunk(s, data, end);
            if (r <= 0) return r;
            // For the iterator an empty read without the flag is the end of the body. A plain
            // readchunk() returns that pair to its caller instead.
            if (op->kind == Kind::NextChunk && !end && PyBytes_GET_SIZE(data.get()) == 0)
                return stop_async();
            out = Ref::steal(PyTuple_Pack(2, data.get(), end ? Py_True : Py_False));
            return out ? 1 : -1;
        }
    }
    return 0;
}

// _PyObject_LookupSpecial, as `with` finds a context manager's methods.
Ref lookup_special(PyObject *obj, PyObject *name) {
    // Looks at the type and not at the instance, so an __enter__ set on the timer object itself is
    // ignored. A missing method gives null without an exception, which begin_wait() turns into its
    // own TypeError.
    PyObject *found = _PyType_Lookup(Py_TYPE(obj), name);
    if (found == nullptr) return nullptr;
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (get == nullptr) return Ref::ref(found);
    // _PyType_Lookup returns a borrowed reference, and a descriptor's __get__ may run code that
    // removes the attribute from the class.
    Ref held = Ref::ref(found);
    return Ref::steal(get(held.get(), obj, reinterpret_cast<PyObject *>(Py_TYPE(obj))));
}

// The end of a wait: the future's result, or the exception raised at the wait (`raised`:
// it is the one set), through the timer's __exit__; then the stream's waiter is cleared.
// 0: the reader goes on, -1 with an exception.
int end_wait(ReadOp *op, bool raised) {
    // Both fields are emptied before any method is called, so this wait's __exit__ cannot be run a
    // second time.
    Ref future = Ref::steal(std::exchange(op->future, nullptr));
    Ref exit = Ref::steal(std::exchange(op->exit, nullptr));
    if (!raised && future) {
        Ref done = Ref::steal(PyObject_CallMethodNoArgs(future.get(), names.done));
        const int is_done = done ? PyObject_IsTrue(done.get()) : -1;
        if (is_done < 0) {
            raised = true;
        } else if (is_done == 0) {
            // Resuming a read whose future is still pending means that it was driven by something
            // other than the loop's wake-up. asyncio's own futures raise the same error in this
            // situation.
            PyErr_SetString(PyExc_RuntimeError, "await wasn't used with future");
            // From here on `raised` stands for "an exception is set", whichever step set it, and
            // is handled by the same __exit__ path as one thrown in from outside.
            raised = true;
        } else if (!Ref::steal(PyObject_CallMethodNoArgs(future.get(), names.result))) {
            raised = true;
        }
    }
    if (exit) {
        if (raised) {
            PyObject *type, *value, *tb;
            // The exception is taken out of the thread state so that __exit__ can be called, and
            // normalised so that it gets an instance with its traceback, as a `with` statement
            // passes it.
            PyErr_Fetch(&type, &value, &tb);
            PyErr_NormalizeException(&type, &value, &tb);
            if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
            Ref res = Ref::steal(
                PyObject_CallFunctionObjArgs(exit.get(), type, value != nullptr ? value : Py_None,
                                             tb != nullptr ? tb : Py_None, nullptr));
            const int suppress = res ? PyObject_IsTrue(res.get()) : -1;
            if (suppress < 0) {
                // __exit__ itself failed. Its exception is the one that goes out, with the
                // original one chained to it as context.
                _PyErr_ChainExceptions(type, value, tb);
            } else if (suppress) {
                Py_XDECREF(type);
                Py_XDECREF(value);
                Py_XDECREF(tb);
                // A true result from __exit__ swallows the exception, as in a `with` block. The
                // function then returns 0 and the read tries the stream again.
                raised = false;
            } else {
                PyErr_Restore(type, value, tb);
            }
        } else if (!Ref::steal(PyObject_CallFunctionObjArgs(exit.get(), Py_None, Py_None, Py_None,
                                                            nullptr))) {
            raised = true;
        }
    }
    // `finally: waiter = None`, whoever waits now
    if (op->stream != nullptr) frame::clear_field(op->stream->waiter);
    return raised ? -1 : 0;
}

// Begins a wait: 1 with `out` the future to yield, 0 when the reader goes on at once (a
// source fed the stream, or the future completed), -1 with an exception.
int begin_wait(ReadOp *op, Ref &out) {
    Stream *s = op->stream;
    // A stream has room for one waiting reader. A second one would overwrite `waiter`, and the
    // first would not be woken by the next feed.
    if (s->waiter != nullptr) {
        PyErr_Format(PyExc_RuntimeError,
                     "%s() called while another coroutine is already waiting for incoming data",
                     wait_name(op->kind));
        return -1;
    }
    if (s->upstream != nullptr) {
        // A reader waiting for more than the window gets what it waits for.
        Ref upstream = Ref::ref(s->upstream);
        // With a window of 200 and 50 bytes buffered, most reads let the filter feed 150.
        // readexactly(500) can never be met from 200, so it asks for 500 - 50 = 450.
        const int64_t need = op->kind == Kind::ReadExactly && op->n > s->high ? op->n : s->high;
        Ref room = Ref::steal(PyLong_FromLongLong(need - s->total + s->cursor));
        if (!room) return -1;
        Ref pulled = Ref::steal(
            PyObject_CallMethodObjArgs(upstream.get(), names.pull, room.get(), Py_True, nullptr));
        if (!pulled) return -1;
        const int fed = PyObject_IsTrue(pulled.get());
        // The filter put something into the stream, so op_run() goes back to op_step() and no
        // future is made. A false result means that the data has yet to arrive, and the wait
        // begins.
        if (fed != 0) return fed < 0 ? -1 : 0;
    }
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return -1;
    // Asks for the loop running now and not for the `loop` given to the constructor. Outside a
    // running loop this raises RuntimeError.
    Ref loop = Ref::steal(PyObject_CallMethodNoArgs(asyncio.get(), names.get_running_loop));
    if (!loop) return -1;
    Ref future = Ref::steal(PyObject_CallMethodNoArgs(loop.get(), names.create_future));
    if (!future) return -1;
    // Registered before the timer is entered, so a feed that happens during __enter__ completes
    // this future and is not missed.
    frame::set_field(s->waiter, future.get());
    op->future = Ref::ref(future.get()).release();
    if (s->timer != nullptr) {
        Ref timer = Ref::ref(s->timer);
        Ref enter = lookup_special(timer.get(), names.enter);
        if (!enter && !PyErr_Occurred())
            PyErr_Format(PyExc_TypeError,
                         "'%.200s' object does not support the context manager protocol",
                         Py_TYPE(timer.get())->tp_name);
        Ref exit;
        if (enter) {
            // __exit__ is looked up before __enter__ is called, in the way a `with` statement does
            // it: a timer that lacks it is refused without having been entered.
            exit = lookup_special(timer.get(), names.exit);
            if (!exit && !PyErr_Occurred())
                PyErr_Format(PyExc_TypeError,
                             "'%.200s' object does not support the context manager protocol "
                             "(missed __exit__ method)",
                             Py_TYPE(timer.get())->tp_name);
        }
        if (!exit || !Ref::steal(PyObject_CallNoArgs(enter.get()))) {
            // The timer was not entered, so the wait is undone by hand. Going through end_wait()
            // is for waits whose __enter__ has succeeded.
            Py_CLEAR(op->future);
            frame::clear_field(s->waiter);
            return -1;
        }
        // From here on each way out of the wait has to go through end_wait(), which calls this
        // once.
        op->exit = exit.release();
    }
    // await future: as its __await__ does
    Ref done = Ref::steal(PyObject_CallMethodNoArgs(future.get(), names.done));
    // The future may be complete already, for instance through code run by __enter__. A finished
    // wait is closed right away and nothing is yielded to the loop.
    const int is_done = done ? PyObject_IsTrue(done.get()) : -1;
    if (is_done < 0) return end_wait(op, true) < 0 ? -1 : 0;
    if (is_done) return end_wait(op, false);
    // asyncio's Task checks this flag on the object it is given, to tell a future that is being
    // awaited from one that was yielded by mistake. Without it the task would raise an error in
    // place of waiting.
    if (PyObject_SetAttr(future.get(), names.blocking, Py_True) < 0)
        return end_wait(op, true) < 0 ? -1 : 0;
    out = std::move(future);
    return 1;
}

// `ended` is the iterator to be finished along with the read, or null to leave it usable. `future`
// and `exit` are not touched, because end_wait() has already taken them when a wait was under way.
void op_finish(ReadOp *op, Pieces *ended) {
    op->state = State::Done;
    if (ended != nullptr) ended->finished = true;
    Py_CLEAR(op->value);
    Py_CLEAR(op->parts);
}

// Runs the read from where it is: PYGEN_RETURN with its answer, PYGEN_NEXT with a future
// to wait on, PYGEN_ERROR with an exception.
PySendResult op_run(ReadOp *op, PyObject **result) {
    frame::Traced traced(traced_name(op->kind));
    op->state = State::Running;
    // Steps and waits run Python code that may drop the last outside reference to this read. The
    // local one keeps it alive until the function returns.
    Ref hold = Ref::ref(reinterpret_cast<PyObject *>(op));
    // Alternates between trying to answer and starting a wait. A wait that ends at once, because
    // the filter fed the stream or the timer swallowed an exception, leads straight to another
    // try.
    for (;;) {
        Ref out;
        const int r = op_step(op, out);
        if (r != 0) {
            // An iterator is done with its first failure, as an async generator is.
            op_finish(op, r < 0 ? op->pieces : nullptr);
            *result = out.release();
            return r > 0 ? PYGEN_RETURN : PYGEN_ERROR;
        }
        const int w = begin_wait(op, out);
        if (w < 0) {
            // A wait that could not begin ends the iteration too. `pieces` is null for reads made
            // outside an iterator, and op_finish() accepts that.
            op_finish(op, op->pieces);
            *result = nullptr;
            return PYGEN_ERROR;
        }
        if (w > 0) {
            op->state = State::Waiting;
            *result = out.release();
            return PYGEN_NEXT;
        }
    }
}

// The entry for `await` and for send(). The result is set on each path: the answer, the future to
// wait on, or null along with an exception.
PySendResult op_send(PyObject *self, PyObject *arg, PyObject **result) {
    ReadOp *op = reinterpret_cast<ReadOp *>(self);
    *result = nullptr;
    switch (op->state) {
        case State::Fresh:
            if (arg != Py_None) {
                PyErr_SetString(PyExc_TypeError,
                                "can't send non-None value to a just-started coroutine");
                return PYGEN_ERROR;
            }
            return op_run(op, result);
        case State::Waiting:
            // The value sent in is ignored here, since the outcome is read from the future.
            // Running is set first because end_wait() calls the future and the timer.
            op->state = State::Running;
            if (end_wait(op, false) < 0) {
                op_finish(op, op->pieces);
                return PYGEN_ERROR;
            }
            return op_run(op, result);
        case State::Running:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return PYGEN_ERROR;
        case State::Done:
            break;
    }
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
}

// Turns the three outcomes into the generator protocol, in which an answer travels as
// StopIteration. It takes over the reference to `result`.
PyObject *send_result(PySendResult r, PyObject *result) {
    if (r == PYGEN_RETURN) {
        // readchunk() answers with a tuple, which a plain PyErr_SetObject would unpack into the
        // exception's arguments. The helper wraps such a value so that it arrives whole as
        // StopIteration.value.
        if (result != Py_None)
            _PyGen_SetStopIterationValue(result);
        else
            PyErr_SetNone(PyExc_StopIteration);
        Py_DECREF(result);
        return nullptr;
    }
    return result;  // PYGEN_NEXT: the future; PYGEN_ERROR: null
}

PyObject *op_send_method(PyObject *self, PyObject *arg) {
    PyObject *result;
    const PySendResult r = op_send(self, arg, &result);
    return send_result(r, result);
}

PyObject *op_iternext(PyObject *self) {
    PyObject *result;
    const PySendResult r = op_send(self, Py_None, &result);
    // For an answer of None it returns null with no exception set, which tp_iternext allows as a
    // plain end and which saves creating a StopIteration.
    if (r == PYGEN_RETURN) {
        if (result != Py_None) _PyGen_SetStopIterationValue(result);
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

// Takes the forms of a generator's throw(): an instance alone, or a class with an optional value
// and traceback. The exception is set first; the state then decides where it is raised.
PyObject *op_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    ReadOp *op = reinterpret_cast<ReadOp *>(self);
    if (nargs < 1 || nargs > 3) {
        frame::raise_arg_count("throw", 1, 3, nargs);
        return nullptr;
    }
    PyObject *typ = args[0];
    PyObject *val = nargs > 1 ? args[1] : nullptr;
    PyObject *tb = nargs > 2 ? args[2] : nullptr;
    if (tb == Py_None) tb = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (val != nullptr && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(typ)), typ);
    } else if (PyExceptionClass_Check(typ)) {
        PyErr_SetObject(typ, val);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb != nullptr) {
        PyObject *t, *v, *old;
        // A traceback passed explicitly replaces the one of the exception just set. PyErr_Restore
        // takes over the reference, hence the new one for `tb`.
        PyErr_Fetch(&t, &v, &old);
        Py_XDECREF(old);
        PyErr_Restore(t, v, Py_NewRef(tb));
    }
    if (op->state == State::Waiting) {
        op->state = State::Running;
        // Cancellation of the waiting task arrives here as CancelledError. The timer sees it
        // through __exit__ and may swallow it or raise its own error in its place; if it is
        // swallowed, the read carries on below.
        if (end_wait(op, true) < 0) {
            op_finish(op, op->pieces);
            return nullptr;
        }
        PyObject *result;
        const PySendResult r = op_run(op, &result);
        return send_result(r, result);
    }
    if (op->state == State::Running) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    // The read was not waiting, so nothing needs unwinding: the exception set above goes straight
    // to the caller and the read is used up. The iterator it may belong to stays usable.
    op_finish(op, nullptr);
    return nullptr;
}

// Follows a coroutine's close(). Outside a wait it just marks the read as done. During one,
// GeneratorExit goes through end_wait(), so the timer is left properly and the stream has no
// waiter any more.
PyObject *op_close(PyObject *self, PyObject *) {
    ReadOp *op = reinterpret_cast<ReadOp *>(self);
    if (op->state == State::Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (op->state != State::Waiting) {
        op_finish(op, nullptr);
        Py_RETURN_NONE;
    }
    op->state = State::Running;
    PyErr_SetNone(PyExc_GeneratorExit);
    const int r = end_wait(op, true);
    op_finish(op, nullptr);
    if (r < 0) {
        // GeneratorExit coming back out is the expected outcome and is cleared. Another exception,
        // raised by the timer's __exit__, is passed on to the caller.
        if (!PyErr_ExceptionMatches(PyExc_GeneratorExit)) return nullptr;
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    // The timer swallowed GeneratorExit. A coroutine that goes on after it gets this same error
    // from the interpreter.
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
}

PyObject *op_await(PyObject *self) {
    return Py_NewRef(self);
}

// A read dropped while it waits ends its wait as a coroutine closed then would.
void op_finalize(PyObject *self) {
    ReadOp *op = reinterpret_cast<ReadOp *>(self);
    // A read made and dropped without being awaited is a caller's slip a coroutine's
    // warning would show; the iterators' steps stay silent, as an async generator's do.
    const bool unawaited = op->state == State::Fresh && op->stream != nullptr &&
                           op->kind != Kind::NextAny && op->kind != Kind::NextChunk;
    if (op->state != State::Waiting && !unawaited) return;
    PyObject *type, *value, *tb;
    // A finaliser can run while an unrelated exception is being handled. It is put aside here and
    // restored at the end, so that the calls below neither see it nor overwrite it.
    PyErr_Fetch(&type, &value, &tb);
    if (unawaited) {
        // Skips the module prefix; sizeof counts the terminating zero, hence the - 1. What remains
        // is, for example, "StreamReader.read".
        const char *name = traced_name(op->kind) + sizeof("korvel._brooklet.") - 1;
        // When warnings are turned into errors this call fails. A finaliser has no caller to raise
        // to, so the error is reported as unraisable.
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s' was never awaited", name) < 0)
            PyErr_WriteUnraisable(self);
    } else {
        Ref r = Ref::steal(op_close(self, nullptr));
        if (!r) PyErr_WriteUnraisable(self);
    }
    PyErr_Restore(type, value, tb);
}

// Visits each object reference that op_clear_refs() drops. A new PyObject field has to be added in
// both places and in new_op(), or cycles through it are not collected.
int op_traverse(PyObject *self, visitproc visit, void *arg) {
    ReadOp *op = reinterpret_cast<ReadOp *>(self);
    Py_VISIT(op->stream);
    Py_VISIT(op->pieces);
    Py_VISIT(op->value);
    Py_VISIT(op->parts);
    Py_VISIT(op->future);
    Py_VISIT(op->exit);
    return 0;
}

int op_clear(PyObject *self) {
    op_clear_refs(reinterpret_cast<ReadOp *>(self));
    return 0;
}

void op_dealloc(PyObject *self) {
    // Runs before the object is untracked and taken apart, since closing a waiting read needs its
    // fields and calls Python code. That code may store a new reference to the read, in which case
    // the memory has to stay.
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    op_clear_refs(reinterpret_cast<ReadOp *>(self));
    PyObject_GC_Del(self);
}

PyMethodDef op_methods[] = {
    {"send", op_send_method, METH_O, "send(value)\n--\n\nResume the read."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&op_throw)), METH_FASTCALL,
     "throw(typ[, val[, tb]])\n--\n\nRaise an exception where the read waits."},
    {"close", op_close, METH_NOARGS, "close()\n--\n\nEnd the read."},
    {nullptr, nullptr, 0, nullptr},
};

// am_send lets the interpreter drive an await through op_send() and receive the answer as a return
// value, without a StopIteration being made for it.
PyAsyncMethods op_async = {
    .am_await = op_await,
    .am_aiter = nullptr,
    .am_anext = nullptr,
    .am_send = op_send,
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// A static type without tp_new, so Python code cannot create instances. They come from new_op(),
// which fills in the fields the methods rely on.
PyTypeObject read_type = {
    .ob_base = KORVEL_TYPE_HEAD,
    .tp_name = "korvel._brooklet._Read",
    .tp_basicsize = sizeof(ReadOp),
    .tp_dealloc = op_dealloc,
    .tp_as_async = &op_async,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "A read of a stream: a coroutine that answers at once when the stream can.",
    .tp_traverse = op_traverse,
    .tp_clear = op_clear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = op_iternext,
    .tp_methods = op_methods,
    .tp_finalize = op_finalize,
};
#pragma GCC diagnostic pop

// --- async iteration ----------------------------------------------------------------

PyObject *new_pieces(Stream *s, bool chunks) {
    Pieces *it = PyObject_GC_New(Pieces, &pieces_type);
    if (it == nullptr) return nullptr;
    it->stream = reinterpret_cast<Stream *>(Py_XNewRef(reinterpret_cast<PyObject *>(s)));
    it->chunks = chunks;
    // An iterator without a stream, as EMPTY_PAYLOAD gives out, is at its end from the start.
    it->finished = s == nullptr;
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject *>(it);
}

// Neither reads nor checks `finished` here. Both happen when the returned step is awaited, so an
// aclose() between the two still takes effect.
PyObject *pieces_anext(PyObject *self) {
    Pieces *it = reinterpret_cast<Pieces *>(self);
    ReadOp *op = new_op(it->stream, it->chunks ? Kind::NextChunk : Kind::NextAny);
    if (op == nullptr) return nullptr;
    op->pieces = reinterpret_cast<Pieces *>(Py_NewRef(self));
    return reinterpret_cast<PyObject *>(op);
}

PyObject *pieces_aclose(PyObject *self, PyObject *) {
    // A step that is waiting at this moment is not woken. It sees the flag when it next runs, and
    // then stops the iteration.
    reinterpret_cast<Pieces *>(self)->finished = true;
    return ready(Py_NewRef(Py_None));
}

int pieces_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<Pieces *>(self)->stream);
    return 0;
}

int pieces_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<Pieces *>(self)->stream);
    return 0;
}

void pieces_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<Pieces *>(self)->stream);
    PyObject_GC_Del(self);
}

PyMethodDef pieces_methods[] = {
    {"aclose", pieces_aclose, METH_NOARGS, "aclose()\n--\n\nEnd the iteration."},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods pieces_async = {
    .am_await = nullptr,
    .am_aiter = PyObject_SelfIter,
    .am_anext = pieces_anext,
    .am_send = nullptr,
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject pieces_type = {
    .ob_base = KORVEL_TYPE_HEAD,
    .tp_name = "korvel._brooklet._Pieces",
    .tp_basicsize = sizeof(Pieces),
    .tp_dealloc = pieces_dealloc,
    .tp_as_async = &pieces_async,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "The pieces (or chunk reads) of a stream, as they arrive, until the end.",
    .tp_traverse = pieces_traverse,
    .tp_clear = pieces_clear,
    .tp_methods = pieces_methods,
};
#pragma GCC diagnostic pop

// --- StreamReader ---------------------------------------------------------------------

void stream_reset(Stream *s) {
    drop_pieces(s);
    s->splits_len = s->splits_at = 0;
    s->split = s->last_split = 0;
    s->free_ = s->high;
    s->total = s->cursor = s->held = 0;
    s->eof = s->paused = s->input_ended = s->tail_open = s->chunked = false;
}

PyObject *stream_alloc(PyTypeObject *type) {
    PyObject *op = type->tp_alloc(type, 0);
    if (op == nullptr) return nullptr;
    // tp_alloc gives zeroed memory, which is a valid empty stream except for the two fields that
    // must not be null. Setting them here covers a subclass whose __init__ does not call this one.
    Stream *s = as_stream(op);  // zeroed
    s->protocol = Py_NewRef(Py_None);
    s->loop = Py_NewRef(Py_None);
    return op;
}

PyObject *stream_new(PyTypeObject *type, PyObject *, PyObject *) {
    return stream_alloc(type);
}

int set_limit(Stream *s, PyObject *limit) {
    Ref index = Ref::steal(PyNumber_Index(limit));
    if (!index) return -1;
    const long long value = PyLong_AsLongLong(index.get());
    if (value == -1 && PyErr_Occurred()) return -1;
    // A quarter of the 64-bit range leaves room for doubling the limit and for adding the held
    // bytes, which m_hold() bounds in the same way. Both fields are assigned only after the
    // checks, so a bad limit changes nothing.
    if (value > INT64_MAX / 4 || value < INT64_MIN / 4) {
        PyErr_SetString(PyExc_OverflowError, "limit is too large");
        return -1;
    }
    s->limit = value;
    s->high = 2 * value;
    return 0;
}

// Shared by __init__ and the C API. The caller sets `limit` and `high` first. Fields from an
// earlier __init__ on the same object are replaced, and stream_reset() then empties the buffer.
void stream_setup(Stream *s, PyObject *protocol, PyObject *timer, PyObject *loop) {
    frame::set_field(s->protocol, protocol);
    frame::set_field(s->timer, timer == Py_None ? nullptr : timer);
    frame::set_field(s->loop, loop);
    frame::clear_field(s->exception);
    frame::clear_field(s->waiter);
    frame::clear_field(s->upstream);
    stream_reset(s);
}

constexpr std::array<const char *, 4> kInitParams = {"protocol", "limit", "timer", "loop"};

int stream_init(PyObject *op, PyObject *args, PyObject *kwargs) {
    frame::Traced traced("korvel._brooklet.StreamReader.__init__");
    // `timer` and `loop` are keyword-only, so a third positional argument is refused before the
    // parser would match it to `timer`.
    if (PyTuple_GET_SIZE(args) > 2) {
        frame::raise_arg_count("__init__", 2, 2, PyTuple_GET_SIZE(args));
        return traced.fail();
    }
    PyObject *argv[4];
    if (frame::parse_tuple({"__init__", kInitParams, 2}, args, kwargs, argv) < 0)
        return traced.fail();
    Stream *s = as_stream(op);
    if (set_limit(s, argv[1]) < 0) return traced.fail();
    stream_setup(s, argv[0], argv[2] != nullptr ? argv[2] : Py_None,
                 argv[3] != nullptr ? argv[3] : Py_None);
    return 0;
}

// An instance of a heap type owns a reference to its type, which is why the type is visited as
// well. The buffered pieces are plain bytes and cannot be part of a cycle.
int stream_traverse(PyObject *op, visitproc visit, void *arg) {
    Stream *s = as_stream(op);
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(s->protocol);
    Py_VISIT(s->loop);
    Py_VISIT(s->timer);
    Py_VISIT(s->exception);
    Py_VISIT(s->waiter);
    Py_VISIT(s->upstream);
    return 0;
}

int stream_clear(PyObject *op) {
    Stream *s = as_stream(op);
    frame::clear_field(s->timer);
    frame::clear_field(s->exception);
    frame::clear_field(s->waiter);
    frame::clear_field(s->upstream);
    // Put back to None and not to null, since pause(), resume() and others use these fields
    // without a null check and the object may still be called after the collector has cleared it.
    frame::set_none(s->protocol);
    frame::set_none(s->loop);
    return 0;
}

void stream_dealloc(PyObject *op) {
    Stream *s = as_stream(op);
    // Noted before the memory is freed. The reference to the type is dropped last, because tp_free
    // comes from it.
    PyTypeObject *type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    Py_CLEAR(s->protocol);
    Py_CLEAR(s->loop);
    Py_CLEAR(s->timer);
    Py_CLEAR(s->exception);
    Py_CLEAR(s->waiter);
    Py_CLEAR(s->upstream);
    drop_pieces(s);
    PyMem_Free(s->ring);
    PyMem_Free(s->splits);
    type->tp_free(op);
    Py_DECREF(type);
}

PyObject *stream_repr(PyObject *op) {
    Stream *s = as_stream(op);
    Ref text = Ref::steal(PyUnicode_FromFormat("<StreamReader %lld bytes",
                                               static_cast<long long>(s->total - s->cursor)));
    if (!text) return nullptr;
    // Takes over the reference to `part`. A null part, from a formatting call that failed, gives
    // false with that exception still set.
    auto add = [&text](PyObject *part) {
        if (part == nullptr) return false;
        PyObject *joined = PyUnicode_Concat(text.get(), part);
        Py_DECREF(part);
        text = Ref::steal(joined);
        return bool(text);
    };
    if (s->held != 0 && !add(PyUnicode_FromFormat(" %lld held", static_cast<long long>(s->held))))
        return nullptr;
    if (s->eof && !add(PyUnicode_FromString(" eof"))) return nullptr;
    if (s->exception != nullptr) {
        // %R runs the exception's own __repr__, which may replace the stream's exception
        // meanwhile; the extra reference keeps this one alive until the text is made.
        Ref exc = Ref::ref(s->exception);
        if (!add(PyUnicode_FromFormat(" exception=%R", exc.get()))) return nullptr;
    }
    if (!add(PyUnicode_FromString(">"))) return nullptr;
    return text.release();
}

// A buffer argument's bytes: the object itself when it is exact bytes.
class Bytes {
  public:
    Bytes() noexcept = default;
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
    ~Bytes() {
        if (held_) PyBuffer_Release(&view_);
    }
    // Called once per object. An exact bytes argument is only borrowed, so the caller has to keep
    // a reference to it. For other buffers with a simple view, exact() stays null, which makes the
    // stream copy the bytes.
    int get(PyObject *obj) {
        if (PyBytes_CheckExact(obj)) {
            exact_ = obj;
            at_ = PyBytes_AS_STRING(obj);
            size_ = PyBytes_GET_SIZE(obj);
            return 0;
        }
        if (PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) == 0) {
            held_ = true;
            at_ = static_cast<const char *>(view_.buf);
            size_ = view_.len;
            return 0;
        }
        // A strided view (memoryview(b)[::2]) has no simple buffer: its bytes are gathered
        // into a bytes object of their own, which the stream may then keep.
        if (!PyErr_ExceptionMatches(PyExc_BufferError) || !PyObject_CheckBuffer(obj)) return -1;
        // The simple request failed although the object has a buffer. That error is dropped and a
        // second request, which accepts strides, is made.
        PyErr_Clear();
        Py_buffer strided;
        if (PyObject_GetBuffer(obj, &strided, PyBUF_FULL_RO) < 0) return -1;
        owned_ = Ref::steal(PyBytes_FromStringAndSize(nullptr, strided.len));
        const int copied = owned_ ? PyBuffer_ToContiguous(PyBytes_AS_STRING(owned_.get()), &strided,
                                                          strided.len, 'C')
                                  : -1;
        PyBuffer_Release(&strided);
        if (copied < 0) return -1;
        exact_ = owned_.get();
        at_ = PyBytes_AS_STRING(exact_);
        size_ = PyBytes_GET_SIZE(exact_);
        return 0;
    }
    const char *at() const noexcept { return at_; }
    Py_ssize_t size() const noexcept { return size_; }
    PyObject *exact() const noexcept { return exact_; }

  private:
    Py_buffer view_{};
    // Whether `view_` has to be released. It stays false for exact bytes and for gathered strided
    // data.
    bool held_ = false;
    Ref owned_;
    PyObject *exact_ = nullptr;
    const char *at_ = nullptr;
    Py_ssize_t size_ = 0;
};

constexpr std::array<const char *, 2> kFeedParams = {"data", "size"};

PyObject *m_feed_data(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Traced traced("korvel._brooklet.StreamReader.feed_data");
    PyObject *argv[2];
    if ((kwnames != nullptr || nargs < 1 || nargs > 2) &&
        frame::parse_fastcall({"feed_data", kFeedParams, 1}, args, nargs, kwnames, argv) < 0)
        return traced.fail_null();
    // Repeats the test above: with one or two plain positional arguments the parser was skipped
    // and argv is not filled in. `size` is accepted in the signature but has no influence on what
    // is stored.
    PyObject *data = kwnames != nullptr || nargs < 1 || nargs > 2 ? argv[0] : args[0];
    Ref held = Ref::ref(data);
    Ref self = Ref::ref(op);
    Stream *s = as_stream(op);
    int64_t free;
    {
        // The bytes are taken before any Python code runs; the view is held until then only.
        Bytes bytes;
        // The same steps as feed(), written out so that the buffer view is released at the end of
        // this block. Python code run by wake() or pause() could otherwise not resize a bytearray
        // it has just fed, as an exported buffer forbids that.
        if (bytes.get(data) < 0) return traced.fail_null();
        const Py_ssize_t n = bytes.size();
        if (s->tail_open && n < kSmallPiece) {
            if (append_tail(s, bytes.at(), n) < 0) return traced.fail_null();
        } else if (n != 0) {
            if (append_piece(s, bytes.at(), n, bytes.exact()) < 0) return traced.fail_null();
        } else {
            Py_RETURN_NONE;
        }
        s->total += n;
        free = s->free_ -= n;
    }
    if (wake(s) < 0) return traced.fail_null();
    if (free < 0 && !s->paused && pause(s) < 0) return traced.fail_null();
    Py_RETURN_NONE;
}

PyObject *m_feed_eof(PyObject *op, PyObject *) {
    frame::Traced traced("korvel._brooklet.StreamReader.feed_eof");
    Ref self = Ref::ref(op);
    if (feed_eof(as_stream(op)) < 0) return traced.fail_null();
    Py_RETURN_NONE;
}

PyObject *m_set_exception(PyObject *op, PyObject *exc) {
    frame::Traced traced("korvel._brooklet.StreamReader.set_exception");
    Ref self = Ref::ref(op);
    Ref held = Ref::ref(exc);
    if (set_exception(as_stream(op), exc) < 0) return traced.fail_null();
    Py_RETURN_NONE;
}

PyObject *m_begin_chunk(PyObject *op, PyObject *) {
    begin_chunk(as_stream(op));
    Py_RETURN_NONE;
}

PyObject *m_end_chunk(PyObject *op, PyObject *) {
    frame::Traced traced("korvel._brooklet.StreamReader.end_http_chunk_receiving");
    Ref self = Ref::ref(op);
    if (end_chunk(as_stream(op)) < 0) return traced.fail_null();
    Py_RETURN_NONE;
}

PyObject *m_set_upstream(PyObject *op, PyObject *source) {
    frame::Traced traced("korvel._brooklet.StreamReader.set_upstream");
    Ref self = Ref::ref(op);
    Stream *s = as_stream(op);
    frame::set_field(s->upstream, source == Py_None ? nullptr : source);
    // Detaching the filter also takes its held bytes out of the flow-control sum, and this may
    // resume the protocol at once.
    if (source == Py_None && hold(s, 0, false) < 0) return traced.fail_null();
    Py_RETURN_NONE;
}

// A read's size: an int of any size, those beyond 64 bits taken as the nearest end.
int as_read_size(PyObject *obj, int64_t *out) {
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) return -1;
    int overflow = 0;
    // An overflow is reported through the flag and not as an exception. read(2**70) becomes a read
    // of INT64_MAX, which take() cuts down to what is buffered, and read(-2**70) stays negative
    // and so reads to the end.
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) return -1;
    *out = overflow > 0 ? INT64_MAX : overflow < 0 ? INT64_MIN : value;
    return 0;
}

// Unlike as_read_size(), a value beyond 64 bits raises OverflowError here, as a count of held
// bytes has no sensible nearest value.
int as_int64(PyObject *obj, int64_t *out) {
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) return -1;
    const long long value = PyLong_AsLongLong(index.get());
    if (value == -1 && PyErr_Occurred()) return -1;
    *out = value;
    return 0;
}

constexpr std::array<const char *, 2> kHoldParams = {"nbytes", "ended"};

PyObject *m_hold(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Traced traced("korvel._brooklet.StreamReader.hold");
    PyObject *argv[2];
    if (frame::parse_fastcall({"hold", kHoldParams, 1}, args, nargs, kwnames, argv) < 0)
        return traced.fail_null();
    int64_t nbytes;
    if (as_int64(argv[0], &nbytes) < 0) return traced.fail_null();
    // A count of bytes held in memory: bounded like the limit, so that the stream's
    // flow-control sums stay within 64 bits.
    if (nbytes < 0 || nbytes > INT64_MAX / 4) {
        PyErr_SetString(nbytes < 0 ? PyExc_ValueError : PyExc_OverflowError,
                        nbytes < 0 ? "nbytes must not be negative" : "nbytes is too large");
        return traced.fail_null();
    }
    int ended = 0;
    if (argv[1] != nullptr && (ended = PyObject_IsTrue(argv[1])) < 0) return traced.fail_null();
    Ref self = Ref::ref(op);
    if (hold(as_stream(op), nbytes, ended != 0) < 0) return traced.fail_null();
    Py_RETURN_NONE;
}

PyObject *m_room(PyObject *op, PyObject *) {
    Stream *s = as_stream(op);
    // The held bytes are added back because the answer is meant for the source that holds them.
    // With limit 100, 50 bytes buffered and 30 held, free_ is 120 and the room is 150. Above the
    // high-water mark the result can be negative.
    return PyLong_FromLongLong(s->free_ + s->held);
}

PyObject *m_exception(PyObject *op, PyObject *) {
    PyObject *exc = as_stream(op)->exception;
    return Py_NewRef(exc != nullptr ? exc : Py_None);
}

PyObject *m_is_eof(PyObject *op, PyObject *) {
    Stream *s = as_stream(op);
    // True already when the filter reports the end of its input, even if the stream has not got
    // all the bytes yet. at_eof() is the stricter test, for the stream's own end with nothing left
    // to read.
    return PyBool_FromLong(s->eof || s->input_ended);
}

PyObject *m_at_eof(PyObject *op, PyObject *) {
    Stream *s = as_stream(op);
    return PyBool_FromLong(s->eof && s->count == 0);
}

PyObject *get_total_bytes(PyObject *op, void *) {
    return PyLong_FromLongLong(as_stream(op)->total);
}

// Makes the awaitable only. Whether data is there, and whether an exception is stored, is looked
// at when it is awaited.
PyObject *op_of(PyObject *self, Kind kind, int64_t n = 0) {
    return reinterpret_cast<PyObject *>(new_op(as_stream(self), kind, n));
}

constexpr std::array<const char *, 1> kReadParams = {"n"};

PyObject *m_read(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Traced traced("korvel._brooklet.StreamReader.read");
    int64_t n = -1;
    // The common call with one plain int skips the argument parser. No argument at all leaves n at
    // -1, and the remaining forms go through parse_fastcall().
    if (nargs == 1 && kwnames == nullptr && PyLong_CheckExact(args[0])) {
        if (as_read_size(args[0], &n) < 0) return traced.fail_null();
    } else if (nargs != 0 || kwnames != nullptr) {
        PyObject *argv[1];
        if (frame::parse_fastcall({"read", kReadParams, 0}, args, nargs, kwnames, argv) < 0)
            return traced.fail_null();
        if (argv[0] != nullptr && as_read_size(argv[0], &n) < 0) return traced.fail_null();
    }
    // Zero gets a kind of its own, since a Read of 0 bytes on an empty stream would wait for data.
    // read(5) becomes Read, read(-1) becomes ReadAll and read(0) answers b"" at once.
    return op_of(op, n == 0 ? Kind::ReadNone : n < 0 ? Kind::ReadAll : Kind::Read, n);
}

PyObject *m_readany(PyObject *op, PyObject *) {
    return op_of(op, Kind::ReadAny);
}

PyObject *m_readexactly(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Traced traced("korvel._brooklet.StreamReader.readexactly");
    PyObject *argv[1];
    if (nargs == 1 && kwnames == nullptr) {
        argv[0] = args[0];
    } else if (frame::parse_fastcall({"readexactly", kReadParams, 1}, args, nargs, kwnames, argv) <
               0) {
        return traced.fail_null();
    }
    int64_t n;
    if (as_read_size(argv[0], &n) < 0) return traced.fail_null();
    // A negative n is accepted here and raises ValueError when the read is awaited, as it would
    // from the body of a coroutine.
    return op_of(op, Kind::ReadExactly, n);
}

PyObject *m_readline(PyObject *op, PyObject *) {
    return op_of(op, Kind::ReadLine);
}

PyObject *m_readchunk(PyObject *op, PyObject *) {
    return op_of(op, Kind::ReadChunk);
}

// A subclass's iteration goes through its own readany() and readchunk(), as Python
// generators; the exact type's is native.
PyObject *subclass_iter_any;  // made at load, kept for the life of the process
PyObject *subclass_iter_chunks;

PyObject *m_iter_any(PyObject *op, PyObject *) {
    // The native iterator goes straight to the stream's state and would pass by a readany() that a
    // subclass overrides. The Python generator calls that method for each piece.
    if (!Py_IS_TYPE(op, stream_type)) return PyObject_CallOneArg(subclass_iter_any, op);
    return new_pieces(as_stream(op), false);
}

PyObject *m_iter_chunks(PyObject *op, PyObject *) {
    if (!Py_IS_TYPE(op, stream_type)) return PyObject_CallOneArg(subclass_iter_chunks, op);
    return new_pieces(as_stream(op), true);
}

// async for: iter_any(), as a subclass may define it.
PyObject *stream_aiter(PyObject *op) {
    if (Py_IS_TYPE(op, stream_type)) return new_pieces(as_stream(op), false);
    return PyObject_CallMethodNoArgs(op, names.iter_any);
}

PyMethodDef stream_methods[] = {
    {"feed_data", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&m_feed_data)),
     METH_FASTCALL | METH_KEYWORDS,
     "feed_data($self, data, size=0)\n--\n\nAppend body bytes and wake a waiting reader."},
    {"feed_eof", m_feed_eof, METH_NOARGS,
     "feed_eof($self)\n--\n\nMark the end of the body and wake a waiting reader."},
    {"set_exception", m_set_exception, METH_O,
     "set_exception($self, exc)\n--\n\nFail the stream: every read from now on raises exc."},
    {"begin_http_chunk_receiving", m_begin_chunk, METH_NOARGS,
     "begin_http_chunk_receiving($self)\n--\n\n"
     "Note that the body is chunked; chunk ends become visible to readchunk()."},
    {"end_http_chunk_receiving", m_end_chunk, METH_NOARGS,
     "end_http_chunk_receiving($self)\n--\n\n"
     "Record the end of an HTTP chunk at the current stream position."},
    {"set_upstream", m_set_upstream, METH_O,
     "set_upstream($self, source)\n--\n\n"
     "Let `source` hold input back and feed it on as readers drain the stream.\n\n"
     "The stream calls ``source.pull(room)`` when reads bring it under its limit, and\n"
     "``source.pull(room, True)`` before a reader waits; the source feeds up to `room` more\n"
     "bytes (with the chunk ends and the end of the body it holds) and returns whether\n"
     "anything reached the stream. ``source.discard()`` tells it that the stream failed\n"
     "and nobody reads on. None detaches the source."},
    {"hold", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&m_hold)),
     METH_FASTCALL | METH_KEYWORDS,
     "hold($self, nbytes, ended=False)\n--\n\n"
     "Count `nbytes` held back by the source for flow control; `ended`: it has the end."},
    {"room", m_room, METH_NOARGS,
     "room($self)\n--\n\nBytes the stream takes before it reaches its high-water mark."},
    {"exception", m_exception, METH_NOARGS, "exception($self)\n--\n\nThe stream's failure."},
    {"is_eof", m_is_eof, METH_NOARGS,
     "is_eof($self)\n--\n\nTrue once the parser has ended the body."},
    {"at_eof", m_at_eof, METH_NOARGS,
     "at_eof($self)\n--\n\nTrue once the body has ended and every byte has been read."},
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&m_read)),
     METH_FASTCALL | METH_KEYWORDS,
     "read($self, n=-1)\n--\n\n"
     "Read up to n bytes, or everything up to the end when n is negative."},
    {"readany", m_readany, METH_NOARGS,
     "readany($self)\n--\n\n"
     "Read the next piece of data as it was fed (small pieces may come merged); b\"\" at the "
     "end."},
    {"readexactly", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&m_readexactly)),
     METH_FASTCALL | METH_KEYWORDS,
     "readexactly($self, n)\n--\n\n"
     "Read exactly n bytes; IncompleteReadError if the body ends first."},
    {"readline", m_readline, METH_NOARGS,
     "readline($self)\n--\n\n"
     "Read up to and including the next b\"\\n\" (or to the end); ValueError past the limit."},
    {"readchunk", m_readchunk, METH_NOARGS,
     "readchunk($self)\n--\n\n"
     "Read the next piece; the flag is True when it ends exactly at an HTTP chunk end."},
    {"iter_any", m_iter_any, METH_NOARGS,
     "iter_any($self)\n--\n\nYield the pieces of data as they arrive, until the end."},
    {"iter_chunks", m_iter_chunks, METH_NOARGS,
     "iter_chunks($self)\n--\n\nYield readchunk() results until the end."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef stream_getset[] = {
    {"total_bytes", get_total_bytes, nullptr, "Number of body bytes fed so far.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(stream_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(stream_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(stream_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(stream_repr)},
    {Py_tp_new, reinterpret_cast<void *>(stream_new)},
    {Py_tp_init, reinterpret_cast<void *>(stream_init)},
    {Py_tp_methods, stream_methods},
    {Py_tp_getset, stream_getset},
    {Py_am_aiter, reinterpret_cast<void *>(stream_aiter)},
    {Py_tp_doc,
     const_cast<char *>("StreamReader(protocol, limit, *, timer=None, loop=None)\n--\n\n"
                        "An asyncio byte stream fed by the HTTP parser, with HTTP chunk boundaries "
                        "and flow control.\n\n"
                        "``protocol`` gets ``pause_reading()`` once more than ``2 * limit`` bytes "
                        "are buffered and\n``resume_reading()`` when reads bring the buffer under "
                        "``limit`` (if it has those methods);\nbytes a filter in front holds back "
                        "count as buffered.\n``timer``, when given, is a context manager entered "
                        "around every wait, so that a timeout\ncan cancel it. The event loop is "
                        "taken when a reader has to wait (the running loop), so a\nstream can be "
                        "made and fed outside a loop.")},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE allows subclasses, which is why the iteration methods check for the exact
// type before they take the native path.
PyType_Spec stream_spec = {
    .name = "korvel._brooklet.StreamReader",
    .basicsize = sizeof(Stream),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .slots = stream_slots,
};

// --- EmptyStreamReader ----------------------------------------------------------------

PyObject *empty_new(PyTypeObject *, PyObject *args, PyObject *kwargs) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "EmptyStreamReader() takes no arguments");
        return nullptr;
    }
    // There is one shared instance, so later calls return it whatever class was called. A new
    // object is allocated only as long as that instance does not exist.
    if (empty_payload != nullptr) return Py_NewRef(empty_payload);
    return PyBaseObject_Type.tp_alloc(empty_type, 0);
}

void empty_dealloc(PyObject *op) {
    PyTypeObject *type = Py_TYPE(op);
    type->tp_free(op);
    Py_DECREF(type);
}

PyObject *e_repr(PyObject *) {
    return PyUnicode_FromString("<EmptyStreamReader>");
}

PyObject *e_reduce(PyObject *, PyObject *) {
    // A string from __reduce__ tells pickle that the object is a global of this name, so copying
    // or unpickling gives back the one shared object and not a second one.
    return PyUnicode_FromString("EMPTY_PAYLOAD");
}

PyObject *e_none(PyObject *, PyObject *) {
    Py_RETURN_NONE;
}

// Dropped, once the arguments are as StreamReader's would be.
PyObject *e_feed_data(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // The parser runs only to raise the usual TypeError for a bad call; its output is not used,
    // and the data's type is not checked.
    PyObject *argv[2];
    if ((kwnames != nullptr || nargs < 1 || nargs > 2) &&
        frame::parse_fastcall({"feed_data", kFeedParams, 1}, args, nargs, kwnames, argv) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *e_set_exception(PyObject *, PyObject *) {
    Py_RETURN_NONE;
}

PyObject *e_true(PyObject *, PyObject *) {
    Py_RETURN_TRUE;
}

PyObject *e_empty(PyObject *, PyObject *) {
    // Even without a body the reads have to be awaitable, so the answer is wrapped in a read that
    // is ready from the start.
    return ready(empty_bytes());
}

PyObject *e_read(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *argv[1];
    if (frame::parse_fastcall({"read", kReadParams, 0}, args, nargs, kwnames, argv) < 0)
        return nullptr;
    return ready(empty_bytes());
}

PyObject *e_readexactly(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *argv[1];
    if (nargs == 1 && kwnames == nullptr) {
        argv[0] = args[0];
    } else if (frame::parse_fastcall({"readexactly", kReadParams, 1}, args, nargs, kwnames, argv) <
               0) {
        return nullptr;
    }
    int64_t n;
    if (as_read_size(argv[0], &n) < 0) return nullptr;
    // The IncompleteReadError for n > 0 is raised on awaiting, in op_step(). In contrast to
    // StreamReader, a negative n answers b"" there.
    return reinterpret_cast<PyObject *>(new_op(nullptr, Kind::EmptyExactly, n));
}

PyObject *e_readchunk(PyObject *, PyObject *) {
    Ref empty = Ref::steal(empty_bytes());
    if (!empty) return nullptr;
    // Empty data with a false flag is the pair that marks the end of a body for the chunk
    // iterators.
    return ready(PyTuple_Pack(2, empty.get(), Py_False));
}

PyObject *e_iter_any(PyObject *, PyObject *) {
    return new_pieces(nullptr, false);
}

PyObject *e_iter_chunks(PyObject *, PyObject *) {
    return new_pieces(nullptr, true);
}

PyObject *e_aiter(PyObject *op) {
    // Called by name, so a subclass that defines its own iter_any() has it used by `async for` as
    // well.
    return PyObject_CallMethodNoArgs(op, names.iter_any);
}

PyObject *e_total_bytes(PyObject *, void *) {
    return PyLong_FromLong(0);
}

PyMethodDef empty_methods[] = {
    {"__reduce__", e_reduce, METH_NOARGS, nullptr},
    {"feed_data", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&e_feed_data)),
     METH_FASTCALL | METH_KEYWORDS, "feed_data($self, data, size=0)\n--\n\nDropped."},
    {"set_exception", e_set_exception, METH_O, "set_exception($self, exc)\n--\n\nDropped."},
    {"begin_http_chunk_receiving", e_none, METH_NOARGS,
     "begin_http_chunk_receiving($self)\n--\n\nNothing to note."},
    {"end_http_chunk_receiving", e_none, METH_NOARGS,
     "end_http_chunk_receiving($self)\n--\n\nNothing to note."},
    {"exception", e_none, METH_NOARGS, "exception($self)\n--\n\nNone."},
    {"is_eof", e_true, METH_NOARGS, "is_eof($self)\n--\n\nTrue."},
    {"at_eof", e_true, METH_NOARGS, "at_eof($self)\n--\n\nTrue."},
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&e_read)),
     METH_FASTCALL | METH_KEYWORDS, "read($self, n=-1)\n--\n\nb\"\"."},
    {"readany", e_empty, METH_NOARGS, "readany($self)\n--\n\nb\"\"."},
    {"readline", e_empty, METH_NOARGS, "readline($self)\n--\n\nb\"\"."},
    {"readexactly", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&e_readexactly)),
     METH_FASTCALL | METH_KEYWORDS,
     "readexactly($self, n)\n--\n\nb\"\" for 0, else IncompleteReadError."},
    {"readchunk", e_readchunk, METH_NOARGS, "readchunk($self)\n--\n\n(b\"\", False)."},
    {"iter_any", e_iter_any, METH_NOARGS, "iter_any($self)\n--\n\nNothing."},
    {"iter_chunks", e_iter_chunks, METH_NOARGS, "iter_chunks($self)\n--\n\nNothing."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef empty_getset[] = {
    {"total_bytes", e_total_bytes, nullptr, "0.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot empty_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(empty_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(e_repr)},
    {Py_tp_new, reinterpret_cast<void *>(empty_new)},
    {Py_tp_methods, empty_methods},
    {Py_tp_getset, empty_getset},
    {Py_am_aiter, reinterpret_cast<void *>(e_aiter)},
    {Py_tp_doc,
     const_cast<char *>("EmptyStreamReader()\n--\n\n"
                        "The payload of every message without a body: drops what it is fed, reads "
                        "give b\"\".")},
    {0, nullptr},
};

PyType_Spec empty_spec = {
    .name = "korvel._brooklet.EmptyStreamReader",
    .basicsize = sizeof(PyObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .slots = empty_slots,
};

// EMPTY_PAYLOAD's feed_eof is a Python function: the parser skips calling it while it is
// this very function with this code, which a function shows as a native method cannot.
constexpr const char kSubclassIteration[] =
    "async def iter_any(self):\n"
    "    while True:\n"
    "        data = await self.readany()\n"
    "        if not data:\n"
    "            return\n"
    "        yield data\n"
    "async def iter_chunks(self):\n"
    "    while True:\n"
    "        data, end = await self.readchunk()\n"
    "        if not data and not end:\n"
    "            return\n"
    "        yield data, end\n";

constexpr const char kEmptyFeedEof[] =
    "def feed_eof(self):\n"
    "    \"\"\"Nothing to end: the one object is shared by every message and keeps no "
    "state.\"\"\"\n";

// The namespace of Python source run as part of this module.
Ref run_source(const char *source) {
    // Functions defined by the source keep this dict as their globals, so it lives on after this
    // function. __name__ sets their __module__, and __builtins__ gives the code access to the
    // built-in names.
    Ref globals = Ref::steal(PyDict_New());
    if (!globals) return nullptr;
    Ref name = Ref::steal(PyUnicode_FromString("korvel._brooklet"));
    if (!name || PyDict_SetItemString(globals.get(), "__name__", name.get()) < 0 ||
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0)
        return nullptr;
    Ref code = Ref::steal(Py_CompileString(source, "<korvel._brooklet>", Py_file_input));
    if (!code) return nullptr;
    Ref done = Ref::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    if (!done) return nullptr;
    return globals;
}

int bind_subclass_iteration() {
    // The functions are kept for the life of the process, so running the module's body again keeps
    // the first pair.
    if (subclass_iter_any != nullptr) return 0;
    Ref globals = run_source(kSubclassIteration);
    if (!globals) return -1;
    PyObject *any = PyDict_GetItemString(globals.get(), "iter_any");
    PyObject *chunks = PyDict_GetItemString(globals.get(), "iter_chunks");
    if (any == nullptr || chunks == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the iteration source defines no functions");
        return -1;
    }
    // PyDict_GetItemString returns borrowed references and `globals` is released on return, so
    // both functions need references of their own.
    subclass_iter_any = Py_NewRef(any);
    subclass_iter_chunks = Py_NewRef(chunks);
    return 0;
}

int bind_empty_feed_eof() {
    Ref globals = run_source(kEmptyFeedEof);
    if (!globals) return -1;
    Ref func = Ref::ref(PyDict_GetItemString(globals.get(), "feed_eof"));
    if (!func) return -1;
    // The function is compiled at module level and would show up as plain "feed_eof". With this
    // name it looks like the method it becomes on the type.
    Ref qualname = Ref::steal(PyUnicode_FromString("EmptyStreamReader.feed_eof"));
    if (!qualname || PyObject_SetAttrString(func.get(), "__qualname__", qualname.get()) < 0)
        return -1;
    PyObject *type = reinterpret_cast<PyObject *>(empty_type);
    if (PyObject_SetAttrString(type, "feed_eof", func.get()) < 0) return -1;
    // Shared by every message of every connection, so feeding must never keep state; the
    // parser skips the call of a feed_eof declared to do nothing.
    return PyObject_SetAttrString(type, "_feed_eof_does_nothing", Py_True);
}

// --- the C API --------------------------------------------------------------------------

PyObject *api_new_stream(PyObject *protocol, long limit, PyObject *timer, PyObject *loop) {
    // Skips the type's tp_new and tp_init, so no argument tuple is built. stream_alloc() and
    // stream_setup() do the same work between them.
    Ref op = Ref::steal(stream_alloc(stream_type));
    if (!op) return nullptr;
    Stream *s = as_stream(op.get());
    s->limit = limit;
    // Widened before doubling: where long has 32 bits, doubling a large limit in that type would
    // overflow.
    s->high = 2 * int64_t(limit);
    stream_setup(s, protocol, timer, loop);
    return op.release();
}

int api_feed(PyObject *stream, const char *at, Py_ssize_t n, PyObject *whole) {
    // Reports the call under the Python method's name, so a trace reads the same whether the
    // parser came through the table or through feed_data().
    frame::Traced traced("korvel._brooklet.StreamReader.feed_data");
    return feed(as_stream(stream), at, n, whole);
}

int api_feed_eof(PyObject *stream) {
    frame::Traced traced("korvel._brooklet.StreamReader.feed_eof");
    return feed_eof(as_stream(stream));
}

int api_set_exception(PyObject *stream, PyObject *exc) {
    frame::Traced traced("korvel._brooklet.StreamReader.set_exception");
    return set_exception(as_stream(stream), exc);
}

int api_begin_chunk(PyObject *stream) {
    return begin_chunk(as_stream(stream));
}

int api_end_chunk(PyObject *stream) {
    frame::Traced traced("korvel._brooklet.StreamReader.end_http_chunk_receiving");
    return end_chunk(as_stream(stream));
}

// Has static storage because the capsule only stores its address, and other extension modules keep
// that pointer after they have imported it.
Brooklet_CAPI c_api = {};

int intern_names() {
    struct Entry {
        PyObject **slot;
        const char *text;
    };
    const Entry entries[] = {
        {&names.pause_reading, "pause_reading"},
        {&names.resume_reading, "resume_reading"},
        {&names.pull, "pull"},
        {&names.discard, "discard"},
        {&names.done, "done"},
        {&names.set_result, "set_result"},
        {&names.set_exception, "set_exception"},
        {&names.result, "result"},
        {&names.blocking, "_asyncio_future_blocking"},
        {&names.create_future, "create_future"},
        {&names.get_running_loop, "get_running_loop"},
        {&names.IncompleteReadError, "IncompleteReadError"},
        {&names.enter, "__enter__"},
        {&names.exit, "__exit__"},
        {&names.iter_any, "iter_any"},
        {&names.iter_chunks, "iter_chunks"},
    };
    for (const Entry &e : entries) {
        // Slots filled by an earlier run are kept, so the body can be run again after a failure
        // half-way without losing references.
        if (*e.slot != nullptr) continue;
        *e.slot = PyUnicode_InternFromString(e.text);
        if (*e.slot == nullptr) return -1;
    }
    return 0;
}

// Runs when the module is loaded. The names come first, as the other parts use them, and the
// capsule comes last, so other modules can import the table only once all its entries are set. The
// process-wide objects are made only if they are still null, so a repeated run shares them.
int body(PyObject *module) {
    if (intern_names() < 0 || bind_subclass_iteration() < 0) return -1;
    if (PyType_Ready(&read_type) < 0 || PyType_Ready(&pieces_type) < 0) return -1;
    if (stream_type == nullptr) {
        stream_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&stream_spec));
        if (stream_type == nullptr) return -1;
    }
    if (empty_type == nullptr) {
        empty_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&empty_spec));
        if (empty_type == nullptr) return -1;
        if (bind_empty_feed_eof() < 0) {
            // A type without its feed_eof must not be kept: the null check above would take it for
            // complete on the next run and skip the binding.
            Py_CLEAR(empty_type);
            return -1;
        }
    }
    if (empty_payload == nullptr) {
        // Allocated directly, since empty_new() is for callers from Python and hands out this very
        // object once it exists.
        empty_payload = PyBaseObject_Type.tp_alloc(empty_type, 0);
        if (empty_payload == nullptr) return -1;
    }
    if (frame::add_type(module, "StreamReader", stream_type) < 0 ||
        frame::add_type(module, "EmptyStreamReader", empty_type) < 0 ||
        PyModule_AddObjectRef(module, "EMPTY_PAYLOAD", empty_payload) < 0 ||
        PyModule_AddIntConstant(module, "SMALL_PIECE", kSmallPiece) < 0 ||
        PyModule_AddIntConstant(module, "LOOSE_PIECES", kLoosePieces) < 0)
        return -1;
    c_api = {
        .api_version = BROOKLET_API_VERSION,
        .stream_type = stream_type,
        .empty_type = empty_type,
        .new_stream = api_new_stream,
        .feed = api_feed,
        .feed_eof = api_feed_eof,
        .set_exception = api_set_exception,
        .begin_chunk = api_begin_chunk,
        .end_chunk = api_end_chunk,
    };
    // PyCapsule_Import compares this name with the one it is asked for and finds the capsule
    // through its last part, so the attribute below has to be called _C_API. There is no
    // destructor, as the table is never freed.
    Ref capsule = Ref::steal(PyCapsule_New(&c_api, BROOKLET_CAPSULE_NAME, nullptr));
    if (!capsule) return -1;
    return PyModule_AddObjectRef(module, "_C_API", capsule.get());
}

}  // namespace

KORVEL_MODULE(_brooklet, &body)

// korvel._brotli: a brotli stream decoder with a bound on the output of every call,
// shaped like the zlib module's decompression objects (decompress with max_length,
// unconsumed_tail, unused_data, eof), so one decoding loop serves every coding.
#include <Python.h>
#include <brotli/decode.h>
#include <structmember.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "args.h"
#include "module.h"
#include "ref.h"
#include "trace.h"

namespace {

using frame::Ref;

// The first output buffer of a call; it doubles up to the call's bound. Small enough
// that a call yielding a few bytes (a body sent in tiny pieces) allocates little.
constexpr size_t kFirstOutput = 16 * 1024;

PyObject *brotli_error;  // korvel._brotli.error, made at load, never released

struct Decompressor {
    PyObject_HEAD
    BrotliDecoderState *state;     // owned
    PyObject *unconsumed_tail;     // bytes: input held back by the output bound
    PyObject *unused_data;         // bytes: input after the end of the stream
    BrotliDecoderErrorCode error;  // the decoder's failure, kept: it cannot go on
    bool lost;  // a call failed after the decoder took input: that output is gone
    bool eof;
};

Decompressor *as_decompressor(PyObject *op) {
    return reinterpret_cast<Decompressor *>(op);
}

// The decoder's memory comes from the interpreter's allocator; every call into the
// decoder runs with the interpreter lock held.
void *decoder_alloc(void *, size_t size) {
    return PyMem_Malloc(size);
}
void decoder_free(void *, void *address) {
    PyMem_Free(address);
}

void raise_decoder_error(BrotliDecoderErrorCode code) {
    // The decoder's allocation failures are the codes from -21 to -30.
    if (code <= BROTLI_DECODER_ERROR_ALLOC_CONTEXT_MODES &&
        code >= BROTLI_DECODER_ERROR_ALLOC_BLOCK_TYPE_TREES) {
        PyErr_NoMemory();
        return;
    }
    PyErr_Format(brotli_error, "corrupt stream (%s)", BrotliDecoderErrorString(code));
}

constexpr std::array<const char *, 0> kNewParams = {};

PyObject *decompressor_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    frame::Traced traced("korvel._brotli.Decompressor.__new__");
    if (frame::parse_tuple({"Decompressor", kNewParams, 0}, args, kwargs, nullptr) < 0)
        return nullptr;
    Ref empty = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!empty) return nullptr;
    Ref op = Ref::steal(type->tp_alloc(type, 0));
    if (!op) return nullptr;
    Decompressor *self = as_decompressor(op.get());
    self->unconsumed_tail = Py_NewRef(empty.get());
    self->unused_data = Py_NewRef(empty.get());
    self->error = BROTLI_DECODER_NO_ERROR;
    self->lost = false;
    self->eof = false;
    self->state = BrotliDecoderCreateInstance(&decoder_alloc, &decoder_free, nullptr);
    if (self->state == nullptr) return PyErr_NoMemory();
    return op.release();
}

void decompressor_dealloc(PyObject *op) {
    Decompressor *self = as_decompressor(op);
    if (self->state != nullptr) BrotliDecoderDestroyInstance(self->state);
    frame::clear_field(self->unconsumed_tail);
    frame::clear_field(self->unused_data);
    Py_TYPE(op)->tp_free(op);
}

// Holds a buffer view for the life of a scope.
class View {
  public:
    View() noexcept = default;
    View(const View &) = delete;
    View &operator=(const View &) = delete;
    ~View() {
        if (held_) PyBuffer_Release(&view_);
    }
    int get(PyObject *obj) {
        if (PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) < 0) return -1;
        held_ = true;
        return 0;
    }
    const uint8_t *data() const noexcept { return static_cast<const uint8_t *>(view_.buf); }
    size_t size() const noexcept { return size_t(view_.len); }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

// Marks the decoder as having lost output when the call fails once the decoder has
// taken input: going on would hand out the stream with a piece missing.
class LoseOnFailure {
  public:
    explicit LoseOnFailure(Decompressor *self) noexcept : self_(self) {}
    LoseOnFailure(const LoseOnFailure &) = delete;
    LoseOnFailure &operator=(const LoseOnFailure &) = delete;
    ~LoseOnFailure() {
        if (armed_ && PyErr_Occurred()) self_->lost = true;
    }
    void arm() noexcept { armed_ = true; }

  private:
    Decompressor *self_;
    bool armed_ = false;
};

// unused_data + the bytes of [at, at + n). The old value is held across the allocation,
// so its size and bytes stay those of one object.
int append_unused(Decompressor *self, const uint8_t *at, size_t n) {
    if (n == 0) return 0;
    Ref kept = Ref::ref(self->unused_data);
    const Py_ssize_t old = PyBytes_GET_SIZE(kept.get());
    if (n > size_t(PY_SSIZE_T_MAX - old)) {
        PyErr_NoMemory();
        return -1;
    }
    Ref joined = Ref::steal(PyBytes_FromStringAndSize(nullptr, old + Py_ssize_t(n)));
    if (!joined) return -1;
    char *to = PyBytes_AS_STRING(joined.get());
    memcpy(to, PyBytes_AS_STRING(kept.get()), size_t(old));
    memcpy(to + old, at, n);
    frame::set_field(self->unused_data, std::move(joined));
    return 0;
}

constexpr std::array<const char *, 2> kDecompressParams = {"data", "max_length"};

// Decodes `data`, yielding at most max_length bytes (0: no bound). Input the bound
// holds back is kept in unconsumed_tail for the caller to pass again; a call with no
// input yields output the decoder still holds. Nothing runs Python code between
// taking the view and releasing it.
PyObject *decompress(PyObject *op, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Traced traced("korvel._brotli.Decompressor.decompress");
    Decompressor *self = as_decompressor(op);
    PyObject *argv[2];
    if (frame::parse_fastcall({"decompress", kDecompressParams, 1}, args, nargs, kwnames, argv) < 0)
        return nullptr;
    size_t bound = 0;
    if (argv[1] != nullptr && frame::as_size(argv[1], &bound) < 0) return nullptr;
    View input;
    if (input.get(argv[0]) < 0) return nullptr;
    if (self->error != BROTLI_DECODER_NO_ERROR) {
        raise_decoder_error(self->error);
        return nullptr;
    }
    if (self->lost) {
        PyErr_SetString(brotli_error, "output was lost when memory ran out");
        return nullptr;
    }
    if (self->eof) {
        if (append_unused(self, input.data(), input.size()) < 0) return nullptr;
        return PyBytes_FromStringAndSize(nullptr, 0);
    }

    size_t capacity = bound != 0 && bound < kFirstOutput ? bound : kFirstOutput;
    Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(capacity)));
    if (!out) return nullptr;
    size_t produced = 0;
    size_t avail_in = input.size();
    const uint8_t *next_in = input.data();
    LoseOnFailure guard(self);
    for (;;) {
        const size_t before = produced;
        size_t avail_out = capacity - produced;
        auto *next_out = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(out.get())) + produced;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            self->state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        produced = capacity - avail_out;
        guard.arm();
        if (result == BROTLI_DECODER_RESULT_ERROR) {
            self->error = BrotliDecoderGetErrorCode(self->state);
            if (self->error >= 0) self->error = BROTLI_DECODER_ERROR_UNREACHABLE;
            raise_decoder_error(self->error);
            return nullptr;
        }
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            self->eof = true;
            break;
        }
        // Out of input, the decoder says so even when its own flush filled the buffer and
        // output is still pending: that output is this call's as much as any other.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT &&
            !BrotliDecoderHasMoreOutput(self->state))
            break;
        if (bound != 0 && produced == bound) break;
        if (produced < capacity) {
            // Room left for what the decoder holds; a call that yields nothing more would
            // only repeat itself.
            if (produced == before) break;
            continue;
        }
        // Needs more output: grow the buffer up to the bound.
        size_t grown = capacity > PY_SSIZE_T_MAX / 2 ? size_t(PY_SSIZE_T_MAX) : capacity * 2;
        if (bound != 0 && grown > bound) grown = bound;
        PyObject *resized = out.release();
        if (_PyBytes_Resize(&resized, Py_ssize_t(grown)) < 0) return nullptr;
        out.reset(resized);
        capacity = grown;
    }

    if (self->eof) {
        if (append_unused(self, next_in, avail_in) < 0) return nullptr;
        avail_in = 0;
    }
    Ref tail = Ref::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char *>(next_in), Py_ssize_t(avail_in)));
    if (!tail) return nullptr;
    frame::set_field(self->unconsumed_tail, std::move(tail));
    if (produced != capacity) {
        PyObject *resized = out.release();
        if (_PyBytes_Resize(&resized, Py_ssize_t(produced)) < 0) return nullptr;
        out.reset(resized);
    }
    return out.release();
}

PyObject *get_eof(PyObject *op, void *) {
    return PyBool_FromLong(as_decompressor(op)->eof);
}

PyMethodDef decompressor_methods[] = {
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&decompress)),
     METH_FASTCALL | METH_KEYWORDS,
     "decompress(data, max_length=0)\n--\n\n"
     "Decode data, returning at most max_length bytes (0: no bound); input held back\n"
     "by the bound is left in unconsumed_tail."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef decompressor_members[] = {
    {"unconsumed_tail", T_OBJECT_EX, offsetof(Decompressor, unconsumed_tail), READONLY,
     "Input the last call held back because of its output bound."},
    {"unused_data", T_OBJECT_EX, offsetof(Decompressor, unused_data), READONLY,
     "Input found after the end of the compressed stream."},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef decompressor_getset[] = {
    {"eof", &get_eof, nullptr, "True once the end of the compressed stream was decoded.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Slots not named here stay empty.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject decompressor_type = {
    .ob_base = KORVEL_TYPE_HEAD,
    .tp_name = "korvel._brotli.Decompressor",
    .tp_basicsize = sizeof(Decompressor),
    .tp_dealloc = &decompressor_dealloc,
    // Holds only bytes objects: no cycles, so no GC support.
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Decompressor()\n--\n\nIncremental brotli decoder.",
    .tp_methods = decompressor_methods,
    .tp_members = decompressor_members,
    .tp_getset = decompressor_getset,
    .tp_new = &decompressor_new,
};
#pragma GCC diagnostic pop

int body(PyObject *module) {
    if (PyType_Ready(&decompressor_type) < 0) return -1;
    if (frame::add_type(module, "Decompressor", &decompressor_type) < 0) return -1;
    if (brotli_error == nullptr) {
        brotli_error = PyErr_NewExceptionWithDoc(
            "korvel._brotli.error", "A brotli stream that cannot be decoded.", nullptr, nullptr);
        if (brotli_error == nullptr) return -1;
    }
    return PyModule_AddObjectRef(module, "error", brotli_error);
}

}  // namespace

KORVEL_MODULE(_brotli, &body)

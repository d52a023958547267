// korvel._quillet: serializes an outgoing message head, refusing line breaks in the
// status line, header names and header values.
#include <Python.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "args.h"
#include "header_writer.h"
#include "internals.h"
#include "module.h"
#include "plurimap_api.h"
#include "ref.h"
#include "trace.h"

namespace quillet {
namespace {

using frame::Ref;

// Set once by the module body (owned, never released: the module stays for the process).
PyObject *_istr_type = nullptr;           // plurimap.istr as it was at load
PyObject *_newline_error_args = nullptr;  // (message,) for ValueError
PyObject *_items_name = nullptr;          // "items", interned

// The conversions of to_str that can fail or run Python code. A new reference or null.
PyObject *to_str_slow(PyObject *s) {
    frame::Traced traced("korvel._quillet.to_str");
    if (reinterpret_cast<PyObject *>(Py_TYPE(s)) == _istr_type) {
        Ref text = Ref::steal(PyObject_Str(s));
        if (!text) return traced.fail_null();
        if (!PyUnicode_CheckExact(text.get())) {
            frame::raise_expected(&PyUnicode_Type, text.get());
            return traced.fail_null();
        }
        return text.release();
    }
    if (!PyUnicode_Check(s)) {
        Ref message = Ref::steal(PyUnicode_FromFormat("Cannot serialize non-str key %R", s));
        if (message) PyErr_SetObject(PyExc_TypeError, message.get());
        return traced.fail_null();
    }
    return PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyUnicode_Type), s);
}

// Whether to_str hands `s` back as it is, running no Python code.
inline bool is_plain_str(PyObject *s) {
    if (PyUnicode_CheckExact(s)) return true;
    // An istr with str's own conversion would give an exact copy of its text, made only to
    // be read once and dropped: the istr itself reads the same.
    return reinterpret_cast<PyObject *>(Py_TYPE(s)) == _istr_type &&
           Py_TYPE(s)->tp_str == PyUnicode_Type.tp_str;
}

// A header name or value as an exact str (a new reference), or null with an exception.
inline PyObject *to_str(PyObject *s) {
    return is_plain_str(s) ? Py_NewRef(s) : to_str_slow(s);
}

// Whether a run of 1-byte characters holds CR or LF, eight at a time.
bool has_line_break(const Py_UCS1 *chars, Py_ssize_t n) {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t highs = 0x8080808080808080ULL;
    if (n >= 64) {
        return std::memchr(chars, '\r', size_t(n)) != nullptr ||
               std::memchr(chars, '\n', size_t(n)) != nullptr;
    }
    if (n < 8) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (chars[i] == '\r' || chars[i] == '\n') return true;
        }
        return false;
    }
    // Whole words, the last one overlapping the one before it.
    for (Py_ssize_t i = 0;; i += 8) {
        if (i > n - 8) i = n - 8;
        uint64_t word;
        std::memcpy(&word, chars + i, 8);
        // Non-zero exactly when some byte is below 0x0E, as CR and LF are: rare in headers,
        // so the exact test runs seldom.
        if ((word - ones * 0x0E) & ~word & highs) {
            const uint64_t cr = word ^ (ones * '\r');
            const uint64_t lf = word ^ (ones * '\n');
            // Non-zero exactly when some byte of cr or of lf is zero.
            if ((((cr - ones) & ~cr) | ((lf - ones) & ~lf)) & highs) return true;
        }
        if (i == n - 8) return false;
    }
}

template <typename Char>
bool has_line_break_wide(const Char *chars, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (chars[i] == '\r' || chars[i] == '\n') return true;
    }
    return false;
}

// Failure of _safe_header under its own traceback entry: a line break found, or the
// error already set.
int safe_header_failed(bool line_break) {
    frame::Traced traced("korvel._quillet._safe_header");
    if (line_break) PyErr_SetObject(PyExc_ValueError, _newline_error_args);
    return traced.fail();
}

// Refuses a CR or LF anywhere in `s` (a str). 0 or -1.
inline int _safe_header(PyObject *s) {
    if (PyUnicode_READY(s) < 0) return safe_header_failed(false);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const void *data = PyUnicode_DATA(s);
    bool found;
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND:
            found = has_line_break(static_cast<const Py_UCS1 *>(data), n);
            break;
        case PyUnicode_2BYTE_KIND:
            found = has_line_break_wide(static_cast<const Py_UCS2 *>(data), n);
            break;
        default:
            found = has_line_break_wide(static_cast<const Py_UCS4 *>(data), n);
            break;
    }
    return found ? safe_header_failed(true) : 0;
}

int raise_short_unpack(Py_ssize_t found) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found,
                 found == 1 ? "" : "s");
    return -1;
}

int raise_long_unpack() {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t(2));
    return -1;
}

// `name, value = item`, as the interpreter unpacks a loop target. 0 or -1.
int unpack_pair(PyObject *item, Ref &name, Ref &value) {
    if (PyTuple_CheckExact(item)) {
        const Py_ssize_t size = PyTuple_GET_SIZE(item);
        if (size > 2) return raise_long_unpack();
        if (size < 2) return raise_short_unpack(size);
        name = Ref::ref(PyTuple_GET_ITEM(item, 0));
        value = Ref::ref(PyTuple_GET_ITEM(item, 1));
        return 0;
    }
    if (PyList_CheckExact(item) && PyList_GET_SIZE(item) == 2) {
        name = Ref::ref(PyList_GET_ITEM(item, 0));
        value = Ref::ref(PyList_GET_ITEM(item, 1));
        return 0;
    }
    Ref iter = Ref::steal(PyObject_GetIter(item));
    if (!iter) return -1;
    Ref first = Ref::steal(PyIter_Next(iter.get()));
    if (!first) return PyErr_Occurred() ? -1 : raise_short_unpack(0);
    Ref second = Ref::steal(PyIter_Next(iter.get()));
    if (!second) return PyErr_Occurred() ? -1 : raise_short_unpack(1);
    Ref extra = Ref::steal(PyIter_Next(iter.get()));
    if (extra) return raise_long_unpack();
    if (PyErr_Occurred()) return -1;
    name = std::move(first);
    value = std::move(second);
    return 0;
}

// plurimap's native mappings, walked in place while their items() is still their own.
struct NativeMappings {
    const Plurimap_CAPI *api = nullptr;
    frame::TypeWatch ci;     // items of CIPlurimap
    frame::TypeWatch plain;  // items of Plurimap

    bool walkable(PyObject *headers) noexcept {
        if (api == nullptr) return false;
        if (Py_IS_TYPE(headers, api->ciplurimap_type)) return ci.unchanged();
        if (Py_IS_TYPE(headers, api->plurimap_type)) return plain.unchanged();
        return false;
    }
    void clear() noexcept {
        api = nullptr;
        ci.clear();
        plain.clear();
    }
};
// Never destroyed; released with the module.
constinit frame::Undestroyed<NativeMappings> native_storage;
NativeMappings &native = native_storage.value;

// The (name, value) pairs of `headers`: an exact dict's or an exact native mapping's own
// entries, else headers.items().
class PairWalk {
  public:
    // 0 or -1. The walk holds its own reference to the mapping: the __str__ calls
    // between steps may drop every other one.
    int open(PyObject *headers) {
        if (PyDict_CheckExact(headers)) {
            dict_ = Ref::ref(headers);
            size_ = PyDict_GET_SIZE(headers);
            return 0;
        }
        if (native.walkable(headers)) {
            map_ = Ref::ref(headers);
            version_ = as_map()->version;
            return 0;
        }
        Ref items = Ref::steal(PyObject_CallMethodNoArgs(headers, _items_name));
        if (!items) return -1;
        iter_ = Ref::steal(PyObject_GetIter(items.get()));
        return iter_ ? 0 : -1;
    }

    // Whether the pairs come straight from the mapping's entries, with no items() call.
    bool walks_dict() const { return bool(dict_) || bool(map_); }

    // 1 with the next pair, 0 at the end, -1 on failure.
    int next(Ref &name, Ref &value) {
        if (map_) {
            // Entries are re-read at every step: a __str__ between steps may change the
            // mapping and move its array, which the version tells.
            const PlurimapObject *map = as_map();
            if (map->version != version_) {
                PyErr_Format(PyExc_RuntimeError, "%.200s changed during iteration",
                             Py_TYPE(map_.get())->tp_name);
                return -1;
            }
            if (pos_ >= map->size) return 0;
            const PlurimapEntry &entry = map->entries[pos_++];
            name = Ref::ref(entry.key);
            value = Ref::ref(entry.value);
            return 1;
        }
        if (dict_) {
            if (PyDict_GET_SIZE(dict_.get()) != size_) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                return -1;
            }
            PyObject *key, *val;  // borrowed: taken at once, a __str__ may drop the entry
            if (!PyDict_Next(dict_.get(), &pos_, &key, &val)) return 0;
            name = Ref::ref(key);
            value = Ref::ref(val);
            return 1;
        }
        Ref item = Ref::steal(PyIter_Next(iter_.get()));
        if (!item) return PyErr_Occurred() ? -1 : 0;
        return unpack_pair(item.get(), name, value) < 0 ? -1 : 1;
    }

  private:
    const PlurimapObject *as_map() const {
        return reinterpret_cast<const PlurimapObject *>(map_.get());
    }

    Ref dict_;
    Ref map_;
    uint64_t version_ = 0;
    Py_ssize_t size_ = 0;
    Py_ssize_t pos_ = 0;
    Ref iter_;
};

// Every name and value converts and holds no CR or LF; writes nothing. -1 on failure,
// else whether Python code may have run: 0 when none did (an exact dict of plain strs, so
// the writing pass walks the very strings tested here), 1 when the writing pass must test
// what it converts again.
int validate_headers(PyObject *headers) {
    PairWalk walk;
    if (walk.open(headers) < 0) return -1;
    bool ran_python = !walk.walks_dict();
    for (;;) {
        Ref name, value;
        const int got = walk.next(name, value);
        if (got < 0) return -1;
        if (got == 0) return ran_python ? 1 : 0;
        ran_python = ran_python || !is_plain_str(name.get()) || !is_plain_str(value.get());
        Ref text = Ref::steal(to_str(name.get()));
        if (!text || _safe_header(text.get()) < 0) return -1;
        text = Ref::steal(to_str(value.get()));
        if (!text || _safe_header(text.get()) < 0) return -1;
    }
}

constexpr unsigned char kCrLf[2] = {'\r', '\n'};
constexpr unsigned char kColonSpace[2] = {':', ' '};

// With `recheck`, tests again what it writes: a __str__, an items() or a mapping changed
// by either may answer differently in this pass than in the validation pass.
int write_headers(HeaderWriter &writer, PyObject *headers, bool recheck) {
    PairWalk walk;
    if (walk.open(headers) < 0) return -1;
    for (;;) {
        Ref name, value;
        const int got = walk.next(name, value);
        if (got <= 0) return got;
        Ref text = Ref::steal(to_str(name.get()));
        if (!text || (recheck && _safe_header(text.get()) < 0) ||
            _write_str(writer, text.get()) < 0)
            return -1;
        if (_write_run(writer, kColonSpace, 2) < 0) return -1;
        text = Ref::steal(to_str(value.get()));
        if (!text || (recheck && _safe_header(text.get()) < 0) ||
            _write_str(writer, text.get()) < 0)
            return -1;
        if (_write_run(writer, kCrLf, 2) < 0) return -1;
    }
}

constexpr std::array<const char *, 2> kParams = {"status_line", "headers"};

PyObject *serialize_headers(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    frame::Traced traced("korvel._quillet._serialize_headers");
    PyObject *argv[2];
    if (frame::parse_fastcall({"_serialize_headers", kParams, 2}, args, nargs, kwnames, argv) < 0)
        return traced.fail_null();
    // Held for the call: the conversions below run the caller's Python code.
    const Ref status_ref = Ref::ref(argv[0]);
    const Ref headers_ref = Ref::ref(argv[1]);
    PyObject *status_line = status_ref.get();
    PyObject *headers = headers_ref.get();
    if (frame::check_arg_type(status_line, &PyUnicode_Type, "status_line", true) < 0)
        return traced.fail_null();
    if (headers == Py_None) {
        PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "items");
        return traced.fail_null();
    }

    // Everything is checked before the first byte is written.
    const int recheck = validate_headers(headers);
    if (recheck < 0) return traced.fail_null();
    if (status_line == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' is not iterable");
        return traced.fail_null();
    }
    // The request line carries the request target, which may come from outside.
    if (_safe_header(status_line) < 0) return traced.fail_null();

    HeaderWriter writer;
    if (writer.start() < 0) return traced.fail_null();
    if (_write_str(writer, status_line) < 0 || _write_run(writer, kCrLf, 2) < 0)
        return traced.fail_null();
    if (write_headers(writer, headers, recheck == 1) < 0) return traced.fail_null();
    if (_write_run(writer, kCrLf, 2) < 0) return traced.fail_null();
    PyObject *result =
        PyBytes_FromStringAndSize(reinterpret_cast<const char *>(writer.storage), writer.length);
    return result != nullptr ? result : traced.fail_null();
}

PyMethodDef serialize_def = {
    "_serialize_headers",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&serialize_headers)),
    METH_FASTCALL | METH_KEYWORDS,
    // A text signature alone: inspect.signature() reads it, __doc__ stays None.
    "_serialize_headers(status_line, headers)\n--\n\n",
};

// Replaces a module-level reference; a failed load may have left one behind.
void keep(PyObject *&slot, Ref &&value) {
    frame::set_field(slot, std::move(value));
}

int body(PyObject *module) {
    Ref name = Ref::steal(PyUnicode_InternFromString("istr"));
    if (!name) return -1;
    Ref fromlist = Ref::steal(PyTuple_Pack(1, name.get()));
    if (!fromlist) return -1;
    Ref plurimap =
        Ref::steal(PyImport_ImportModuleLevel("plurimap", nullptr, nullptr, fromlist.get(), 0));
    if (!plurimap) return -1;
    Ref istr = Ref::steal(PyObject_GetAttr(plurimap.get(), name.get()));
    if (!istr) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name %S", name.get());
        }
        return -1;
    }
    if (PyModule_AddObjectRef(module, "istr", istr.get()) < 0) return -1;

    // The native mappings' C entry; a plurimap without one is walked through items().
    native.clear();
    const Plurimap_CAPI *api = Plurimap_ImportAPI();
    if (api == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError) &&
            !PyErr_ExceptionMatches(PyExc_AttributeError))
            return -1;
        PyErr_Clear();
    } else {
        if (native.ci.watch(api->ciplurimap_type, {"items"}) < 0 ||
            native.plain.watch(api->plurimap_type, {"items"}) < 0)
            return -1;
        native.api = api;
    }

    Ref message = Ref::steal(PyUnicode_FromString(
        "Newline or carriage return character detected in HTTP status message or header. "
        "This is a potential security issue."));
    if (!message) return -1;
    Ref error_args = Ref::steal(PyTuple_Pack(1, message.get()));
    if (!error_args) return -1;
    Ref items_name = Ref::steal(PyUnicode_InternFromString("items"));
    if (!items_name) return -1;

    keep(_istr_type, std::move(istr));
    keep(_newline_error_args, std::move(error_args));
    keep(_items_name, std::move(items_name));
    return frame::add_function(module, &serialize_def);
}

// Runs when the module is freed, the interpreter still running.
void release() {
    native.clear();
}

}  // namespace
}  // namespace quillet

KORVEL_MODULE(_quillet, &quillet::body, &quillet::release)

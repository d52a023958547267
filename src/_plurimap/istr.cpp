// istr, the str that marks a case-insensitive name, and the folding of keys.
#include <array>

#include "args.h"
#include "plurimap.h"

namespace plurimap {
namespace {

IStr *as_istr(PyObject *op) {
    return reinterpret_cast<IStr *>(op);
}

bool is_upper_ascii(Py_UCS1 c) {
    return c >= 'A' && c <= 'Z';
}

// The lower-cased text of a str as an exact str (a new reference). An exact str that is
// lower-case already is its own fold, unless `copy` asks for another object.
PyObject *lower_text(PyObject *s, bool copy) {
    if (!PyUnicode_IS_ASCII(s)) return PyObject_CallOneArg(names.str_lower, s);
    const Py_UCS1 *chars = PyUnicode_1BYTE_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    Py_ssize_t first_upper = 0;
    while (first_upper < n && !is_upper_ascii(chars[first_upper])) ++first_upper;
    if (first_upper == n && !copy && PyUnicode_CheckExact(s)) return Py_NewRef(s);
    PyObject *out = PyUnicode_New(n, 127);
    if (out == nullptr) return nullptr;
    Py_UCS1 *dest = PyUnicode_1BYTE_DATA(out);
    std::memcpy(dest, chars, size_t(first_upper));
    for (Py_ssize_t i = first_upper; i < n; ++i) {
        const Py_UCS1 c = chars[i];
        dest[i] = is_upper_ascii(c) ? Py_UCS1(c + ('a' - 'A')) : c;
    }
    return out;
}

// The istr's fold (borrowed), made once: the header-name constants fold a single time.
PyObject *istr_fold(PyObject *s, Py_hash_t &hash) {
    IStr *self = as_istr(s);
    if (self->fold == nullptr) {
        // Never the istr itself: an istr holding itself would never be freed.
        Ref fold = Ref::steal(lower_text(s, true));
        if (!fold) return nullptr;
        const Py_hash_t fold_hash = PyObject_Hash(fold.get());
        if (fold_hash == -1) return nullptr;
        frame::set_field(self->fold, std::move(fold));
        self->fold_hash = fold_hash;
    }
    hash = self->fold_hash;
    return self->fold;
}

constexpr std::array<const char *, 1> kNewParams = {"value"};

PyObject *istr_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *value = nullptr;
    if (frame::parse_tuple({"istr", kNewParams, 0}, args, kwargs, &value) < 0) return nullptr;
    Ref str_args = Ref::steal(value == nullptr ? PyTuple_New(0) : PyTuple_Pack(1, value));
    if (!str_args) return nullptr;
    // str.__new__(type, value): the text of str(value) in an object of `type`.
    return PyUnicode_Type.tp_new(type, str_args.get(), nullptr);
}

void istr_dealloc(PyObject *op) {
    // The instance's reference to its heap type, released last.
    Ref type = Ref::steal(reinterpret_cast<PyObject *>(Py_TYPE(op)));
    frame::clear_field(as_istr(op)->fold);
    PyUnicode_Type.tp_dealloc(op);
}

PyType_Slot istr_slots[] = {
    {Py_tp_doc,
     const_cast<char *>(
         "A str that marks a case-insensitive name (a header name); compares like a plain str.")},
    {Py_tp_new, reinterpret_cast<void *>(istr_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(istr_dealloc)},
    {0, nullptr},
};

// A key whose type brings its own __hash__: the Python classes hash it while folding (a
// dict probe), so its errors surface here too.
int run_own_hash(PyObject *key) {
    PyTypeObject *type = Py_TYPE(key);
    if (type == &PyUnicode_Type || type->tp_hash == PyUnicode_Type.tp_hash) return 0;
    return PyObject_Hash(key) == -1 ? -1 : 0;
}

// Fold and hash of a str key.
int fold_str(bool ci, PyObject *key, Ref &fold, Py_hash_t &hash) {
    if (!ci) {
        hash = Py_IS_TYPE(key, &PyUnicode_Type) ? str_hash(key) : PyObject_Hash(key);
        if (hash == -1) return -1;
        fold = Ref::ref(key);
        return 1;
    }
    PyTypeObject *type = Py_TYPE(key);
    if (type == types.istr && type->tp_hash == PyUnicode_Type.tp_hash) {
        // The header-name constants: the fold and its hash as kept.
        fold = Ref::ref(istr_fold(key, hash));
        return fold ? 1 : -1;
    }
    if (type == &PyUnicode_Type) {
        fold = Ref::steal(lower_text(key, false));
    } else {
        if (run_own_hash(key) < 0) return -1;
        // Read again: the key's own __hash__ may have re-classed it (and freed its class).
        if (PyType_IsSubtype(Py_TYPE(key), types.istr)) {
            fold = Ref::ref(istr_fold(key, hash));
            return fold ? 1 : -1;
        }
        fold = Ref::steal(lower_text(key, false));
    }
    if (!fold) return -1;
    hash = str_hash(fold.get());
    return hash == -1 ? -1 : 1;
}

}  // namespace

PyType_Spec istr_spec = {
    .name = "plurimap.istr",
    .basicsize = sizeof(IStr),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .slots = istr_slots,
};

int fold_for_store(bool ci, PyObject *key, Ref &fold, Py_hash_t &hash) {
    if (PyUnicode_Check(key)) return fold_str(ci, key, fold, hash);
    if (ci) {
        // What str.lower says of a non-str, after the hash the Python class takes first.
        if (PyObject_Hash(key) == -1) return -1;
        PyErr_Format(PyExc_TypeError,
                     "descriptor 'lower' for 'str' objects doesn't apply to a '%.100s' object",
                     Py_TYPE(key)->tp_name);
        return -1;
    }
    Ref name = Ref::steal(type_name(key));
    if (name) PyErr_Format(PyExc_TypeError, "keys must be str, not %U", name.get());
    return -1;
}

int fold_for_lookup(bool ci, PyObject *key, Ref &fold, Py_hash_t &hash) {
    if (!PyUnicode_Check(key)) return 0;
    return fold_str(ci, key, fold, hash);
}

}  // namespace plurimap

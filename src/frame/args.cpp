/*
 * Binds the arguments of a C-level call to an array of borrowed pointers and turns single objects
 * into C integers and truth values. Both parsers work in the same order: refuse surplus
 * positionals, fill the output by position and null the rest, place the keywords by name, then
 * look for gaps among the required ones. The integer converters first obtain an int object through
 * a shared helper and then apply their own range. Failure is reported by a pending Python
 * exception plus a negative or null result, and no state is kept between calls.
 */
#include "args.h"

#include <climits>

#include "ref.h"

namespace frame {

// Expects `given` to lie outside min..max. With min 1 and max 3, 0 given reads "at least 1
// positional argument" and 4 given reads "at most 3 positional arguments".
void raise_arg_count(const char *func, Py_ssize_t min, Py_ssize_t max, Py_ssize_t given) {
    const char *more_or_less = "exactly";
    Py_ssize_t expected = min;
    if (min != max) {
        if (given < min) {
            more_or_less = "at least";
        } else {
            more_or_less = "at most";
            expected = max;
        }
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 func, more_or_less, expected, expected == 1 ? "" : "s", given);
}

int no_positional(const char *func, Py_ssize_t nargs) {
    if (nargs == 0) return 0;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 func, "exactly", Py_ssize_t(0), "s", nargs);
    return -1;
}

namespace {

// Places one keyword argument; returns 0 or -1.
int place_keyword(const Params &params, PyObject *key, PyObject *value, Py_ssize_t nargs,
                  PyObject **out) {
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", params.func);
        return -1;
    }
    const Py_ssize_t count = Py_ssize_t(params.names.size());
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, params.names[size_t(i)]) != 0) continue;
        // The first test catches a parameter already filled by position, the second one filled by
        // an earlier keyword. The second relies on the parser having nulled the unfilled entries.
        if (i < nargs || out[i] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         params.func, key);
            return -1;
        }
        // Borrowed: the pointer is good only while the caller's arguments stay alive.
        out[i] = value;
        return 0;
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", params.func, key);
    return -1;
}

// The count reported is the index of the first gap, not the number of arguments passed: with two
// required parameters and only the second given by keyword, the message says 0 given.
int check_required(const Params &params, PyObject **out) {
    for (Py_ssize_t i = 0; i < params.required; ++i) {
        if (out[i] == nullptr) {
            raise_arg_count(params.func, params.required, Py_ssize_t(params.names.size()), i);
            return -1;
        }
    }
    return 0;
}

}  // namespace

int parse_fastcall(const Params &params, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                   PyObject **out) {
    const Py_ssize_t count = Py_ssize_t(params.names.size());
    // Must come first: the fill below stops at `count`, so surplus arguments would otherwise be
    // dropped silently.
    if (nargs > count) {
        raise_arg_count(params.func, params.required, count, nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            // In this convention the keyword values follow the positional ones in `args`, in the
            // order of `kwnames`: with nargs 1, keyword 0 is args[1].
            if (place_keyword(params, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs, out) <
                0)
                return -1;
        }
    }
    return check_required(params, out);
}

int parse_tuple(const Params &params, PyObject *args, PyObject *kwargs, PyObject **out) {
    const Py_ssize_t count = Py_ssize_t(params.names.size());
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > count) {
        raise_arg_count(params.func, params.required, count, nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // The loop yields borrowed references and requires that the dict keep its size, which
        // holds as place_keyword only compares and stores.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (place_keyword(params, key, value, nargs, out) < 0) return -1;
        }
    }
    return check_required(params, out);
}

int check_keywords_are_str(const char *func, PyObject *kwargs) {
    if (kwargs == nullptr) return 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", func);
            return -1;
        }
    }
    return 0;
}

int check_arg_type(PyObject *obj, PyTypeObject *type, const char *name, bool none_ok) {
    // An exact type match, so True is refused where int is expected. `obj` must not be null; an
    // omitted optional argument has to be handled before the call.
    if (Py_IS_TYPE(obj, type) || (none_ok && obj == Py_None)) return 0;
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 type->tp_name, Py_TYPE(obj)->tp_name);
    return -1;
}

void raise_expected(PyTypeObject *type, PyObject *got) {
    const char *expected = type == &PyUnicode_Type ? "unicode" : type->tp_name;
    PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", expected, Py_TYPE(got)->tp_name);
}

int check_value_type(PyObject *obj, PyTypeObject *type, bool none_ok) {
    if (Py_IS_TYPE(obj, type) || (none_ok && obj == Py_None)) return 0;
    raise_expected(type, obj);
    return -1;
}

namespace {

// An int (or int subclass) as a new reference: directly, or through __int__.
Ref to_int(PyObject *obj) {
    if (PyLong_Check(obj)) return Ref::ref(obj);
    PyNumberMethods *nb = Py_TYPE(obj)->tp_as_number;
    // Both tests are needed: str has a number table, for its % operator, but no nb_int in it.
    if (nb == nullptr || nb->nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    Ref result = Ref::steal(nb->nb_int(obj));
    if (result && !PyLong_Check(result.get())) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                     Py_TYPE(result.get())->tp_name);
        return nullptr;
    }
    // May be null here, with the exception from __int__ still pending.
    return result;
}

}  // namespace

int as_int32(PyObject *obj, int32_t *out) {
    Ref value = to_int(obj);
    if (!value) return -1;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    // -1 is also a legitimate value, so only a pending exception marks failure.
    if (v == -1 && PyErr_Occurred()) return -1;
    // A value beyond long long sets `overflow` without raising, while 2147483648 fits long long
    // and is caught by the range test.
    if (overflow != 0 || v > INT32_MAX || v < INT32_MIN) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    *out = int32_t(v);
    return 0;
}

int as_size(PyObject *obj, size_t *out) {
    Ref value = to_int(obj);
    if (!value) return -1;
    // Tested before converting, because PyLong_AsSize_t raises OverflowError for negatives too and
    // the two cases could not be told apart below.
    const int sign = _PyLong_Sign(value.get());
    if (sign < 0) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to size_t");
        return -1;
    }
    const size_t v = PyLong_AsSize_t(value.get());
    if (v == size_t(-1) && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_SetString(PyExc_OverflowError, "value too large to convert to size_t");
        }
        return -1;
    }
    *out = v;
    return 0;
}

int as_bool(PyObject *obj) {
    if (obj == Py_True) return 1;
    if (obj == Py_False || obj == Py_None) return 0;
    // May run Python code such as __bool__ or __len__, hence the possible -1.
    return PyObject_IsTrue(obj);
}

}  // namespace frame

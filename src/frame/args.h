// Argument parsing and conversions with the interpreter's own error wording.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace frame {

// Parameters taken by position or by keyword. `names` lists every parameter in
// order; the first `required` of them must be given. `out` receives borrowed
// references, null for optional parameters not given. Returns 0 or -1.
struct Params {
    const char *func;  // name shown in messages, e.g. "__init__"
    std::span<const char *const> names;
    Py_ssize_t required;
};

// Vectorcall convention (METH_FASTCALL | METH_KEYWORDS).
int parse_fastcall(const Params &params, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                   PyObject **out);
// Tuple and dict convention (tp_init, METH_VARARGS | METH_KEYWORDS).
int parse_tuple(const Params &params, PyObject *args, PyObject *kwargs, PyObject **out);

// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
void raise_arg_count(const char *func, Py_ssize_t min, Py_ssize_t max, Py_ssize_t given);
// Refuses positional arguments (keyword-only methods). Returns 0 or -1.
int no_positional(const char *func, Py_ssize_t nargs);
// Checks that every keyword of a dict is a str. Returns 0 or -1.
int check_keywords_are_str(const char *func, PyObject *kwargs);

// Argument of exactly `type` (no subclass), or None when `none_ok`:
// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)".
int check_arg_type(PyObject *obj, PyTypeObject *type, const char *name, bool none_ok);
// Value stored inside a function: "Expected %.16s, got %.200s", str shown as "unicode".
int check_value_type(PyObject *obj, PyTypeObject *type, bool none_ok);
void raise_expected(PyTypeObject *type, PyObject *got);

// Integers: int by value, anything else through __int__ ("an integer is required").
int as_int32(PyObject *obj, int32_t *out);
int as_size(PyObject *obj, size_t *out);  // negative: "can't convert negative value to size_t"
// True, False and None directly, anything else by its truth value. Returns 0/1 or -1.
int as_bool(PyObject *obj);

}  // namespace frame

// HTTP method names by llhttp method number.
#include "methods.h"

#include <cstring>

#include "llhttp.h"
#include "ref.h"
#include "services.h"

namespace ravelin {

namespace {

constexpr unsigned kMethodCount = 46;

PyObject *unknown_method = nullptr;  // owned: "<unknown>", for numbers past the table

}  // namespace

int build_method_table() {
    using frame::Ref;
    // A tuple: the collector hands every list to Python code (gc.get_objects), and one
    // emptied there would leave the parser reading past its end or holding freed names.
    Ref names = Ref::steal(PyTuple_New(kMethodCount));
    if (!names) return -1;
    for (unsigned i = 0; i < kMethodCount; ++i) {
        const char *name = llhttp_method_name(static_cast<llhttp_method_t>(i));
        Ref text = Ref::steal(PyUnicode_DecodeASCII(name, Py_ssize_t(std::strlen(name)), "strict"));
        if (!text) return -1;
        PyTuple_SET_ITEM(names.get(), i, text.release());
    }
    PyObject *unknown = PyUnicode_InternFromString("<unknown>");
    if (unknown == nullptr) return -1;
    Py_XSETREF(unknown_method, unknown);
    Py_XSETREF(services.method_names, names.release());
    return 0;
}

PyObject *http_method_str(unsigned method) {
    if (method < kMethodCount) return PyTuple_GET_ITEM(services.method_names, method);
    return unknown_method;
}

}  // namespace ravelin

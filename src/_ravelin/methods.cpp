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
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return -1;
    for (unsigned i = 0; i < kMethodCount; ++i) {
        const char *name = llhttp_method_name(static_cast<llhttp_method_t>(i));
        Ref text = Ref::steal(PyUnicode_DecodeASCII(name, Py_ssize_t(std::strlen(name)), "strict"));
        if (!text || PyList_Append(names.get(), text.get()) < 0) return -1;
    }
    PyObject *unknown = PyUnicode_InternFromString("<unknown>");
    if (unknown == nullptr) return -1;
    Py_XSETREF(unknown_method, unknown);
    Py_XSETREF(services.method_names, names.release());
    return 0;
}

PyObject *http_method_str(unsigned method) {
    if (method < kMethodCount) return PyList_GET_ITEM(services.method_names, method);
    return unknown_method;
}

}  // namespace ravelin

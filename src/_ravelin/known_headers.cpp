// The known-header table and the name objects for received header names.
#include "known_headers.h"

#include <climits>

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
        PyObject *fieldnames = PyDict_GetItemString(module_dict, "fieldnames");  // borrowed
        if (fieldnames == nullptr) {
            PyErr_SetString(PyExc_NameError, "name 'fieldnames' is not defined");
            return -1;
        }
        PyObject *constant = PyObject_GetAttrString(fieldnames, kKnownHeaderConstants[i]);
        if (constant == nullptr) return -1;
        PyTuple_SET_ITEM(table.get(), i, constant);
    }
    Py_XSETREF(services.known_headers, table.release());
    return 0;
}

PyObject *find_header_name(PyObject *raw_name) {
    frame::Traced traced("korvel._ravelin.find_header");
    const char *bytes = PyBytes_AS_STRING(raw_name);
    const Py_ssize_t size = PyBytes_GET_SIZE(raw_name);
    const int index = size <= INT_MAX ? find_header(bytes, int(size)) : -1;
    if (index >= 0) return Py_NewRef(PyTuple_GET_ITEM(services.known_headers, index));
    return PyUnicode_DecodeUTF8(bytes, size, "surrogateescape");
}

}  // namespace ravelin

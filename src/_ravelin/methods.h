// HTTP method names by llhttp method number.
#pragma once

#include <Python.h>

namespace ravelin {

// Builds services.method_names from llhttp_method_name. 0 or -1.
int build_method_table();

// The method's name (the same object every time), "<unknown>" from 46 on.
// Borrowed reference; never fails once the table is built.
PyObject *http_method_str(unsigned method);

}  // namespace ravelin

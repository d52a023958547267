// HttpParser and its subclasses (being written).
#include "parser.h"

namespace ravelin {

PyTypeObject HttpParserType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "korvel._ravelin.HttpParser",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
};
PyTypeObject HttpRequestParserType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "korvel._ravelin.HttpRequestParser",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_base = &HttpParserType,
};
PyTypeObject HttpResponseParserType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "korvel._ravelin.HttpResponseParser",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_base = &HttpParserType,
};

int parser_types_ready() {
    if (PyType_Ready(&HttpParserType) < 0) return -1;
    if (PyType_Ready(&HttpRequestParserType) < 0) return -1;
    return PyType_Ready(&HttpResponseParserType);
}

}  // namespace ravelin

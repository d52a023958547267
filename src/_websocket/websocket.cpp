// korvel._websocket: in-place WebSocket payload masking.
#include <Python.h>

#include <array>

#include "args.h"
#include "mask.h"
#include "module.h"
#include "ref.h"
#include "trace.h"

namespace {

using frame::Ref;

constexpr std::array<const char *, 2> kMaskParams = {"mask", "data"};

PyObject *websocket_mask(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Traced traced("korvel._websocket._websocket_mask_velmar");
    PyObject *argv[2];
    if (frame::parse_fastcall({"_websocket_mask_velmar", kMaskParams, 2}, args, nargs, kwnames,
                              argv) < 0)
        return traced.fail_null();

    if (!Py_OptimizeFlag) {
        const Py_ssize_t key_len = PyObject_Size(argv[0]);
        if (key_len < 0) return traced.fail_null();
        if (key_len != 4) {
            PyErr_SetNone(PyExc_AssertionError);
            return traced.fail_null();
        }
    }
    // bytes(mask), the type called: an int key gives that many zero octets, a str key the
    // constructor's own refusal.
    Ref mask =
        PyBytes_Check(argv[0])
            ? Ref::ref(argv[0])
            : Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyBytes_Type), argv[0]));
    if (!mask) return traced.fail_null();
    Ref data = PyByteArray_Check(argv[1]) ? Ref::ref(argv[1])
                                          : Ref::steal(PyByteArray_FromObject(argv[1]));
    if (!data) return traced.fail_null();
    const Py_ssize_t data_len = PyByteArray_GET_SIZE(data.get());
    if (frame::check_value_type(data.get(), &PyByteArray_Type, false) < 0)
        return traced.fail_null();

    // Without assertions a short key is outside the contract; never read past it.
    if (PyBytes_GET_SIZE(mask.get()) < 4) {
        PyErr_SetString(PyExc_ValueError, "the masking key must hold 4 octets");
        return traced.fail_null();
    }
    auto *in_buf = reinterpret_cast<unsigned char *>(PyByteArray_AS_STRING(data.get()));
    const auto *mask_buf = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(mask.get()));
    websocket::mask_in_place(in_buf, size_t(data_len), mask_buf);
    Py_RETURN_NONE;
}

PyMethodDef mask_def = {
    "_websocket_mask_velmar",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&websocket_mask)),
    METH_FASTCALL | METH_KEYWORDS,
    // The line before "--" is the text signature; the interpreter strips it from __doc__.
    "_websocket_mask_velmar(mask, data)\n--\n\n"
    "Note, this function mutates its `data` argument\n    ",
};

int body(PyObject *module) {
    return frame::add_function(module, &mask_def);
}

}  // namespace

KORVEL_MODULE(_websocket, &body)

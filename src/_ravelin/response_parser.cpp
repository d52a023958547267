// HttpResponseParser: llhttp in response mode; the reason phrase becomes the
// record's reason text.
#include "docs.h"
#include "module.h"
#include "parser.h"
#include "parser_internal.h"
#include "ref.h"
#include "trace.h"

namespace ravelin {

using frame::Ref;

namespace {

// Runs at every header-name span and at the end of the head: the first run of a
// message takes the phrase from _line_buf; a status line without one gives "".
int response_on_status_complete(HttpParser *self) {
    const Span phrase = self->_line_span;
    if (phrase.size > 0) {
        frame::Traced traced("korvel._ravelin.HttpResponseParser._on_status_complete");
        Ref reason =
            Ref::steal(PyUnicode_DecodeUTF8(phrase.at, Py_ssize_t(phrase.size), "surrogateescape"));
        if (drop(self->_line_buf, self->_line_span) < 0 || !reason) return traced.fail();
        frame::set_field(self->_reason, std::move(reason));
        return 0;
    }
    // Run at every header name: after the first, the reason is the text made then.
    PyObject *reason = self->_reason;
    const int has_reason =
        PyUnicode_CheckExact(reason) ? PyUnicode_GET_LENGTH(reason) > 0 : PyObject_IsTrue(reason);
    if (has_reason < 0) return -1;
    if (!has_reason) frame::set_field(self->_reason, names.empty);
    return 0;
}

const ParserOps kResponseOps = parser_ops(response_on_status_complete);

PyObject *response_new(PyTypeObject *type, PyObject *, PyObject *) {
    return parser_alloc(type, &kResponseOps);
}

int response_init(PyObject *op, PyObject *args, PyObject *kwargs) {
    frame::Traced traced("korvel._ravelin.HttpResponseParser.__init__");
    return parser_construct(reinterpret_cast<HttpParser *>(op), args, kwargs, HTTP_RESPONSE);
}

}  // namespace

// Slots not named here stay empty.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject HttpResponseParserType = {
    .ob_base = KORVEL_TYPE_HEAD,
    .tp_name = "korvel._ravelin.HttpResponseParser",
    .tp_basicsize = sizeof(HttpParser),
    .tp_dealloc = parser_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = docs::kResponseParser,
    .tp_traverse = parser_traverse,
    .tp_clear = parser_clear,
    .tp_base = &HttpParserType,
    .tp_init = response_init,
    .tp_new = response_new,
};
#pragma GCC diagnostic pop

}  // namespace ravelin

// HttpRequestParser: llhttp in request mode; the request target becomes the
// record's path text and URL.
#include "args.h"
#include "docs.h"
#include "module.h"
#include "parser.h"
#include "parser_internal.h"
#include "ref.h"
#include "services.h"
#include "trace.h"

namespace ravelin {

using frame::Ref;

namespace {

// URL.build(**keywords): `values` in the order of `kwnames`. `build` is read from
// URL at each call.
Ref url_build(PyObject *const *values, PyObject *kwnames) {
    Ref build = Ref::steal(PyObject_GetAttr(services.URL, names.build));
    if (!build) return nullptr;
    return Ref::steal(PyObject_Vectorcall(build.get(), values, 0, kwnames));
}

}  // namespace

PyObject *DirectUrl::make(PyObject *path, PyObject *query, PyObject *fragment) {
    if (!native) {
        PyObject *args[4] = {url, path, query, fragment};
        return PyObject_Vectorcall(factory.get(), args, 4, nullptr);
    }
    // object.__new__(URL), then each slot as the factory assigns it.
    auto *type = reinterpret_cast<PyTypeObject *>(url);
    Ref made = Ref::steal(PyBaseObject_Type.tp_new(type, no_args.get(), nullptr));
    if (!made) return nullptr;
    for (int i = 0; i < fixed_count; ++i)
        frame::store_slot(made.get(), fixed_stores[i].offset, fixed_stores[i].value);
    frame::store_slot(made.get(), part_offsets[0], path);
    frame::store_slot(made.get(), part_offsets[1], query);
    frame::store_slot(made.get(), part_offsets[2], fragment);
    return made.release();
}

void DirectUrl::clear() noexcept {
    url = nullptr;
    factory.reset();
    build.reset();
    build_code.reset();
    init.reset();
    init_code.reset();
    fixed.reset();
    no_args.reset();
    fixed_count = 0;
    native = false;
    watch.clear();
}

namespace {

// URL.build(path=, query_string=, fragment=, encoded=True), made by tessel's factory while
// `build` still yields tessel's own function and code.
Ref origin_url(PyObject *path, PyObject *query, PyObject *fragment) {
    Ref build = Ref::steal(PyObject_GetAttr(services.URL, names.build));
    if (!build) return nullptr;
    if (direct_url.builds(build.get())) return Ref::steal(direct_url.make(path, query, fragment));
    PyObject *values[4] = {path, query, fragment, Py_True};
    return Ref::steal(PyObject_Vectorcall(build.get(), values, 0, names.kw_origin));
}

// Origin form: path, then query after the first "?", then fragment after the first
// "#" that follows it (a "#" before any "?" ends the path).
Ref origin_form(PyObject *text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const Py_ssize_t q = PyUnicode_FindChar(text, '?', 0, n, 1);
    if (q == -2) return nullptr;
    Ref path, query, fragment;
    const Py_ssize_t from = q == -1 ? 0 : q + 1;
    const Py_ssize_t h = PyUnicode_FindChar(text, '#', from, n, 1);
    if (h == -2) return nullptr;
    const Py_ssize_t path_end = q != -1 ? q : h != -1 ? h : n;
    path = path_end == n ? Ref::ref(text) : Ref::steal(PyUnicode_Substring(text, 0, path_end));
    if (!path) return nullptr;
    if (q == -1) {
        query = Ref::ref(names.empty);
    } else {
        query = Ref::steal(PyUnicode_Substring(text, q + 1, h == -1 ? n : h));
        if (!query) return nullptr;
    }
    fragment = h == -1 ? Ref::ref(names.empty) : Ref::steal(PyUnicode_Substring(text, h + 1, n));
    if (!fragment) return nullptr;
    return origin_url(path.get(), query.get(), fragment.get());
}

Ref target_url(HttpParser *self, PyObject *text) {
    if (self->_llhttp_state->method == kMethodConnect) {
        PyObject *values[2] = {text, Py_True};
        return url_build(values, names.kw_authority);
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length >= 2 && PyUnicode_READ_CHAR(text, 0) == '/') return origin_form(text);
    // URL("/", encoded=True): the path "/" alone, which tessel's factory makes as __init__ does.
    if (length == 1 && PyUnicode_READ_CHAR(text, 0) == '/' && direct_url.constructs())
        return Ref::steal(direct_url.make(text, names.empty, names.empty));
    PyObject *args[2] = {text, Py_True};
    return Ref::steal(PyObject_Vectorcall(services.URL, args, 1, names.kw_encoded));
}

// Runs at every header-name span and at the end of the head; only the first run of
// a message finds the target in _line_buf.
int request_on_status_complete(HttpParser *self) {
    const Span target = self->_line_span;
    if (target.size == 0) return 0;
    frame::Traced traced("korvel._ravelin.HttpRequestParser._on_status_complete");
    Ref path =
        Ref::steal(PyUnicode_DecodeUTF8(target.at, Py_ssize_t(target.size), "surrogateescape"));
    // The text is emptied on every path, and before the URL is made, which may run code; a
    // failure to empty it wins.
    if (drop(self->_line_buf, self->_line_span) < 0) return traced.fail();
    if (!path) return traced.fail();
    frame::set_field(self->_path, path.get());
    Ref url = target_url(self, path.get());
    if (!url) return traced.fail();
    frame::set_field(self->_url, std::move(url));
    return 0;
}

const ParserOps kRequestOps = parser_ops(request_on_status_complete);

PyObject *request_new(PyTypeObject *type, PyObject *, PyObject *) {
    return parser_alloc(type, &kRequestOps);
}

int request_init(PyObject *op, PyObject *args, PyObject *kwargs) {
    frame::Traced traced("korvel._ravelin.HttpRequestParser.__init__");
    return parser_construct(reinterpret_cast<HttpParser *>(op), args, kwargs, HTTP_REQUEST);
}

}  // namespace

// Slots not named here stay empty.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject HttpRequestParserType = {
    .ob_base = KORVEL_TYPE_HEAD,
    .tp_name = "korvel._ravelin.HttpRequestParser",
    .tp_basicsize = sizeof(HttpParser),
    .tp_dealloc = parser_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = docs::kRequestParser,
    .tp_traverse = parser_traverse,
    .tp_clear = parser_clear,
    .tp_base = &HttpParserType,
    .tp_init = request_init,
    .tp_new = request_new,
};
#pragma GCC diagnostic pop

}  // namespace ravelin

// korvel._ravelin: the load sequence, the private bindings and name lookup.
#include "module.h"

#include <Python.h>
#include <opcode.h>

#include <cstring>
#include <initializer_list>
#include <utility>

#include "known_headers.h"
#include "methods.h"
#include "parser.h"
#include "records.h"
#include "ref.h"
#include "services.h"

namespace ravelin {

Services services;
DirectMapping direct_mapping;
DirectUrl direct_url;
DirectEmpty direct_empty;

PyObject *lookup_name(const char *name) {
    using frame::Ref;
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    if (!key) return nullptr;
    PyObject *value = PyDict_GetItemWithError(services.module_dict, key.get());  // borrowed
    if (value == nullptr && !PyErr_Occurred()) {
        PyObject *builtins = PyEval_GetBuiltins();  // borrowed
        if (builtins != nullptr) value = PyDict_GetItemWithError(builtins, key.get());
    }
    if (value != nullptr) return Py_NewRef(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.get());
    return nullptr;
}

}  // namespace ravelin

namespace {

using frame::Ref;
using ravelin::services;

// One `from <module> import <name>, ...` binding each name as the paired alias.
struct Import {
    const char *module;
    int level;  // 0 absolute, 1 relative to the module's package
    std::initializer_list<std::pair<const char *, const char *>> names;  // (name, bound as)
};

int run_import(PyObject *module, const Import &spec) {
    PyObject *dict = PyModule_GetDict(module);  // borrowed
    Ref fromlist = Ref::steal(PyTuple_New(Py_ssize_t(spec.names.size())));
    if (!fromlist) return -1;
    Py_ssize_t i = 0;
    for (const auto &[name, alias] : spec.names) {
        PyObject *text = PyUnicode_InternFromString(name);
        if (text == nullptr) return -1;
        PyTuple_SET_ITEM(fromlist.get(), i++, text);
    }
    Ref name = Ref::steal(PyUnicode_FromString(spec.module));
    if (!name) return -1;
    Ref imported = Ref::steal(
        PyImport_ImportModuleLevelObject(name.get(), dict, nullptr, fromlist.get(), spec.level));
    if (!imported) return -1;
    i = 0;
    for (const auto &[attr, alias] : spec.names) {
        PyObject *attr_name = PyTuple_GET_ITEM(fromlist.get(), i++);  // borrowed
        Ref value = Ref::steal(PyObject_GetAttr(imported.get(), attr_name));
        if (!value) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Format(PyExc_ImportError, "cannot import name %S", attr_name);
            }
            return -1;
        }
        if (PyDict_SetItemString(dict, alias, value.get()) < 0) return -1;
    }
    return 0;
}

int run_imports(PyObject *module) {
    const Import imports[] = {
        {"plurimap", 0, {{"CIPlurimap", "_CIPlurimap"}, {"CIPlurimapProxy", "_CIPlurimapProxy"}}},
        {"tessel", 0, {{"URL", "_URL"}}},
        {"korvel", 0, {{"fieldnames", "fieldnames"}}},
        {"wirefaults",
         1,
         {{"BadHttpMessage", "BadHttpMessage"},
          {"BadStatusLine", "BadStatusLine"},
          {"ContentLengthError", "ContentLengthError"},
          {"InvalidHeader", "InvalidHeader"},
          {"InvalidURLError", "InvalidURLError"},
          {"LineTooLong", "LineTooLong"},
          {"PayloadEncodingError", "PayloadEncodingError"},
          {"TransferEncodingError", "TransferEncodingError"},
          {"UnsupportedTransferCoding", "UnsupportedTransferCoding"}}},
        {"ravelin", 1, {{"DeflateBuffer", "_DeflateBuffer"}}},
        {"quillet",
         1,
         {{"HttpVersion", "_HttpVersion"},
          {"HttpVersion10", "_HttpVersion10"},
          {"HttpVersion11", "_HttpVersion11"}}},
        {"brooklet", 1, {{"EMPTY_PAYLOAD", "_EMPTY_PAYLOAD"}, {"StreamReader", "_StreamReader"}}},
        {"", 1, {{"fieldnames", "fieldnames"}}},
    };
    for (const Import &spec : imports) {
        if (run_import(module, spec) < 0) return -1;
    }
    return 0;
}

int bind_all(PyObject *module) {
    Ref all = Ref::steal(Py_BuildValue("(ssss)", "HttpRequestParser", "HttpResponseParser",
                                       "RawRequestMessage", "RawResponseMessage"));
    if (!all) return -1;
    return PyModule_AddObjectRef(module, "__all__", all.get());
}

// Sets a private binding from the current module namespace (or an attribute of an object
// in it). Replaces what an earlier, failed load may have left.
int fix_binding(PyObject *&binding, PyObject *dict, const char *name, const char *attr = nullptr) {
    PyObject *value = PyDict_GetItemString(dict, name);  // borrowed
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        return -1;
    }
    if (attr == nullptr) {
        Py_XSETREF(binding, Py_NewRef(value));
        return 0;
    }
    PyObject *owned = PyObject_GetAttrString(value, attr);
    if (owned == nullptr) return -1;
    Py_XSETREF(binding, owned);
    return 0;
}

int fix_bindings(PyObject *dict) {
    if (fix_binding(services.URL, dict, "_URL") < 0) return -1;
    if (fix_binding(services.CIPlurimap, dict, "_CIPlurimap") < 0) return -1;
    if (fix_binding(services.CIPlurimapProxy, dict, "_CIPlurimapProxy") < 0) return -1;
    if (fix_binding(services.HttpVersion, dict, "_HttpVersion") < 0) return -1;
    if (fix_binding(services.HttpVersion10, dict, "_HttpVersion10") < 0) return -1;
    if (fix_binding(services.HttpVersion11, dict, "_HttpVersion11") < 0) return -1;
    if (fix_binding(services.SEC_WEBSOCKET_KEY1, dict, "fieldnames", "SEC_WEBSOCKET_KEY1") < 0)
        return -1;
    if (fix_binding(services.CONTENT_ENCODING, dict, "fieldnames", "CONTENT_ENCODING") < 0)
        return -1;
    if (fix_binding(services.EMPTY_PAYLOAD, dict, "_EMPTY_PAYLOAD") < 0) return -1;
    if (fix_binding(services.StreamReader, dict, "_StreamReader") < 0) return -1;
    return fix_binding(services.DeflateBuffer, dict, "_DeflateBuffer");
}

// The direct path to the header mapping, taken only when the bound classes are the very
// native types; a plurimap without its C entry leaves the Python calls in place.
int bind_direct_mapping() {
    using ravelin::direct_mapping;
    direct_mapping.api = nullptr;
    const Plurimap_CAPI *api = Plurimap_ImportAPI();
    if (api == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError) &&
            !PyErr_ExceptionMatches(PyExc_AttributeError))
            return -1;
        PyErr_Clear();
        return 0;
    }
    if (services.CIPlurimap != reinterpret_cast<PyObject *>(api->ciplurimap_type) ||
        services.CIPlurimapProxy != reinterpret_cast<PyObject *>(api->ciproxy_type))
        return 0;
    if (direct_mapping.mapping.watch(api->ciplurimap_type, {"add", "__init__", "__new__"}) < 0 ||
        direct_mapping.proxy.watch(api->ciproxy_type, {"__init__", "__new__"}) < 0)
        return -1;
    direct_mapping.api = api;
    return 0;
}

// URL.build as tessel defines it, over a class that keeps its parts in six slots and is
// made by object.__new__; any other URL class is only ever called.
int bind_direct_url() {
    using ravelin::direct_url;
    Py_CLEAR(direct_url.build);
    if (!PyType_Check(services.URL)) return 0;
    auto *type = reinterpret_cast<PyTypeObject *>(services.URL);
    if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_alloc != PyType_GenericAlloc) return 0;
    Ref build = Ref::steal(PyObject_GetAttrString(services.URL, "build"));
    if (!build) return -1;
    if (!PyMethod_Check(build.get()) || PyMethod_GET_SELF(build.get()) != services.URL) return 0;
    Ref module =
        Ref::steal(PyObject_GetAttrString(PyMethod_GET_FUNCTION(build.get()), "__module__"));
    if (!module) return -1;
    if (!PyUnicode_Check(module.get()) ||
        PyUnicode_CompareWithASCIIString(module.get(), "tessel") != 0)
        return 0;
    const struct {
        Py_ssize_t *offset;
        const char *name;
    } slots[] = {{&direct_url.scheme, "_scheme"},     {&direct_url.authority, "_authority"},
                 {&direct_url.path, "_path"},         {&direct_url.query, "_query"},
                 {&direct_url.fragment, "_fragment"}, {&direct_url.cache, "_cache"}};
    for (const auto &slot : slots) {
        *slot.offset = frame::object_slot_offset(type, slot.name);
        if (*slot.offset < 0) return 0;
    }
    if (direct_url.watch.watch(
            type, {"build", "_scheme", "_authority", "_path", "_query", "_fragment", "_cache"}) < 0)
        return -1;
    direct_url.build = Py_NewRef(PyMethod_GET_FUNCTION(build.get()));

    direct_url.root = false;
    PyObject *init = PyDict_GetItemString(type->tp_dict, "__init__");  // borrowed
    if (init == nullptr || !PyFunction_Check(init)) return 0;
    module = Ref::steal(PyObject_GetAttrString(init, "__module__"));
    if (!module) return -1;
    if (!PyUnicode_Check(module.get()) ||
        PyUnicode_CompareWithASCIIString(module.get(), "tessel") != 0)
        return 0;
    if (direct_url.init.watch(type, {"__init__", "__new__"}) < 0) return -1;
    direct_url.root = true;
    return 0;
}

// True when a code object is that of `def f(self): pass`: one positional parameter and a
// body that returns None, as the interpreter's compiler emits it.
int returns_none_only(PyObject *code) {
    auto *co = reinterpret_cast<PyCodeObject *>(code);
    if (co->co_argcount != 1 || co->co_kwonlyargcount != 0 || co->co_posonlyargcount != 0 ||
        (co->co_flags &
         (CO_VARARGS | CO_VARKEYWORDS | CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR)) != 0)
        return 0;
    Ref bytes = Ref::steal(PyCode_GetCode(co));
    if (!bytes) return -1;
    static constexpr char kBody[] = {char(RESUME), 0, char(LOAD_CONST), 0, char(RETURN_VALUE), 0};
    if (PyBytes_GET_SIZE(bytes.get()) != Py_ssize_t(sizeof kBody) ||
        std::memcmp(PyBytes_AS_STRING(bytes.get()), kBody, sizeof kBody) != 0)
        return 0;
    return PyTuple_GET_SIZE(co->co_consts) >= 1 && PyTuple_GET_ITEM(co->co_consts, 0) == Py_None;
}

// EMPTY_PAYLOAD's feed_eof, when its class is a plain class without instance attributes
// whose feed_eof does nothing.
int bind_direct_empty() {
    using ravelin::direct_empty;
    Py_CLEAR(direct_empty.feed_eof);
    Py_CLEAR(direct_empty.code);
    PyTypeObject *type = Py_TYPE(services.EMPTY_PAYLOAD);
    if (type->tp_dictoffset != 0 || type->tp_getattro != PyObject_GenericGetAttr) return 0;
    Ref name = Ref::steal(PyUnicode_InternFromString("feed_eof"));
    if (!name) return -1;
    Ref method = Ref::ref(frame::type_attribute(type, name.get()));
    if (!method || !PyFunction_Check(method.get())) return 0;
    Ref code = Ref::ref(PyFunction_GET_CODE(method.get()));
    const int noop = returns_none_only(code.get());
    if (noop <= 0) return noop;
    if (direct_empty.watch.watch(type, {"feed_eof", "__getattribute__"}) < 0) return -1;
    direct_empty.type = type;
    direct_empty.feed_eof = method.release();
    direct_empty.code = code.release();
    return 0;
}

int body(PyObject *module) {
    PyObject *dict = PyModule_GetDict(module);  // borrowed
    Py_XSETREF(services.module_dict, Py_NewRef(dict));

    if (ravelin::records_ready() < 0) return -1;
    if (frame::add_type(module, "RawRequestMessage", &ravelin::RawRequestMessageType) < 0)
        return -1;
    if (frame::add_type(module, "RawResponseMessage", &ravelin::RawResponseMessageType) < 0)
        return -1;
    if (ravelin::parser_types_ready() < 0) return -1;  // HttpParser stays unbound
    if (frame::add_type(module, "HttpRequestParser", &ravelin::HttpRequestParserType) < 0)
        return -1;
    if (frame::add_type(module, "HttpResponseParser", &ravelin::HttpResponseParserType) < 0)
        return -1;

    if (run_imports(module) < 0) return -1;
    if (ravelin::build_known_header_table(dict) < 0) return -1;
    if (bind_all(module) < 0) return -1;
    if (fix_bindings(dict) < 0) return -1;
    if (bind_direct_mapping() < 0) return -1;
    if (bind_direct_url() < 0) return -1;
    if (bind_direct_empty() < 0) return -1;
    if (ravelin::build_method_table() < 0) return -1;
    return ravelin::records_add_unpickle_functions(module);
}

}  // namespace

KORVEL_MODULE(_ravelin, &body)

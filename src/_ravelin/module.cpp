// korvel._ravelin: the load sequence, the private bindings and name lookup.
#include "module.h"

#include <Python.h>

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
constinit frame::Undestroyed<DirectMapping> direct_mapping_storage;
constinit frame::Undestroyed<DirectUrl> direct_url_storage;
constinit frame::Undestroyed<DirectEmpty> direct_empty_storage;
constinit frame::Undestroyed<DirectStream> direct_stream_storage;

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
    // Held: the attribute lookup may run code that rebinds the name.
    Ref value = Ref::ref(PyDict_GetItemString(dict, name));
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        return -1;
    }
    if (attr == nullptr) {
        Py_XSETREF(binding, value.release());
        return 0;
    }
    PyObject *owned = PyObject_GetAttrString(value.get(), attr);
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

// A C entry that failed to import: a module without one (or not loadable as such) leaves
// the Python calls in place; any other failure fails the load. 0, or -1 with the exception.
int entry_absent() {
    if (!PyErr_ExceptionMatches(PyExc_ImportError) && !PyErr_ExceptionMatches(PyExc_AttributeError))
        return -1;
    PyErr_Clear();
    return 0;
}

// The direct path to the header mapping, taken only when the bound classes are the very
// native types; a plurimap without its C entry leaves the Python calls in place.
int bind_direct_mapping() {
    using ravelin::direct_mapping;
    direct_mapping.clear();
    const Plurimap_CAPI *api = Plurimap_ImportAPI();
    if (api == nullptr) return entry_absent();
    if (services.CIPlurimap != reinterpret_cast<PyObject *>(api->ciplurimap_type) ||
        services.CIPlurimapProxy != reinterpret_cast<PyObject *>(api->ciproxy_type))
        return 0;
    if (direct_mapping.mapping.watch(api->ciplurimap_type, {"add", "__init__", "__new__"}) < 0 ||
        direct_mapping.proxy.watch(api->ciproxy_type, {"__init__", "__new__"}) < 0)
        return -1;
    direct_mapping.api = api;
    ravelin::head_mapping_api = api;
    return 0;
}

// The slots the factory's data names: `fixed` as ((name, value), ...) and `parts` as three
// names, each an object slot of `type` itself, watched from now on. Leaves the factory to be
// called when the data is of another shape. 0 or -1.
int bind_url_slots(PyTypeObject *type, PyObject *fixed, PyObject *parts) {
    using ravelin::direct_url;
    if (!PyTuple_CheckExact(fixed) || !PyTuple_CheckExact(parts) || PyTuple_GET_SIZE(parts) != 3 ||
        PyTuple_GET_SIZE(fixed) > ravelin::DirectUrl::kMostFixed)
        return 0;
    const int n = int(PyTuple_GET_SIZE(fixed));
    // (name, offset, value) of every slot, borrowed from the data, which `fixed` will hold
    struct Slot {
        PyObject *name;
        Py_ssize_t offset;
        PyObject *value;
    } slots[ravelin::DirectUrl::kMostFixed + 3];
    for (int i = 0; i < n + 3; ++i) {
        Slot &slot = slots[i];
        slot.value = nullptr;
        if (i < n) {
            PyObject *pair = PyTuple_GET_ITEM(fixed, i);
            if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) return 0;
            slot.name = PyTuple_GET_ITEM(pair, 0);
            slot.value = PyTuple_GET_ITEM(pair, 1);
        } else {
            slot.name = PyTuple_GET_ITEM(parts, i - n);
        }
        if (!PyUnicode_CheckExact(slot.name)) return 0;
        slot.offset = frame::own_slot_offset(type, slot.name);
        if (slot.offset < 0) return 0;
    }
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return -1;
    for (int i = 0; i < n + 3; ++i) {
        if (direct_url.watch.also(slots[i].name) < 0) return -1;
        if (i < n)
            direct_url.fixed_stores[i] = {slots[i].offset, slots[i].value};
        else
            direct_url.part_offsets[i - n] = slots[i].offset;
    }
    direct_url.fixed = Ref::ref(fixed);
    direct_url.no_args = std::move(no_args);
    direct_url.fixed_count = n;
    direct_url.native = true;
    return 0;
}

// The factory URL offers for origin-form targets, with what it stands in for; a URL class
// without one, or with one of another shape, is only ever called.
int bind_direct_url() {
    using ravelin::direct_url;
    direct_url.clear();
    if (!PyType_Check(services.URL)) return 0;
    auto *type = reinterpret_cast<PyTypeObject *>(services.URL);
    Ref offered = Ref::steal(PyObject_GetAttrString(services.URL, "_origin_factory"));
    if (!offered) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    // (factory, build, build's code, __init__, __init__'s code, fixed slots, part slots)
    PyObject *t = offered.get();
    if (!PyTuple_CheckExact(t) || PyTuple_GET_SIZE(t) != 7 ||
        !PyFunction_Check(PyTuple_GET_ITEM(t, 0)) || !PyFunction_Check(PyTuple_GET_ITEM(t, 1)) ||
        !PyCode_Check(PyTuple_GET_ITEM(t, 2)) || !PyFunction_Check(PyTuple_GET_ITEM(t, 3)) ||
        !PyCode_Check(PyTuple_GET_ITEM(t, 4)))
        return 0;
    if (direct_url.watch.watch(
            type, {"_origin_factory", "build", "__init__", "__new__", "__setattr__"}) < 0)
        return -1;
    if (bind_url_slots(type, PyTuple_GET_ITEM(t, 5), PyTuple_GET_ITEM(t, 6)) < 0) return -1;
    direct_url.url = services.URL;
    direct_url.factory = Ref::ref(PyTuple_GET_ITEM(t, 0));
    direct_url.build = Ref::ref(PyTuple_GET_ITEM(t, 1));
    direct_url.build_code = Ref::ref(PyTuple_GET_ITEM(t, 2));
    // URL(...) is type.__call__: object.__new__, then the __init__ found on URL.
    Ref init_name = Ref::steal(PyUnicode_InternFromString("__init__"));
    if (!init_name) return -1;
    if (Py_IS_TYPE(services.URL, &PyType_Type) && type->tp_new == PyBaseObject_Type.tp_new &&
        frame::type_attribute(type, init_name.get()) == PyTuple_GET_ITEM(t, 3)) {
        direct_url.init = Ref::ref(PyTuple_GET_ITEM(t, 3));
        direct_url.init_code = Ref::ref(PyTuple_GET_ITEM(t, 4));
    }
    return 0;
}

// The direct path to the body streams, taken only when the bound StreamReader is the very
// native type; a brooklet without its C entry leaves the Python calls in place.
int bind_direct_stream() {
    using ravelin::direct_stream;
    direct_stream.clear();
    const Brooklet_CAPI *api = Brooklet_ImportAPI();
    if (api == nullptr) return entry_absent();
    if (services.StreamReader != reinterpret_cast<PyObject *>(api->stream_type)) return 0;
    if (direct_stream.watch.watch(
            api->stream_type,
            {"feed_data", "feed_eof", "set_exception", "begin_http_chunk_receiving",
             "end_http_chunk_receiving", "__init__", "__new__"}) < 0)
        return -1;
    direct_stream.api = api;
    return 0;
}

// EMPTY_PAYLOAD's feed_eof, when its class is a plain class without instance attributes
// that declares its feed_eof to do nothing.
int bind_direct_empty() {
    using ravelin::direct_empty;
    direct_empty.clear();
    PyTypeObject *type = Py_TYPE(services.EMPTY_PAYLOAD);
    if (type->tp_dictoffset != 0 || type->tp_getattro != PyObject_GenericGetAttr) return 0;
    Ref flag = Ref::steal(PyUnicode_InternFromString("_feed_eof_does_nothing"));
    if (!flag) return -1;
    if (frame::type_attribute(type, flag.get()) != Py_True) return 0;
    Ref name = Ref::steal(PyUnicode_InternFromString("feed_eof"));
    if (!name) return -1;
    Ref method = Ref::ref(frame::type_attribute(type, name.get()));
    if (!method || !PyFunction_Check(method.get())) return 0;
    if (direct_empty.watch.watch(type, {"feed_eof", "_feed_eof_does_nothing", "__getattribute__"}) <
        0)
        return -1;
    direct_empty.type = type;
    direct_empty.code = Ref::ref(PyFunction_GET_CODE(method.get()));
    direct_empty.feed_eof = std::move(method);
    return 0;
}

// Runs when the module is freed, the interpreter still running: what the statics hold.
// Parsers left alive take the Python calls from then on.
void release() {
    ravelin::direct_mapping.clear();
    ravelin::direct_url.clear();
    ravelin::direct_empty.clear();
    ravelin::direct_stream.clear();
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
    if (bind_direct_stream() < 0) return -1;
    if (ravelin::build_method_table() < 0) return -1;
    return ravelin::records_add_unpickle_functions(module);
}

}  // namespace

KORVEL_MODULE(_ravelin, &body, &release)

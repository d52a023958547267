// plurimap._plurimap: the native istr, Plurimap, CIPlurimap and their proxies and views,
// and the C-level entry other modules of the project take from its _C_API capsule.
//
// The module frame's KORVEL_MODULE names modules "korvel.<name>"; this one lives in the
// plurimap package, so its frame is made here under its own dotted name, with the same
// create and exec slots.
#include "module.h"

#include "plurimap.h"

namespace plurimap {
namespace {

// Replaces a module-level reference; a failed load may have left one behind.
template <typename T>
void keep(T *&slot, Ref &&value) {
    PyObject *field = reinterpret_cast<PyObject *>(slot);
    frame::set_field(field, std::move(value));
    slot = reinterpret_cast<T *>(field);
}

// A heap type of the package `plurimap` (its __module__, from the spec's dotted name), so
// that pickle finds it there. Its tp_name is then the bare name, as a Python class has it,
// so that the interpreter's own messages name it as they name the Python classes.
Ref make_type(PyType_Spec *spec, PyTypeObject *base) {
    Ref bases;
    if (base != nullptr) {
        bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject *>(base)));
        if (!bases) return nullptr;
    }
    Ref type = Ref::steal(PyType_FromSpecWithBases(spec, bases.get()));
    if (!type) return nullptr;
    Ref name = Ref::steal(PyObject_GetAttrString(type.get(), "__name__"));
    if (!name || PyObject_SetAttrString(type.get(), "__name__", name.get()) < 0) return nullptr;
    return type;
}

int make_types() {
    struct Made {
        PyTypeObject **slot;
        PyType_Spec *spec;
        PyTypeObject **base;
    };
    PyTypeObject *str_type = &PyUnicode_Type;
    const Made made[] = {
        {&types.istr, &istr_spec, &str_type},
        {&types.map, &map_spec, nullptr},
        {&types.ci_map, &ci_map_spec, &types.map},
        {&types.proxy, &proxy_spec, nullptr},
        {&types.ci_proxy, &ci_proxy_spec, &types.proxy},
        {&types.keys_view, &keys_view_spec, nullptr},
        {&types.values_view, &values_view_spec, nullptr},
        {&types.items_view, &items_view_spec, nullptr},
        {&types.iterator, &iterator_spec, nullptr},
    };
    for (const Made &m : made) {
        Ref type = make_type(m.spec, m.base != nullptr ? *m.base : nullptr);
        if (!type) return -1;
        keep(*m.slot, std::move(type));
    }
    // Calls of the exact classes skip the generic type call (each checks it still applies).
    types.map->tp_vectorcall = map_vectorcall;
    types.ci_map->tp_vectorcall = map_vectorcall;
    types.proxy->tp_vectorcall = proxy_vectorcall;
    types.ci_proxy->tp_vectorcall = proxy_vectorcall;
    return 0;
}

int intern(PyObject *&slot, const char *text) {
    Ref name = Ref::steal(PyUnicode_InternFromString(text));
    if (!name) return -1;
    keep(slot, std::move(name));
    return 0;
}

int attribute(PyObject *&slot, PyObject *owner, const char *name) {
    Ref value = Ref::steal(PyObject_GetAttrString(owner, name));
    if (!value) return -1;
    keep(slot, std::move(value));
    return 0;
}

int bind_names() {
    if (intern(names.add, "add") < 0 || intern(names.items, "items") < 0 ||
        intern(names.keys, "keys") < 0 || intern(names.get, "get") < 0 ||
        intern(names.getone, "getone") < 0 || intern(names.getall, "getall") < 0 ||
        intern(names.copy, "copy") < 0 || intern(names.dict, "__dict__") < 0)
        return -1;
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    if (!abc || attribute(names.Mapping, abc.get(), "Mapping") < 0) return -1;
    PyObject *str_type = reinterpret_cast<PyObject *>(&PyUnicode_Type);
    PyObject *map_type = reinterpret_cast<PyObject *>(types.map);
    PyObject *proxy_type = reinterpret_cast<PyObject *>(types.proxy);
    if (attribute(names.str_lower, str_type, "lower") < 0 ||
        attribute(names.add_method, map_type, "add") < 0 ||
        attribute(names.items_method, map_type, "items") < 0 ||
        attribute(names.proxy_items_method, proxy_type, "items") < 0)
        return -1;
    return 0;
}

// --- the C API --------------------------------------------------------------------------

PyObject *api_new_mapping() {
    return new_map(types.ci_map);
}

int api_add(PyObject *mapping, PyObject *key, PyObject *value) {
    return map_add(reinterpret_cast<Map *>(mapping), key, value);
}

PyObject *api_new_proxy(PyObject *mapping) {
    if (!PyObject_TypeCheck(mapping, types.ci_map)) {
        Ref name = Ref::steal(type_name(mapping));
        if (name)
            PyErr_Format(PyExc_TypeError, "CIPlurimapProxy requires a CIPlurimap instance, not %U",
                         name.get());
        return nullptr;
    }
    return new_proxy(types.ci_proxy, mapping);
}

Plurimap_CAPI c_api = {};

int body(PyObject *module) {
    if (make_types() < 0 || bind_names() < 0) return -1;
    const struct {
        const char *name;
        PyTypeObject *type;
    } bound[] = {
        {"istr", types.istr},
        {"Plurimap", types.map},
        {"CIPlurimap", types.ci_map},
        {"PlurimapProxy", types.proxy},
        {"CIPlurimapProxy", types.ci_proxy},
        {"_KeysView", types.keys_view},
        {"_ValuesView", types.values_view},
        {"_ItemsView", types.items_view},
    };
    for (const auto &[name, type] : bound) {
        if (frame::add_type(module, name, type) < 0) return -1;
    }
    c_api = {
        .api_version = PLURIMAP_API_VERSION,
        .istr_type = types.istr,
        .plurimap_type = types.map,
        .ciplurimap_type = types.ci_map,
        .proxy_type = types.proxy,
        .ciproxy_type = types.ci_proxy,
        .new_mapping = api_new_mapping,
        .add = api_add,
        .new_proxy = api_new_proxy,
    };
    Ref capsule = Ref::steal(PyCapsule_New(&c_api, PLURIMAP_CAPSULE_NAME, nullptr));
    if (!capsule) return -1;
    return PyModule_AddObjectRef(module, "_C_API", capsule.get());
}

}  // namespace
}  // namespace plurimap

FRAME_MODULE("plurimap", _plurimap, &plurimap::body)

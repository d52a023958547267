// The keys, values and items views of a mapping, and the iterator they share. An
// iterator refuses to go on once its mapping changed, as a dict's does.
#include <array>

#include "args.h"
#include "plurimap.h"

namespace plurimap {
namespace {

struct View {
    PyObject_HEAD
    PyObject *mapping;  // a Plurimap, never null
};

struct Iterator {
    PyObject_HEAD
    PyObject *mapping;  // null once exhausted
    Py_ssize_t pos;
    uint64_t version;  // the mapping's at creation
    Walk walk;
};

View *as_view(PyObject *op) {
    return reinterpret_cast<View *>(op);
}
Iterator *as_iterator(PyObject *op) {
    return reinterpret_cast<Iterator *>(op);
}
Map *view_map(PyObject *view) {
    return reinterpret_cast<Map *>(as_view(view)->mapping);
}

constexpr std::array<const char *, 1> kNewParams = {"m"};

// _KeysView(m) and the others: what unpickling and copy.copy() of a view call.
PyObject *view_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *mapping;
    Ref name = Ref::steal(PyType_GetName(type));
    if (!name) return nullptr;
    const char *func = PyUnicode_AsUTF8(name.get());
    if (func == nullptr || frame::parse_tuple({func, kNewParams, 1}, args, kwargs, &mapping) < 0)
        return nullptr;
    if (!is_map(mapping)) {
        Ref got = Ref::steal(type_name(mapping));
        if (got)
            PyErr_Format(PyExc_TypeError, "%U requires a Plurimap instance, not %U", name.get(),
                         got.get());
        return nullptr;
    }
    return new_view(type, mapping);
}

int view_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_view(self)->mapping);
    return 0;
}

// No tp_clear: a view refers only to a mapping, whose own clear breaks any cycle.
void view_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Ref type = Ref::steal(reinterpret_cast<PyObject *>(Py_TYPE(self)));
    frame::clear_field(as_view(self)->mapping);
    Py_TYPE(self)->tp_free(self);
}

Py_ssize_t view_length(PyObject *self) {
    return view_map(self)->size;
}

PyObject *view_reduce(PyObject *self, PyObject *) {
    return Py_BuildValue("O(O)", reinterpret_cast<PyObject *>(Py_TYPE(self)),
                         as_view(self)->mapping);
}

// "<KeysView([...])>": the class name without its underscore, and the listed contents.
PyObject *view_repr(PyObject *self, const char *name) {
    Ref listed = Ref::steal(PySequence_List(self));
    if (!listed) return nullptr;
    return PyUnicode_FromFormat("<%s(%R)>", name, listed.get());
}

PyObject *keys_iter(PyObject *self) {
    return new_iterator(as_view(self)->mapping, Walk::keys);
}
PyObject *values_iter(PyObject *self) {
    return new_iterator(as_view(self)->mapping, Walk::values);
}
PyObject *items_iter(PyObject *self) {
    return new_iterator(as_view(self)->mapping, Walk::items);
}

PyObject *keys_repr(PyObject *self) {
    return view_repr(self, "KeysView");
}
PyObject *values_repr(PyObject *self) {
    return view_repr(self, "ValuesView");
}
PyObject *items_repr(PyObject *self) {
    return view_repr(self, "ItemsView");
}

int keys_contains(PyObject *self, PyObject *key) {
    return PySequence_Contains(as_view(self)->mapping, key);
}

// One comparison of a stored value, made on references of our own; the mapping must
// come out of it unchanged. 1, 0, -1.
int value_matches(Map *m, PyObject *stored, PyObject *wanted) {
    Ref value = Ref::ref(stored);
    const uint64_t version = m->version;
    const int equal = PyObject_RichCompareBool(value.get(), wanted, Py_EQ);
    if (equal >= 0 && m->version != version) {
        raise_changed(m, "a value comparison");
        return -1;
    }
    return equal;
}

int values_contains(PyObject *self, PyObject *wanted) {
    Ref held = Ref::ref(as_view(self)->mapping);
    Map *m = view_map(self);
    for (Py_ssize_t pos = 0; pos < m->size; ++pos) {
        const int equal = value_matches(m, m->entries[pos].value, wanted);
        if (equal != 0) return equal;
    }
    return 0;
}

// A 2-tuple whose key matches (as a lookup folds it) with an equal value. The
// case-sensitive class compares the key by == alone, without hashing it.
int items_contains(PyObject *self, PyObject *item) {
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) return 0;
    Ref held_item = Ref::ref(item);
    Ref held = Ref::ref(as_view(self)->mapping);
    Map *m = view_map(self);
    PyObject *key = PyTuple_GET_ITEM(item, 0);
    PyObject *wanted = PyTuple_GET_ITEM(item, 1);
    if (!PyUnicode_Check(key)) return 0;
    Ref fold;
    Py_hash_t hash = 0;
    if (m->ci) {
        if (fold_for_lookup(true, key, fold, hash) < 0) return -1;
    } else {
        fold = Ref::ref(key);
    }
    for (Py_ssize_t pos = 0; pos < m->size; ++pos) {
        if (m->ci && m->entries[pos].hash != hash) continue;
        int equal = fold_equal(m, m->entries[pos].fold, fold.get());
        if (equal > 0) equal = value_matches(m, m->entries[pos].value, wanted);
        if (equal != 0) return equal;
    }
    return 0;
}

PyMethodDef view_methods[] = {
    {"__reduce__", view_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// clang-format off
#define VIEW_SLOTS(kind)                                             \
    {                                                                \
        {Py_tp_new, reinterpret_cast<void *>(view_new)},             \
        {Py_tp_dealloc, reinterpret_cast<void *>(view_dealloc)},     \
        {Py_tp_traverse, reinterpret_cast<void *>(view_traverse)},   \
        {Py_tp_iter, reinterpret_cast<void *>(kind##_iter)},         \
        {Py_tp_repr, reinterpret_cast<void *>(kind##_repr)},         \
        {Py_sq_length, reinterpret_cast<void *>(view_length)},       \
        {Py_sq_contains, reinterpret_cast<void *>(kind##_contains)}, \
        {Py_tp_methods, view_methods},                               \
        {0, nullptr},                                                \
    }
// clang-format on

PyType_Slot keys_slots[] = VIEW_SLOTS(keys);
PyType_Slot values_slots[] = VIEW_SLOTS(values);
PyType_Slot items_slots[] = VIEW_SLOTS(items);

// --- the iterator -----------------------------------------------------------------------

int iterator_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_iterator(self)->mapping);
    return 0;
}

void iterator_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Ref type = Ref::steal(reinterpret_cast<PyObject *>(Py_TYPE(self)));
    frame::clear_field(as_iterator(self)->mapping);
    Py_TYPE(self)->tp_free(self);
}

// (key, value) of an entry. The pair's allocation can run a collection, and with it Python
// code that changes the mapping: the fields are taken first, and handed to the pair. Kept
// out of line, so that the keys and values steps stay small.
[[gnu::noinline]] PyObject *new_pair(const Entry &entry) {
    Ref key = Ref::ref(entry.key);
    Ref value = Ref::ref(entry.value);
    PyObject *pair = PyTuple_New(2);
    if (pair == nullptr) return nullptr;
    PyTuple_SET_ITEM(pair, 0, key.release());
    PyTuple_SET_ITEM(pair, 1, value.release());
    return pair;
}

PyObject *iterator_next(PyObject *self) {
    Iterator *it = as_iterator(self);
    if (it->mapping == nullptr) return nullptr;
    Map *m = reinterpret_cast<Map *>(it->mapping);
    // Sticky: the version stays different, so every later step raises too.
    if (m->version != it->version) {
        raise_changed(m, "iteration");
        return nullptr;
    }
    if (it->pos >= m->size) {
        frame::clear_field(it->mapping);
        return nullptr;
    }
    const Entry &entry = m->entries[it->pos++];
    switch (it->walk) {
        case Walk::keys:
            return Py_NewRef(entry.key);
        case Walk::values:
            return Py_NewRef(entry.value);
        case Walk::items:
            break;
    }
    return new_pair(entry);  // later steps see a change it lets happen by the version
}

PyObject *iterator_length_hint(PyObject *self, PyObject *) {
    Iterator *it = as_iterator(self);
    Py_ssize_t left = 0;
    if (it->mapping != nullptr) {
        Map *m = reinterpret_cast<Map *>(it->mapping);
        if (m->version == it->version && m->size > it->pos) left = m->size - it->pos;
    }
    return PyLong_FromSsize_t(left);
}

PyMethodDef iterator_methods[] = {
    {"__length_hint__", iterator_length_hint, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(iterator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(iterator_traverse)},
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(iterator_next)},
    {Py_tp_methods, iterator_methods},
    {0, nullptr},
};

constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;

}  // namespace

PyType_Spec keys_view_spec = {"plurimap._KeysView", sizeof(View), 0, kFlags, keys_slots};
PyType_Spec values_view_spec = {"plurimap._ValuesView", sizeof(View), 0, kFlags, values_slots};
PyType_Spec items_view_spec = {"plurimap._ItemsView", sizeof(View), 0, kFlags, items_slots};
PyType_Spec iterator_spec = {"plurimap._Iterator", sizeof(Iterator), 0,
                             kFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, iterator_slots};

PyObject *new_view(PyTypeObject *type, PyObject *mapping) {
    View *self = PyObject_GC_New(View, type);
    if (self == nullptr) return nullptr;
    self->mapping = Py_NewRef(mapping);
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject *>(self);
}

PyObject *new_iterator(PyObject *mapping, Walk walk) {
    Iterator *self = PyObject_GC_New(Iterator, types.iterator);
    if (self == nullptr) return nullptr;
    self->mapping = Py_NewRef(mapping);
    self->pos = 0;
    self->version = reinterpret_cast<Map *>(mapping)->version;
    self->walk = walk;
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject *>(self);
}

}  // namespace plurimap

// korvel._helpers: the reify descriptor, a per-instance cached attribute.
#include <Python.h>
#include <structmember.h>

#include <array>

#include "args.h"
#include "module.h"
#include "ref.h"
#include "trace.h"

namespace {

using frame::Ref;

// Layout tags of the pickled state; the first one is written, all three are read.
constexpr long kLayoutTag = 0x770cb8f;
constexpr std::array<long, 3> kLayoutTags = {0x770cb8f, 0xeecf561, 0x545205d};

// Interned at load, never released: the module lives as long as the process.
PyObject *str_cache;      // "_cache"
PyObject *str_name;       // "__name__"
PyObject *str_doc;        // "__doc__"
PyObject *str_dict;       // "__dict__"
PyObject *str_update;     // "update"
PyObject *str_new;        // "__new__"
PyObject *unpickle_func;  // the module's _unpickle_reify

struct Reify {
    PyObject_HEAD
    PyObject *wrapped;
    PyObject *name;
    // The last owning type seen (not owned), at the version it had, and the offset
    // of its _cache slot, -1 when it has none.
    PyTypeObject *seen_type;
    unsigned int seen_version;
    Py_ssize_t slot_offset;
};

Reify *as_reify(PyObject *op) {
    return reinterpret_cast<Reify *>(op);
}

extern PyTypeObject reify_type;

PyObject *reify_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *op = type->tp_alloc(type, 0);
    if (op == nullptr) return nullptr;
    Reify *self = as_reify(op);
    self->wrapped = Py_NewRef(Py_None);
    self->name = Py_NewRef(Py_None);
    self->seen_type = nullptr;
    self->seen_version = 0;
    self->slot_offset = -1;
    return op;
}

constexpr std::array<const char *, 1> kInitParams = {"wrapped"};

int reify_init(PyObject *op, PyObject *args, PyObject *kwargs) {
    frame::Traced traced("korvel._helpers.reify.__init__");
    PyObject *wrapped;
    if (frame::parse_tuple({"__init__", kInitParams, 1}, args, kwargs, &wrapped) < 0) return -1;
    Reify *self = as_reify(op);
    frame::set_field(self->wrapped, wrapped);
    Ref name = Ref::steal(PyObject_GetAttr(wrapped, str_name));
    if (!name) return -1;
    frame::set_field(self->name, std::move(name));
    return 0;
}

int reify_traverse(PyObject *op, visitproc visit, void *arg) {
    Reify *self = as_reify(op);
    Py_VISIT(self->wrapped);
    Py_VISIT(self->name);
    return 0;
}

int reify_clear(PyObject *op) {
    Reify *self = as_reify(op);
    frame::set_none(self->wrapped);
    frame::set_none(self->name);
    return 0;
}

void reify_dealloc(PyObject *op) {
    PyObject_GC_UnTrack(op);
    Reify *self = as_reify(op);
    frame::clear_field(self->wrapped);
    frame::clear_field(self->name);
    Py_TYPE(op)->tp_free(op);
}

// Reads inst._cache. With the generic attribute lookup, a member descriptor on the
// type (a __slots__ entry) is a data descriptor and so is what that lookup returns:
// its slot is read in place, provided the descriptor is one of the instance's own
// layout (its class is the type or a base of it), the check the lookup itself makes;
// a foreign one gets its TypeError from the full lookup. What the type holds is
// remembered per descriptor, keyed by the type's version tag (tags are never reused,
// and any change to the type or its bases drops it). Everything else, and an empty
// slot, takes the full lookup.
PyObject *read_cache(Reify *self, PyObject *inst) {
    PyTypeObject *type = Py_TYPE(inst);
    if (type != self->seen_type || type->tp_version_tag != self->seen_version) {
        Py_ssize_t offset = -1;
        if (type->tp_getattro == PyObject_GenericGetAttr) {
            PyObject *descr = _PyType_Lookup(type, str_cache);  // borrowed
            if (descr != nullptr && Py_IS_TYPE(descr, &PyMemberDescr_Type)) {
                const auto *member = reinterpret_cast<PyMemberDescrObject *>(descr);
                const PyMemberDef *def = member->d_member;
                if (PyType_IsSubtype(type, member->d_common.d_type) && def->type == T_OBJECT_EX &&
                    (def->flags & PY_AUDIT_READ) == 0)
                    offset = def->offset;
            }
        }
        if (type->tp_version_tag == 0) return PyObject_GetAttr(inst, str_cache);
        self->seen_type = type;
        self->seen_version = type->tp_version_tag;
        self->slot_offset = offset;
    }
    if (self->slot_offset >= 0) {
        PyObject *value =
            *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(inst) + self->slot_offset);
        if (value != nullptr) return Py_NewRef(value);
    }
    return PyObject_GetAttr(inst, str_cache);
}

// Borrowed value of cache[name] for an exact dict, or null, with an exception
// only if hashing `name` failed. A str key's hash is the one it keeps.
PyObject *dict_lookup(PyObject *cache, PyObject *name) {
    Py_hash_t hash =
        PyUnicode_CheckExact(name) ? reinterpret_cast<PyASCIIObject *>(name)->hash : -1;
    if (hash == -1) {
        hash = PyObject_Hash(name);
        if (hash == -1) return nullptr;
    }
    return _PyDict_GetItem_KnownHash(cache, name, hash);
}

// The pending exception as one normalised object carrying its traceback.
Ref take_exception() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
}

// Calls the method and stores its result while `miss` is the exception being
// handled, so that whatever the method raises has the cache miss as its context.
// The handled slot of the current frame is swapped directly: setting it from
// PyErr_GetHandledException, which looks through outer generators, would leave
// an outer exception behind in a generator that had none. The caller holds `wrapped`
// and `name`, so a method that re-initialises the descriptor does not release them.
PyObject *compute(Reify *self, PyObject *inst, PyObject *wrapped, PyObject *name, PyObject *miss) {
    _PyErr_StackItem *exc_info = PyThreadState_Get()->exc_info;
    PyObject *outer = exc_info->exc_value;  // owned by this frame until restored
    exc_info->exc_value = Py_NewRef(miss);

    Ref result = Ref::steal(PyObject_CallOneArg(wrapped, inst));
    if (result) {
        Ref cache = Ref::steal(read_cache(self, inst));
        if (!cache || PyObject_SetItem(cache.get(), name, result.get()) < 0) result.reset();
    }

    PyObject *handled = exc_info->exc_value;
    exc_info->exc_value = outer;
    Py_XDECREF(handled);
    return result.release();
}

PyObject *lookup(Reify *self, PyObject *inst) {
    // Reading _cache, hashing or comparing the key and the method itself can run Python
    // code that re-initialises the descriptor: the whole read keeps the key and method
    // it started with.
    Ref name = Ref::ref(self->name);
    Ref wrapped = Ref::ref(self->wrapped);
    Ref cache = Ref::steal(read_cache(self, inst));
    if (!cache) return nullptr;
    Ref miss;
    if (PyDict_CheckExact(cache.get())) {
        // A miss costs no exception object unless the method must run.
        PyObject *value = dict_lookup(cache.get(), name.get());  // borrowed
        if (value != nullptr) return Py_NewRef(value);
        if (PyErr_Occurred()) return nullptr;
        miss = Ref::steal(PyObject_CallOneArg(PyExc_KeyError, name.get()));
        if (!miss) return nullptr;
    } else {
        PyObject *value = PyObject_GetItem(cache.get(), name.get());
        if (value != nullptr) return value;
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
        miss = take_exception();
    }
    cache.reset();
    return compute(self, inst, wrapped.get(), name.get(), miss.get());
}

PyObject *reify_get(PyObject *op, PyObject *inst, PyObject *) {
    frame::Traced traced("korvel._helpers.reify.__get__");
    if (inst == nullptr) inst = Py_None;
    PyObject *result = lookup(as_reify(op), inst);
    // Read on the class: None has no _cache, and the descriptor stands for itself.
    if (result == nullptr && inst == Py_None && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return Py_NewRef(op);
    }
    return result;
}

// One slot serves assignment and deletion; both refuse.
int reify_set(PyObject *, PyObject *, PyObject *value) {
    frame::Traced traced("korvel._helpers.reify.__set__");
    if (value == nullptr) {
        PyErr_SetString(PyExc_NotImplementedError, "__delete__");
    } else {
        PyErr_SetString(PyExc_AttributeError, "reified property is read-only");
    }
    return -1;
}

PyObject *reify_get_doc(PyObject *op, void *) {
    frame::Traced traced("korvel._helpers.reify.__doc__.__get__");
    // The lookup may re-initialise the descriptor and release the method.
    Ref wrapped = Ref::ref(as_reify(op)->wrapped);
    return PyObject_GetAttr(wrapped.get(), str_doc);
}

// The instance __dict__ of a subclass instance, or null without an exception
// when the object has none.
Ref instance_dict(PyObject *op) {
    Ref dict = Ref::steal(PyObject_GetAttr(op, str_dict));
    if (!dict && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return dict;
}

PyObject *reify_reduce(PyObject *op, PyObject *) {
    frame::Traced traced("korvel._helpers.reify.__reduce__");
    Reify *self = as_reify(op);
    // A subclass's __dict__, or a finalizer run by a collection at an allocation, may
    // re-initialise the object: the state is what it held when this began.
    Ref name = Ref::ref(self->name);
    Ref wrapped = Ref::ref(self->wrapped);
    Ref type = Ref::ref(reinterpret_cast<PyObject *>(Py_TYPE(op)));
    Ref dict = instance_dict(op);
    if (!dict && PyErr_Occurred()) return nullptr;
    Ref state = Ref::steal(dict ? PyTuple_Pack(3, name.get(), wrapped.get(), dict.get())
                                : PyTuple_Pack(2, name.get(), wrapped.get()));
    if (!state) return nullptr;
    Ref tag = Ref::steal(PyLong_FromLong(kLayoutTag));
    if (!tag) return nullptr;
    if (dict || name.get() != Py_None || wrapped.get() != Py_None) {
        Ref args = Ref::steal(PyTuple_Pack(3, type.get(), tag.get(), Py_None));
        if (!args) return nullptr;
        return PyTuple_Pack(3, unpickle_func, args.get(), state.get());
    }
    Ref args = Ref::steal(PyTuple_Pack(3, type.get(), tag.get(), state.get()));
    if (!args) return nullptr;
    return PyTuple_Pack(2, unpickle_func, args.get());
}

int apply_state(Reify *self, PyObject *state) {
    if (frame::check_value_type(state, &PyTuple_Type, false) < 0) return -1;
    const Py_ssize_t size = PyTuple_GET_SIZE(state);
    for (Py_ssize_t i = 0; i < 2; ++i) {
        if (i >= size) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            return -1;
        }
        frame::set_field(i == 0 ? self->name : self->wrapped, PyTuple_GET_ITEM(state, i));
    }
    if (size <= 2) return 0;
    Ref dict = instance_dict(reinterpret_cast<PyObject *>(self));
    if (!dict) return PyErr_Occurred() ? -1 : 0;
    Ref done =
        Ref::steal(PyObject_CallMethodOneArg(dict.get(), str_update, PyTuple_GET_ITEM(state, 2)));
    return done ? 0 : -1;
}

PyObject *reify_setstate(PyObject *op, PyObject *state) {
    frame::Traced traced("korvel._helpers.reify.__setstate__");
    if (apply_state(as_reify(op), state) < 0) return nullptr;
    Py_RETURN_NONE;
}

int raise_incompatible(PyObject *tag) {
    Ref pickle = Ref::steal(PyImport_ImportModule("pickle"));
    if (!pickle) return -1;
    Ref error = Ref::steal(PyObject_GetAttrString(pickle.get(), "PickleError"));
    if (!error) return -1;
    Ref format = Ref::steal(PyUnicode_FromString(
        "Incompatible checksums (0x%x vs (0x770cb8f, 0xeecf561, 0x545205d) = (name, wrapped))"));
    if (!format) return -1;
    Ref message = Ref::steal(PyUnicode_Format(format.get(), tag));
    if (!message) return -1;
    PyErr_SetObject(error.get(), message.get());
    return -1;
}

// 1 for an accepted layout tag, 0 otherwise, -1 on error.
int known_tag(PyObject *tag) {
    for (long known : kLayoutTags) {
        Ref value = Ref::steal(PyLong_FromLong(known));
        if (!value) return -1;
        const int equal = PyObject_RichCompareBool(tag, value.get(), Py_EQ);
        if (equal != 0) return equal;
    }
    return 0;
}

constexpr std::array<const char *, 3> kUnpickleParams = {"type", "checksum", "state"};

PyObject *unpickle_reify(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Traced traced("korvel._helpers._unpickle_reify");
    PyObject *argv[3];
    if (frame::parse_fastcall({"_unpickle_reify", kUnpickleParams, 3}, args, nargs, kwnames, argv) <
        0)
        return nullptr;
    const int known = known_tag(argv[1]);
    if (known < 0) return nullptr;
    if (known == 0) {
        raise_incompatible(argv[1]);
        return nullptr;
    }
    // reify.__new__(type): the interpreter checks that `type` is a subtype.
    Ref result = Ref::steal(
        PyObject_CallMethodOneArg(reinterpret_cast<PyObject *>(&reify_type), str_new, argv[0]));
    if (!result) return nullptr;
    if (argv[2] != Py_None && apply_state(as_reify(result.get()), argv[2]) < 0) return nullptr;
    return result.release();
}

PyMethodDef unpickle_def = {
    "_unpickle_reify",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&unpickle_reify)),
    METH_FASTCALL | METH_KEYWORDS,
    // A text signature alone: inspect.signature() reads it, __doc__ stays None.
    "_unpickle_reify(type, checksum, state)\n--\n\n",
};

PyMethodDef reify_methods[] = {
    {"__reduce__", &reify_reduce, METH_NOARGS, nullptr},
    {"__setstate__", &reify_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef reify_getset[] = {
    {"__doc__", &reify_get_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// For a static type, reading __doc__ on the class returns tp_doc even though the
// type's dict holds the instance-level __doc__ getter above. Its first line is the
// text signature, which the interpreter strips from __doc__.
constexpr const char kReifyDoc[] =
    "reify(wrapped)\n--\n\n"
    "Use as a class method decorator.  It operates almost exactly like\n"
    "    the Python `@property` decorator, but it puts the result of the\n"
    "    method it decorates into the instance dict after the first call,\n"
    "    effectively replacing the function it decorates with an instance\n"
    "    variable.  It is, in Python parlance, a data descriptor.\n"
    "\n"
    "    ";

PyTypeObject reify_type = {
    .ob_base = KORVEL_TYPE_HEAD,
    .tp_name = "korvel._helpers.reify",
    .tp_basicsize = sizeof(Reify),
    .tp_itemsize = 0,
    .tp_dealloc = &reify_dealloc,
    .tp_vectorcall_offset = 0,
    .tp_getattr = nullptr,
    .tp_setattr = nullptr,
    .tp_as_async = nullptr,
    .tp_repr = nullptr,
    .tp_as_number = nullptr,
    .tp_as_sequence = nullptr,
    .tp_as_mapping = nullptr,
    .tp_hash = nullptr,
    .tp_call = nullptr,
    .tp_str = nullptr,
    .tp_getattro = nullptr,
    .tp_setattro = nullptr,
    .tp_as_buffer = nullptr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = kReifyDoc,
    .tp_traverse = &reify_traverse,
    .tp_clear = &reify_clear,
    .tp_richcompare = nullptr,
    .tp_weaklistoffset = 0,
    .tp_iter = nullptr,
    .tp_iternext = nullptr,
    .tp_methods = reify_methods,
    .tp_members = nullptr,
    .tp_getset = reify_getset,
    .tp_base = nullptr,
    .tp_dict = nullptr,
    .tp_descr_get = &reify_get,
    .tp_descr_set = &reify_set,
    .tp_dictoffset = 0,
    .tp_init = &reify_init,
    .tp_alloc = nullptr,
    .tp_new = &reify_new,
    .tp_free = nullptr,
    .tp_is_gc = nullptr,
    .tp_bases = nullptr,
    .tp_mro = nullptr,
    .tp_cache = nullptr,
    .tp_subclasses = nullptr,
    .tp_weaklist = nullptr,
    .tp_del = nullptr,
    .tp_version_tag = 0,
    .tp_finalize = nullptr,
    .tp_vectorcall = nullptr,
};

int intern(PyObject *&slot, const char *text) {
    if (slot == nullptr) slot = PyUnicode_InternFromString(text);
    return slot == nullptr ? -1 : 0;
}

int body(PyObject *module) {
    if (intern(str_cache, "_cache") < 0 || intern(str_name, "__name__") < 0 ||
        intern(str_doc, "__doc__") < 0 || intern(str_dict, "__dict__") < 0 ||
        intern(str_update, "update") < 0 || intern(str_new, "__new__") < 0)
        return -1;
    if (PyType_Ready(&reify_type) < 0) return -1;
    if (frame::add_type(module, "reify", &reify_type) < 0) return -1;
    if (frame::add_function(module, &unpickle_def) < 0) return -1;
    // __reduce__ hands out the very function object the module publishes.
    Py_XSETREF(unpickle_func, PyObject_GetAttrString(module, "_unpickle_reify"));
    return unpickle_func == nullptr ? -1 : 0;
}

}  // namespace

KORVEL_MODULE(_helpers, &body)

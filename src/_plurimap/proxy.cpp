// PlurimapProxy and CIPlurimapProxy: read-only live views of a mapping. Reads go to the
// mapping's own methods when it is a subclass (they may be overridden), and straight to
// the entries when it is exactly Plurimap or CIPlurimap.
#include <array>

#include "args.h"
#include "plurimap.h"

namespace plurimap {
namespace {

// Kept plain (0) and case-insensitive (1) proxies.
FreeList free_proxies[2];

Proxy *as_proxy(PyObject *op) {
    return reinterpret_cast<Proxy *>(op);
}

// The mapping for one operation, held: Python code run by it may re-bind the proxy.
struct Held {
    // Python code run during an operation can call __init__ on the proxy again, which drops the
    // proxy's own reference. This one keeps the mapping alive until the operation returns.
    Ref ref;
    Map *m = nullptr;
    // Before __init__ has bound the proxy, m stays null with AttributeError set. Callers must test
    // m first, since exact() reads the type of the held object.
    explicit Held(PyObject *proxy) {
        m = proxy_map(proxy);
        if (m != nullptr) ref = Ref::ref(reinterpret_cast<PyObject *>(m));
    }
    PyObject *object() const { return ref.get(); }
    bool exact() const { return is_exact_map(ref.get()); }
};

// Returns 0 when the mapping fits, or -1 with an exception. The first argument must be a str, as
// %U formats it. If the mapping's type name cannot be made, that error stands instead of the
// TypeError.
int check_wraps(PyObject *proxy_or_type_name, bool ci, PyObject *mapping) {
    if (PyObject_TypeCheck(mapping, ci ? types.ci_map : types.map)) return 0;
    Ref name = Ref::steal(type_name(mapping));
    if (name)
        PyErr_Format(PyExc_TypeError, "%U requires a %s instance, not %U", proxy_or_type_name,
                     ci ? "CIPlurimap" : "Plurimap", name.get());
    return -1;
}

// A proxy kept out of the collector along with its mapping, which it is leaving (for
// another, or for good): from now on the collector follows it.
void leave_untracked(PyObject *self) {
    PyObject *mapping = as_proxy(self)->mapping;
    if (mapping == nullptr) return;
    Map *m = reinterpret_cast<Map *>(mapping);
    // A mapping records at most one untracked proxy. Any other proxy of it is tracked already, and
    // tracking an object twice is a fatal error in the interpreter.
    if (m->untracked_view != self) return;
    m->untracked_view = nullptr;
    PyObject_GC_Track(self);
}

// The proxy starts with no mapping, so operations that need one go through proxy_map(), which
// raises until __init__ has bound it.
PyObject *proxy_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *op = type->tp_alloc(type, 0);
    if (op == nullptr) return nullptr;
    as_proxy(op)->mapping = nullptr;
    // Settled once from the type, subclasses included. It decides which mappings __init__ accepts
    // and how `in` is answered.
    as_proxy(op)->ci = (type == types.ci_proxy || PyType_IsSubtype(type, types.ci_proxy)) ? 1 : 0;
    return op;
}

constexpr std::array<const char *, 1> kInitParams = {"m"};

// Also runs on a proxy that is already bound. All checks come before any change, so a failed call
// leaves the earlier mapping in place.
int proxy_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    PyObject *mapping;
    if (frame::parse_tuple({"__init__", kInitParams, 1}, args, kwargs, &mapping) < 0) return -1;
    Ref name = Ref::steal(type_name(self));
    if (!name || check_wraps(name.get(), as_proxy(self)->ci, mapping) < 0) return -1;
    // Must come before the field is replaced: it finds the old mapping through that field, and
    // that mapping would otherwise keep a borrowed pointer to a proxy it no longer belongs to.
    leave_untracked(self);
    frame::set_field(as_proxy(self)->mapping, mapping);
    return 0;
}

int proxy_traverse(PyObject *self, visitproc visit, void *arg) {
    // An instance of a heap type owns a reference to its type, so the collector has to be shown
    // it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_proxy(self)->mapping);
    return 0;
}

// No tp_clear: a proxy refers only to a mapping, whose own clear breaks any cycle.
void proxy_dealloc(PyObject *self) {
    // The mapping's pointer to this proxy is borrowed, so it is cleared while the mapping is still
    // reachable from here. Unlike leave_untracked(), this does not track the proxy, which is about
    // to go.
    PyObject *mapping = as_proxy(self)->mapping;
    if (mapping != nullptr && reinterpret_cast<Map *>(mapping)->untracked_view == self)
        reinterpret_cast<Map *>(mapping)->untracked_view = nullptr;
    PyObject_GC_UnTrack(self);
    // Takes over the instance's reference to its type and drops it on return, so the type outlives
    // the tp_free read below. A kept proxy gives it up too; FreeList::take() acquires a new one.
    Ref type = Ref::steal(reinterpret_cast<PyObject *>(Py_TYPE(self)));
    // Releasing the mapping can run finalizers, so it happens before the proxy enters the free
    // list, where such code could already take it for reuse.
    frame::clear_field(as_proxy(self)->mapping);
    // Only the two exact types are kept. A subclass instance may be larger or carry more state, so
    // it goes back to the allocator.
    const bool exact = Py_IS_TYPE(self, types.proxy) || Py_IS_TYPE(self, types.ci_proxy);
    if (!exact || !free_proxies[as_proxy(self)->ci].keep(self)) Py_TYPE(self)->tp_free(self);
}

// Reads the size field even for a subclass of the mapping. No Python code runs in between, so the
// mapping need not be held.
Py_ssize_t proxy_length(PyObject *self) {
    Map *m = proxy_map(self);
    return m != nullptr ? m->size : -1;
}

PyObject *proxy_subscript(PyObject *self, PyObject *key) {
    Held held(self);
    if (held.m == nullptr) return nullptr;
    if (held.exact()) return map_getitem(held.m, key);
    return PyObject_GetItem(held.object(), key);
}

// Serves both assignment and deletion. It ignores its arguments and never looks at the mapping, so
// it raises the same TypeError on an unbound proxy.
int proxy_ass_subscript(PyObject *self, PyObject *, PyObject *) {
    Ref name = Ref::steal(type_name(self));
    if (name) PyErr_Format(PyExc_TypeError, "%U is read-only", name.get());
    return -1;
}

int proxy_contains(PyObject *self, PyObject *key) {
    Held held(self);
    if (held.m == nullptr) return -1;
    // CIPlurimapProxy tests its mapping's entries directly (once per parsed message).
    if (as_proxy(self)->ci || held.exact()) return map_contains_key(held.m, key);
    return PySequence_Contains(held.object(), key);
}

PyObject *proxy_iter(PyObject *self) {
    Held held(self);
    return held.m != nullptr ? PyObject_GetIter(held.object()) : nullptr;
}

PyObject *proxy_repr(PyObject *self) {
    Held held(self);
    // The proxy is passed as owner, so the text carries its class name around the mapping's
    // entries.
    return held.m != nullptr ? entries_repr(self, held.m) : nullptr;
}

PyObject *proxy_richcompare(PyObject *self, PyObject *other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    Held held(self);
    if (held.m == nullptr) return nullptr;
    // Both operators ask the mapping for ==. If its comparison declines, the interpreter tries the
    // reflected one of `other`; when that is a proxy too, it unwraps itself in the same way.
    Ref equal = Ref::steal(PyObject_RichCompare(held.object(), other, Py_EQ));
    if (!equal || op == Py_EQ) return equal.release();
    // An overridden __eq__ may return any object. For == it is passed on as it is; for != its
    // truth is negated, so a true result gives False.
    const int truth = PyObject_IsTrue(equal.get());
    return truth < 0 ? nullptr : PyBool_FromLong(!truth);
}

constexpr std::array<const char *, 2> kKeyDefault = {"key", "default"};

// get/getone/getall: straight to the entries of an exact mapping, else the mapping's method.
PyObject *read_call(PyObject *self, const char *func, PyObject *method, PyObject *const *args,
                    Py_ssize_t nargs, PyObject *kwnames,
                    PyObject *(*direct)(Map *, PyObject *, PyObject *), PyObject *fallback) {
    PyObject *argv[2];
    // One or two positional arguments need no parsing. Keywords and wrong counts go to the parser.
    // A null argv[1] means no default was given, which differs from an explicit None.
    if (kwnames == nullptr && (nargs == 1 || nargs == 2)) {
        argv[0] = args[0];
        argv[1] = nargs == 2 ? args[1] : nullptr;
    } else if (frame::parse_fastcall({func, kKeyDefault, 1}, args, nargs, kwnames, argv) < 0) {
        return nullptr;
    }
    Held held(self);
    if (held.m == nullptr) return nullptr;
    // With one argument, get falls back to None, while getone and getall keep null and so raise
    // KeyError. getone(key, None) returns None for an absent key.
    PyObject *given = argv[1] != nullptr ? argv[1] : fallback;
    if (held.exact()) return direct(held.m, argv[0], given);
    // The count includes the mapping as self: 3 with a default, 2 without. An overriding method is
    // thus never handed a null argument.
    PyObject *stack[3] = {held.object(), argv[0], given};
    return PyObject_VectorcallMethod(method, stack, given != nullptr ? 3 : 2, nullptr);
}

// The detour through void (*)() avoids compiler warnings about casting between incompatible
// function types. METH_FASTCALL | METH_KEYWORDS in the table tells the interpreter the real
// signature.
#define FASTCALL_KW(func) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&func))

PyObject *meth_get(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return read_call(self, "get", names.get, args, nargs, kwnames, map_get, Py_None);
}

// Uses the same direct lookup as get; only the null fallback makes an absent key an error.
PyObject *meth_getone(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return read_call(self, "getone", names.getone, args, nargs, kwnames, map_get, nullptr);
}

PyObject *meth_getall(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return read_call(self, "getall", names.getall, args, nargs, kwnames, map_getall, nullptr);
}

// The view is bound to the mapping, not to the proxy, so re-binding the proxy later leaves
// existing views on the old mapping.
PyObject *meth_view(PyObject *self, PyTypeObject *type) {
    Held held(self);
    return held.m != nullptr ? new_view(type, held.object()) : nullptr;
}

PyObject *meth_keys(PyObject *self, PyObject *) {
    return meth_view(self, types.keys_view);
}
PyObject *meth_values(PyObject *self, PyObject *) {
    return meth_view(self, types.values_view);
}
PyObject *meth_items(PyObject *self, PyObject *) {
    return meth_view(self, types.items_view);
}

PyObject *meth_copy(PyObject *self, PyObject *) {
    Held held(self);
    if (held.m == nullptr) return nullptr;
    if (held.exact()) return map_copy(held.object());
    return PyObject_CallMethodNoArgs(held.object(), names.copy);
}

// pickle and copy.copy() both reach __reduce__ through the default __reduce_ex__, so this stops
// both. %R quotes the class name.
PyObject *meth_reduce(PyObject *self, PyObject *) {
    Ref name = Ref::steal(type_name(self));
    if (name) PyErr_Format(PyExc_TypeError, "cannot pickle %R object", name.get());
    return nullptr;
}

// Borrows the TypeError of item assignment, then returns null as a method must on failure.
PyObject *meth_read_only(PyObject *self, PyObject *, PyObject *) {
    proxy_ass_subscript(self, nullptr, nullptr);
    return nullptr;
}

// Accepts any positional and keyword arguments, so a mutating call gets the read-only error and
// not one about its arguments.
#define READ_ONLY(name)                                                                     \
    {                                                                                       \
        name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&meth_read_only)), \
            METH_VARARGS | METH_KEYWORDS, nullptr                                           \
    }

PyMethodDef proxy_methods[] = {
    {"get", FASTCALL_KW(meth_get), METH_FASTCALL | METH_KEYWORDS,
     "get($self, /, key, default=None)\n--\n\nFirst value of key, or default."},
    {"getone", FASTCALL_KW(meth_getone), METH_FASTCALL | METH_KEYWORDS,
     "First value of key; KeyError (or default) when absent."},
    {"getall", FASTCALL_KW(meth_getall), METH_FASTCALL | METH_KEYWORDS,
     "List of all values of key; KeyError (or default) when absent."},
    {"keys", meth_keys, METH_NOARGS,
     "keys($self, /)\n--\n\nA view of the keys, one per pair, in order."},
    {"values", meth_values, METH_NOARGS, "values($self, /)\n--\n\nA view of the values, in order."},
    {"items", meth_items, METH_NOARGS,
     "items($self, /)\n--\n\nA view of the (key, value) pairs, in order."},
    {"copy", meth_copy, METH_NOARGS,
     "copy($self, /)\n--\n\nA mutable copy of the underlying mapping."},
    {"__reduce__", meth_reduce, METH_NOARGS, nullptr},
    READ_ONLY("add"),
    READ_ONLY("extend"),
    READ_ONLY("popone"),
    READ_ONLY("pop"),
    READ_ONLY("popall"),
    READ_ONLY("clear"),
    READ_ONLY("setdefault"),
    READ_ONLY("update"),
    {nullptr, nullptr, 0, nullptr},
};

// Equality follows the live contents, which can change, so hashing is refused with TypeError.
PyType_Slot proxy_slots[] = {
    {Py_tp_doc, const_cast<char *>("A read-only live view of a Plurimap.")},
    {Py_tp_new, reinterpret_cast<void *>(proxy_new)},
    {Py_tp_init, reinterpret_cast<void *>(proxy_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(proxy_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(proxy_traverse)},
    {Py_tp_repr, reinterpret_cast<void *>(proxy_repr)},
    {Py_tp_richcompare, reinterpret_cast<void *>(proxy_richcompare)},
    {Py_tp_hash, reinterpret_cast<void *>(PyObject_HashNotImplemented)},
    {Py_tp_iter, reinterpret_cast<void *>(proxy_iter)},
    {Py_mp_length, reinterpret_cast<void *>(proxy_length)},
    {Py_mp_subscript, reinterpret_cast<void *>(proxy_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void *>(proxy_ass_subscript)},
    {Py_sq_contains, reinterpret_cast<void *>(proxy_contains)},
    {Py_tp_methods, proxy_methods},
    {0, nullptr},
};

// Slots not listed here, such as lookup, comparison and the methods, come from the base type.
// Dealloc has to be listed, because a type made from a spec without one gets the interpreter's
// generic subclass dealloc.
PyType_Slot ci_proxy_slots[] = {
    {Py_tp_doc, const_cast<char *>("A read-only live view of a CIPlurimap.")},
    {Py_tp_new, reinterpret_cast<void *>(proxy_new)},
    {Py_tp_init, reinterpret_cast<void *>(proxy_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(proxy_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(proxy_traverse)},
    {0, nullptr},
};

constexpr unsigned kProxyFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;

}  // namespace

PyType_Spec proxy_spec = {
    .name = "plurimap.PlurimapProxy",
    .basicsize = sizeof(Proxy),
    .itemsize = 0,
    .flags = kProxyFlags,
    .slots = proxy_slots,
};

PyType_Spec ci_proxy_spec = {
    .name = "plurimap.CIPlurimapProxy",
    .basicsize = sizeof(Proxy),
    .itemsize = 0,
    .flags = kProxyFlags,
    .slots = ci_proxy_slots,
};

// The result is borrowed: code that goes on to run Python must hold it, as Held does.
Map *proxy_map(PyObject *proxy) {
    PyObject *mapping = as_proxy(proxy)->mapping;
    if (mapping != nullptr) return reinterpret_cast<Map *>(mapping);
    Ref name = Ref::steal(type_name(proxy));
    if (name) PyErr_Format(PyExc_AttributeError, "'%U' object has no attribute '_m'", name.get());
    return nullptr;
}

// Does not check the mapping's type; proxy_vectorcall() does so before calling.
PyObject *new_proxy(PyTypeObject *type, PyObject *mapping) {
    PyObject *kept = free_proxies[type == types.ci_proxy ? 1 : 0].take(type);
    Proxy *self = kept != nullptr ? as_proxy(kept) : PyObject_GC_New(Proxy, type);
    if (self == nullptr) return nullptr;
    // Neither a reused proxy nor a fresh PyObject_GC_New one has its fields set, so both are
    // filled in before tracking, after which a collection may traverse them.
    self->mapping = Py_NewRef(mapping);
    self->ci = type == types.ci_proxy ? 1 : 0;
    // The view of a mapping the collector does not follow (nothing in it can lead back to
    // the view) stays out too, until the mapping goes in: track_map() takes it along.
    Map *m = reinterpret_cast<Map *>(mapping);
    // For an untracked mapping, the first proxy is recorded and stays untracked; a second one made
    // while the first lives finds the place taken and is tracked at once.
    if (m->untracked_view == nullptr && !PyObject_GC_IsTracked(mapping)) {
        m->untracked_view = reinterpret_cast<PyObject *>(self);
    } else {
        PyObject_GC_Track(self);
    }
    return reinterpret_cast<PyObject *>(self);
}

// CIPlurimapProxy(m) without the generic type call, while the class keeps this module's
// __new__ and __init__.
PyObject *proxy_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf,
                           PyObject *kwnames) {
    auto *tp = reinterpret_cast<PyTypeObject *>(type);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Assigning __new__ or __init__ on the class from Python changes these type slots, and the
    // shortcut then gives way. Keywords and wrong argument counts also take the generic call,
    // where proxy_init parses them.
    if (tp->tp_new != proxy_new || tp->tp_init != proxy_init || kwnames != nullptr || nargs != 1)
        return call_type(type, args, nargsf, kwnames);
    const bool ci = tp == types.ci_proxy;
    if (!PyObject_TypeCheck(args[0], ci ? types.ci_map : types.map)) {
        Ref name = Ref::steal(PyType_GetName(tp));
        // The type is already known not to fit, so this call is made only for the exception it
        // sets.
        if (name) check_wraps(name.get(), ci, args[0]);
        return nullptr;
    }
    return new_proxy(tp, args[0]);
}

}  // namespace plurimap

// Reads of interpreter internals, kept behind one door: the next interpreter version has
// this one header to audit. Each helper states the check that makes its use sound.
#pragma once

#include <Python.h>
#include <structmember.h>

#include <initializer_list>

#include "ref.h"

namespace frame {

// A type's attribute version tag, or 0 while it is not valid. The interpreter changes it
// whenever the dictionary of the type or of one of its bases changes (its method cache
// depends on that), so an unchanged tag means unchanged attributes.
inline unsigned int type_version(PyTypeObject *type) noexcept {
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}

// What attribute lookup on an instance finds on its type for `name` (borrowed, or null
// without an exception): the type's MRO, as _PyType_Lookup walks it without running code.
inline PyObject *type_attribute(PyTypeObject *type, PyObject *name) noexcept {
    return _PyType_Lookup(type, name);
}

// The offset of the object slot `name` that `type` itself defines (a `__slots__` entry), or
// -1 when lookup on `type` finds anything else under that name or the type's __setattr__
// is not object's. Storing there (store_slot) is then what attribute assignment on an
// instance stores, as long as the name still resolves to that slot's member descriptor.
inline Py_ssize_t own_slot_offset(PyTypeObject *type, PyObject *name) noexcept {
    if (type->tp_setattro != PyObject_GenericSetAttr) return -1;
    PyObject *descr = _PyType_Lookup(type, name);  // borrowed
    if (descr == nullptr || !Py_IS_TYPE(descr, &PyMemberDescr_Type) || PyDescr_TYPE(descr) != type)
        return -1;
    const PyMemberDef *member = reinterpret_cast<PyMemberDescrObject *>(descr)->d_member;
    if (member->type != T_OBJECT_EX || (member->flags & READONLY)) return -1;
    return member->offset;
}

// Stores a new reference in a slot found by own_slot_offset, releasing what it held.
inline void store_slot(PyObject *obj, Py_ssize_t offset, PyObject *value) noexcept {
    auto **slot = reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + offset);
    PyObject *old = *slot;
    *slot = Py_NewRef(value);
    Py_XDECREF(old);
}

// Watches attributes of a type that a fast path stands in for (`add`, `__init__`, ...):
// unchanged() is true while each still resolves to the object it resolved to when the
// watch began. Checked by the version tag; when the tag moved, by looking the names up
// again (_PyType_Lookup runs no Python code). Holds strong references to what it saw.
class TypeWatch {
  public:
    // 0, or -1 with MemoryError. A name the type lacks is watched as absent.
    int watch(PyTypeObject *type, std::initializer_list<const char *> names) {
        clear();
        type_ = type;
        for (const char *text : names) {
            if (count_ == kMax) break;
            Ref name = Ref::steal(PyUnicode_InternFromString(text));
            if (!name) return -1;
            Entry &e = entries_[count_++];
            e.seen = Ref::ref(_PyType_Lookup(type, name.get()));
            e.name = std::move(name);
        }
        tag_ = type_version(type);
        return 0;
    }

    // Watches one more name of the same type. 0, or -1 with an exception.
    int also(PyObject *name) {
        if (type_ == nullptr || count_ == kMax || !PyUnicode_Check(name)) {
            PyErr_SetString(PyExc_RuntimeError, "type watch cannot take this name");
            return -1;
        }
        Entry &e = entries_[count_++];
        e.seen = Ref::ref(_PyType_Lookup(type_, name));
        e.name = Ref::ref(name);
        tag_ = type_version(type_);
        return 0;
    }

    bool unchanged() noexcept {
        if (type_ == nullptr) return false;
        const unsigned int tag = type_version(type_);
        if (tag != 0 && tag == tag_) return true;
        for (int i = 0; i < count_; ++i) {
            if (_PyType_Lookup(type_, entries_[i].name.get()) != entries_[i].seen.get())
                return false;
        }
        tag_ = type_version(type_);  // the lookups gave the type a valid tag again
        return true;
    }

    // Ends the watch, releasing what it holds; unchanged() is false from then on.
    void clear() noexcept {
        type_ = nullptr;
        count_ = 0;
        for (Entry &e : entries_) {
            e.name.reset();
            e.seen.reset();
        }
    }

  private:
    static constexpr int kMax = 16;
    struct Entry {
        Ref name;
        Ref seen;
    };
    PyTypeObject *type_ = nullptr;
    Entry entries_[kMax];
    int count_ = 0;
    unsigned int tag_ = 0;
};

}  // namespace frame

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

// Watches attributes of a type that a fast path stands in for (`add`, `__init__`, ...):
// unchanged() is true while each still resolves to the object it resolved to when the
// watch began. Checked by the version tag; when the tag moved, by looking the names up
// again (_PyType_Lookup runs no Python code). Holds strong references to what it saw.
class TypeWatch {
  public:
    // 0, or -1 with MemoryError. A name the type lacks is watched as absent.
    int watch(PyTypeObject *type, std::initializer_list<const char *> names) {
        type_ = type;
        count_ = 0;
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

  private:
    static constexpr int kMax = 8;
    struct Entry {
        Ref name;
        Ref seen;
    };
    PyTypeObject *type_ = nullptr;
    Entry entries_[kMax];
    int count_ = 0;
    unsigned int tag_ = 0;
};

// The offset of the object slot `name` that `type` itself defines (a `__slots__` entry),
// or -1 when `type`'s dictionary holds anything else under that name. The member
// descriptor is checked to be an object slot of this very type, as attribute access
// would check it against an instance.
inline Py_ssize_t object_slot_offset(PyTypeObject *type, const char *name) {
    PyObject *descr = PyDict_GetItemString(type->tp_dict, name);  // borrowed
    if (descr == nullptr || !Py_IS_TYPE(descr, &PyMemberDescr_Type)) return -1;
    auto *member = reinterpret_cast<PyMemberDescrObject *>(descr);
    if (member->d_common.d_type != type || member->d_member->type != T_OBJECT_EX ||
        (member->d_member->flags & READONLY))
        return -1;
    return member->d_member->offset;
}

// Stores a new reference in an object slot found by object_slot_offset, releasing what it
// held last.
inline void set_object_slot(PyObject *obj, Py_ssize_t offset, PyObject *value) noexcept {
    auto **slot = reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + offset);
    PyObject *old = *slot;
    *slot = Py_NewRef(value);
    Py_XDECREF(old);
}

}  // namespace frame

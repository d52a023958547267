// Owning reference to an interpreter object.
#pragma once

#include <Python.h>

#include <utility>

namespace frame {

// Move-only owner of one strong reference. Raw PyObject* elsewhere is borrowed.
class Ref {
  public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        if (this != &other) {
            PyObject *old = obj_;
            obj_ = other.obj_;
            other.obj_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    // Takes over a new reference (may be null, as C API results are on failure).
    static Ref steal(PyObject *obj) noexcept { return Ref(obj); }
    // Takes an additional reference to a borrowed object.
    static Ref ref(PyObject *obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }

    PyObject *get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    // Hands the reference over to the caller (the C API convention for results).
    PyObject *release() noexcept { return std::exchange(obj_, nullptr); }
    void reset(PyObject *stolen = nullptr) noexcept {
        PyObject *old = std::exchange(obj_, stolen);
        Py_XDECREF(old);
    }

  private:
    explicit Ref(PyObject *obj) noexcept : obj_(obj) {}
    PyObject *obj_ = nullptr;
};

// Replaces the strong reference held in an object field; the old one is released
// last, so a destructor it triggers never sees the field half-updated.
inline void set_field(PyObject *&field, PyObject *value) noexcept {
    PyObject *old = field;
    Py_XINCREF(value);
    field = value;
    Py_XDECREF(old);
}

inline void set_field(PyObject *&field, Ref &&value) noexcept {
    PyObject *old = field;
    field = value.release();
    Py_XDECREF(old);
}

inline void clear_field(PyObject *&field) noexcept {
    Py_CLEAR(field);
}

// Field set to None with its own reference (fresh records, cleared objects).
inline void set_none(PyObject *&field) noexcept {
    set_field(field, Py_None);
}

// Static storage for a T whose destructor never runs. C++ destroys statics after the
// interpreter is gone, when releasing a reference may crash; a static holding references
// lives in one of these and releases them while the interpreter still runs (the module
// frame's release function); anything it still holds then is left behind. Its constructor
// is constexpr, so `constinit` ones are set up before any code runs.
template <class T>
union Undestroyed {
    T value;
    constexpr Undestroyed() : value() {}
    ~Undestroyed() {}
};

}  // namespace frame

// The module frame every extension module of the package shares: a multi-phase
// definition with a create and an exec slot, one interpreter per process, one
// initialisation per process, the version warning and registration in sys.modules.
#pragma once

#include <Python.h>

namespace frame {

using ReleaseFn = void (*)();

// The module is kept for the life of the interpreter: the frame holds it until the
// interpreter begins to finalize (its atexit callbacks), then runs `release` and lets the
// module go with the others; the module's m_free, and a failed load, run `release` too. A
// module whose statics hold references releases them there, while the interpreter still
// works: C++ destroys statics only after the interpreter is gone (keep such statics in
// frame::Undestroyed storage, ref.h, so that what is left is never released then). After
// `release` the module still works, through its slow paths.
struct ModuleFrame {
    PyModuleDef def;
    const char *full_name;          // "korvel._quillet"
    const char *short_name;         // "_quillet"
    int (*body)(PyObject *module);  // binds the module's names; 0 or -1
    ReleaseFn release;              // drops what the body left in statics; may be null
    PyObject *module;               // the module once exec began (owned), else null
    PyObject *loaded;               // the module whose body ran to its end (identity only)
    bool executed;                  // a body ran to its end in this process
    int64_t interpreter_id;         // interpreter of the first creation, -1 before
    PyModuleDef_Slot slots[3];
};

using CreateSlot = PyObject *(*)(PyObject *spec, PyModuleDef *def);
using ExecSlot = int (*)(PyObject *module);
using FreeSlot = void (*)(void *module);

ModuleFrame make_frame(const char *full_name, const char *short_name, int (*body)(PyObject *module),
                       ReleaseFn release, CreateSlot create, ExecSlot exec, FreeSlot free);
PyObject *create_module(ModuleFrame &frame, PyObject *spec);
int exec_module(ModuleFrame &frame, PyObject *module);
void free_module(ModuleFrame &frame, PyObject *module);

constexpr ReleaseFn release_hook() noexcept {
    return nullptr;
}
constexpr ReleaseFn release_hook(ReleaseFn release) noexcept {
    return release;
}

// Defines PyInit_<short_name> for the module `package.short_name`, with an optional release
// function. Each module has its own frame with slots bound to it, so exec recognises a
// module object that did not come from this definition.
#define FRAME_MODULE(package_, short_name_, body_, ...)                                            \
    static ::frame::ModuleFrame module_frame_ = ::frame::make_frame(                               \
        package_ "." #short_name_, #short_name_, body_, ::frame::release_hook(__VA_ARGS__),        \
        [](PyObject *spec, PyModuleDef *) { return ::frame::create_module(module_frame_, spec); }, \
        [](PyObject *module) { return ::frame::exec_module(module_frame_, module); },              \
        [](void *module) {                                                                         \
            ::frame::free_module(module_frame_, static_cast<PyObject *>(module));                  \
        });                                                                                        \
    PyMODINIT_FUNC PyInit_##short_name_() {                                                        \
        module_frame_.def.m_slots = module_frame_.slots;                                           \
        return PyModuleDef_Init(&module_frame_.def);                                               \
    }

// A module of the korvel package.
#define KORVEL_MODULE(short_name_, body_, ...) \
    FRAME_MODULE("korvel", short_name_, body_ __VA_OPT__(, ) __VA_ARGS__)

// Binds a module-level function as a built-in function whose __module__ is the
// module's full dotted name. `def` must outlive the module (a static).
int add_function(PyObject *module, PyMethodDef *def);

// Binds a static type, readied beforehand, under its own short name.
int add_type(PyObject *module, const char *name, PyTypeObject *type);

}  // namespace frame

// The object header of a static type, for `.ob_base = KORVEL_TYPE_HEAD,`: the value of
// PyVarObject_HEAD_INIT(nullptr, 0) without the comma that macro ends in, which hides
// the end of the initializer from clang-format (it joins the next designator to it).
#define KORVEL_TYPE_HEAD \
    { PyObject_HEAD_INIT(nullptr) 0 }

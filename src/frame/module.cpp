#include "module.h"

#include <cstring>

#include "ref.h"
#include "trace.h"

namespace frame {

namespace {

constexpr const char kCompileVersion[] = "3.11";

// Set when the interpreter that loaded a module of this library finalizes. Its objects,
// those the statics point to included, are gone then; a host that starts a new
// interpreter gets the same interpreter id back, so only this flag tells the two apart.
// Static types cannot be made new again, so a restarted interpreter is refused.
bool interpreter_finalized = false;
bool exit_hook_registered = false;

void mark_finalized() {
    interpreter_finalized = true;
}

int check_not_finalized() {
    if (!interpreter_finalized) return 0;
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter restart detected - this module cannot be loaded again once the "
                    "interpreter that loaded it has been finalized.");
    return -1;
}

// The modules keep static state, so they refuse a second interpreter.
int check_interpreter(ModuleFrame &frame) {
    if (check_not_finalized() < 0) return -1;
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return -1;
    if (frame.interpreter_id == -1) {
        // Before any state exists: without the hook a restart would go unnoticed.
        if (!exit_hook_registered) {
            if (Py_AtExit(mark_finalized) < 0) {
                PyErr_SetString(PyExc_ImportError,
                                "Interpreter exit hook could not be registered - this module "
                                "cannot be loaded without it.");
                return -1;
            }
            exit_hook_registered = true;
        }
        frame.interpreter_id = current;
        return 0;
    }
    if (frame.interpreter_id != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return -1;
    }
    return 0;
}

// Copies spec.<from> to module.<to>; a missing attribute is skipped, as is None
// unless `allow_none`.
int copy_spec_attr(PyObject *spec, PyObject *dict, const char *from, const char *to,
                   bool allow_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (!allow_none && value.get() == Py_None) return 0;
    return PyDict_SetItemString(dict, to, value.get());
}

}  // namespace

PyObject *create_module(ModuleFrame &frame, PyObject *spec) {
    if (check_interpreter(frame) < 0) return nullptr;
    if (frame.module != nullptr) return Py_NewRef(frame.module);

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject *dict = PyModule_GetDict(module.get());  // borrowed
    if (dict == nullptr) return nullptr;
    if (copy_spec_attr(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attr(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attr(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attr(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
        return nullptr;
    }
    return module.release();
}

namespace {

// A module built for another interpreter version still loads, with a warning.
int check_version(const ModuleFrame &frame) {
    const char *runtime = Py_GetVersion();
    if (std::strncmp(runtime, kCompileVersion, 4) == 0) return 0;
    char runtime_short[5] = {};
    bool dot = false;
    for (int i = 0; i < 4; ++i) {
        const char c = runtime[i];
        if (c == '.') {
            if (dot) break;
            dot = true;
        } else if (c < '0' || c > '9') {
            break;
        }
        runtime_short[i] = c;
    }
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  kCompileVersion, frame.full_name, runtime_short);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

int register_module(PyObject *key, PyObject *module) {
    PyObject *modules = PyImport_GetModuleDict();                // borrowed
    PyObject *existing = PyDict_GetItemWithError(modules, key);  // borrowed
    if (existing != nullptr) return 0;
    if (PyErr_Occurred()) return -1;
    return PyDict_SetItem(modules, key, module);
}

// Takes a failed load's module out of sys.modules again, the pending exception kept. Needs
// no memory, so that a load failing for lack of it leaves no half-built module behind.
void unregister_module(PyObject *key, PyObject *module) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    if (PyDict_GetItemWithError(modules, key) == module) {
        if (PyDict_DelItem(modules, key) < 0) PyErr_Clear();
    } else {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

// The atexit callback: the interpreter begins to finalize. What the statics hold is released
// now, while every object still works: the module may outlive the modules' teardown (a
// function replaced into a class the parser holds keeps its globals, and the module in
// them, alive), and then its m_free never runs. The module itself goes with the others.
PyObject *let_module_go(PyObject *capsule, PyObject *) {
    auto *frame = static_cast<ModuleFrame *>(PyCapsule_GetPointer(capsule, "korvel.frame"));
    if (frame == nullptr) return nullptr;
    if (frame->release != nullptr) frame->release();
    Py_CLEAR(frame->module);
    Py_RETURN_NONE;
}

PyMethodDef let_module_go_def = {"_let_module_go", let_module_go, METH_NOARGS, nullptr};

int register_at_exit(ModuleFrame &frame) {
    Ref capsule = Ref::steal(PyCapsule_New(&frame, "korvel.frame", nullptr));
    if (!capsule) return -1;
    Ref callback = Ref::steal(PyCFunction_New(&let_module_go_def, capsule.get()));
    if (!callback) return -1;
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return -1;
    return Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", callback.get())) ? 0 : -1;
}

}  // namespace

int exec_module(ModuleFrame &frame, PyObject *module) {
    if (check_not_finalized() < 0) return -1;
    if (frame.module != nullptr || frame.executed) {
        if (frame.module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     frame.short_name);
        return -1;
    }
    // The sys.modules key is made before the entry exists, for unregister_module.
    Ref key = Ref::steal(PyUnicode_InternFromString(frame.full_name));
    frame.module = Py_NewRef(module);
    if (key && check_version(frame) == 0 && register_module(key.get(), module) == 0 &&
        frame.body(module) == 0 && register_at_exit(frame) == 0) {
        frame.loaded = module;
        frame.executed = true;
        return 0;
    }
    if (frame.release != nullptr) {  // the half-built state goes with the module
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        frame.release();
        PyErr_Restore(type, value, tb);
    }

    // Failed: a later import must start from the beginning.
    char init_name[128];
    PyOS_snprintf(init_name, sizeof init_name, "init %s", frame.full_name);
    if (PyErr_Occurred()) {
        add_traceback(init_name);
    } else {
        PyErr_SetString(PyExc_ImportError, init_name);
    }
    if (key) unregister_module(key.get(), module);
    Py_CLEAR(frame.module);
    return -1;
}

void free_module(ModuleFrame &frame, PyObject *module) {
    if (module != frame.loaded) return;  // a half-built one, released when its load failed
    frame.loaded = nullptr;
    if (frame.release != nullptr) frame.release();
}

namespace {

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace

ModuleFrame make_frame(const char *full_name, const char *short_name, int (*body)(PyObject *module),
                       ReleaseFn release, CreateSlot create, ExecSlot exec, FreeSlot free) {
    return ModuleFrame{
        .def =
            {
                .m_base = PyModuleDef_HEAD_INIT,
                .m_name = full_name,
                .m_doc = nullptr,
                .m_size = 0,
                .m_methods = no_methods,
                .m_slots = nullptr,  // points at the frame's own slots, set by PyInit
                .m_traverse = nullptr,
                .m_clear = nullptr,
                .m_free = free,
            },
        .full_name = full_name,
        .short_name = short_name,
        .body = body,
        .release = release,
        .module = nullptr,
        .loaded = nullptr,
        .executed = false,
        .interpreter_id = -1,
        .slots =
            {
                {Py_mod_create, reinterpret_cast<void *>(create)},
                {Py_mod_exec, reinterpret_cast<void *>(exec)},
                {0, nullptr},
            },
    };
}

int add_function(PyObject *module, PyMethodDef *def) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    Ref func = Ref::steal(PyCFunction_NewEx(def, nullptr, module_name.get()));
    if (!func) return -1;
    return PyModule_AddObjectRef(module, def->ml_name, func.get());
}

int add_type(PyObject *module, const char *name, PyTypeObject *type) {
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject *>(type));
}

}  // namespace frame

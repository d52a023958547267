// Traceback entries for native functions.
#pragma once

#include <Python.h>

namespace frame {

// Adds a traceback entry `name` to the exception being raised.
void add_traceback(const char *name, const char *file = "", int line = 0);

// `file` from its last "src/" path component on: the compiler names sources relative to
// the build directory ("../../src/_quillet/serialize.cpp"), tracebacks name them as the
// source tree does. A path without such a component is kept whole.
constexpr const char *source_path(const char *file) noexcept {
    const char *start = file;
    for (const char *p = file; *p != '\0'; ++p) {
        if ((p == file || p[-1] == '/') && p[0] == 's' && p[1] == 'r' && p[2] == 'c' && p[3] == '/')
            start = p;
    }
    return start;
}

// A place in the source: taking one costs two stores; the path is cut only when an
// entry is made. The callers below take it from
// __builtin_FILE and __builtin_LINE as default arguments, which name the caller's line
// (std::source_location does the same, but clangd 14 cannot read it).
struct Site {
    const char *file;
    int line;
};

// Marks the path that calls it as rarely taken: the compiler moves such paths out of the
// hot code, which then spans fewer cache lines.
[[gnu::cold, gnu::noinline]] inline void failing() noexcept {
    asm volatile("");
}

// Scope guard: when the scope is left with an exception set, the exception gains a
// traceback entry named after the function. Declare it first in a function so that
// every failing return path is covered, including those of callees. The entry shows the
// guard's line, or the line of the failing return that went through fail() or fail_null().
class Traced {
  public:
    explicit Traced(const char *name, const char *file = __builtin_FILE(),
                    int line = __builtin_LINE()) noexcept
        : name_(name), where_{file, line} {}
    Traced(const Traced &) = delete;
    Traced &operator=(const Traced &) = delete;
    ~Traced() {
        if (PyErr_Occurred()) add_traceback(name_, source_path(where_.file), where_.line);
    }

    // `return traced.fail();` in place of `return -1;`: the entry names this line.
    int fail(const char *file = __builtin_FILE(), int line = __builtin_LINE()) noexcept {
        failing();
        where_ = {file, line};
        return -1;
    }
    // `return traced.fail_null();` in place of `return nullptr;`.
    std::nullptr_t fail_null(const char *file = __builtin_FILE(),
                             int line = __builtin_LINE()) noexcept {
        failing();
        where_ = {file, line};
        return nullptr;
    }

  private:
    const char *name_;
    Site where_;
};

}  // namespace frame

// Traceback entries for native functions.
#pragma once

#include <Python.h>

#include <source_location>

namespace frame {

// Adds a traceback entry `name` to the exception being raised.
void add_traceback(const char *name, const char *file = "", int line = 0);

// Scope guard: when the scope is left with an exception set, the exception gains a
// traceback entry named after the function. Declare it first in a function so that
// every failing return path is covered, including those of callees.
class Traced {
  public:
    explicit Traced(const char *name,
                    std::source_location where = std::source_location::current()) noexcept
        : name_(name), where_(where) {}
    Traced(const Traced &) = delete;
    Traced &operator=(const Traced &) = delete;
    ~Traced() {
        if (PyErr_Occurred()) add_traceback(name_, where_.file_name(), int(where_.line()));
    }

  private:
    const char *name_;
    std::source_location where_;
};

}  // namespace frame

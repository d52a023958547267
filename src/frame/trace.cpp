/*
 * Hands traceback entries from Traced guards to CPython's private helper.
 */
#include "trace.h"

namespace frame {

void add_traceback(const char *name, const char *file, int line) {
    // Needs an exception already set; ~Traced checks this first.
    _PyTraceback_Add(name, file, line);
}

}  // namespace frame

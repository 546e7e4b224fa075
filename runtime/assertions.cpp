#include "runtime/assertions.hpp"

namespace rt {

// sys.flags.optimize: read on every assert, as the interpreter's own flag.
bool assertions_enabled() { return Py_OptimizeFlag == 0; }

void raise_assertion(Obj message) {
  PyErr_SetObject(PyExc_AssertionError, message.get());
  throw Error{};
}

}  // namespace rt

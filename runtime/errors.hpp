// Errors that module code raises: the raise statement, messages of the
// module's table, assertions, and the checks of local variables.
#pragma once
#include "runtime/object.hpp"

namespace rt {

// ----- raising -----
// Sets `type` with the formatted message (PyErr_Format rules) and throws.
[[noreturn]] void raise(PyObject* type, const char* format, ...);
// raise <type>(<message>), the message formatted from a text of the
// module's table by the interpreter's format rules (PyErr_Format).
[[noreturn]] void raise_message(PyObject* type, Str format, ...);
// The text of the module's table formatted by the same rules.
Ref formatted(Str format, ...);
// raise <object>: an instance with its own type; a class is called with no
// arguments first; anything else is a TypeError.
[[noreturn]] void raise_object(Obj exception);
// raise <exception> from <cause>: as raise_object, with the cause as the new
// exception's __cause__ (its context is the handled exception, as always):
// a cause class is called with no arguments, None sets no cause, and
// anything but an exception instance is a TypeError.
[[noreturn]] void raise_from(Obj exception, Obj cause);

// ----- the assert statement -----
// False when the interpreter runs with assertions disabled (python -O), in
// which case an assert statement evaluates nothing.
bool assertions_enabled();
// raise AssertionError(message)
[[noreturn]] void raise_assertion(Obj message);

// ----- local variables -----
// A local variable that may be unbound on the path taken: the value, or
// UnboundLocalError naming `name` when nothing was assigned to it.
Obj assigned(const Ref& local, Str name);
// A value assigned to a local declared as a list: exactly a list or None (a
// subclass of list does not pass), returned unchanged; otherwise TypeError
// naming the value's type.
Ref declared_list(Ref value);

}  // namespace rt

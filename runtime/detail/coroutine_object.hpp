// The coroutine object of module coroutine functions: its layout, and what
// its protocol (coroutine.cpp), its type (coroutine_type.cpp) and an await
// (awaiting.cpp) share.
#pragma once
#include <cstdint>

#include "runtime/coroutine.hpp"

namespace rt::detail {

enum class CoroutineState : uint8_t { fresh, suspended, running, finished };

struct CoroutineObject {
  PyObject_HEAD
  Frame frame;         // the routine and the line it is at
  PyObject* function;  // the function object called (keeps frame.function alive)
  PyObject* name;      // the routine's name and qualified name
  PyObject* qualname;
  PyObject* arguments;  // tuple of the bound arguments the body reads
  Async::Handle body;   // null once finished
  // The awaited iterator while the await is pending. A send takes it out
  // for the time it runs: the coroutine then runs, and the interpreter's
  // cr_await and its refusal of a second awaiter see no await.
  PyObject* delegate;
  PyObject* yielded;  // what the delegate yielded, until it is handed out
  PyObject* resumed;  // the awaited value, until the body takes it
  PyObject* weakrefs;
  PyObject* shown_frame;  // what cr_frame gave, until the body ends
  PyObject* origin;       // cr_origin: where it was made, when that is tracked
  bool resume_failed;     // the await raises the pending exception instead
  CoroutineState state;
};

inline CoroutineObject* as_coroutine(PyObject* o) { return reinterpret_cast<CoroutineObject*>(o); }

// The coroutine object type once made (on the first call of a coroutine
// function), else null.
extern PyTypeObject* coroutine_object_type;

// A coroutine whose await is pending has its awaiter: a second one is
// refused, whatever kind of awaiter it is.
bool refuse_second_awaiter(CoroutineObject* co);
// What the await of a finished delegate gives the body: its return value,
// or the pending exception.
void settle_await(CoroutineObject* co, PySendResult r, PyObject* value);

// Brings the frame cr_frame gave, if any, to where the body is: started or
// not, and the line of its statement.
void update_shown_frame(CoroutineObject* co);

// The protocol (coroutine.cpp) as the type's slots and methods call it.
// finish() ends the body for good and releases what it still held.
void finish(CoroutineObject* co);
PySendResult coroutine_am_send(PyObject* self, PyObject* value, PyObject** result);
PyObject* coroutine_send(PyObject* self, PyObject* value);
PyObject* coroutine_throw(PyObject* self, PyObject* args);
PyObject* coroutine_close(PyObject* self, PyObject*);

}  // namespace rt::detail

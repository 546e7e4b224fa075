#include "runtime/finally.hpp"

namespace rt {
namespace detail {

TakenError take_error() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr) PyException_SetTraceback(value, tb);
  return {Ref::maybe(type), Ref::maybe(value), Ref::maybe(tb)};
}

void TakenError::put_back() { PyErr_Restore(type.release(), value.release(), traceback.release()); }

HandledFor::HandledFor(Obj type, Obj value, Obj traceback) {
  PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_traceback_);
  Py_XINCREF(type.get());
  Py_XINCREF(value.get());
  Py_XINCREF(traceback.get());
  PyErr_SetExcInfo(type.get(), value.get(), traceback.get());
}

HandledFor::~HandledFor() { PyErr_SetExcInfo(saved_type_, saved_value_, saved_traceback_); }

SetAside::SetAside(const Frame& f)
    : pending_(take_error()), line_(f.line), handled_(pending_.type, pending_.value, pending_.traceback) {}

void SetAside::restore(Frame& f) {
  f.at(line_);
  pending_.put_back();
  throw Error{};
}

void SetAside::chain(const Frame& f) {
  TakenError later = take_error();
  // The first exception left the frame at its own line.
  pending_.put_back();
  Frame at_raise = f;
  at_raise.line = line_;
  at_raise.failed();
  TakenError first = take_error();
  // Raised while the first was handled, its chain already leads there,
  // unless it was raised again as it was (or is the first itself).
  Ref context = Ref::maybe(PyException_GetContext(later.value.get()));
  if (context.empty() && !later.value.is(first.value)) {
    PyException_SetContext(later.value.get(), first.value.release());
  }
  later.put_back();
  throw Error{};
}

}  // namespace detail
}  // namespace rt

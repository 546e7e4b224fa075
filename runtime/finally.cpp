#include "runtime/finally.hpp"

namespace rt {
namespace detail {

HandledFor::HandledFor(Obj type, Obj value, Obj traceback) {
  PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_traceback_);
  Py_XINCREF(type.get());
  Py_XINCREF(value.get());
  Py_XINCREF(traceback.get());
  PyErr_SetExcInfo(type.get(), value.get(), traceback.get());
}

HandledFor::~HandledFor() { PyErr_SetExcInfo(saved_type_, saved_value_, saved_traceback_); }

SetAside::SetAside(const Frame& f) : line_(f.line) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  type_ = Ref::maybe(type);
  value_ = Ref::maybe(value);
  traceback_ = Ref::maybe(tb);
  handled_.emplace(type_, value_, traceback_);
}

void SetAside::restore(Frame& f) {
  f.at(line_);
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
  throw Error{};
}

void SetAside::chain(const Frame& f) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref later_type = Ref::maybe(type), later = Ref::maybe(value), later_tb = Ref::maybe(tb);
  // The first exception left the frame at its own line.
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
  Frame at_raise = f;
  at_raise.line = line_;
  at_raise.failed();
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  Ref first = Ref::maybe(value);
  // Raised while the first was handled, its chain already leads there,
  // unless it was raised again as it was (or is the first itself).
  Ref context = Ref::maybe(PyException_GetContext(later.get()));
  if (context.empty() && !later.is(first)) PyException_SetContext(later.get(), first.release());
  if (later_tb.get() != nullptr) PyException_SetTraceback(later.get(), later_tb.get());
  PyErr_Restore(later_type.release(), later.release(), later_tb.release());
  throw Error{};
}

}  // namespace detail
}  // namespace rt

#include "runtime/finally.hpp"

namespace rt {
namespace detail {

SetAside::SetAside(const Frame& f) : line_(f.line) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  type_ = Ref::maybe(type);
  value_ = Ref::maybe(value);
  traceback_ = Ref::maybe(tb);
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
  PyException_SetContext(later.get(), value);  // steals value
  if (later_tb.get() != nullptr) PyException_SetTraceback(later.get(), later_tb.get());
  PyErr_Restore(later_type.release(), later.release(), later_tb.release());
  throw Error{};
}

}  // namespace detail
}  // namespace rt

#include "runtime/control.hpp"

#include "runtime/calls.hpp"
#include "runtime/detail/private_api.hpp"
#include "runtime/detail/state.hpp"
#include "runtime/detail/texts.hpp"
#include "runtime/errors.hpp"
#include "runtime/module.hpp"

namespace rt {

bool exception_matches(Obj classes) {
  PyObject* pending = PyErr_Occurred();
  return pending != nullptr && PyErr_GivenExceptionMatches(pending, classes.get());
}

namespace detail {
namespace {
bool global_matches(Frame& f, Str name, int clause_line) {
  TakenError pending = take_error();
  Ref classes;
  try {
    classes = global(name);
  } catch (...) {
    set_error_from_current_exception();
    TakenError lookup = take_error();
    // The entry that Handled would have added, had the clause been reached.
    pending.put_back();
    f.failed();
    pending = take_error();
    PyException_SetContext(lookup.value.get(), pending.value.release());
    lookup.put_back();
    f.at(clause_line);
    throw Error{};
  }
  pending.put_back();
  return exception_matches(classes);
}
}  // namespace

bool clause_matches(Frame& f, const ExceptTest& test) {
  switch (test.kind) {
    case ExceptTest::any_exception:
      return PyErr_Occurred() != nullptr;
    case ExceptTest::class_or_tuple:
      return exception_matches(test.classes);
    case ExceptTest::module_global:
      return global_matches(f, test.name, test.line);
  }
  return false;
}

void discard_exception() { PyErr_Clear(); }
}  // namespace detail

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

}  // namespace detail

// The traceback entry for the raising line is added before the exception is
// taken, as the interpreter adds it when the exception leaves the statement.
static detail::TakenError caught_at(const Frame& f) {
  f.failed();
  return detail::take_error();
}

Handled::Handled(const Frame& f) : caught_(caught_at(f)), handled_(caught_.type, caught_.value, caught_.traceback) {}

Handled::~Handled() = default;

void Handled::reraise() {
  detail::TakenError again = caught_;
  again.put_back();
  throw Error{};
}

namespace detail {

namespace {
// A special method looked up on the type, as the interpreter does for `with`.
Ref special(Obj manager, int name) {
  PyObject* found = _PyType_Lookup(Py_TYPE(manager.get()), text_name(name));
  if (found == nullptr) raise(PyExc_AttributeError, "%s", text(name));
  descrgetfunc get = Py_TYPE(found)->tp_descr_get;
  if (get == nullptr) return Ref::borrow(found);
  return Ref::steal(get(found, manager.get(), reinterpret_cast<PyObject*>(Py_TYPE(manager.get()))));
}
}  // namespace

WithExit enter_with(Obj manager, Ref* value) {
  // The exit operation is looked up first: with neither present the error
  // names __exit__, and a binding descriptor sees that order.
  WithExit w{special(manager, T::exit_method)};
  Ref enter = special(manager, T::enter_method);
  *value = enter();
  return w;
}

bool exit_with_error(WithExit& w) {
  TakenError e = take_error();
  // The exception is the handled one while __exit__ runs, as in the
  // interpreter's own with statement.
  HandledFor handled(e.type, e.value, e.traceback);
  Ref suppressed = w.exit(e.type.empty() ? Obj(Py_None) : Obj(e.type), e.value.empty() ? Obj(Py_None) : Obj(e.value),
                          e.traceback.empty() ? Obj(Py_None) : Obj(e.traceback));
  if (truth(suppressed)) return true;
  e.put_back();
  return false;
}

void exit_with_success(WithExit& w) { w.exit(Py_None, Py_None, Py_None); }

// ----- try/finally -----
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

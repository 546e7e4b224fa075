// Control flow of module code: try/except, `with` and try/finally.
#pragma once
#include <utility>

#include "runtime/function.hpp"
#include "runtime/object.hpp"

namespace rt {

// ----- try/except -----
// The first statement of an except clause of module code, which catches
// with `catch (...)`: a C++ exception other than Error (std::bad_alloc from
// a container, say) becomes the interpreter's error where it is caught, so
// the clause tests and handles it as the interpreter would. A bare `throw;`
// of the clause then carries that error on.
void caught() noexcept;
// Whether the pending exception matches a class or a tuple of classes.
bool exception_matches(Obj classes);
// `except <name>:` for a module-level name, the clause at `clause_line`:
// the name is looked up with the pending exception set aside, as the
// interpreter evaluates an except clause. A failing look-up raises its own
// error at the clause's line, chained to the pending one, which first gets
// the traceback entry of the line that raised it.
bool exception_matches_global(Frame& f, Str name, int clause_line);
// An except clause whose handler does not look at the exception: drops the
// pending exception without a traceback entry or a handled exception.
void discard_exception();

namespace detail {
// The pending exception taken out of the raising state, normalized, with its
// traceback attached to the value (as a handler sees it).
struct TakenError {
  Ref type, value, traceback;
  // Makes it the pending exception again.
  void put_back();
};
TakenError take_error();

// An exception made the handled one (sys.exc_info(), and so the context of
// what is raised meanwhile) for the life of this object; the one handled
// before comes back when it ends. Any of the three may be null.
class HandledFor {
 public:
  HandledFor(Obj type, Obj value, Obj traceback);
  ~HandledFor();
  HandledFor(const HandledFor&) = delete;
  HandledFor& operator=(const HandledFor&) = delete;

 private:
  PyObject *saved_type_, *saved_value_, *saved_traceback_;
};

}  // namespace detail

// An except clause that matched: use inside `catch (...)` after caught()
// and exception_matches(). It adds the traceback entry for the line that
// raised, takes the exception out of the raising state and makes it the
// handled one (sys.exc_info()); the previously handled exception is restored
// when the handler ends, however it ends.
class Handled {
 public:
  explicit Handled(const Frame& f);
  ~Handled();
  Handled(const Handled&) = delete;
  Handled& operator=(const Handled&) = delete;

  Obj value() const { return caught_.value; }
  // `raise` inside the handler: the same object, with its traceback.
  [[noreturn]] void reraise();

 private:
  detail::TakenError caught_;
  detail::HandledFor handled_;
};

// ----- with -----
// with <manager> as <value>: body(value). __exit__ gets the exception when
// the body fails (any C++ exception of the body is made the interpreter's
// error first) and suppresses it by returning a true value. A failing body
// keeps the entry of its failing line; __exit__ runs at `exit_line` (its
// own failure is reported there); an exception it declines is raised again
// at `reraise_line`.
template <class Body>
void with(Frame& f, Obj manager, int exit_line, int reraise_line, Body&& body);

namespace detail {
struct WithExit {
  Ref exit;
};
WithExit enter_with(Obj manager, Ref* value);
// Calls __exit__ for the pending exception; returns true when it suppressed
// it (the exception is then cleared).
bool exit_with_error(WithExit& w);
void exit_with_success(WithExit& w);
}  // namespace detail

template <class Body>
void with(Frame& f, Obj manager, int exit_line, int reraise_line, Body&& body) {
  Ref value;
  detail::WithExit w = detail::enter_with(manager, &value);
  try {
    body(static_cast<Obj>(value));
  } catch (...) {
    detail::set_error_from_current_exception();
    f.failed();
    f.at(exit_line);
    if (detail::exit_with_error(w)) return;
    f.at(reraise_line);
    throw Error{};
  }
  f.at(exit_line);
  detail::exit_with_success(w);
}

// ----- try/finally -----
namespace detail {
// The pending exception, taken out of the raising state while a clean-up
// runs, and the line of the statement that raised it. Meanwhile it is the
// handled exception (sys.exc_info(), the context of what the clean-up
// raises), as in the interpreter's finally; the previous one comes back
// with the end of the clean-up.
class SetAside {
 public:
  explicit SetAside(const Frame& f);
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;
  // Raises it again where it was raised.
  [[noreturn]] void restore(Frame& f);
  // The clean-up failed too: its exception goes on, with this one (and its
  // traceback entry) at the end of its chain of contexts.
  [[noreturn]] void chain(const Frame& f);

 private:
  TakenError pending_;
  int line_;
  HandledFor handled_;
};
}  // namespace detail

// try: body() finally: cleanup(). When the body fails, its exception waits
// while cleanup runs and then propagates from the line that raised it. A C++
// exception of either is made the interpreter's error where it is caught.
template <class Body, class Cleanup>
void try_finally(Frame& f, Body&& body, Cleanup&& cleanup) {
  try {
    body();
  } catch (...) {
    detail::set_error_from_current_exception();
    detail::SetAside pending(f);
    try {
      cleanup();
    } catch (...) {
      detail::set_error_from_current_exception();
      pending.chain(f);
    }
    pending.restore(f);
  }
  cleanup();
}

}  // namespace rt

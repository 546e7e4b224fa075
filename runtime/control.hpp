// Control flow of module code: try/except, `with` and try/finally.
#pragma once
#include <cstdint>
#include <type_traits>
#include <utility>

#include "runtime/function.hpp"
#include "runtime/object.hpp"

namespace rt {

// ----- try/except -----
// Whether the pending exception matches a class or a tuple of classes.
bool exception_matches(Obj classes);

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

// An except clause that matched, for the life of its handler. It adds the
// traceback entry for the line that raised, takes the exception out of the
// raising state and makes it the handled one (sys.exc_info()); the
// previously handled exception is restored when the handler ends, however
// it ends. try_except makes it; a handler may take it to re-raise.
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

namespace detail {
// What an except clause tests, and the clause's line: the frame is there
// from the match until the handler's first statement.
struct ExceptTest {
  enum Kind : uint8_t { any_exception, class_or_tuple, module_global } kind;
  int line;
  PyObject* classes;  // for class_or_tuple
  Str name;           // for module_global
};
// Whether the pending exception is one the clause catches. A module global
// is looked up with the pending exception set aside, as the interpreter
// evaluates an except clause; a failing look-up raises its own error at the
// clause's line, chained to the pending one, which first gets the traceback
// entry of the line that raised it.
bool clause_matches(Frame& f, const ExceptTest& test);
void discard_exception();
}  // namespace detail

template <class Handler, bool Drops = false>
struct ExceptClause {
  detail::ExceptTest test;
  Handler handler;
};

// except <classes> [as name]: handler, the clause at `line`. The handler
// takes the exception bound (Obj), the Handled clause (to re-raise it), or
// nothing.
template <class Handler>
ExceptClause<Handler> except(int line, Obj classes, Handler handler) {
  return {{detail::ExceptTest::class_or_tuple, line, classes.get(), {}}, std::move(handler)};
}
// except <name> [as name]: handler, for a module global `name`.
template <class Handler>
ExceptClause<Handler> except_global(int line, Str name, Handler handler) {
  return {{detail::ExceptTest::module_global, line, nullptr, name}, std::move(handler)};
}
// except: handler (every exception, BaseException included).
template <class Handler>
ExceptClause<Handler> except_any(int line, Handler handler) {
  return {{detail::ExceptTest::any_exception, line, nullptr, {}}, std::move(handler)};
}
// except <classes>: handler, where nothing the handler does can observe the
// exception (it returns a constant, say): the exception is dropped first,
// with no traceback entry and no handled exception. The handler takes
// nothing.
template <class Handler>
ExceptClause<Handler, true> except_dropped(int line, Obj classes, Handler handler) {
  static_assert(std::is_invocable_v<Handler&>, "the handler of a dropped exception takes nothing");
  return {{detail::ExceptTest::class_or_tuple, line, classes.get(), {}}, std::move(handler)};
}

namespace detail {
// What a handler gives, with what it takes.
template <class Handler>
struct Handling {
  static constexpr bool takes_clause = std::is_invocable_v<Handler&, Handled&>;
  static constexpr bool takes_value = !takes_clause && std::is_invocable_v<Handler&, Obj>;
  static auto result() {
    if constexpr (takes_clause) {
      return std::type_identity<std::invoke_result_t<Handler&, Handled&>>{};
    } else if constexpr (takes_value) {
      return std::type_identity<std::invoke_result_t<Handler&, Obj>>{};
    } else {
      return std::type_identity<std::invoke_result_t<Handler&>>{};
    }
  }
};
template <class Clause>
using HandlerResult = typename decltype(Handling<decltype(std::declval<Clause&>().handler)>::result())::type;

template <class R, class Handler, bool Drops>
R run_handler(Frame& f, ExceptClause<Handler, Drops>& c) {
  if constexpr (Drops) {
    discard_exception();
    f.at(c.test.line);
    return c.handler();
  } else {
    Handled handled(f);
    f.at(c.test.line);
    if constexpr (Handling<Handler>::takes_clause) {
      return c.handler(handled);
    } else if constexpr (Handling<Handler>::takes_value) {
      return c.handler(handled.value());
    } else {
      return c.handler();
    }
  }
}

template <class R, class Clause, class... Rest>
R first_matching(Frame& f, Clause& clause, Rest&... rest) {
  if (clause_matches(f, clause.test)) return run_handler<R>(f, clause);
  if constexpr (sizeof...(Rest) > 0) {
    return first_matching<R>(f, rest...);
  } else {
    throw Error{};
  }
}
}  // namespace detail

// The except clauses of a try statement, as the whole of the `catch (...)`
// of its try block: the first clause that matches handles the exception and
// gives the result; when none does, the exception goes on unchanged. A C++
// exception other than Error (std::bad_alloc from a container, say) is the
// interpreter's error (MemoryError) before the clauses test it. Written out
// only in a coroutine, whose try block may await where a lambda cannot:
//
//   } catch (...) {
//     co_return except_clauses(f, except(34, PyExc_Exception, [&](Obj error) { ... }));
//   }
//
// No handler can await, so no handled exception stays set while the
// coroutine is suspended.
template <class... Clauses>
auto except_clauses(Frame& f, Clauses&&... clauses) -> std::common_type_t<detail::HandlerResult<Clauses>...> {
  detail::set_error_from_current_exception();
  return detail::first_matching<std::common_type_t<detail::HandlerResult<Clauses>...>>(f, clauses...);
}

// try: body() except ...: the try statement. Its result is the body's, or
// that of the handler that ran; they must agree (a handler that returns
// from the routine where the body goes on can say so with a flag).
//
//   return try_except(
//       f, [&] { f.at(33); ...; return result; },
//       except(39, PyExc_Exception, [&] { f.at(39); return list({}); }));
template <class Body, class... Clauses>
auto try_except(Frame& f, Body&& body, Clauses&&... clauses)
    -> std::common_type_t<std::invoke_result_t<Body&>, detail::HandlerResult<Clauses>...> {
  try {
    return body();
  } catch (...) {
    return except_clauses(f, clauses...);
  }
}

// ----- nested frames -----
// The code of a nested frame, run where it stands (a generator expression
// that all() takes at once, say): an exception leaving it first gets the
// traceback entry of `inner`, as it would leaving that frame.
template <class Body>
auto in_frame(const Frame& inner, Body&& body) {
  try {
    return body();
  } catch (...) {
    detail::set_error_from_current_exception();
    inner.failed();
    throw Error{};
  }
}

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

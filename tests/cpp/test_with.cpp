// with, try/except and the call boundary: __exit__ runs however the body
// ends and gets the exception the interpreter would hand it; an except
// clause matches, handles and restores as the interpreter's does; and no
// C++ exception (std::bad_alloc, say) passes a clause or a boundary as
// anything but the interpreter's error.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "rt_test_strings.h"
#include "runtime/control.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/detail/state.hpp"

namespace {
using rt::Ref;

const char* const kManager = R"(
class Manager:
    def __init__(self, suppress):
        self.suppress = suppress
        self.log = []
    def __enter__(self):
        self.log.append("enter")
        return "entered"
    def __exit__(self, kind, value, tb):
        self.log.append(kind.__name__ if kind is not None else "no error")
        return self.suppress
)";

enum class Body { returns, raises, throws_bad_alloc };

struct Outcome {
  std::string error;  // "" when with returned normally
  std::string log;    // what the manager saw, joined by spaces
  int line;           // the frame's line afterwards
};

Outcome run_with(Body body, bool suppress) {
  Ref ns = rt::dict();
  PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins());
  Ref done = Ref::maybe(PyRun_String(kManager, Py_file_input, ns.get(), ns.get()));
  if (done.empty()) return {"setup: " + testing_rt::take_error(), "", 0};
  Ref manager =
      Ref::steal(PyObject_CallFunction(PyDict_GetItemString(ns.get(), "Manager"), "O", suppress ? Py_True : Py_False));
  rt::Frame f;
  Outcome out{};
  try {
    rt::with(f, manager, 30, 31, [&](rt::Obj value) {
      f.at(20);
      EXPECT_EQ(std::string(PyUnicode_AsUTF8(value.get())), "entered");
      if (body == Body::raises) rt::raise(PyExc_KeyError, "from the body");
      if (body == Body::throws_bad_alloc) throw std::bad_alloc();
    });
  } catch (const rt::Error&) {
    out.error = testing_rt::take_error();
  } catch (const std::bad_alloc&) {
    out.error = "std::bad_alloc left the with";
  }
  Ref log = Ref::steal(PyRun_String("' '.join(m.log)", Py_eval_input, ns.get(),
                                    Ref::steal(Py_BuildValue("{s:O}", "m", manager.get())).get()));
  out.log = PyUnicode_AsUTF8(log.get());
  out.line = f.line;
  return out;
}

TEST(With, ExitRunsForEveryEndOfTheBody) {
  struct Case {
    Body body;
    bool suppress;
    const char* error;
    const char* log;
    int line;
  };
  const Case cases[] = {
      {Body::returns, false, "", "enter no error", 30},
      {Body::raises, false, "KeyError: 'from the body'", "enter KeyError", 31},
      {Body::raises, true, "", "enter KeyError", 30},
      {Body::throws_bad_alloc, false, "MemoryError: ", "enter MemoryError", 31},
      {Body::throws_bad_alloc, true, "", "enter MemoryError", 30},
  };
  for (const Case& c : cases) {
    Outcome got = run_with(c.body, c.suppress);
    SCOPED_TRACE(std::string("body ") + std::to_string(static_cast<int>(c.body)) + (c.suppress ? " suppressed" : ""));
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.log, c.log);
    EXPECT_EQ(got.line, c.line);
    EXPECT_EQ(PyErr_Occurred(), nullptr);
  }
}

}  // namespace

namespace {
using namespace rt;
using namespace rt_test;

// The routine the clauses run in: its failures get traceback entries.
const FunctionDef probe_def{.name = S::probe, .qualname = S::probe, .line = 1};

// The lines of an exception's traceback entries, oldest first.
std::vector<int> entry_lines(Obj exception) {
  std::vector<int> lines;
  Ref tb = Ref::maybe(PyException_GetTraceback(exception.get()));
  for (PyObject* t = tb.get(); t != nullptr;
       t = reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(t)->tb_next)) {
    lines.push_back(reinterpret_cast<PyTracebackObject*>(t)->tb_lineno);
  }
  return lines;
}

std::string type_name(Obj o) { return o.get() == nullptr ? "-" : Py_TYPE(o.get())->tp_name; }

// The handled exception (sys.exc_info()), its type's name or "-".
std::string handled_now() {
  PyObject *type, *value, *tb;
  PyErr_GetExcInfo(&type, &value, &tb);
  Ref held = Ref::maybe(value);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return type_name(held);
}

enum class Raise { nothing, key_error, bad_alloc, interrupt };

// The try block: raises at line 12.
Ref body_of(Frame& f, Raise r) {
  f.at(12);
  switch (r) {
    case Raise::nothing:
      break;
    case Raise::key_error:
      raise(PyExc_KeyError, "from the body");
    case Raise::bad_alloc:
      throw std::bad_alloc();
    case Raise::interrupt:
      raise(PyExc_KeyboardInterrupt, "stop");
  }
  return Ref::steal(PyUnicode_FromString("body"));
}

enum class Clauses {
  key_error,       // except KeyError as e (at 40)
  tuple,           // except (ValueError, KeyError) as e
  value_error,     // except ValueError as e
  second,          // except ValueError as e (40) / except LookupError as e (42)
  exception,       // except Exception as e
  any,             // except: (the clause itself, for its value)
  any_reraised,    // except: raise
  dropped,         // except Exception: (a handler that cannot see it)
  global_class,    // except <global alpha, bound to KeyError> as e
  global_missing,  // except <global beta, unbound> as e
  handler_raises,  // except KeyError: raise RuntimeError (at 41)
};

struct ClauseOutcome {
  std::string result;      // what try_except gave, or the type of what went on
  std::string seen;        // what the handler saw: "<bound> <handled> <frame line>"
  std::vector<int> lines;  // the entries of the exception handled or gone on
  std::string context;     // of what went on, with its entries' lines
  int line;                // the frame's afterwards
  std::string handled_after;
};

// try: body  except ...: the handler notes what it sees and returns at 41.
ClauseOutcome run_clauses(Raise r, Clauses c) {
  Frame f{&probe_def, nullptr, 0};
  ClauseOutcome out;
  Ref caught;
  auto note = [&](Obj bound) {
    if (bound.get() != nullptr) caught = Ref::borrow(bound.get());
    out.seen = type_name(bound) + " " + handled_now() + " " + std::to_string(f.line);
    f.at(41);
    return Ref::steal(PyUnicode_FromString("handler"));
  };
  auto bound = [&](Obj e) { return note(e); };
  auto body = [&] { return body_of(f, r); };
  Ref lookup_error = Ref::borrow(PyExc_LookupError);
  Ref pair = tuple({PyExc_ValueError, PyExc_KeyError});
  // An outer handled exception, which every handler's end restores.
  Ref outer = Ref::steal(PyObject_CallFunction(PyExc_ValueError, "s", "outer"));
  PyErr_SetExcInfo(Ref::borrow(PyExc_ValueError).release(), Ref(outer).release(), nullptr);
  try {
    Ref result;
    switch (c) {
      case Clauses::key_error:
        result = try_except(f, body, except(40, PyExc_KeyError, bound));
        break;
      case Clauses::tuple:
        result = try_except(f, body, except(40, pair, bound));
        break;
      case Clauses::value_error:
        result = try_except(f, body, except(40, PyExc_ValueError, bound));
        break;
      case Clauses::second:
        result = try_except(f, body, except(40, PyExc_ValueError, bound), except(42, lookup_error, bound));
        break;
      case Clauses::exception:
        result = try_except(f, body, except(40, PyExc_Exception, bound));
        break;
      case Clauses::any:
        result = try_except(f, body, except_any(40, [&](Handled& h) { return note(h.value()); }));
        break;
      case Clauses::any_reraised:
        result = try_except(f, body, except_any(40, [&](Handled& h) -> Ref {
                              note(h.value());
                              h.reraise();
                            }));
        break;
      case Clauses::dropped:
        result = try_except(f, body, except_dropped(40, PyExc_Exception, [&] { return note(nullptr); }));
        break;
      case Clauses::global_class:
        result = try_except(f, body, except_global(40, S::alpha, bound));
        break;
      case Clauses::global_missing:
        result = try_except(f, body, except_global(40, S::beta, bound));
        break;
      case Clauses::handler_raises:
        result = try_except(f, body, except(40, PyExc_KeyError, [&](Obj e) -> Ref {
                              note(e);
                              raise(PyExc_RuntimeError, "from the handler");
                            }));
        break;
    }
    out.result = PyUnicode_AsUTF8(result.get());
    if (!caught.empty()) out.lines = entry_lines(caught);
  } catch (const Error&) {
    detail::TakenError gone = detail::take_error();
    out.result = type_name(gone.value);
    out.lines = entry_lines(gone.value);
    Ref context = Ref::maybe(PyException_GetContext(gone.value.get()));
    out.context = type_name(context);
    if (!context.empty()) {
      for (int line : entry_lines(context)) out.context += " " + std::to_string(line);
    }
  } catch (const std::bad_alloc&) {
    out.result = "std::bad_alloc left the try";
  }
  out.line = f.line;
  out.handled_after = handled_now();
  PyErr_SetExcInfo(nullptr, nullptr, nullptr);
  return out;
}

// An except clause adds the entry of the raising line (12) to what it
// handles, makes it the handled exception (the outer one, a ValueError,
// comes back after), and leaves the frame at its own line (40) until the
// handler's first statement; what no clause matches goes on unchanged,
// without an entry yet (the boundary adds it once).
TEST(ExceptClause, MatchesHandlesAndRestoresAsTheInterpreter) {
  PyObject* ns = state().ns;
  ASSERT_EQ(PyDict_SetItemString(ns, "alpha", PyExc_KeyError), 0);
  struct Case {
    Raise raise;
    Clauses clauses;
    const char* result;
    const char* seen;
    std::vector<int> lines;
    const char* context;
    int line;
  };
  const Case cases[] = {
      {Raise::nothing, Clauses::exception, "body", "", {}, "", 12},
      {Raise::key_error, Clauses::key_error, "handler", "KeyError KeyError 40", {12}, "", 41},
      {Raise::key_error, Clauses::tuple, "handler", "KeyError KeyError 40", {12}, "", 41},
      {Raise::key_error, Clauses::value_error, "KeyError", "", {}, "ValueError", 12},
      {Raise::key_error, Clauses::second, "handler", "KeyError KeyError 42", {12}, "", 41},
      {Raise::bad_alloc, Clauses::exception, "handler", "MemoryError MemoryError 40", {12}, "", 41},
      {Raise::bad_alloc, Clauses::key_error, "MemoryError", "", {}, "ValueError", 12},
      {Raise::interrupt, Clauses::exception, "KeyboardInterrupt", "", {}, "ValueError", 12},
      {Raise::interrupt, Clauses::any, "handler", "KeyboardInterrupt KeyboardInterrupt 40", {12}, "", 41},
      {Raise::key_error, Clauses::any_reraised, "KeyError", "KeyError KeyError 40", {12}, "ValueError", 41},
      {Raise::key_error, Clauses::dropped, "handler", "- ValueError 40", {}, "", 41},
      {Raise::key_error, Clauses::global_class, "handler", "KeyError KeyError 40", {12}, "", 41},
      {Raise::key_error, Clauses::global_missing, "NameError", "", {}, "KeyError 12", 40},
      {Raise::key_error, Clauses::handler_raises, "RuntimeError", "KeyError KeyError 40", {}, "KeyError 12", 41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.raise)) + " " + std::to_string(static_cast<int>(c.clauses)));
    ClauseOutcome got = run_clauses(c.raise, c.clauses);
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.seen, c.seen);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.context, c.context);
    EXPECT_EQ(got.line, c.line);
    EXPECT_EQ(got.handled_after, "ValueError");
    EXPECT_EQ(PyErr_Occurred(), nullptr);
  }
  ASSERT_EQ(PyDict_DelItemString(ns, "alpha"), 0);
}

// A handler that returns from the routine where the body goes on.
TEST(ExceptClause, AHandlerMayReturnWhereTheBodyGoesOn) {
  for (Raise r : {Raise::nothing, Raise::key_error}) {
    Frame f{&probe_def, nullptr, 0};
    bool returned = try_except(
        f,
        [&] {
          body_of(f, r);
          return false;
        },
        except(40, PyExc_KeyError, [] { return true; }));
    EXPECT_EQ(returned, r == Raise::key_error);
    EXPECT_EQ(PyErr_Occurred(), nullptr);
  }
}

// The code of a nested frame run in place: what leaves it carries the
// nested frame's entry, a C++ exception as the interpreter's error.
TEST(NestedFrame, AnErrorLeavingItGetsItsEntry) {
  const FunctionDef inner_def{.name = S::rest, .qualname = S::rest, .line = 5};
  for (Raise r : {Raise::key_error, Raise::bad_alloc}) {
    Frame outer{&probe_def, nullptr, 0};
    Frame inner{&inner_def, nullptr, 6};
    std::string error;
    std::vector<int> lines;
    try {
      in_frame(inner, [&] { body_of(outer, r); });
    } catch (const Error&) {
      detail::TakenError gone = detail::take_error();
      error = type_name(gone.value);
      lines = entry_lines(gone.value);
    }
    EXPECT_EQ(error, r == Raise::key_error ? "KeyError" : "MemoryError");
    EXPECT_EQ(lines, std::vector<int>{6});
  }
}

// ----- the call boundary -----
// A routine that leaves by std::bad_alloc: the call fails with MemoryError,
// whose entry carries the routine's line.
Ref runs_out(Frame& f) {
  f.at(3);
  throw std::bad_alloc();
}
const FunctionDef runs_out_def = define<runs_out>({.name = S::overflowing, .qualname = S::overflowing, .line = 1});

// async def awaits_then_runs_out(awaited, caught):
//     try:
//         await awaited
//         <std::bad_alloc at line 4>
//     except Exception as e:     (when `caught`)
//         return type(e)
Async awaits_then_runs_out(Frame& f, Obj awaited, Obj caught) {
  try {
    f.at(3);
    co_await Ref::borrow(awaited.get());
    f.at(4);
    throw std::bad_alloc();
  } catch (...) {
    if (!truth(caught)) throw;
    co_return except_clauses(f, except(5, PyExc_Exception, [&](Obj e) {
                               f.at(6);
                               return Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(e.get())));
                             }));
  }
}
constexpr Str coroutine_locals[] = {S::awaited, S::fallback};
const FunctionDef coroutine_def = define_coroutine<awaits_then_runs_out>({
    .name = S::relay,
    .qualname = S::relay,
    .line = 1,
    .sig = {.nargs = 2, .nrequired = 2},
    .locals = coroutine_locals,
});

// Every boundary to the interpreter turns a C++ exception into its error:
// the helper they share, the call of a routine, and the coroutine's body
// and slots.
TEST(CallBoundary, ACppExceptionBecomesTheInterpretersError) {
  struct Case {
    const char* what;
    void (*work)();
    const char* error;
  };
  const Case cases[] = {
      {"Error", [] { raise(PyExc_KeyError, "pending"); }, "KeyError: 'pending'"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, "MemoryError: "},
      {"std::exception", [] { throw std::runtime_error("odd"); }, "SystemError: a C++ exception left module code: odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool failed = false;
    int got = detail::at_boundary(
        [&] {
          c.work();
          return 1;
        },
        [&] {
          failed = true;
          return -1;
        });
    EXPECT_EQ(got, -1);
    EXPECT_TRUE(failed);
    EXPECT_EQ(testing_rt::take_error(), c.error);
  }
  EXPECT_EQ(detail::at_boundary([] { return 1; }, [] { return -1; }), 1);

  Ref function = make_function(runs_out_def);
  PyObject* result = PyObject_CallNoArgs(function.get());
  EXPECT_EQ(result, nullptr);
  detail::TakenError gone = detail::take_error();
  EXPECT_EQ(type_name(gone.value), "MemoryError");
  EXPECT_EQ(entry_lines(gone.value), std::vector<int>{3});

  Ref coroutine_function = make_function(coroutine_def);
  Ref globals = dict();
  globals.set_item(Ref::steal(PyUnicode_FromString("run_out")), coroutine_function);
  globals.set_item(Ref::steal(PyUnicode_FromString("__builtins__")), PyEval_GetBuiltins());
  Ref done = Ref::maybe(PyRun_String(R"(
import sys, types

@types.coroutine
def tick():
    yield

def finish(co):
    co.send(None)
    try:
        co.send(None)
    except StopIteration as e:
        return e.value
    raise AssertionError("the coroutine did not return")

assert finish(run_out(tick(), True)) is MemoryError
assert sys.exc_info() == (None, None, None)
failed = None
try:
    finish(run_out(tick(), False))
except MemoryError as e:
    failed = e
tb = failed.__traceback__
while tb.tb_next is not None:
    tb = tb.tb_next
assert tb.tb_lineno == 4, tb.tb_lineno
)",
                                     Py_file_input, globals.get(), globals.get()));
  EXPECT_FALSE(done.empty()) << testing_rt::take_error();
}

}  // namespace

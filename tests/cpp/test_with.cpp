// with: __exit__ runs however the body ends, a C++ exception of the body
// included, and gets the exception the interpreter would hand it.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "helpers.hpp"
#include "runtime/control.hpp"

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

// An except clause of module code catches with catch (...) and caught():
// a std::bad_alloc is the MemoryError the clause matches, and a clause that
// declines it throws that same error on (the boundary keeps it).
TEST(ExceptClause, ForeignExceptionIsTheInterpretersError) {
  struct Case {
    PyObject* clause;  // what the clause matches
    bool handled;
  };
  const Case cases[] = {{PyExc_Exception, true}, {PyExc_MemoryError, true}, {PyExc_KeyError, false}};
  for (const Case& c : cases) {
    bool handled = false;
    PyObject* declined = nullptr;  // the error the clause threw on (borrowed while pending)
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    try {
      try {
        throw std::bad_alloc();
      } catch (...) {
        rt::caught();
        if (!rt::exception_matches(c.clause)) {
          PyErr_Fetch(&type, &value, &traceback);
          PyErr_NormalizeException(&type, &value, &traceback);
          declined = value;
          PyErr_Restore(type, value, traceback);
          throw;
        }
        rt::discard_exception();
        handled = true;
      }
    } catch (...) {
      rt::detail::set_error_from_current_exception();
      PyErr_Fetch(&type, &value, &traceback);
      EXPECT_TRUE(PyErr_GivenExceptionMatches(type, PyExc_MemoryError));
      EXPECT_EQ(value, declined);
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(traceback);
    }
    EXPECT_EQ(handled, c.handled);
    EXPECT_EQ(PyErr_Occurred(), nullptr);
  }
}

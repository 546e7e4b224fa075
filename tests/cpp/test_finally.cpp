// try/finally: the clean-up runs on both roads and the body's exception
// goes on from its own line, unless the clean-up fails too.
#include <gtest/gtest.h>

#include <new>

#include "helpers.hpp"
#include "runtime/control.hpp"

namespace {

TEST(TryFinally, CleanUpRunsAfterANormalBody) {
  rt::Frame f;
  int order = 0, body = 0, cleanup = 0;
  rt::try_finally(
      f, [&] { body = ++order; }, [&] { cleanup = ++order; });
  EXPECT_EQ(body, 1);
  EXPECT_EQ(cleanup, 2);
}

TEST(TryFinally, TheBodysErrorGoesOnFromItsLineAfterTheCleanUp) {
  rt::Frame f;
  bool cleaned = false;
  std::string error = testing_rt::error_of([&] {
    rt::try_finally(
        f,
        [&] {
          f.at(12);
          rt::raise(PyExc_KeyError, "first");
        },
        [&] {
          EXPECT_EQ(PyErr_Occurred(), nullptr);  // set aside while the clean-up runs
          f.at(40);
          cleaned = true;
        });
  });
  EXPECT_TRUE(cleaned);
  EXPECT_EQ(error, "KeyError: 'first'");
  EXPECT_EQ(f.line, 12);
}

TEST(TryFinally, AFailingCleanUpRaisesItsOwnErrorWithTheFirstAsContext) {
  rt::Frame f;
  PyObject *context = nullptr;
  try {
    rt::try_finally(
        f, [&] { rt::raise(PyExc_KeyError, "first"); },
        [&] {
          f.at(40);
          rt::raise(PyExc_RuntimeError, "second");
        });
  } catch (const rt::Error &) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    EXPECT_EQ(type, PyExc_RuntimeError);
    context = PyException_GetContext(value);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
  }
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(PyErr_GivenExceptionMatches(context, PyExc_KeyError));
  Py_DECREF(context);
  EXPECT_EQ(f.line, 40);
}
// As in the interpreter's finally: the body's exception is the handled one
// while the clean-up runs, so the chain of what the clean-up raises keeps
// its own links (third -> second -> first), and it is no longer handled after.
TEST(TryFinally, TheBodysErrorIsHandledWhileTheCleanUpRuns) {
  rt::Frame f;
  rt::Ref handled_in_cleanup, raised;
  try {
    rt::try_finally(
        f, [&] { rt::raise(PyExc_KeyError, "first"); },
        [&] {
          PyObject *type, *value, *tb;
          PyErr_GetExcInfo(&type, &value, &tb);
          handled_in_cleanup = rt::Ref::maybe(value);
          Py_XDECREF(type);
          Py_XDECREF(tb);
          rt::try_except(
              f, [&] { rt::raise(PyExc_ValueError, "second"); },
              rt::except(41, PyExc_ValueError, [&] { rt::raise(PyExc_RuntimeError, "third"); }));
        });
  } catch (const rt::Error &) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    raised = rt::Ref::maybe(value);
    Py_XDECREF(type);
    Py_XDECREF(tb);
  }
  ASSERT_FALSE(handled_in_cleanup.empty());
  EXPECT_TRUE(PyErr_GivenExceptionMatches(handled_in_cleanup.get(), PyExc_KeyError));
  ASSERT_TRUE(PyErr_GivenExceptionMatches(raised.get(), PyExc_RuntimeError));
  rt::Ref second = rt::Ref::maybe(PyException_GetContext(raised.get()));
  ASSERT_FALSE(second.empty());
  EXPECT_TRUE(PyErr_GivenExceptionMatches(second.get(), PyExc_ValueError));
  rt::Ref first = rt::Ref::maybe(PyException_GetContext(second.get()));
  EXPECT_TRUE(first.is(handled_in_cleanup));
  PyObject *type, *value, *tb;
  PyErr_GetExcInfo(&type, &value, &tb);
  EXPECT_EQ(value, nullptr);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
}

// What the clean-up raises goes on with the body's exception at the end of
// its chain of contexts: linked there when raised (as any error raised while
// the body's is handled), linked by try_finally when it came without one,
// left as it is when it brings its own, and never linked to itself when the
// clean-up raises the body's exception again.
TEST(TryFinally, TheCleanUpsErrorChainsToTheBodysOnce) {
  enum class Cleanup { restores_bare, restores_with_context, raises_the_first_again };
  struct Case {
    Cleanup cleanup;
    const char *error;    // the type of what goes on
    const char *context;  // the type of its context, "-" for none
  };
  const Case cases[] = {
      {Cleanup::restores_bare, "RuntimeError", "KeyError"},
      {Cleanup::restores_with_context, "RuntimeError", "OSError"},
      {Cleanup::raises_the_first_again, "KeyError", "-"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cleanup));
    rt::Frame f;
    rt::Ref first, gone, context;
    try {
      rt::try_finally(
          f,
          [&] {
            f.at(12);
            rt::raise(PyExc_KeyError, "first");
          },
          [&] {
            f.at(40);
            if (c.cleanup == Cleanup::raises_the_first_again) {
              // `raise` in the clean-up: the handled exception again.
              PyObject *type, *value, *tb;
              PyErr_GetExcInfo(&type, &value, &tb);
              first = rt::Ref::maybe(value);
              PyErr_Restore(type, rt::Ref(first).release(), tb);
              throw rt::Error{};
            }
            // Set without the interpreter's chaining, as a C function may.
            rt::Ref later = rt::Ref::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", "second"));
            if (c.cleanup == Cleanup::restores_with_context) {
              PyException_SetContext(later.get(),
                                     rt::Ref::steal(PyObject_CallFunction(PyExc_OSError, "s", "own")).release());
            }
            PyErr_Restore(rt::Ref::borrow(PyExc_RuntimeError).release(), later.release(), nullptr);
            throw rt::Error{};
          });
    } catch (const rt::Error &) {
      rt::detail::TakenError e = rt::detail::take_error();
      gone = e.value;
      context = rt::Ref::maybe(PyException_GetContext(gone.get()));
    }
    ASSERT_FALSE(gone.empty());
    EXPECT_STREQ(Py_TYPE(gone.get())->tp_name, c.error);
    EXPECT_STREQ(context.empty() ? "-" : Py_TYPE(context.get())->tp_name, c.context);
    if (!first.empty()) {
      EXPECT_TRUE(gone.is(first));
    }
    EXPECT_EQ(f.line, 40);
    EXPECT_EQ(PyErr_Occurred(), nullptr);
  }
}

// A C++ exception (std::bad_alloc from a container, say) of the body or the
// clean-up is the interpreter's MemoryError from where it is caught: the
// clean-up still runs and the chain is as for any other error.
TEST(TryFinally, ACppExceptionIsAnInterpreterErrorWhereItIsCaught) {
  struct Case {
    bool body_throws;     // else the body raises KeyError
    bool cleanup_throws;  // else the clean-up returns
    const char *error;
    const char *context;  // of the error that goes on, "" for none
    int line;
  };
  const Case cases[] = {
      {true, false, "MemoryError: ", "", 12},
      {false, true, "MemoryError: ", "KeyError", 40},
      {true, true, "MemoryError: ", "MemoryError", 40},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.body_throws) + std::to_string(c.cleanup_throws));
    rt::Frame f;
    bool cleaned = false;
    std::string error, context;
    try {
      rt::try_finally(
          f,
          [&] {
            f.at(12);
            if (c.body_throws) throw std::bad_alloc();
            rt::raise(PyExc_KeyError, "first");
          },
          [&] {
            EXPECT_EQ(PyErr_Occurred(), nullptr);
            f.at(40);
            cleaned = true;
            if (c.cleanup_throws) throw std::bad_alloc();
          });
    } catch (const rt::Error &) {
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      PyErr_NormalizeException(&type, &value, &tb);
      rt::Ref held = rt::Ref::maybe(value);
      rt::Ref cause = rt::Ref::maybe(PyException_GetContext(value));
      if (!cause.empty()) context = Py_TYPE(cause.get())->tp_name;
      PyErr_Restore(type, held.release(), tb);
      error = testing_rt::take_error();
    } catch (const std::bad_alloc &) {
      error = "std::bad_alloc left the try";
    }
    EXPECT_TRUE(cleaned);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(context, c.context);
    EXPECT_EQ(f.line, c.line);
  }
}
}  // namespace

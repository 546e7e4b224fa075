// try/finally: the clean-up runs on both roads and the body's exception
// goes on from its own line, unless the clean-up fails too.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "runtime/finally.hpp"

namespace {

TEST(TryFinally, CleanUpRunsAfterANormalBody) {
  rt::Frame f;
  int order = 0, body = 0, cleanup = 0;
  rt::try_finally(f, [&] { body = ++order; }, [&] { cleanup = ++order; });
  EXPECT_EQ(body, 1);
  EXPECT_EQ(cleanup, 2);
}

TEST(TryFinally, TheBodysErrorGoesOnFromItsLineAfterTheCleanUp) {
  rt::Frame f;
  bool cleaned = false;
  std::string error = testing_rt::error_of([&] {
    rt::try_finally(
        f, [&] { f.at(12); rt::raise(PyExc_KeyError, "first"); },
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
  PyObject* context = nullptr;
  try {
    rt::try_finally(
        f, [&] { rt::raise(PyExc_KeyError, "first"); },
        [&] {
          f.at(40);
          rt::raise(PyExc_RuntimeError, "second");
        });
  } catch (const rt::Error&) {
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
}  // namespace

// Calls of a built module's routine that only native callers can make.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers.hpp"
#include "rt_test_strings.h"
#include "runtime/runtime.hpp"

namespace {
using testing_rt::take_error;

TEST(ModuleCalls, NonStringKeywordIsRefusedAtTheDefinitionLine) {
  PyObject* module = PyImport_ImportModule("keepslot");
  ASSERT_NE(module, nullptr) << take_error();
  PyObject* cls = PyObject_GetAttrString(module, "keepslot_record");
  PyObject* dispatch = PyObject_GetAttrString(cls, "dispatch");
  ASSERT_NE(dispatch, nullptr);
  PyObject* key = PyLong_FromLong(7);
  PyObject* kwnames = PyTuple_Pack(1, key);
  PyObject* args[3] = {Py_None, Py_None, Py_None};
  PyObject* result = PyObject_Vectorcall(dispatch, args, 2, kwnames);
  EXPECT_EQ(result, nullptr);
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  ASSERT_EQ(type, PyExc_TypeError);
  ASSERT_NE(tb, nullptr);
  PyTracebackObject* last = reinterpret_cast<PyTracebackObject*>(tb);
  while (last->tb_next != nullptr) last = last->tb_next;
  EXPECT_EQ(last->tb_lineno, 9);
  PyErr_Restore(type, value, tb);
  EXPECT_EQ(take_error(), "TypeError: dispatch(): keyword argument names must be str");
  Py_DECREF(kwnames);
  Py_DECREF(key);
  Py_DECREF(dispatch);
  Py_DECREF(cls);
  Py_DECREF(module);
}
}  // namespace

namespace {
using namespace rt;
using namespace rt_test;

// A routine that leaves by a C++ exception of its own (the range check of a
// container): the call fails with SystemError at the routine's line instead
// of unwinding into the interpreter.
Ref out_of_range(Frame& f) {
  f.at(3);
  std::vector<int> none_yet;
  return integer(none_yet.at(1));
}

const FunctionDef out_of_range_def = define<out_of_range>({
    .name = S::overflowing,
    .qualname = S::overflowing,
    .line = 1,
});

TEST(ModuleCalls, AForeignCppExceptionOfARoutineIsASystemError) {
  Ref function = make_function(out_of_range_def);
  PyObject* result = PyObject_CallNoArgs(function.get());
  EXPECT_EQ(result, nullptr);
  std::string error = take_error();
  EXPECT_EQ(error.rfind("SystemError: a C++ exception left module code: ", 0), 0u) << error;
}
}  // namespace

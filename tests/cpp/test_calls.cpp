// Calls of a built module's routine that only native callers can make.
#include <gtest/gtest.h>

#include "helpers.hpp"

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

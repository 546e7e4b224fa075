// The calling conventions a definition record may name, called through the
// shared function type; the class-method wrap of the three kinds of
// callables.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "rt_test_strings.h"
#include "runtime/function.hpp"

namespace {
using namespace rt_test;
using rt::Ref;
using testing_rt::take_error;

// The keyword dict may be null when a call passes no keywords, so it is tested before its size is
// read; two positionals and one keyword give "2+1".
PyObject* count_args(PyObject*, PyObject* args, PyObject* kwargs) {
  return PyUnicode_FromFormat("%zd+%zd", PyTuple_GET_SIZE(args), kwargs ? PyDict_GET_SIZE(kwargs) : 0);
}
PyObject* no_args(PyObject*, PyObject*) { return PyUnicode_FromString("none"); }
PyObject* one_arg(PyObject*, PyObject* arg) { return PyObject_Repr(arg); }

rt::FunctionDef with_entry(PyCFunction meth, int flags) {
  rt::FunctionDef d{.name = S::probe, .qualname = S::probe, .line = 3};
  d.entry.ml_meth = meth;
  d.entry.ml_flags = flags;
  return d;
}

// The function takes three parameters but the entry's type has two. The cast goes through a
// generic function pointer, and METH_KEYWORDS tells the caller to pass the third argument.
const rt::FunctionDef varargs_def =
    with_entry(reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(count_args)), METH_VARARGS | METH_KEYWORDS);
const rt::FunctionDef noargs_def = with_entry(no_args, METH_NOARGS);
const rt::FunctionDef onearg_def = with_entry(one_arg, METH_O);
const rt::FunctionDef unknown_def = with_entry(no_args, METH_VARARGS | METH_FASTCALL | METH_NOARGS);

// Calls `fn` with n positional integers and the keywords `kw` (names) as
// Python-level code would; returns str(result) or the error.
std::string call(const rt::FunctionDef& def, int n, std::vector<const char*> kw = {}) {
  // Keyword values follow the positional ones in one array, and the count passed is that of the
  // positionals alone. With n = 2 and {"x"}, args holds 0, 1, 2, the count is 2 and names is
  // ('x',).
  Ref fn = rt::make_function(def);
  // Holds the references while args carries only borrowed pointers, so it must outlive the call.
  std::vector<Ref> owned;
  std::vector<PyObject*> args;
  for (int i = 0; i < n + static_cast<int>(kw.size()); ++i) {
    owned.push_back(rt::integer(i));
    args.push_back(owned.back().get());
  }
  Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(kw.size())));
  // PyTuple_SET_ITEM takes over the new string's reference, so nothing is released here.
  for (size_t i = 0; i < kw.size(); ++i) PyTuple_SET_ITEM(names.get(), i, PyUnicode_FromString(kw[i]));
  PyObject* r = PyObject_Vectorcall(fn.get(), args.data(), n, kw.empty() ? nullptr : names.get());
  if (r == nullptr) return take_error();
  std::string out = PyUnicode_AsUTF8(r);
  Py_DECREF(r);
  return out;
}

TEST(Conventions, EachConventionGetsItsArguments) {
  EXPECT_EQ(call(varargs_def, 2, {"x"}), "2+1");
  EXPECT_EQ(call(varargs_def, 0), "0+0");
  EXPECT_EQ(call(noargs_def, 0), "none");
  EXPECT_EQ(call(noargs_def, 1), "TypeError: probe() accepts no arguments (1 passed)");
  EXPECT_EQ(call(onearg_def, 1), "0");
  // The single value comes by keyword, which this convention refuses, yet the message counts it as
  // passed.
  EXPECT_EQ(call(onearg_def, 0, {"x"}), "TypeError: probe() accepts exactly one argument (1 passed)");
}

TEST(Conventions, UnknownConventionIsASystemError) {
  // rfind with position 0 matches only at the start, making this a prefix test that ignores the
  // rest of the message.
  EXPECT_EQ(call(unknown_def, 0).rfind("SystemError: probe: unsupported calling convention", 0), 0u);
}

TEST(ClassMethod, EachKindOfCallableBecomesAClassMethodOfItsFunction) {
  // A method descriptor of a built-in type becomes the descriptor type for class methods, not a
  // classmethod object.
  Ref descriptor = testing_rt::evaluate("str.__dict__['upper']");
  Ref wrapped = rt::class_method(descriptor);
  EXPECT_STREQ(Py_TYPE(wrapped.get())->tp_name, "classmethod_descriptor");

  // A bound method is unwrapped first: the classmethod holds the underlying function, without the
  // instance it was bound to.
  Ref bound = testing_rt::evaluate("(lambda: type('K', (), {'f': lambda self: 1}))()().f");
  Ref from_bound = rt::class_method(bound);
  ASSERT_TRUE(PyObject_TypeCheck(from_bound.get(), &PyClassMethod_Type));
  Ref inner = Ref::steal(PyObject_GetAttrString(from_bound.get(), "__func__"));
  EXPECT_TRUE(inner.is(PyMethod_GET_FUNCTION(bound.get())));

  // Any other callable, here a built-in function, is wrapped as it is.
  Ref plain = testing_rt::evaluate("len");
  Ref from_plain = rt::class_method(plain);
  Ref plain_inner = Ref::steal(PyObject_GetAttrString(from_plain.get(), "__func__"));
  EXPECT_TRUE(plain_inner.is(plain));
}
}  // namespace

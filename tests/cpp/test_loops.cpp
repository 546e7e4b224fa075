// Loops over iterables and the generator expressions consumed in place;
// the class-method wrap of the three kinds of callables.
#include <gtest/gtest.h>

#include <string>

#include "helpers.hpp"
#include "runtime/function.hpp"
#include "runtime/loops.hpp"

namespace {
using rt::Obj;
using rt::Ref;

using testing_rt::evaluate;

long as_long(Obj o) { return PyLong_AsLong(o.get()); }

TEST(Walk, ListsSeeItemsAddedDuringTheWalk) {
  Ref items = evaluate("[1, 2]");
  std::string seen;
  rt::for_each(items, [&](Obj item) {
    seen += std::to_string(as_long(item));
    if (as_long(item) == 1) PyList_Append(items.get(), Ref::steal(PyLong_FromLong(3)).get());
  });
  EXPECT_EQ(seen, "123");
}

TEST(Walk, TuplesAndIteratorsGiveEveryItem) {
  for (const char* source : {"(4, 5, 6)", "iter([4, 5, 6])", "range(4, 7)"}) {
    long sum = 0;
    rt::for_each(evaluate(source), [&](Obj item) { sum += as_long(item); });
    EXPECT_EQ(sum, 15) << source;
  }
}

TEST(Walk, TheLoopVariableKeepsTheLastItemAtTheEnd) {
  for (const char* source : {"[4, 5, 6]", "(4, 5, 6)", "iter([4, 5, 6])"}) {
    rt::Walk walk(evaluate(source));
    Ref item;
    while (walk.next(item)) {
    }
    ASSERT_FALSE(item.empty()) << source;
    EXPECT_EQ(as_long(item), 6) << source;
  }
}

TEST(Walk, AnyAndAllStopAtTheFirstDecidingItem) {
  Ref items = evaluate("iter([0, 1, 2, 0, 3])");
  int tested = 0;
  EXPECT_TRUE(rt::any_of(items, [&](Obj item) { ++tested; return rt::truth(item); }));
  EXPECT_EQ(tested, 2);
  // The same iterator goes on where any() stopped, as a generator would.
  tested = 0;
  EXPECT_FALSE(rt::all_of(items, [&](Obj item) { ++tested; return rt::truth(item); }));
  EXPECT_EQ(tested, 2);
  EXPECT_TRUE(rt::all_of(evaluate("[]"), [](Obj) { return false; }));
  EXPECT_FALSE(rt::any_of(evaluate("()"), [](Obj) { return true; }));
}

TEST(Walk, ErrorsOfTheIterablePropagate) {
  EXPECT_EQ(testing_rt::error_of([] { rt::for_each(rt::integer(3), [](Obj) {}); }),
            "TypeError: 'int' object is not iterable");
  Ref failing = evaluate("(1 // x for x in [1, 0])");
  EXPECT_EQ(testing_rt::error_of([&] { rt::any_of(failing, [](Obj) { return false; }); }),
            "ZeroDivisionError: integer division or modulo by zero");
}

TEST(ClassMethod, EachKindOfCallableBecomesAClassMethodOfItsFunction) {
  Ref descriptor = evaluate("str.__dict__['upper']");
  Ref wrapped = rt::class_method(descriptor);
  EXPECT_STREQ(Py_TYPE(wrapped.get())->tp_name, "classmethod_descriptor");

  Ref bound = evaluate("(lambda: type('K', (), {'f': lambda self: 1}))()().f");
  Ref from_bound = rt::class_method(bound);
  ASSERT_TRUE(PyObject_TypeCheck(from_bound.get(), &PyClassMethod_Type));
  Ref inner = Ref::steal(PyObject_GetAttrString(from_bound.get(), "__func__"));
  EXPECT_TRUE(inner.is(PyMethod_GET_FUNCTION(bound.get())));

  Ref plain = evaluate("len");
  Ref from_plain = rt::class_method(plain);
  Ref plain_inner = Ref::steal(PyObject_GetAttrString(from_plain.get(), "__func__"));
  EXPECT_TRUE(plain_inner.is(plain));
}
}  // namespace

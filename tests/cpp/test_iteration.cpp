// The items walk: exact dicts in place, other mappings through items().
#include <gtest/gtest.h>

#include <string>

#include "helpers.hpp"
#include "runtime/iteration.hpp"

namespace {
using rt::Obj;
using rt::Ref;

Ref run(const char* source) {
  Ref globals = rt::dict();
  Ref result = Ref::steal(PyRun_String(source, Py_eval_input, globals.get(), globals.get()));
  return result;
}

TEST(ItemWalk, ExactDictGivesKeysAndValuesInOrder) {
  Ref d = run("{'a': 1, 'b': 2}");
  std::string seen;
  rt::for_each_item(d, [&](Obj k, Obj v) {
    seen += PyUnicode_AsUTF8(k.get());
    seen += std::to_string(PyLong_AsLong(v.get()));
  });
  EXPECT_EQ(seen, "a1b2");
}

TEST(ItemWalk, SizeChangeOfAnExactDictRaisesRuntimeError) {
  Ref d = run("{'a': 1, 'b': 2}");
  Ref extra = rt::integer(7);
  EXPECT_EQ(testing_rt::error_of([&] { rt::for_each_item(d, [&](Obj, Obj) { d.set_item(extra, extra); }); }),
            "RuntimeError: dictionary changed size during iteration");
}

TEST(ItemWalk, OtherMappingsAreWalkedThroughItemsAndUnpacked) {
  Ref good = run("type('M', (), {'items': lambda self: [('x', 1), ('y', 2)]})()");
  int count = 0;
  rt::for_each_item(good, [&](Obj, Obj) { ++count; });
  EXPECT_EQ(count, 2);
  Ref bad = run("type('M', (), {'items': lambda self: [('x', 1, 2)]})()");
  EXPECT_EQ(testing_rt::error_of([&] { rt::for_each_item(bad, [&](Obj, Obj) {}); }),
            "ValueError: unpacking expected 2 values but got more");
}
}  // namespace

// Item reads that answer "missing" instead of raising.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "runtime/object.hpp"

namespace {
using rt::Ref;

Ref run(const char* source) {
  Ref globals = rt::dict();
  return Ref::steal(PyRun_String(source, Py_eval_input, globals.get(), globals.get()));
}

TEST(ItemIfPresent, MissingKeysAndIndexesAreEmpty) {
  Ref d = run("{'a': 1}");
  Ref a = run("'a'"), b = run("'b'");
  EXPECT_EQ(PyLong_AsLong(rt::item_if_present(d, a).get()), 1);
  EXPECT_TRUE(rt::item_if_present(d, b).empty());
  Ref l = run("[5, 6]");
  EXPECT_EQ(PyLong_AsLong(rt::item_if_present(l, -1).get()), 6);
  EXPECT_TRUE(rt::item_if_present(l, 2).empty());
  EXPECT_TRUE(rt::item_if_present(run("{}"), 0).empty());  // a dict read by index: KeyError
  Ref other = run("type('M', (), {'__getitem__': lambda self, k: {}[k]})()");
  EXPECT_TRUE(rt::item_if_present(other, a).empty());
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST(ItemIfPresent, OtherErrorsPropagate) {
  Ref l = run("[1]");
  Ref a = run("'a'");
  EXPECT_EQ(testing_rt::error_of([&] { rt::item_if_present(l, a); }),
            "TypeError: list indices must be integers or slices, not str");
  EXPECT_EQ(testing_rt::error_of([&] { rt::item_if_present(run("{}"), l); }), "TypeError: unhashable type: 'list'");
}
}  // namespace

// Item reads that answer "missing" instead of raising.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "runtime/access.hpp"

namespace {
using rt::Ref;

using testing_rt::evaluate;

TEST(ItemIfPresent, MissingKeysAndIndexesAreEmpty) {
  Ref d = evaluate("{'a': 1}");
  Ref a = evaluate("'a'"), b = evaluate("'b'");
  EXPECT_EQ(PyLong_AsLong(rt::item_if_present(d, a).get()), 1);
  EXPECT_TRUE(rt::item_if_present(d, b).empty());
  Ref l = evaluate("[5, 6]");
  EXPECT_EQ(PyLong_AsLong(rt::item_if_present(l, -1).get()), 6);
  EXPECT_TRUE(rt::item_if_present(l, 2).empty());
  EXPECT_TRUE(rt::item_if_present(evaluate("{}"), 0).empty());  // a dict read by index: KeyError
  Ref other = evaluate("type('M', (), {'__getitem__': lambda self, k: {}[k]})()");
  EXPECT_TRUE(rt::item_if_present(other, a).empty());
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST(ItemIfPresent, OtherErrorsPropagate) {
  Ref l = evaluate("[1]");
  Ref a = evaluate("'a'");
  EXPECT_EQ(testing_rt::error_of([&] { rt::item_if_present(l, a); }),
            "TypeError: list indices must be integers or slices, not str");
  EXPECT_EQ(testing_rt::error_of([&] { rt::item_if_present(evaluate("{}"), l); }),
            "TypeError: unhashable type: 'list'");
}
}  // namespace

// The items walk: exact dicts in place, other mappings through items().
#include <gtest/gtest.h>

#include <string>

#include "helpers.hpp"
#include "runtime/iteration.hpp"

namespace {
using rt::Obj;
using rt::Ref;

using testing_rt::evaluate;

TEST(ItemWalk, ExactDictGivesKeysAndValuesInOrder) {
  Ref d = evaluate("{'a': 1, 'b': 2}");
  std::string seen;
  rt::for_each_item(d, [&](Obj k, Obj v) {
    seen += PyUnicode_AsUTF8(k.get());
    seen += std::to_string(PyLong_AsLong(v.get()));
  });
  EXPECT_EQ(seen, "a1b2");
}

TEST(ItemWalk, SizeChangeOfAnExactDictRaisesRuntimeError) {
  Ref d = evaluate("{'a': 1, 'b': 2}");
  Ref extra = rt::integer(7);
  EXPECT_EQ(testing_rt::error_of([&] { rt::for_each_item(d, [&](Obj, Obj) { d.set_item(extra, extra); }); }),
            "RuntimeError: dictionary changed size during iteration");
}

TEST(ItemWalk, OtherMappingsAreWalkedThroughItemsAndUnpacked) {
  Ref good = evaluate("type('M', (), {'items': lambda self: [('x', 1), ('y', 2)]})()");
  int count = 0;
  rt::for_each_item(good, [&](Obj, Obj) { ++count; });
  EXPECT_EQ(count, 2);
  Ref bad = evaluate("type('M', (), {'items': lambda self: [('x', 1, 2)]})()");
  EXPECT_EQ(testing_rt::error_of([&] { rt::for_each_item(bad, [&](Obj, Obj) {}); }),
            "ValueError: unpacking expected 2 values but got more");
}
}  // namespace

namespace {
// The key left behind by one step is released while the walk takes the
// next pair: its __del__ removes that pair's entry, whose value must still
// reach the body alive.
TEST(ItemWalk, AReleasedKeyThatEmptiesTheNextEntryLeavesItsValueAlive) {
  Ref globals = rt::dict();
  globals.set_item(Ref::steal(PyUnicode_FromString("__builtins__")), PyEval_GetBuiltins());
  Ref done = Ref::steal(PyRun_String(R"(
freed = []
class Victim:
    def __del__(self):
        freed.append(True)
class Key:
    def __del__(self):
        d.pop("victim")
d = {Key(): 1, "victim": Victim()}
)",
                                     Py_file_input, globals.get(), globals.get()));
  Ref d = globals.item(Ref::steal(PyUnicode_FromString("d")));
  Ref freed = globals.item(Ref::steal(PyUnicode_FromString("freed")));
  Ref replacement = Ref::steal(PyUnicode_FromString("new"));
  int steps = 0;
  std::string error = testing_rt::error_of([&] {
    rt::for_each_item(d, [&](Obj key, Obj) {
      if (steps++ == 0) {
        // The walk now holds the only reference to the key; the size stays.
        if (PyDict_DelItem(d.get(), key.get()) < 0) rt::fail();
        d.set_item(replacement, replacement);
      } else {
        EXPECT_EQ(PyList_GET_SIZE(freed.get()), 0) << "the value of the entry was freed before the body got it";
      }
    });
  });
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(error, "RuntimeError: dictionary changed size during iteration");
  EXPECT_EQ(PyList_GET_SIZE(freed.get()), 1);
}
}  // namespace

namespace {
using rt::Ref;

using testing_rt::evaluate;

TEST(Unpack, AFailedUnpackLeavesTheOutputsAsTheyWere) {
  Ref before[2] = {rt::integer(1), rt::integer(2)};
  Ref out[2] = {before[0], before[1]};
  Ref short_iterator = evaluate("iter([7])");
  EXPECT_EQ(testing_rt::error_of([&] { rt::unpack(short_iterator, 2, out); }),
            "ValueError: unpacking expected 2 values but got 1");
  EXPECT_TRUE(out[0].is(before[0]));
  EXPECT_TRUE(out[1].is(before[1]));
}

TEST(Unpack, ReleasingAnOldOutputCannotChangeTheItemsTaken) {
  // The old first output, released when it is replaced, empties the list.
  Ref items = evaluate("[10, 20]");
  Ref globals = rt::dict();
  globals.set_item(rt::Obj(Ref::steal(PyUnicode_FromString("items"))), items);
  Ref cleaner = Ref::steal(PyRun_String(
      "type('Cleaner', (), {'__del__': lambda self: items.clear()})()", Py_eval_input, globals.get(), globals.get()));
  ASSERT_FALSE(cleaner.empty()) << testing_rt::take_error();
  Ref out[2] = {std::move(cleaner), Ref()};
  rt::unpack(items, 2, out);
  EXPECT_EQ(PyLong_AsLong(out[0].get()), 10);
  EXPECT_EQ(PyLong_AsLong(out[1].get()), 20);
}
}  // namespace

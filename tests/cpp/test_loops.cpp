// Loops of module code: the lines their failures are reported at, the
// walk over exact lists and tuples and over iterators, the items of
// mappings, the generator expressions consumed in place, and unpacking.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers.hpp"
#include "runtime/loops.hpp"

namespace {
using rt::Loop;
using rt::Obj;
using rt::Ref;

using testing_rt::evaluate;

long as_long(Obj o) { return PyLong_AsLong(o.get()); }

// Each loop stands at line 10 and its body's statement at line 20.
constexpr int kLoopLine = 10, kBodyLine = 20;

TEST(ForEach, FailuresAreReportedAtTheLoopOrTheBodysOwnLine) {
  struct Case {
    const char* iterable;
    int body_fails_at;  // the step whose body raises, or 0
    const char* error;
    int line;
    int steps;  // bodies entered
  };
  const Case cases[] = {
      {"3", 0, "TypeError: 'int' object is not iterable", kLoopLine, 0},
      {"(1 // x for x in [1, 1, 0, 1])", 0, "ZeroDivisionError: integer division or modulo by zero", kLoopLine, 2},
      {"[1, 2, 3]", 2, "KeyError: 'body'", kBodyLine, 2},
      {"iter([1, 2, 3])", 0, "", kLoopLine, 3},
  };
  for (const Case& c : cases) {
    rt::Frame f;
    f.at(5);
    int steps = 0;
    std::string error = testing_rt::error_of([&] {
      rt::for_each(f, kLoopLine, evaluate(c.iterable), [&](Obj) {
        f.at(kBodyLine);
        if (++steps == c.body_fails_at) rt::raise(PyExc_KeyError, "body");
      });
    });
    EXPECT_EQ(error, c.error) << c.iterable;
    EXPECT_EQ(f.line, c.line) << c.iterable;
    EXPECT_EQ(steps, c.steps) << c.iterable;
  }
}

TEST(ForEach, ExactListsSeeItemsAddedDuringTheWalk) {
  rt::Frame f;
  Ref items = evaluate("[1, 2]");
  std::string seen;
  rt::for_each(f, kLoopLine, items, [&](Obj item) {
    seen += std::to_string(as_long(item));
    if (as_long(item) == 1) PyList_Append(items.get(), Ref::steal(PyLong_FromLong(3)).get());
  });
  EXPECT_EQ(seen, "123");
}

TEST(ForEach, TuplesIteratorsAndListSubclassesGiveWhatTheirIterationGives) {
  const char* const sources[][2] = {
      {"(4, 5, 6)", "456"},
      {"iter([4, 5, 6])", "456"},
      {"range(4, 7)", "456"},
      {"type('L', (list,), {'__iter__': lambda self: iter([7, 8])})([4, 5, 6])", "78"},
  };
  for (const auto& source : sources) {
    rt::Frame f;
    std::string seen;
    rt::for_each(f, kLoopLine, evaluate(source[0]), [&](Obj item) { seen += std::to_string(as_long(item)); });
    EXPECT_EQ(seen, source[1]) << source[0];
  }
}

TEST(ForEach, ABodyThatStopsLeavesTheRestUnread) {
  rt::Frame f;
  Ref items = evaluate("iter([1, 2, 3, 4])");
  int seen = 0;
  EXPECT_TRUE(rt::for_each(f, kLoopLine, items, [&](Obj item) {
    ++seen;
    return as_long(item) == 2 ? Loop::stop : Loop::go_on;
  }));
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(as_long(rt::next(items)), 3);
  EXPECT_FALSE(rt::for_each(f, kLoopLine, items, [](Obj) { return Loop::go_on; }));
}

TEST(ForEach, TheIndexedFormCountsFromZero) {
  rt::Frame f;
  std::string seen;
  EXPECT_TRUE(rt::for_each_indexed(f, kLoopLine, evaluate("'abcd'"), [&](Obj index, Obj item) {
    seen += std::to_string(as_long(index)) + PyUnicode_AsUTF8(item.get()) + " ";
    return as_long(index) == 2 ? Loop::stop : Loop::go_on;
  }));
  EXPECT_EQ(seen, "0a 1b 2c ");
  seen.clear();
  rt::for_each_indexed(f, kLoopLine, evaluate("(7, 8)"), [&](Obj index, Obj item) {
    seen += std::to_string(as_long(index)) + ":" + std::to_string(as_long(item)) + " ";
  });
  EXPECT_EQ(seen, "0:7 1:8 ");
}

TEST(Walk, TheLoopVariableKeepsTheLastItemAtTheEnd) {
  for (const char* source : {"[4, 5, 6]", "(4, 5, 6)", "iter([4, 5, 6])"}) {
    rt::detail::Walk walk(evaluate(source));
    Ref item;
    while (walk.next(item)) {
    }
    ASSERT_FALSE(item.empty()) << source;
    EXPECT_EQ(as_long(item), 6) << source;
  }
}

TEST(AnyAll, StopAtTheFirstDecidingItem) {
  Ref items = evaluate("iter([0, 1, 2, 0, 3])");
  int tested = 0;
  EXPECT_TRUE(rt::any_of(items, [&](Obj item) {
    ++tested;
    return rt::truth(item);
  }));
  EXPECT_EQ(tested, 2);
  // The same iterator goes on where any() stopped, as a generator would.
  tested = 0;
  EXPECT_FALSE(rt::all_of(items, [&](Obj item) {
    ++tested;
    return rt::truth(item);
  }));
  EXPECT_EQ(tested, 2);
  EXPECT_TRUE(rt::all_of(evaluate("[]"), [](Obj) { return false; }));
  EXPECT_FALSE(rt::any_of(evaluate("()"), [](Obj) { return true; }));
}

TEST(AnyAll, ErrorsOfTheIterablePropagate) {
  EXPECT_EQ(testing_rt::error_of([] { rt::any_of(rt::integer(3), [](Obj) { return false; }); }),
            "TypeError: 'int' object is not iterable");
  Ref failing = evaluate("(1 // x for x in [1, 0])");
  EXPECT_EQ(testing_rt::error_of([&] { rt::any_of(failing, [](Obj) { return false; }); }),
            "ZeroDivisionError: integer division or modulo by zero");
}

TEST(ForEachItem, ExactDictGivesKeysAndValuesInOrder) {
  rt::Frame f;
  Ref d = evaluate("{'a': 1, 'b': 2, 'c': 3}");
  std::string seen;
  EXPECT_TRUE(rt::for_each_item(f, kLoopLine, d, [&](Obj k, Obj v) {
    seen += PyUnicode_AsUTF8(k.get()) + std::to_string(as_long(v));
    return as_long(v) == 2 ? Loop::stop : Loop::go_on;
  }));
  EXPECT_EQ(seen, "a1b2");
}

TEST(ForEachItem, SizeChangeOfAnExactDictRaisesRuntimeErrorAtTheLoop) {
  rt::Frame f;
  Ref d = evaluate("{'a': 1, 'b': 2}");
  Ref extra = rt::integer(7);
  EXPECT_EQ(testing_rt::error_of([&] {
              rt::for_each_item(f, kLoopLine, d, [&](Obj, Obj) {
                f.at(kBodyLine);
                d.set_item(extra, extra);
              });
            }),
            "RuntimeError: dictionary changed size during iteration");
  EXPECT_EQ(f.line, kLoopLine);
}

TEST(ForEachItem, OtherMappingsAreWalkedThroughItemsAndUnpacked) {
  rt::Frame f;
  Ref good = evaluate("type('M', (), {'items': lambda self: [('x', 1), ('y', 2)]})()");
  int count = 0;
  rt::for_each_item(f, kLoopLine, good, [&](Obj, Obj) { ++count; });
  EXPECT_EQ(count, 2);
  Ref bad = evaluate("type('M', (), {'items': lambda self: [('x', 1, 2)]})()");
  EXPECT_EQ(testing_rt::error_of([&] { rt::for_each_item(f, kLoopLine, bad, [&](Obj, Obj) {}); }),
            "ValueError: unpacking expected 2 values but got more");
}

// The key left behind by one step is released while the walk takes the
// next pair: its __del__ removes that pair's entry, whose value must still
// reach the body alive.
TEST(ForEachItem, AReleasedKeyThatEmptiesTheNextEntryLeavesItsValueAlive) {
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
  rt::Frame f;
  int steps = 0;
  std::string error = testing_rt::error_of([&] {
    rt::for_each_item(f, kLoopLine, d, [&](Obj key, Obj) {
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
  // The old first output, released when it is replaced, changes the list:
  // the items are those the list held when the unpack began, as
  // `a, b = items` takes them all before it stores the first.
  const char* const changes[] = {"items.clear()", "items.__setitem__(1, 99)", "items.extend(range(1000))"};
  for (const char* change : changes) {
    Ref items = evaluate("[10, 20]");
    Ref globals = rt::dict();
    globals.set_item(rt::Obj(Ref::steal(PyUnicode_FromString("items"))), items);
    std::string source = std::string("type('Changer', (), {'__del__': lambda self: ") + change + "})()";
    Ref changer = Ref::steal(PyRun_String(source.c_str(), Py_eval_input, globals.get(), globals.get()));
    ASSERT_FALSE(changer.empty()) << testing_rt::take_error();
    Ref out[2] = {std::move(changer), Ref()};
    rt::unpack(items, 2, out);
    EXPECT_EQ(PyLong_AsLong(out[0].get()), 10) << change;
    EXPECT_EQ(PyLong_AsLong(out[1].get()), 20) << change;
  }
}

TEST(Unpack, MoreThanEightTargets) {
  struct Case {
    const char* source;
    int n;
    const char* error;
  };
  const Case cases[] = {
      {"list(range(8))", 8, ""},
      {"list(range(9))", 9, ""},
      {"tuple(range(12))", 12, ""},
      {"iter(range(9))", 9, ""},
      {"range(12)", 12, ""},
      {"iter(range(10))", 9, "ValueError: unpacking expected 9 values but got more"},
      {"range(8)", 9, "ValueError: unpacking expected 9 values but got 8"},
      {"list(range(11))", 12, "ValueError: unpacking expected 12 values but got 11"},
  };
  for (const Case& c : cases) {
    // Outputs that hold nothing yet, and outputs that hold values.
    for (bool filled : {false, true}) {
      std::vector<Ref> out(static_cast<size_t>(c.n));
      if (filled) {
        for (Ref& o : out) o = evaluate("object()");
      }
      std::vector<Ref> before = out;
      std::string where = std::string(c.source) + (filled ? " into filled outputs" : "");
      EXPECT_EQ(testing_rt::error_of([&] { rt::unpack(evaluate(c.source), c.n, out.data()); }), c.error) << where;
      for (int i = 0; i < c.n; ++i) {
        if (*c.error != '\0') {
          EXPECT_TRUE(out[i].is(before[i])) << where << ": output " << i << " changed by a failed unpack";
        } else {
          EXPECT_EQ(as_long(out[i]), i) << where;
        }
      }
    }
  }
  // A map into more outputs than its direct path takes: the map object.
  Ref out[9];
  rt::unpack_map(evaluate("map"), evaluate("abs"), evaluate("tuple(range(0, -9, -1))"), 9, out);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(as_long(out[i]), i);
}
}  // namespace

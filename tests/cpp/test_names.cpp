// Names the runtime makes for itself once: a first attempt that fails (no
// memory) keeps nothing, and the next use makes the name.
#include <gtest/gtest.h>

#include <string>

#include "helpers.hpp"
#include "runtime/calls.hpp"

namespace {
using rt::Ref;
using testing_rt::FailingAllocations;

// f(**mapping) for a mapping that is not a dict needs the name of keys(),
// which nothing else in these tests makes before.
TEST(RuntimeNames, ANameIsMadeAgainAfterAFailedFirstAttempt) {
  Ref callable = testing_rt::evaluate("lambda **kw: sorted(kw)");
  Ref mapping = testing_rt::evaluate("__import__('types').MappingProxyType({'b': 2, 'a': 1})");
  std::string first;
  {
    FailingAllocations no_memory(1);
    first = testing_rt::error_of([&] { rt::call_star(callable, {}, mapping); });
  }
  EXPECT_EQ(first, "MemoryError: ");
  Ref names;
  EXPECT_EQ(testing_rt::error_of([&] { names = rt::call_star(callable, {}, mapping); }), "");
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(std::string(PyUnicode_AsUTF8(Ref::steal(PyObject_Repr(names.get())).get())), "['a', 'b']");
}

}  // namespace

// Closure scopes: unset variables and the free list of released scopes.
#include <gtest/gtest.h>

#include <vector>

#include "helpers.hpp"
#include "rt_test_strings.h"
#include "runtime/scope.hpp"

namespace {
using namespace rt_test;
using rt::Ref;

// A variable's position here is its index in get() and set(): alpha is 0 and beta is 1, so get(1)
// on a new scope names 'beta' in its error.
constexpr rt::Str scope_names[] = {S::alpha, S::beta};
rt::ScopeType test_scope_type(scope_names);

TEST(Scope, UnsetVariableRaisesNameError) {
  Ref scope = test_scope_type.make();
  rt::Scope s(scope);
  EXPECT_EQ(testing_rt::error_of([&] { s.get(1); }),
            "NameError: closure variable 'beta' was read before the enclosing function assigned it");
  s.set(1, Py_True);
  EXPECT_EQ(s.get(1).get(), Py_True);
}

TEST(Scope, FlagsStartFalseAndComeBackClearedFromTheFreeList) {
  static rt::ScopeType flagged(scope_names, 2);
  PyObject* address;
  {
    Ref scope = flagged.make();
    rt::Scope s(scope);
    EXPECT_FALSE(s.flag(1));
    s.set_flag(1, true);
    s.set(0, Py_None);
    EXPECT_TRUE(s.flag(1));
    EXPECT_FALSE(s.flag(0));
    // Only the address is kept, for comparison: the block's end drops the reference and puts the
    // scope on the free list.
    address = scope.get();
  }
  Ref again = flagged.make();
  EXPECT_EQ(again.get(), address);
  EXPECT_FALSE(rt::Scope(again).flag(1));
}

TEST(Scope, ReleasedScopesAreReusedUpToEight) {
  std::vector<Ref> scopes;
  for (int i = 0; i < 10; ++i) scopes.push_back(test_scope_type.make());
  std::vector<PyObject*> addresses;
  for (Ref& r : scopes) {
    rt::Scope(r).set(0, Py_None);
    addresses.push_back(r.get());
  }
  // The checks below rely on release from first to last: scopes 0 to 7 fill the list, 8 and 9 find
  // it full, and the first make() then returns addresses[7].
  scopes.clear();
  EXPECT_EQ(test_scope_type.nfree, rt::ScopeType::kFreeListSize);
  // The most recently released come back first, with every variable unset.
  for (int i = 0; i < 8; ++i) {
    Ref again = test_scope_type.make();
    EXPECT_EQ(again.get(), addresses[7 - i]);
    EXPECT_EQ(testing_rt::error_of([&] { rt::Scope(again).get(0); }).rfind("NameError: ", 0), 0u);
    // Holding the scope keeps it off the free list; otherwise the next make() would return the
    // same one.
    scopes.push_back(std::move(again));
  }
  EXPECT_EQ(test_scope_type.nfree, 0);
}
}  // namespace

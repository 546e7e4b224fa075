// The module's constants: those named at the use are made on their first
// read and kept; the registered ones and what constants() keeps are made by
// the first start-up run that gets through them and never again; a run that
// fails releases what it kept.
#include <gtest/gtest.h>

#include <string>

#include "helpers.hpp"
#include "rt_test_strings.h"
#include "runtime/detail/state.hpp"

namespace {
using namespace rt_test;
using rt::Ref;
using testing_rt::error_of;

std::string repr(PyObject* o) { return PyUnicode_AsUTF8(Ref::steal(PyObject_Repr(o)).get()); }

// Registered when the test binary is loaded, in this order.
const rt::Constant ratio{0.3};
const rt::Constant same_ratio{0.3};
const rt::Constant zero{0.0};
const rt::Constant minus_zero{-0.0};
const rt::ConstantTuple parts{ratio, rt::int_constant<7>, Py_None, S::alpha};
const rt::ConstantSlice from_two{rt::int_constant<2>, Py_None, Py_None};

// The last one registered: its first `probe_failures` makings fail.
int probe_failures = 0;
class FailingProbe final : public rt::Constant {
  PyObject* make() const override {
    if (probe_failures > 0) return PyErr_Format(PyExc_MemoryError, "probe %d", probe_failures--);
    return PyLong_FromLong(99);
  }
};
const FailingProbe probe;

// What a test of the start-up leaves: nothing made, nothing kept.
void forget_every_constant(rt::ModuleState& m) {
  for (PyObject* o : m.constants) Py_DECREF(o);
  m.constants.clear();
  rt::detail::forget_registered_constants();
  m.constants_made = false;
}

TEST(Constants, NamedAtTheUseAreMadeOnTheirFirstReadAndKept) {
  PyObject* names = rt::keywords<S::alpha, S::beta>.get();
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(repr(names), "('alpha', 'beta')");
  EXPECT_EQ(PyTuple_GET_ITEM(names, 0), rt::string_at(S::alpha));
  rt::Obj again = rt::keywords<S::alpha, S::beta>;
  EXPECT_EQ(again.get(), names);
  PyObject* reversed = rt::keywords<S::beta, S::alpha>.get();
  EXPECT_NE(reversed, names);

  PyObject* large = rt::int_constant<300>.get();
  EXPECT_EQ(repr(large), "300");
  EXPECT_EQ(rt::Obj(rt::int_constant<300>).get(), large);
  EXPECT_EQ(repr(rt::int_constant<-3>.get()), "-3");
}

TEST(Constants, AFirstReadThatFailsKeepsNothingAndTheNextMakesIt) {
  std::string first;
  {
    testing_rt::FailingAllocations no_memory(1);
    first = error_of([] { rt::int_constant<123457>.get(); });
  }
  EXPECT_EQ(first, "MemoryError: ");
  Ref made;
  EXPECT_EQ(error_of([&] { made = Ref::borrow(rt::int_constant<123457>.get()); }), "");
  EXPECT_EQ(repr(made.get()), "123457");
}

TEST(Constants, RegisteredOnesAreMadeByTheStartUpAndEqualFloatsAreOneObject) {
  rt::ModuleState& m = rt::state();
  ASSERT_EQ(ratio.get(), nullptr);
  EXPECT_EQ(error_of([&] { rt::make_constants(m); }), "");
  EXPECT_EQ(repr(ratio.get()), "0.3");
  EXPECT_EQ(same_ratio.get(), ratio.get());
  EXPECT_NE(minus_zero.get(), zero.get());
  EXPECT_EQ(repr(minus_zero.get()), "-0.0");
  ASSERT_NE(parts.get(), nullptr);
  EXPECT_EQ(repr(parts.get()), "(0.3, 7, None, 'alpha')");
  EXPECT_EQ(PyTuple_GET_ITEM(parts.get(), 0), ratio.get());
  EXPECT_EQ(PyTuple_GET_ITEM(parts.get(), 1), rt::int_constant<7>.get());
  EXPECT_EQ(repr(from_two.get()), "slice(2, None, None)");
  EXPECT_EQ(repr(probe.get()), "99");
  forget_every_constant(m);
}

TEST(Constants, AFailedRunReleasesWhatItMadeAndTheNextMakesThemAgain) {
  rt::ModuleState& m = rt::state();
  PyObject* seven = rt::int_constant<7>.get();
  const Py_ssize_t alone = Py_REFCNT(seven);
  probe_failures = 1;
  EXPECT_EQ(error_of([&] { rt::make_constants(m); }), "MemoryError: probe 1");
  for (const rt::Constant* c : {&ratio, &same_ratio, &zero, &minus_zero, static_cast<const rt::Constant*>(&parts),
                                static_cast<const rt::Constant*>(&from_two)}) {
    EXPECT_EQ(c->get(), nullptr);
  }
  EXPECT_TRUE(m.constants.empty());
  EXPECT_EQ(Py_REFCNT(seven), alone);
  EXPECT_EQ(error_of([&] { rt::make_constants(m); }), "");
  PyObject* made = parts.get();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(Py_REFCNT(seven), alone + 1);
  // A run that got through is the last.
  EXPECT_EQ(error_of([&] { rt::make_constants(m); }), "");
  EXPECT_EQ(parts.get(), made);
  forget_every_constant(m);
  EXPECT_EQ(Py_REFCNT(seven), alone);
}

PyObject* kept;  // kept twice by each run of keep_twice
int runs = 0;
int failing_runs = 0;  // the first runs fail between the two keeps

void keep_twice() {
  ++runs;
  rt::keep(Ref::borrow(kept));
  if (runs <= failing_runs) rt::raise(PyExc_MemoryError, "run %d", runs);
  rt::keep(Ref::borrow(kept));
}

TEST(Constants, FailedRunsReleaseWhatTheyKeptAndOneThatGetsThroughIsTheLast) {
  rt::ModuleState& m = rt::state();
  const rt::ModuleSpec* saved = m.spec;
  const rt::ModuleSpec spec{saved->strings, keep_twice, saved->body};
  m.spec = &spec;
  kept = PyList_New(0);
  const Py_ssize_t alone = Py_REFCNT(kept);
  failing_runs = 2;
  for (int run = 1; run <= 2; ++run) {
    EXPECT_EQ(error_of([&] { rt::make_constants(m); }), "MemoryError: run " + std::to_string(run));
    EXPECT_EQ(Py_REFCNT(kept), alone);
  }
  for (int again = 0; again < 2; ++again) {
    EXPECT_EQ(error_of([&] { rt::make_constants(m); }), "");
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(Py_REFCNT(kept), alone + 2);
  }
  forget_every_constant(m);
  m.spec = saved;
  Py_DECREF(kept);
}
}  // namespace

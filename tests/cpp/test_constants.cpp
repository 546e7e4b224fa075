// The module's constants: made by the first run that gets through them and
// never again; a run that fails releases what it kept.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "runtime/detail/state.hpp"

namespace {
using testing_rt::error_of;

PyObject* probe;     // kept twice by each run of probe_constants
int runs = 0;
int failing_runs = 0;  // the first runs fail between the two keeps

void probe_constants() {
  ++runs;
  rt::keep(rt::Ref::borrow(probe));
  if (runs <= failing_runs) rt::raise(PyExc_MemoryError, "run %d", runs);
  rt::keep(rt::Ref::borrow(probe));
}

TEST(Constants, FailedRunsReleaseWhatTheyKeptAndOneThatGetsThroughIsTheLast) {
  rt::ModuleState& m = rt::state();
  const rt::ModuleSpec* saved = m.spec;
  const rt::ModuleSpec spec{saved->strings, probe_constants, saved->body};
  m.spec = &spec;
  probe = PyList_New(0);
  const Py_ssize_t alone = Py_REFCNT(probe);
  failing_runs = 2;
  for (int run = 1; run <= 2; ++run) {
    EXPECT_EQ(error_of([&] { rt::make_constants(m); }), "MemoryError: run " + std::to_string(run));
    EXPECT_EQ(Py_REFCNT(probe), alone);
  }
  for (int again = 0; again < 2; ++again) {
    EXPECT_EQ(error_of([&] { rt::make_constants(m); }), "");
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(Py_REFCNT(probe), alone + 2);
  }
  for (PyObject* o : m.constants) Py_DECREF(o);
  m.constants.clear();
  m.constants_made = false;
  m.spec = saved;
  Py_DECREF(probe);
}
}  // namespace

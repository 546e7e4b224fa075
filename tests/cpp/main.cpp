// Runs the runtime tests inside one embedded interpreter, with the test
// string table installed as this process's module table.
#include <gtest/gtest.h>

#include "rt_test_strings.h"
#include "runtime/detail/state.hpp"

namespace {
void no_body(rt::Frame&) {}
const rt::ModuleSpec test_spec{rt_test::string_table, nullptr, no_body};

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    Py_InitializeEx(0);
    rt::ModuleState& m = rt::state();
    m.spec = &test_spec;
    m.ns = PyDict_New();
    PyDict_SetItemString(m.ns, "__name__", PyUnicode_FromString("rt_test"));
    m.builtins = PyImport_ImportModule("builtins");
    m.registry = PyImport_AddModule("_rt_test_registry");
    m.empty_tuple = PyTuple_New(0);
    m.empty_bytes = PyBytes_FromStringAndSize(nullptr, 0);
    rt::prepare_strings(test_spec.strings);
    rt::unpack_segment(0);
    m.file_name = PyUnicode_FromString("rt_test.py");
    rt::fetch_shared_types();
  }
};
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new Interpreter);
  return RUN_ALL_TESTS();
}

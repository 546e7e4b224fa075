/*
 * Checks how version text becomes a packed number and how a running version other than 3.10 is
 * reported. The report is a Python warning, so a helper opens a recording warnings context,
 * applies the caller's filter, makes the C++ call and then closes the context. Its single string
 * result lets each test compare silence, a recorded warning or a raised error directly.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "runtime/detail/state.hpp"

namespace {
using testing_rt::error_of;

// Each component takes one byte, major highest: 3.10.13 gives 03, 0A, 0D, 00. Missing components
// stay zero, and text after the numbers is ignored, so "3.10a1" equals "3.10.0".
TEST(Version, ParsesThePackedForm) {
  struct Case {
    const char* text;
    uint32_t packed;
  } cases[] = {
      {"3.10.13 (main, Oct  1 2026) [GCC 12.2.0]", 0x030A0D00},
      {"3.10.0", 0x030A0000},
      {"3.11.7+", 0x030B0700},
      {"3.9", 0x03090000},
      {"3.12.1.4 extra", 0x030C0104},
      {"4", 0x04000000},
      {"3.10a1", 0x030A0000},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(rt::parse_version(c.text), c.packed) << c.text;
}

// Runs check_version under a warnings filter given as Python source and
// returns what the warning machinery recorded ("category: message"), or the
// error it raised.
std::string warn_with(const char* filter, uint32_t running) {
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  // The context is entered by hand because it must stay open between two scripts, and the filter
  // follows __enter__ so that __exit__ undoes it.
  std::string setup = std::string(
                          "import warnings\n"
                          "w = warnings.catch_warnings(record=True)\n"
                          "seen = w.__enter__()\n") +
                      filter + "\n";
  PyObject* r = PyRun_String(setup.c_str(), Py_file_input, globals, globals);
  EXPECT_NE(r, nullptr);
  Py_XDECREF(r);
  std::string error = error_of([&] { rt::check_version(running, "pkg.mod"); });
  r = PyRun_String("out = ['%s: %s' % (x.category.__name__, x.message) for x in seen]\nw.__exit__(None, None, None)\n",
                   Py_file_input, globals, globals);
  EXPECT_NE(r, nullptr);
  Py_XDECREF(r);
  PyObject* out = PyDict_GetItemString(globals, "out");
  std::string recorded;
  for (Py_ssize_t i = 0; out != nullptr && i < PyList_GET_SIZE(out); ++i) {
    recorded += PyUnicode_AsUTF8(PyList_GET_ITEM(out, i));
    recorded += "\n";
  }
  // The list is borrowed from globals, so its strings are copied before this release.
  Py_DECREF(globals);
  return error.empty() ? recorded : "raised " + error;
}

TEST(Version, MatchingVersionIsSilent) {
  // Only major and minor count: 3.10.13 and 3.10.0 both match.
  EXPECT_EQ(warn_with("warnings.simplefilter('always')", 0x030A0D00), "");
  EXPECT_EQ(warn_with("warnings.simplefilter('error')", 0x030A0000), "");
}

TEST(Version, MismatchWarnsOnceWithTheRunningVersion) {
  EXPECT_EQ(warn_with("warnings.simplefilter('always')", 0x030B0700),
            "RuntimeWarning: compiled for Python 3.10: module 'pkg.mod' is being loaded by Python 3.11\n");
  EXPECT_EQ(warn_with("warnings.simplefilter('always')", 0x02070000),
            "RuntimeWarning: compiled for Python 3.10: module 'pkg.mod' is being loaded by Python 2.7\n");
}

TEST(Version, MismatchFailsWhenWarningsAreErrors) {
  EXPECT_EQ(warn_with("warnings.simplefilter('error')", 0x03090000),
            "raised RuntimeWarning: compiled for Python 3.10: module 'pkg.mod' is being loaded by Python 3.9");
}
}  // namespace

// Argument binding as a table: what each call binds, or the error it raises.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers.hpp"
#include "rt_test_strings.h"
#include "runtime/function.hpp"

namespace {
using namespace rt_test;
using rt::Ref;
using testing_rt::error_of;

// A keyword given by a test: a name, or (name == nullptr) the integer 5,
// which no Python-level call can pass as a keyword name.
struct Keyword {
  const char* name;
  long value;
};

struct Case {
  const char* label;
  rt::Signature sig;
  std::vector<rt::Str> names;
  std::vector<long> positional;
  std::vector<Keyword> keywords;
  std::string expected;  // bound slots, or the error
};

const rt::Signature three{.nargs = 3, .nrequired = 2};
const std::vector<rt::Str> abc{S::alpha, S::beta, S::gamma};

std::string describe(const rt::Signature& sig, Ref* slots) {
  std::string out;
  for (int i = 0; i < sig.nslots(); ++i) {
    if (slots[i].empty()) {
      out += i > 0 ? " <NULL>" : "<NULL>";
      continue;
    }
    Ref r = Ref::steal(PyObject_Repr(slots[i].get()));
    if (i > 0) out += ' ';
    out += PyUnicode_AsUTF8(r.get());
  }
  return out;
}

Ref keyword_name(const Keyword& k) {
  // A fresh, equal but not identical string: matching must fall back to ==.
  return Ref::steal(k.name ? PyUnicode_FromString(k.name) : PyLong_FromLong(5));
}

// Binds the case `times` times with the same keyword tuple object, as a call
// site with constant keywords does; the answers, one per binding.
std::vector<std::string> bind_fast(const Case& c, int times) {
  std::vector<Ref> owned;
  std::vector<PyObject*> args;
  for (long v : c.positional) owned.push_back(rt::integer(v));
  for (const Keyword& k : c.keywords) owned.push_back(rt::integer(k.value));
  for (Ref& r : owned) args.push_back(r.get());
  Ref kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(c.keywords.size())));
  for (size_t i = 0; i < c.keywords.size(); ++i)
    PyTuple_SET_ITEM(kwnames.get(), i, keyword_name(c.keywords[i]).release());
  Ref defaults = rt::tuple({rt::integer(30)});
  Ref name = Ref::steal(PyUnicode_FromString("probe"));
  std::vector<std::string> answers;
  for (int t = 0; t < times; ++t) {
    std::vector<Ref> slots(c.sig.nslots());
    std::string error = error_of([&] {
      rt::bind_fast(c.sig, name.get(), c.names, args.data(), static_cast<Py_ssize_t>(c.positional.size()),
                    c.keywords.empty() ? nullptr : kwnames.get(), defaults.get(), nullptr, slots.data());
    });
    answers.push_back(error.empty() ? describe(c.sig, slots.data()) : error);
  }
  return answers;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"positional", three, abc, {1, 2, 3}, {}, "1 2 3"},
      {"default fills the tail", three, abc, {1, 2}, {}, "1 2 30"},
      {"keyword by equality", three, abc, {1}, {{"beta", 2}}, "1 2 30"},
      {"keywords only", three, abc, {}, {{"gamma", 3}, {"alpha", 1}, {"beta", 2}}, "1 2 3"},
      {"repeated",
       three,
       abc,
       {1, 2},
       {{"beta", 5}},
       "TypeError: probe() received more than one value for argument 'beta'"},
      {"too many",
       three,
       abc,
       {1, 2, 3, 4},
       {},
       "TypeError: probe() accepts at most 3 positional arguments, but 4 were passed"},
      {"too many with keywords",
       three,
       abc,
       {1, 2, 3, 4},
       {{"beta", 5}},
       "TypeError: probe() accepts at most 3 positional arguments, but 4 were passed"},
      {"none given",
       three,
       abc,
       {},
       {},
       "TypeError: probe() accepts at least 2 positional arguments, but 0 were passed"},
      {"missing before keywords",
       three,
       abc,
       {},
       {{"beta", 2}},
       "TypeError: probe() accepts at least 2 positional arguments, but 0 were passed"},
      {"missing after one",
       three,
       abc,
       {1},
       {{"gamma", 3}},
       "TypeError: probe() accepts at least 2 positional arguments, but 1 was passed"},
      {"unknown keyword", three, abc, {1, 2}, {{"zeta", 1}}, "TypeError: probe() has no parameter named 'zeta'"},
      {"non-string keyword",
       three,
       abc,
       {1, 2},
       {{nullptr, 1}},
       "TypeError: probe(): keyword argument names must be str"},
      {"unknown keyword dropped",
       {.nargs = 3, .nrequired = 2, .ignore_unknown = true},
       abc,
       {1, 2},
       {{"zeta", 1}},
       "1 2 30"},
      {"exact count",
       {.nargs = 2, .nrequired = 2},
       {S::alpha, S::beta},
       {1},
       {},
       "TypeError: probe() accepts exactly 2 positional arguments, but 1 was passed"},
      {"var-keyword collects",
       {.nargs = 3, .nrequired = 2, .star_kwargs = true},
       {S::alpha, S::beta, S::gamma, S::extra},
       {1, 2},
       {{"zeta", 7}},
       "1 2 30 {'zeta': 7}"},
      {"var-keyword refuses a non-string keyword",
       {.nargs = 3, .nrequired = 2, .star_kwargs = true},
       {S::alpha, S::beta, S::gamma, S::extra},
       {1, 2},
       {{nullptr, 7}},
       "TypeError: probe(): keyword argument names must be str"},
      {"var-keyword refuses a repeated parameter",
       {.nargs = 3, .nrequired = 2, .star_kwargs = true},
       {S::alpha, S::beta, S::gamma, S::extra},
       {1, 2},
       {{"zeta", 7}, {"beta", 5}},
       "TypeError: probe() received more than one value for argument 'beta'"},
      {"var-keyword with a required one missing",
       {.nargs = 3, .nrequired = 2, .star_kwargs = true},
       {S::alpha, S::beta, S::gamma, S::extra},
       {},
       {{"zeta", 7}, {"alpha", 1}},
       "TypeError: probe() accepts at least 2 positional arguments, but 1 was passed"},
      {"declared var-keyword drops",
       {.nargs = 3, .nrequired = 2, .star_kwargs = true, .ignore_unknown = true},
       {S::alpha, S::beta, S::gamma, S::extra},
       {1, 2},
       {{"zeta", 7}},
       "1 2 30 <NULL>"},
      {"var-positional collects",
       {.nargs = 3, .nrequired = 2, .star_args = true},
       {S::alpha, S::beta, S::gamma, S::rest},
       {1, 2, 3, 4, 5},
       {},
       "1 2 3 (4, 5)"},
      {"keyword-only given",
       {.nargs = 2, .nkwonly = 1, .nrequired = 2},
       {S::alpha, S::beta, S::only_kw},
       {1, 2},
       {{"only_kw", 9}},
       "1 2 9"},
      {"keyword-only missing",
       {.nargs = 2, .nkwonly = 1, .nrequired = 2},
       {S::alpha, S::beta, S::only_kw},
       {1, 2},
       {},
       "TypeError: probe() needs keyword-only argument 'only_kw'"},
      {"positional-only by keyword",
       {.nargs = 3, .nposonly = 1, .nrequired = 2},
       abc,
       {},
       {{"alpha", 1}, {"beta", 2}},
       "TypeError: probe() has no parameter named 'alpha'"},
  };
  return all;
}

// A keyword tuple bound before is bound again from what was found the first
// time: the later bindings give the first one's answer.
TEST(Binding, FastConvention) {
  for (const Case& c : cases()) {
    EXPECT_EQ(bind_fast(c, 3), std::vector<std::string>(3, c.expected)) << c.label;
  }
}

// A call site's keywords bound before take the defaults the function has at
// the time of the call: fewer defaults after the first binding leave a
// parameter missing, reported as without the earlier binding.
TEST(Binding, PlannedKeywordsReadTheDefaultsOfEachCall) {
  Ref name = Ref::steal(PyUnicode_FromString("probe"));
  Ref one = rt::integer(1), two = rt::integer(2);
  PyObject* args[] = {one.get(), two.get()};
  Ref kwnames = rt::tuple({Ref::steal(PyUnicode_FromString("beta"))});
  Ref defaults = rt::tuple({rt::integer(30)});
  Ref fewer = rt::tuple({});
  auto bind = [&](PyObject* with, PyObject* keywords, Py_ssize_t nargs) {
    std::vector<Ref> slots(three.nslots());
    std::string error =
        error_of([&] { rt::bind_fast(three, name.get(), abc, args, nargs, keywords, with, nullptr, slots.data()); });
    return error.empty() ? describe(three, slots.data()) : error;
  };
  EXPECT_EQ(bind(defaults.get(), kwnames.get(), 1), "1 2 30");
  EXPECT_EQ(bind(fewer.get(), kwnames.get(), 1), bind(fewer.get(), nullptr, 2));
  EXPECT_EQ(bind(nullptr, kwnames.get(), 1), bind(nullptr, nullptr, 2));
  EXPECT_EQ(bind(defaults.get(), kwnames.get(), 1), "1 2 30");
}

}  // namespace

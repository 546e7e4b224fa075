// Argument binding as a table: what each call binds, or the error it raises.
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <utility>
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
      {"var-positional too few is at least",
       {.nargs = 2, .nrequired = 2, .star_args = true},
       {S::alpha, S::beta, S::rest},
       {1},
       {},
       "TypeError: probe() accepts at least 2 positional arguments, but 1 was passed"},
      {"keyword-only after var-positional",
       {.nargs = 2, .nkwonly = 1, .nrequired = 2, .star_args = true},
       {S::alpha, S::beta, S::only_kw, S::rest},
       {1, 2, 3},
       {{"only_kw", 9}},
       "1 2 9 (3,)"},
      {"var-keyword refuses a repeated keyword of its own",
       {.nargs = 3, .nrequired = 2, .star_kwargs = true},
       {S::alpha, S::beta, S::gamma, S::extra},
       {1, 2},
       {{"zeta", 7}, {"zeta", 8}},
       "TypeError: probe() received more than one value for argument 'zeta'"},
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

// ----- the binder against the interpreter's own -----

// A routine of N parameter slots, which returns them as a tuple.
template <size_t>
using SlotValue = rt::Obj;

template <size_t... I>
Ref slot_values(rt::Frame&, SlotValue<I>... values) {
  return rt::tuple({values...});
}

template <size_t... I>
rt::FunctionDef define_slots(rt::FunctionDef d, std::index_sequence<I...>) {
  return rt::define<&slot_values<I...>>(d);
}

template <size_t N>
rt::FunctionDef define_with_slots(rt::FunctionDef d) {
  return define_slots(d, std::make_index_sequence<N>{});
}

using Definer = rt::FunctionDef (*)(rt::FunctionDef);
const Definer definers[] = {define_with_slots<1>, define_with_slots<2>, define_with_slots<3>,
                            define_with_slots<4>, define_with_slots<5>, define_with_slots<6>};

// The definitions live for the process, as a module's do: a keyword plan
// is kept for a signature's address.
struct Definition {
  std::vector<rt::Str> names;
  rt::FunctionDef def;
};
std::deque<Definition> definitions;

rt::Str table_string(PyObject* name) {
  for (rt::Str s : {S::alpha, S::beta, S::gamma, S::only_kw, S::second, S::rest, S::extra}) {
    if (PyUnicode_Compare(rt::string_at(s), name) == 0) return s;
  }
  ADD_FAILURE() << "no table string for " << PyUnicode_AsUTF8(name);
  return S::probe;
}

// `def probe(params): return locals()` compiled by the interpreter, and a
// function of the shared type with the signature, defaults and keyword
// defaults that the def's code and function object give.
struct Pair {
  Ref theirs;
  Ref ours;
  Ref varnames;
};

Pair compile_both(const std::string& params) {
  std::string source = "def probe(" + params + "):\n    return locals()\n";
  Ref globals = rt::dict();
  Ref ran = Ref::steal(PyRun_String(source.c_str(), Py_file_input, globals.get(), globals.get()));
  Ref theirs = Ref::borrow(PyDict_GetItemString(globals.get(), "probe"));
  auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(theirs.get()));
  PyObject* defaults = PyFunction_GET_DEFAULTS(theirs.get());
  PyObject* kwdefaults = PyFunction_GET_KW_DEFAULTS(theirs.get());
  Py_ssize_t ndefaults = defaults != nullptr ? PyTuple_GET_SIZE(defaults) : 0;
  rt::Signature sig{.nargs = static_cast<uint8_t>(code->co_argcount),
                    .nposonly = static_cast<uint8_t>(code->co_posonlyargcount),
                    .nkwonly = static_cast<uint8_t>(code->co_kwonlyargcount),
                    .nrequired = static_cast<uint8_t>(code->co_argcount - ndefaults),
                    .star_args = (code->co_flags & CO_VARARGS) != 0,
                    .star_kwargs = (code->co_flags & CO_VARKEYWORDS) != 0};
  Definition& d = definitions.emplace_back();
  for (int i = 0; i < sig.nslots(); ++i) d.names.push_back(table_string(PyTuple_GET_ITEM(code->co_varnames, i)));
  d.def =
      definers[sig.nslots() - 1]({.name = S::probe, .qualname = S::probe, .line = 1, .sig = sig, .locals = d.names});
  Ref ours = rt::make_function(d.def, {.defaults = defaults, .kwdefaults = kwdefaults});
  return {theirs, ours, Ref::borrow(code->co_varnames)};
}

std::string repr(PyObject* o) {
  Ref r = Ref::steal(PyObject_Repr(o));
  return PyUnicode_AsUTF8(r.get());
}

// What a call gave: the bound values in parameter order, or the error.
struct Outcome {
  std::string values;
  std::string error_type;
  std::string message;
};

// `locals` (a dict, from the def) is read in the order of `varnames`.
Outcome outcome_of(PyObject* result, PyObject* varnames = nullptr) {
  if (result != nullptr) {
    Ref held = Ref::steal(result);
    if (varnames == nullptr) return {repr(result), "", ""};
    Ref ordered = Ref::steal(PyTuple_New(PyTuple_GET_SIZE(varnames)));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(varnames); ++i) {
      PyTuple_SET_ITEM(ordered.get(), i, Ref::borrow(PyDict_GetItem(result, PyTuple_GET_ITEM(varnames, i))).release());
    }
    return {repr(ordered.get()), "", ""};
  }
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::maybe(tb);
  Ref text = Ref::steal(PyObject_Str(value));
  return {"", reinterpret_cast<PyTypeObject*>(type)->tp_name, PyUnicode_AsUTF8(text.get())};
}

// The names a message quotes: 'only_kw' and the like.
std::set<std::string> quoted(const std::string& message) {
  std::set<std::string> names;
  size_t open = message.find('\'');
  while (open != std::string::npos) {
    size_t close = message.find('\'', open + 1);
    if (close == std::string::npos) break;
    names.insert(message.substr(open + 1, close - open - 1));
    open = message.find('\'', close + 1);
  }
  return names;
}

// The same values, or the same exception type with each name our message
// quotes quoted by the interpreter's as well. The texts differ by design:
// the table above holds ours. Where a call has an unknown keyword and a
// positional-only name given by keyword, the interpreter names the latter
// and the runtime the first of them in the call.
void expect_alike(const Outcome& ours, const Outcome& theirs, const std::string& label) {
  std::string shown = "ours: " + ours.values + ours.error_type + " " + ours.message + "\ntheirs: " + theirs.values +
                      theirs.error_type + " " + theirs.message;
  EXPECT_EQ(ours.values, theirs.values) << label << "\n" << shown;
  EXPECT_EQ(ours.error_type, theirs.error_type) << label << "\n" << shown;
  if (ours.error_type.empty() || theirs.message.find("positional-only") != std::string::npos) return;
  std::set<std::string> named = quoted(theirs.message);
  for (const std::string& name : quoted(ours.message)) {
    EXPECT_TRUE(named.count(name)) << label << "\n" << shown;
  }
}

// A keyword name of a call; null is the integer 5.
Ref keyword_key(const char* name, bool interned) {
  if (name == nullptr) return rt::integer(5);
  return Ref::steal(interned ? PyUnicode_InternFromString(name) : PyUnicode_FromString(name));
}

TEST(Binding, BindsAsTheInterpreterDoes) {
  // Every signature with **extra has `beta` as a keyword parameter: a
  // keyword repeated into **kwargs the interpreter takes the last of, the
  // runtime refuses (its own row above).
  const char* signatures[] = {
      "alpha, beta, gamma=30",
      "alpha, beta",
      "alpha, beta, *rest, only_kw",
      "alpha, beta=20, *rest, only_kw, second=40",
      "alpha, /, beta, gamma=30",
      "alpha, beta, **extra",
      "alpha, /, beta=20, *rest, only_kw=40, **extra",
      "*, only_kw, second=40",
      "beta=20, *rest, **extra",
      "alpha=10, /, *rest",
  };
  const std::vector<std::vector<const char*>> keyword_sets = {
      {},
      {"only_kw"},
      {"alpha"},
      {"gamma"},
      {"zeta"},
      {"beta", "only_kw"},
      {"only_kw", "second"},
      {nullptr},
      {"rest"},
      {"extra"},
      {"beta", "beta"},
      {"second", "alpha", "only_kw"},
      {"gamma", "zeta"},
  };
  for (const char* params : signatures) {
    Pair fns = compile_both(params);
    for (int npositional = 0; npositional <= 4; ++npositional) {
      for (const std::vector<const char*>& keywords : keyword_sets) {
        // Positional arguments 1, 2, ...; keywords worth 101, 102, ...
        std::vector<Ref> owned;
        std::vector<PyObject*> args;
        for (int i = 0; i < npositional; ++i) owned.push_back(rt::integer(1 + i));
        for (size_t k = 0; k < keywords.size(); ++k) owned.push_back(rt::integer(101 + static_cast<long>(k)));
        for (Ref& r : owned) args.push_back(r.get());
        std::string label =
            std::string("probe(") + params + ") given " + std::to_string(npositional) + " positional and the keywords";
        for (const char* k : keywords) label += std::string(" ") + (k != nullptr ? k : "5");

        // The fast convention, as a call site with constant keywords makes
        // it: the same keyword tuple each time.
        Ref kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
        for (size_t k = 0; k < keywords.size(); ++k)
          PyTuple_SET_ITEM(kwnames.get(), k, keyword_key(keywords[k], true).release());
        PyObject* names = keywords.empty() ? nullptr : kwnames.get();
        Outcome theirs =
            outcome_of(PyObject_Vectorcall(fns.theirs.get(), args.data(), npositional, names), fns.varnames.get());
        for (int time = 0; time < 2; ++time) {
          expect_alike(outcome_of(PyObject_Vectorcall(fns.ours.get(), args.data(), npositional, names)), theirs,
                       label + " (keyword tuple, call " + std::to_string(time + 1) + ")");
        }

        // The generic convention: a tuple and a dict of keys equal to the
        // parameter names but not the same objects.
        // A dict holds each key once.
        std::set<std::string> distinct;
        for (const char* k : keywords) distinct.insert(k != nullptr ? k : "");
        if (distinct.size() != keywords.size()) continue;
        Ref positional = Ref::steal(PyTuple_New(npositional));
        for (int i = 0; i < npositional; ++i) PyTuple_SET_ITEM(positional.get(), i, Ref::borrow(args[i]).release());
        Ref kwargs = rt::dict();
        for (size_t k = 0; k < keywords.size(); ++k)
          kwargs.set_item(keyword_key(keywords[k], false), args[npositional + k]);
        expect_alike(outcome_of(PyObject_Call(fns.ours.get(), positional.get(), kwargs.get())),
                     outcome_of(PyObject_Call(fns.theirs.get(), positional.get(), kwargs.get()), fns.varnames.get()),
                     label + " (dict)");
      }
    }
  }
}

// What introspection reads of a function: the code's counts and flags, the
// parameter names, the defaults and the signature inspect makes of them.
TEST(Binding, IntrospectionSeesTheInterpretersSignature) {
  const char* signatures[] = {
      "alpha, beta, gamma=30",
      "alpha, /, beta=20, *rest, only_kw=40, **extra",
      "*, only_kw, second=40",
      "alpha, beta, *rest, only_kw",
  };
  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  const char* expression =
      "(str(inspect.signature(f)), f.__defaults__, f.__kwdefaults__, f.__code__.co_argcount,"
      " f.__code__.co_posonlyargcount, f.__code__.co_kwonlyargcount, f.__code__.co_varnames,"
      " f.__code__.co_flags & (inspect.CO_VARARGS | inspect.CO_VARKEYWORDS))";
  auto read = [&](PyObject* fn) {
    Ref ns = rt::dict();
    ns.set_item(Ref::steal(PyUnicode_FromString("f")), fn);
    ns.set_item(Ref::steal(PyUnicode_FromString("inspect")), inspect);
    PyObject* r = PyRun_String(expression, Py_eval_input, ns.get(), ns.get());
    return r != nullptr ? repr(Ref::steal(r).get()) : testing_rt::take_error();
  };
  for (const char* params : signatures) {
    Pair fns = compile_both(params);
    EXPECT_EQ(read(fns.ours.get()), read(fns.theirs.get())) << params;
  }
}

// The holder of a default made when a definition runs, as the collector sees
// it: the held value is its one referent, and a cycle through it goes.
TEST(Defaults, HolderUnderTheCollector) {
  Ref gc = Ref::steal(PyImport_ImportModule("gc"));
  Ref holder = rt::new_defaults_holder();
  Ref value = rt::list({});
  rt::hold_default(holder, value);
  Ref referents = Ref::steal(PyObject_CallMethod(gc.get(), "get_referents", "O", holder.get()));
  ASSERT_EQ(PyList_GET_SIZE(referents.get()), 1);
  EXPECT_TRUE(value.is(PyList_GET_ITEM(referents.get(), 0)));
  Ref defaults = rt::defaults_from(holder, {Py_None});
  EXPECT_EQ(repr(defaults.get()), "(None, [])");

  // holder -> (holder, kept): only the holder's own clear can break it,
  // and the tuple lets `kept` go when it is freed.
  Ref kept = rt::list({});
  {
    Ref cyclic = rt::new_defaults_holder();
    rt::hold_default(cyclic, rt::tuple({cyclic, kept}));
  }
  EXPECT_EQ(Py_REFCNT(kept.get()), 2);
  Ref collected = Ref::steal(PyObject_CallMethod(gc.get(), "collect", nullptr));
  EXPECT_EQ(Py_REFCNT(kept.get()), 1);
}

}  // namespace

// The runtime's fast paths give exactly what the interpreter's general
// protocol gives, and its raise statement what the interpreter's raises:
// each case is computed both ways and the outcomes (the repr and type of
// the result, or the exception) compared.
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "rt_test_strings.h"
#include "runtime/detail/attr_cache.hpp"
#include "runtime/function.hpp"
#include "runtime/module.hpp"
#include "runtime/numbers.hpp"

namespace {
using rt::Obj;
using rt::Ref;

// Objects of the cases, made by Python code in one namespace.
const char* const kSetup = R"(
import sys, types
class I(int):
    def __add__(self, other): return "I.__add__"
    def __lt__(self, other): return "I.__lt__"
class F(float):
    def __mul__(self, other): return "F.__mul__"
class D(dict):
    def get(self, key, default=None): return "D.get"
class K:
    def __hash__(self): return hash("same")
    def __eq__(self, other): raise LookupError("compared")
big = 2 ** 64
edge = 2 ** 30 - 1
nan = float("nan")
inf = float("inf")
numbers = [0, 1, -1, 7, -7, 3, edge, -edge, 2 ** 30, big, -big, 0.0, -0.0, 0.5, -2.5, 2.0 ** 53, nan, inf, -inf,
           True, False, I(3), F(1.5), 1j, None]
d = {"same": 1, "key": 2}
colliding = {"same": 1}
class Shadow:
    def method(self): return "class method"
    plain = "class plain"
    @property
    def prop(self): return "property"
class Plain: pass
class Slotted:
    __slots__ = ("x",)
    shared = "slotted class attr"
class Hooked:
    def __getattr__(self, name): return "hook:" + name
mod = types.ModuleType("mod")
mod.value = 1
mod.__getattr__ = lambda name: "module hook:" + name
class SubModule(types.ModuleType):
    @property
    def value(self): return "sub property"
sub = SubModule("sub")
sub.__dict__["value"] = "dict entry"
class Flip(str):
    # A key equal to its text only once `equal` is set.
    __hash__ = str.__hash__
    equal = False
    def __eq__(self, other): return Flip.equal
class Shared:
    # Instances whose dicts share their keys, one holding x, one not.
    x = "class x"
    def __init__(self, full):
        self.a = "a"
        if full: self.x = "own x"
)";

class FastPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = rt::dict();
    PyDict_SetItemString(ns_.get(), "__builtins__", PyEval_GetBuiltins());
    Ref done = Ref::maybe(PyRun_String(kSetup, Py_file_input, ns_.get(), ns_.get()));
    ASSERT_FALSE(done.empty()) << testing_rt::take_error();
  }
  void expect_reads_as_the_interpreter(const struct AttrCase* cases, size_t n);
  Ref eval(const char* expr) {
    Ref r = Ref::maybe(PyRun_String(expr, Py_eval_input, ns_.get(), ns_.get()));
    EXPECT_FALSE(r.empty()) << expr << ": " << testing_rt::take_error();
    return r;
  }
  Ref ns_;
};

// "type: repr" of what f gives, or "Error type: message".
std::string outcome(const std::function<Ref()>& f) {
  try {
    Ref r = f();
    Ref text = Ref::steal(PyObject_Repr(r.get()));
    return std::string(Py_TYPE(r.get())->tp_name) + ": " + PyUnicode_AsUTF8(text.get());
  } catch (const rt::Error&) {
    return "Error " + testing_rt::take_error();
  }
}

Ref general(PyObject* r) { return Ref::steal(r); }

TEST_F(FastPaths, ArithmeticAndComparisonsAsTheInterpreter) {
  Ref numbers = eval("numbers");
  Py_ssize_t n = PyList_GET_SIZE(numbers.get());
  using Fast = Ref (*)(Obj, Obj);
  using General = PyObject* (*)(PyObject*, PyObject*);
  struct Op {
    const char* name;
    Fast fast;
    General general;
  };
  const Op ops[] = {
      {"+", [](Obj a, Obj b) { return a + b; }, PyNumber_Add},
      {"-", [](Obj a, Obj b) { return a - b; }, PyNumber_Subtract},
      {"*", [](Obj a, Obj b) { return a * b; }, PyNumber_Multiply},
      {"/", [](Obj a, Obj b) { return a / b; }, PyNumber_TrueDivide},
      {"//", [](Obj a, Obj b) { return rt::floor_divide(a, b); }, PyNumber_FloorDivide},
      {"%", [](Obj a, Obj b) { return rt::remainder(a, b); }, PyNumber_Remainder},
      {"+=",
       [](Obj a, Obj b) {
         Ref r = Ref::borrow(a.get());
         r += b;
         return r;
       },
       PyNumber_InPlaceAdd},
      {"//=", [](Obj a, Obj b) { return rt::floor_divide_inplace(a, b); }, PyNumber_InPlaceFloorDivide},
  };
  int checked = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    for (Py_ssize_t j = 0; j < n; ++j) {
      PyObject* a = PyList_GET_ITEM(numbers.get(), i);
      PyObject* b = PyList_GET_ITEM(numbers.get(), j);
      std::string where = outcome([&] { return Ref::borrow(a); }) + " , " + outcome([&] { return Ref::borrow(b); });
      for (const Op& op : ops) {
        EXPECT_EQ(outcome([&] { return op.fast(a, b); }), outcome([&] { return general(op.general(a, b)); }))
            << op.name << " of " << where;
        ++checked;
      }
      for (int cmp = Py_LT; cmp <= Py_GE; ++cmp) {
        EXPECT_EQ(outcome([&] { return rt::compare(a, b, cmp); }),
                  outcome([&] { return general(PyObject_RichCompare(a, b, cmp)); }))
            << "comparison " << cmp << " of " << where;
      }
      // The truth of a comparison, as a condition tests it.
      auto as_condition = [&](bool (*test)(Obj, Obj), int cmp) {
        EXPECT_EQ(outcome([&] { return rt::boolean(test(a, b)); }), outcome([&] {
                    Ref r = general(PyObject_RichCompare(a, b, cmp));
                    return rt::boolean(rt::truth(r));
                  }))
            << "condition " << cmp << " of " << where;
      };
      as_condition(rt::lt, Py_LT);
      as_condition(rt::le, Py_LE);
      as_condition(rt::gt, Py_GT);
      as_condition(rt::ge, Py_GE);
    }
  }
  EXPECT_EQ(checked, static_cast<int>(n * n * std::size(ops)));
}

TEST_F(FastPaths, ArithmeticWithAnIntLiteralAsTheInterpreter) {
  Ref numbers = eval("numbers");
  for (long n : {0L, 1L, -1L, 3L, (1L << 30) - 1, 1L << 30, 1L << 40, (1L << 53) + 1}) {
    Ref literal = rt::integer(n);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(numbers.get()); ++i) {
      PyObject* x = PyList_GET_ITEM(numbers.get(), i);
      std::string where = outcome([&] { return Ref::borrow(x); }) + " and " + std::to_string(n);
      EXPECT_EQ(outcome([&] { return rt::add_int(x, n); }),
                outcome([&] { return general(PyNumber_Add(x, literal.get())); }))
          << "x + n of " << where;
      EXPECT_EQ(outcome([&] { return rt::subtract_int(x, n); }),
                outcome([&] { return general(PyNumber_Subtract(x, literal.get())); }))
          << "x - n of " << where;
      EXPECT_EQ(outcome([&] { return rt::int_subtract(n, x); }),
                outcome([&] { return general(PyNumber_Subtract(literal.get(), x)); }))
          << "n - x of " << where;
      // x == n and x != n as conditions; ints of more digits than one
      // included (2 ** 30 against 1 << 30, 2 ** 64 against -1), and a
      // float against a literal no double holds.
      auto condition = [&](int cmp) {
        return outcome([&] { return rt::boolean(rt::truth(general(PyObject_RichCompare(x, literal.get(), cmp)))); });
      };
      EXPECT_EQ(outcome([&] { return rt::boolean(rt::eq_int(x, literal, n)); }), condition(Py_EQ))
          << "x == n of " << where;
      EXPECT_EQ(outcome([&] { return rt::boolean(rt::ne_int(x, literal, n)); }), condition(Py_NE))
          << "x != n of " << where;
    }
  }
}

TEST_F(FastPaths, TruthAsTheInterpreter) {
  Ref done = Ref::maybe(PyRun_String(R"(
class Falsy:
    def __bool__(self): return False
class Empty:
    def __len__(self): return 0
class BadLen:
    def __len__(self): raise LookupError("len")
class NotBool:
    def __bool__(self): return 1
class Later: pass
later = Later()
class Sequenced:
    __getitem__ = lambda self, i: i
    __len__ = lambda self: 0
)",
                                     Py_file_input, ns_.get(), ns_.get()));
  ASSERT_FALSE(done.empty()) << testing_rt::take_error();
  const char* const objects[] = {
      "0",
      "1",
      "0.0",
      "''",
      "'a'",
      "[]",
      "[0]",
      "{}",
      "()",
      "None",
      "True",
      "False",
      "object()",
      "Falsy()",
      "Empty()",
      "BadLen()",
      "NotBool()",
      "later",
      "types.SimpleNamespace()",
      "len",
      "types",
      "Sequenced()",
      "frozenset()",
      "1j",
      "I(0)",
  };
  auto both = [&](const char* expr) {
    Ref o = eval(expr);
    EXPECT_EQ(outcome([&] { return rt::boolean(rt::truth(o)); }), outcome([&] {
                int r = PyObject_IsTrue(o.get());
                return r < 0 ? general(nullptr) : rt::boolean(r == 1);
              }))
        << expr;
  };
  for (const char* expr : objects) both(expr);
  // A class given __len__ after its instance was tested.
  done = Ref::maybe(PyRun_String("Later.__len__ = lambda self: 0", Py_file_input, ns_.get(), ns_.get()));
  ASSERT_FALSE(done.empty()) << testing_rt::take_error();
  both("later");
}

TEST_F(FastPaths, StringEqualityAsTheInterpreter) {
  // fresh(text) is an equal string whose hash is not computed yet; a
  // constant of the code is hashed.
  Ref done = Ref::maybe(PyRun_String(R"(
def fresh(text): return "".join(list(text))
class Loud(str):
    __hash__ = str.__hash__
    def __eq__(self, other): return "loud =="
    def __ne__(self, other): return ""
hashed = sys.intern("probe")
)",
                                     Py_file_input, ns_.get(), ns_.get()));
  ASSERT_FALSE(done.empty()) << testing_rt::take_error();
  const char* const pairs[][2] = {
      {"hashed", "hashed"},
      {"'probe'", "fresh('probe')"},  // one hashed, one not
      {"fresh('probe')", "'probe'"},
      {"fresh('probe')", "fresh('probe')"},
      {"'probe'", "'probf'"},  // both hashed, unequal
      {"'probe'", "fresh('probf')"},
      {"'probe'", "'prob'"},
      {"'\u0101'", "'a'"},  // characters of other widths
      {"fresh('\u0101\u0101')", "'\u0101\u0101'"},
      {"None", "'probe'"},
      {"'probe'", "None"},
      {"Loud('probe')", "'probe'"},  // a subclass: its own operators
      {"'probe'", "Loud('probe')"},
      {"1", "1.0"},
      {"K()", "'same'"},  // its __eq__ raises
  };
  for (const auto& pair : pairs) {
    std::string where = std::string(pair[0]) + " and " + pair[1];
    auto both = [&](bool (*fast)(Obj, Obj), int cmp) {
      Ref operands[2] = {eval(pair[0]), eval(pair[1])};
      for (int i = 0; i < 2; ++i) {
        if (std::string(pair[i]).starts_with("fresh")) {
          ASSERT_EQ(reinterpret_cast<PyASCIIObject*>(operands[i].get())->hash, -1) << where;
        }
      }
      Obj a = operands[0], b = operands[1];
      EXPECT_EQ(outcome([&] { return rt::boolean(fast(a, b)); }),
                outcome([&] { return rt::boolean(rt::truth(general(PyObject_RichCompare(a.get(), b.get(), cmp)))); }))
          << cmp << " of " << where;
    };
    both(rt::strings_equal, Py_EQ);
    both(rt::strings_differ, Py_NE);
  }
}

// The exception instance that `raise_` raised, normalised and taken out of
// the raising state.
template <class Raise>
Ref raised_by(Raise&& raise_) {
  try {
    raise_();
  } catch (const rt::Error&) {
  }
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
}

TEST_F(FastPaths, RaiseAsTheInterpreter) {
  // `raise exception [from cause]`, run by the interpreter and by the
  // runtime while an OSError is handled: the exception raised, its
  // message, cause and context.
  Ref done = Ref::maybe(PyRun_String(R"(
class NoInstance(Exception):
    def __new__(cls): return 5
class Failing(Exception):
    def __init__(self): raise LookupError("constructing")
def describe(e, message=True):
    return "%s: %s / cause %r / suppressed %s / context %r" % (
        type(e).__name__, e if message else "-", e.__cause__, e.__suppress_context__, e.__context__)
def interpreted(statement, message=True):
    try:
        raise OSError("handled")
    except OSError:
        try:
            exec(statement, globals())
        except BaseException as e:
            return describe(e, message)
)",
                                     Py_file_input, ns_.get(), ns_.get()));
  ASSERT_FALSE(done.empty()) << testing_rt::take_error();
  struct Case {
    const char* exception;
    const char* cause;  // null: no `from`
    // The runtime's own wording, where it words the message otherwise.
    const char* own_message = nullptr;
  };
  const Case cases[] = {
      {"ValueError('instance')", nullptr},
      {"ValueError", nullptr},
      {"3", nullptr},
      {"NoInstance", nullptr},
      {"Failing", nullptr},
      {"ValueError", "KeyError"},
      {"ValueError", "KeyError('cause')"},
      {"ValueError('instance')", "None"},
      {"ValueError", "NoInstance"},  // a cause class's result is taken as it is
      {"ValueError", "Failing"},
      {"3", "KeyError"},
      {"NoInstance", "None"},
      {"Failing", "Failing"},  // the exception is made before the cause
      {"ValueError", "3", "exceptions must derive from BaseException"},
      {"ValueError", "ValueError.__init__", "exceptions must derive from BaseException"},
  };
  Ref describe = eval("describe"), interpreted = eval("interpreted"), handled = eval("OSError('handled')");
  for (const Case& c : cases) {
    std::string statement = std::string("raise ") + c.exception + (c.cause ? std::string(" from ") + c.cause : "");
    Ref exception = eval(c.exception), cause = c.cause ? eval(c.cause) : Ref();
    Ref with_message = rt::boolean(c.own_message == nullptr);
    PyObject* handled_type = Py_NewRef(Py_TYPE(handled.get()));
    PyErr_SetExcInfo(handled_type, Py_NewRef(handled.get()), nullptr);
    std::string got = outcome([&] {
      Ref raised = raised_by([&] { cause.empty() ? rt::raise_object(exception) : rt::raise_from(exception, cause); });
      if (c.own_message != nullptr) {
        EXPECT_EQ(outcome([&] { return rt::str_of(raised); }), std::string("str: '") + c.own_message + "'")
            << statement;
      }
      return describe(raised, with_message);
    });
    PyErr_SetExcInfo(nullptr, nullptr, nullptr);
    Ref source = Ref::steal(PyUnicode_FromString(statement.c_str()));
    EXPECT_EQ(got, outcome([&] { return interpreted(source, with_message); })) << statement;
  }
  // `assert False, message`: the message is the exception's one argument.
  for (const char* message : {"'text'", "(1, 2)", "()", "None", "ValueError('inner')"}) {
    std::string statement = std::string("assert False, ") + message;
    Ref value = eval(message);
    std::string got = outcome([&] {
      Ref raised = raised_by([&] { rt::raise_assertion(value); });
      return Ref::steal(PyObject_Repr(raised.get()));
    });
    std::string source = "try:\n    " + statement + "\nexcept AssertionError as e:\n    caught = repr(e)";
    Ref done = Ref::maybe(PyRun_String(source.c_str(), Py_file_input, ns_.get(), ns_.get()));
    ASSERT_FALSE(done.empty()) << testing_rt::take_error();
    EXPECT_EQ(got, outcome([&] { return eval("caught"); })) << statement;
  }
}

TEST_F(FastPaths, DictGetAsTheInterpreter) {
  Ref get = Ref::steal(PyUnicode_InternFromString("get"));
  const char* const cases[][2] = {
      {"d", "'key'"},       {"d", "'missing'"}, {"d", "[]"},  // unhashable
      {"colliding", "K()"},                                   // its __eq__ raises
      {"D()", "'key'"},     {"d", "1"},         {"d", "1.0"},
  };
  for (const auto& c : cases) {
    Ref mapping = eval(c[0]);
    Ref key = eval(c[1]);
    Ref fallback = eval("'fallback'");
    std::string where = std::string(c[0]) + ".get(" + c[1] + ")";
    EXPECT_EQ(outcome([&] { return mapping.method(get, key); }), outcome([&] {
                return general(PyObject_CallMethodObjArgs(mapping.get(), get.get(), key.get(), nullptr));
              }))
        << where;
    EXPECT_EQ(
        outcome([&] { return mapping.method(get, key, fallback); }), outcome([&] {
          return general(PyObject_CallMethodObjArgs(mapping.get(), get.get(), key.get(), fallback.get(), nullptr));
        }))
        << where << " with a default";
  }
}

// One read of an attribute, after statements that may change what the
// read before saw: a change of the class, the module or the instance dict
// must be seen at the next read.
struct AttrCase {
  const char* object;
  const char* name;
  const char* before;  // Python statements run before the read
  // How the object's dict is laid out before the read, where the case
  // means a layout: "split" (keys shared with other instances), "strings"
  // (one table of exact string keys) or "general" (other keys too).
  const char* dict_is = nullptr;
};

// The layout of a dict, as AttrCase names it.
std::string layout_of(PyObject* dict) {
  if (_PyDict_HasSplitTable(reinterpret_cast<PyDictObject*>(dict))) return "split";
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return "general";
  }
  return "strings";
}

// Each case's read, method call, getattr with a default and hasattr, both
// ways, in order.
void FastPaths::expect_reads_as_the_interpreter(const AttrCase* cases, size_t n) {
  Ref getattr_builtin = eval("getattr"), hasattr_builtin = eval("hasattr"), fallback = eval("'fallback'");
  for (const AttrCase& c : std::span(cases, n)) {
    Ref done = Ref::maybe(PyRun_String(c.before, Py_file_input, ns_.get(), ns_.get()));
    ASSERT_FALSE(done.empty()) << c.before << ": " << testing_rt::take_error();
    Ref o = eval(c.object);
    Ref name = Ref::steal(PyUnicode_InternFromString(c.name));
    std::string where = std::string(c.object) + "." + c.name + " after `" + c.before + "`";
    if (c.dict_is != nullptr) {
      Ref dict = Ref::steal(PyObject_GenericGetDict(o.get(), nullptr));
      ASSERT_EQ(layout_of(dict.get()), c.dict_is) << "the dict of " << where;
    }
    // A callable's repr shows its address: its type stands for it (what it
    // gives is compared by the call below).
    auto read = [&](Ref v) {
      if (!PyCallable_Check(v.get())) return v;
      return Ref::steal(PyUnicode_FromString(Py_TYPE(v.get())->tp_name));
    };
    EXPECT_EQ(outcome([&] { return read(o.attr(name)); }),
              outcome([&] { return read(general(PyObject_GetAttr(o.get(), name.get()))); }))
        << "read of " << where;
    EXPECT_EQ(outcome([&] { return o.method(name); }),
              outcome([&] { return general(PyObject_CallMethodNoArgs(o.get(), name.get())); }))
        << "call of " << where;
    EXPECT_EQ(outcome([&] { return read(rt::getattr(o, name, fallback)); }), outcome([&] {
                return read(general(
                    PyObject_CallFunctionObjArgs(getattr_builtin.get(), o.get(), name.get(), fallback.get(), nullptr)));
              }))
        << "getattr of " << where;
    EXPECT_EQ(outcome([&] { return rt::boolean(rt::hasattr(o, name)); }), outcome([&] {
                return general(PyObject_CallFunctionObjArgs(hasattr_builtin.get(), o.get(), name.get(), nullptr));
              }))
        << "hasattr of " << where;
  }
}

TEST_F(FastPaths, DictItemsAsTheInterpreter) {
  // Reads of one key after statements that change the dict in between; a
  // constant key is looked for where it was found before.
  struct Case {
    const char* dict;
    const char* key;
    const char* before;
  };
  const Case cases[] = {
      {"state", "'x'", "state = {'a': 1, 'x': 2}"},
      {"state", "'x'", "state['x'] = 'stored'"},
      {"state", "'x'", "del state['a']"},
      {"state", "'x'", "del state['x']; state['b'] = 'b'; state['x'] = 'reinserted'"},
      {"state", "'x'", "state.update({'k%d' % i: i for i in range(40)})"},
      {"state", "'x'", "state.clear(); state['x'] = 'after clear'"},
      {"state", "'x'", "state.pop('x')"},
      {"state", "'x'", "state = {'x': 'a new dict'}"},
      // An instance dict sharing its keys, one holding the key, one not.
      {"vars(full)", "'x'", "full, thin = Shared(True), Shared(False)"},
      {"vars(thin)", "'x'", ""},
      // A key that is no exact string, equal to 'x' only later.
      {"flipping", "'x'", "flipping = {Flip('x'): 'flip'}; flipping['x'] = 'exact'"},
      {"flipping", "'x'", "Flip.equal = True; flipping['y'] = 'y'"},
      {"{K(): 'k'}", "'same'", ""},  // the comparison raises
      {"D(x='subclass')", "'x'", ""},
      // Membership in an empty dict: a key hashed only where hashing can
      // fail or run code.
      {"{}", "('a', 1)", "class BadHash(str):\n    def __hash__(self): raise LookupError('hashed')"},
      {"{}", "()", ""},
      {"{}", "('a', [])", ""},
      {"{}", "(BadHash('a'), 1)", ""},
      {"{}", "BadHash('a')", ""},
      {"{}", "(1.5, None)", ""},
      {"{}", "type('BadTuple', (tuple,), {'__hash__': lambda s: 1 // 0})(('a',))", ""},
      {"{('a', 1): 'pair'}", "('a', 1)", ""},
      {"{('a', 1): 'pair'}", "('a', 2)", ""},
      {"{'a': 1, 2: 'two'}", "''.join(['a'])", ""},  // a string whose hash is not computed yet
      {"{'a': 1, 2: 'two'}", "2", ""},
      {"frozenset({'a', 2})", "'a'", ""},
      {"{'a', 2}", "2", ""},
      {"{'a', 2}", "frozenset()", ""},  // an unhashable set key is looked for as a frozenset
      {"{'a', 2}", "{'a'}", ""},
  };
  Ref get = Ref::steal(PyUnicode_InternFromString("get"));
  Ref marker = eval("'marker'");
  for (const Case& c : cases) {
    Ref done = Ref::maybe(PyRun_String(c.before, Py_file_input, ns_.get(), ns_.get()));
    ASSERT_FALSE(done.empty()) << c.before << ": " << testing_rt::take_error();
    Ref d = eval(c.dict), key = eval(c.key);
    std::string where = std::string(c.dict) + "[" + c.key + "] after `" + c.before + "`";
    EXPECT_EQ(outcome([&] { return d.item(key); }),
              outcome([&] { return general(PyObject_GetItem(d.get(), key.get())); }))
        << "item of " << where;
    EXPECT_EQ(outcome([&] {
                Ref v = rt::item_if_present(d, key);
                return v.empty() ? rt::none() : v;
              }),
              outcome([&] {
                PyObject* v = PyObject_GetItem(d.get(), key.get());
                if (v == nullptr && PyErr_ExceptionMatches(PyExc_KeyError)) {
                  PyErr_Clear();
                  return rt::none();
                }
                return general(v);
              }))
        << "item if present of " << where;
    EXPECT_EQ(outcome([&] { return rt::boolean(d.contains(key)); }), outcome([&] {
                int r = PySequence_Contains(d.get(), key.get());
                return r < 0 ? general(nullptr) : rt::boolean(r == 1);
              }))
        << "membership of " << where;
    EXPECT_EQ(outcome([&] { return d.method(get, key); }),
              outcome([&] { return general(PyObject_CallMethodObjArgs(d.get(), get.get(), key.get(), nullptr)); }))
        << "get of " << where;
    // A store into a copy of the dict, read back as a whole.
    if (!PyDict_Check(d.get())) continue;
    Ref fast_copy = Ref::steal(PyDict_Copy(d.get())), general_copy = Ref::steal(PyDict_Copy(d.get()));
    EXPECT_EQ(outcome([&] {
                fast_copy.set_item(key, marker);
                return rt::str_of(fast_copy);
              }),
              outcome([&] {
                if (PyObject_SetItem(general_copy.get(), key.get(), marker.get()) < 0) return general(nullptr);
                return rt::str_of(general_copy);
              }))
        << "store of " << where;
  }
}

TEST_F(FastPaths, AttributesAndMethodsAsTheInterpreter) {
  const AttrCase cases[] = {
      {"Shadow()", "method", ""},
      {"Shadow()", "plain", ""},
      {"Shadow()", "prop", ""},
      {"Shadow()", "missing", ""},
      {"shadowed", "method", "shadowed = Shadow(); shadowed.method = lambda: 'instance entry'"},
      {"shadowed", "plain", "shadowed.plain = lambda: 'instance plain'"},
      {"shadowed", "prop", "shadowed.__dict__['prop'] = 'dict entry'"},
      {"Shadow()", "plain", "Shadow.plain = lambda: 'class plain changed'"},
      {"Shadow()", "method", "Shadow.method = lambda self: 'class method changed'"},
      {"Shadow()", "method", "del Shadow.method"},
      {"Plain()", "x", ""},
      {"plain", "x", "plain = Plain(); plain.x = lambda: 'own x'"},
      {"plain", "x", "plain.x = lambda: 'own x again'"},
      {"plain", "x", "del plain.x"},
      {"plain", "x", "plain.__dict__['x'] = lambda: 'through the dict'"},
      {"plain", "x", "Plain.x = property(lambda self: 'a data descriptor now')"},
      {"Slotted()", "shared", ""},
      {"Slotted()", "x", ""},
      {"Hooked()", "anything", ""},
      // Class attributes that are callable but no descriptors: called
      // without the instance (helper = len; o.helper() is len()).
      {"helped", "helper",
       "class Counting:\n    def __call__(self, *args): return len(args)\n"
       "class Helped:\n    helper = len\n    counter = Counting()\nhelped = Helped()"},
      {"helped", "counter", ""},
      {"mod", "value", ""},
      {"mod", "value", "mod.value = lambda: 'rebound'"},
      {"mod", "missing", ""},
      {"mod", "_private", ""},
      {"sub", "value", ""},
      {"bare", "value", "bare = types.ModuleType.__new__(types.ModuleType)"},  // no namespace yet
      {"d", "get", ""},
      // Objects read in turn under one name, each changing in between.
      {"first", "x", "class Turn: pass\nfirst, second, third = Turn(), Turn(), Turn(); first.x = lambda: 'first x'"},
      {"second", "x", "second.x = lambda: 'second x'"},
      {"first", "x", ""},
      {"second", "x", "second.x = lambda: 'second x again'"},
      {"third", "x", ""},
      {"first", "x", "del first.x"},
      {"second", "x", ""},
      {"third", "x", "third.x = lambda: 'third x'"},
      {"first", "x", "Turn.x = lambda self: 'class x'"},
      {"second", "x", ""},
      // The object's class or namespace replaced after the reads.
      {"moved", "x", "class Other:\n    x = 'other class x'\nmoved = Turn(); moved.x = lambda: 'moved x'"},
      {"moved", "x", "moved.__class__ = Other"},
      {"moved", "x", "moved.__dict__ = {'x': 'replaced dict x'}"},
      {"moved", "x", "moved.__dict__ = type('DictKind', (dict,), {})(x='dict subclass x')"},
      {"moved", "x", "Other.__getattribute__ = lambda self, name: 'getattribute ' + name"},
      // A data descriptor added to a base class after the reads.
      {"derived", "y", "class Base: pass\nclass Derived(Base): pass\nderived = Derived(); derived.y = 'own y'"},
      {"derived", "y", "Base.y = property(lambda self: 'base property')"},
      // A class read through its metaclass's data descriptor.
      {"Classy", "z",
       "class Meta(type):\n    z = property(lambda cls: 'meta z')\nclass Classy(metaclass=Meta):\n    z = 'class z'"},
      // A class attribute whose own type becomes a descriptor later: the
      // class itself is unchanged.
      {"holder", "w", "class Late: pass\nclass Holder:\n    w = Late()\nholder = Holder()"},
      {"holder", "w", "Late.__get__ = lambda self, obj, cls: 'late get'"},
      {"holder", "w", "holder.w = 'own w'"},
      {"holder", "w", "Late.__set__ = lambda self, obj, value: None"},
      {"keeper", "v", "class Bare: pass\nclass Keeper:\n    v = Bare()\nkeeper = Keeper()"},
      {"keeper", "v",
       "class Getting:\n    def __get__(self, obj, cls): return 'getting'\nKeeper.__dict__['v'].__class__ = Getting"},
      // Slots: a member reads the slot, before any instance dict, and only
      // for instances of its own class.
      {"slotted", "x", "slotted = Slotted(); slotted.x = 'slot x'"},
      {"slotted", "x", "del slotted.x"},
      {"sub_slotted", "x", "class SubSlotted(Slotted): pass\nsub_slotted = SubSlotted(); sub_slotted.x = 'sub x'"},
      {"sub_slotted", "x", "sub_slotted.__dict__['x'] = 'dict x'"},
      {"thief", "x", "class Thief: pass\nThief.x = Slotted.__dict__['x']\nthief = Thief(); thief.y = 'y'"},
      {"slice(1, 2)", "start", ""},  // a member that reads an empty slot as None
      // A name missing everywhere, then given to the class.
      {"bare_instance", "late", "class Bare2: pass\nbare_instance = Bare2()"},
      {"bare_instance", "late", "Bare2.late = 'class late'"},
      {"bare_instance", "missing", "bare_instance.__dict__[K()] = 'colliding'"},
      {"bare_instance", "same", ""},  // the colliding key's comparison raises
  };
  expect_reads_as_the_interpreter(cases, std::size(cases));
}

TEST_F(FastPaths, AttributeReadsByPositionAsTheInterpreter) {
  // Where a name was found in an instance dict answers the next read only
  // while that place still holds the name itself, in a table where no other
  // key can equal it.
  const AttrCase cases[] = {
      {"moving", "x", "class Mover: pass\nmoving = Mover(); moving.a = 'a'; moving.x = 'first x'", "split"},
      {"moving", "x", "moving.x = 'stored x'", "split"},
      {"moving", "x", "del moving.a", "strings"},
      {"moving", "x", "del moving.x; moving.b = 'b'; moving.x = 'reinserted x'", "strings"},
      {"moving", "x", "moving.__dict__.update({'k%d' % i: i for i in range(40)})", "strings"},
      {"moving", "x", "moving.__dict__.clear(); moving.c = 'c'; moving.x = 'after clear'", "strings"},
      {"moving", "x", "moving.__dict__.pop('x')", "strings"},
      {"moving", "x", "moving.__dict__ = {'x': 'a new dict'}", "strings"},
      // Two instances sharing their keys: a name of the shared keys that one
      // of them does not hold is read from the class.
      {"full", "x", "full, thin = Shared(True), Shared(False)", "split"},
      {"thin", "x", "", "split"},
      {"full", "x", "", "split"},
      // A key that is no exact string, equal to the name only later: the
      // table's own search finds it first.
      {"flip", "x", "class Flipped: pass\nflip = Flipped(); flip.__dict__[Flip('x')] = 'flip'; flip.x = 'exact'",
       "general"},
      {"flip", "x", "Flip.equal = True; flip.y = 'y'", "general"},
  };
  expect_reads_as_the_interpreter(cases, std::size(cases));
}

TEST_F(FastPaths, AttributeNamesOfOtherKindsAsTheInterpreter) {
  // Names that no cache takes (no exact string, or one whose hash is not
  // yet computed), after reads of the same text as a constant name.
  Ref done =
      Ref::maybe(PyRun_String("class Named: pass\nnamed = Named(); named.own = 'own'\n"
                              "class Text(str): pass",
                              Py_file_input, ns_.get(), ns_.get()));
  ASSERT_FALSE(done.empty()) << testing_rt::take_error();
  Ref o = eval("named"), constant = Ref::steal(PyUnicode_InternFromString("own"));
  Ref read_first = o.attr(constant);
  Ref fresh = Ref::steal(PyUnicode_FromString("own"));
  ASSERT_EQ(reinterpret_cast<PyASCIIObject*>(fresh.get())->hash, -1);
  Ref names[] = {fresh, eval("Text('own')"), eval("1"), eval("None")};
  Ref fallback = eval("'fallback'");
  for (const Ref& name : names) {
    std::string where = "named." + outcome([&] { return name; });
    EXPECT_EQ(outcome([&] { return o.attr(name); }),
              outcome([&] { return general(PyObject_GetAttr(o.get(), name.get())); }))
        << "read of " << where;
    EXPECT_EQ(outcome([&] { return rt::getattr(o, name, fallback); }), outcome([&] {
                PyObject* v = PyObject_GetAttr(o.get(), name.get());
                if (v == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
                  PyErr_Clear();
                  return Ref::borrow(fallback.get());
                }
                return general(v);
              }))
        << "getattr of " << where;
    EXPECT_EQ(outcome([&] { return o.method(name); }),
              outcome([&] { return general(PyObject_CallMethodObjArgs(o.get(), name.get(), nullptr)); }))
        << "call of " << where;
  }
}

TEST_F(FastPaths, AttributeStoresAsTheInterpreter) {
  // Each case makes twins `a` and `b` alike; both are read first (so that
  // the fast read has filled in what it keeps), then `a` is stored to fast
  // and `b` by the general store. What each store ran is noted in `log`.
  struct Case {
    const char* before;
    const char* name;
  };
  const Case cases[] = {
      {"class Box: pass\na, b = Box(), Box()\nfor o in (a, b): o.y = 'y'; o.x = 'old x'", "x"},
      {"Box.x = property(lambda self: 'got', lambda self, v: log.append('set ' + v))", "x"},
      {"del Box.x\nclass Late:\n    pass\nBox.x = Late()", "x"},
      {"Late.__set__ = lambda self, obj, v: log.append('late set ' + v)", "x"},
      {"del Late.__set__\nBox.__setattr__ = lambda self, n, v: log.append('setattr ' + n)", "x"},
      {"del Box.__setattr__", "x"},
      {"class Guarded:\n    def __setattr__(self, n, v): log.append('guarded ' + n)\n"
       "a, b = Guarded(), Guarded()\nfor o in (a, b): o.__dict__['x'] = 'x'",
       "x"},
      {"a, b = Box(), Box()", "fresh"},  // no entry yet: the store adds one
      {"a, b = Shared(True), Shared(True)", "x"},
      {"a, b = Slotted(), Slotted()\na.x = b.x = 'slot'", "x"},
      {"class Flipped: pass\na, b = Flipped(), Flipped()\nfor o in (a, b): o.__dict__[Flip('x')] = 'f'; o.x = 'e'",
       "x"},
      {"Flip.equal = True", "x"},
  };
  Ref log = eval("[]");
  ASSERT_EQ(PyDict_SetItemString(ns_.get(), "log", log.get()), 0) << testing_rt::take_error();
  Ref value = eval("'stored'");
  for (const Case& c : cases) {
    Ref done = Ref::maybe(PyRun_String(c.before, Py_file_input, ns_.get(), ns_.get()));
    ASSERT_FALSE(done.empty()) << c.before << ": " << testing_rt::take_error();
    Ref a = eval("a"), b = eval("b");
    Ref name = Ref::steal(PyUnicode_InternFromString(c.name));
    std::string where = std::string(".") + c.name + " after `" + c.before + "`";
    Ref read_a = rt::attr_if_present(a, name), read_b = Ref::maybe(PyObject_GetAttr(b.get(), name.get()));
    PyErr_Clear();
    // What the store gave, what it ran, and what the object holds after it.
    auto store = [&](Obj o, const std::function<void()>& fn) {
      EXPECT_EQ(PyList_SetSlice(log.get(), 0, PY_SSIZE_T_MAX, nullptr), 0) << testing_rt::take_error();
      std::string got = outcome([&] {
        fn();
        return rt::none();
      });
      Ref dict = Ref::maybe(PyObject_GenericGetDict(o.get(), nullptr));
      PyErr_Clear();
      return got + " / " + outcome([&] { return rt::str_of(log); }) + " / " +
             (dict.empty() ? "no dict" : outcome([&] { return rt::str_of(dict); }) + " " + layout_of(dict.get())) +
             " / " + outcome([&] { return Ref::steal(PyObject_GetAttr(o.get(), name.get())); });
    };
    EXPECT_EQ(store(a, [&] { a.set_attr(name, value); }),
              store(b,
                    [&] {
                      if (PyObject_SetAttr(b.get(), name.get(), value.get()) < 0) rt::fail();
                    }))
        << "store of " << where;
  }
}

TEST_F(FastPaths, AMethodLookUpFindsTheInstanceEntryBeforeTheClassFunction) {
  // The method look-up itself, twice: the first finds the entry by a
  // search, the second where that search found it.
  Ref done = Ref::maybe(
      PyRun_String("class Owning:\n    def m(self): return 'class m'\nowning = Owning(); owning.m = lambda: 'own m'",
                   Py_file_input, ns_.get(), ns_.get()));
  ASSERT_FALSE(done.empty()) << testing_rt::take_error();
  Ref o = eval("owning"), own = eval("owning.__dict__['m']"), name = Ref::steal(PyUnicode_InternFromString("m"));
  for (const char* look_up : {"searched", "at the hint"}) {
    bool with_self = true;
    Ref found = Ref::maybe(rt::fast::instance_method(o.get(), name.get(), &with_self));
    EXPECT_TRUE(found.is(own)) << look_up;
    EXPECT_FALSE(with_self) << look_up;
  }
  Ref other = eval("Owning()");
  bool with_self = false;
  Ref found = Ref::maybe(rt::fast::instance_method(other.get(), name.get(), &with_self));
  EXPECT_TRUE(found.is(eval("Owning.m"))) << "an instance without the entry";
  EXPECT_TRUE(with_self);
}

TEST_F(FastPaths, AttributeReadWhoseLookupChangesTheClass) {
  // The instance dict's key compares by Python code, which deletes the
  // class attribute in the middle of the read: the read still gives the
  // class attribute it found first, as the interpreter's read holds it.
  Ref done = Ref::maybe(PyRun_String(R"(
def reentrant():
    class Victim:
        def __repr__(self): return "victim"
    class Cls: pass
    Cls.w = Victim()
    class Weird(str):
        __hash__ = str.__hash__
        def __eq__(self, other):
            if "w" in Cls.__dict__: del Cls.w
            return False
    o = Cls()
    o.__dict__[Weird("w")] = "weird own"
    return o
)",
                                     Py_file_input, ns_.get(), ns_.get()));
  ASSERT_FALSE(done.empty()) << testing_rt::take_error();
  Ref name = Ref::steal(PyUnicode_InternFromString("w"));
  Ref fast_read = eval("reentrant()"), general_read = eval("reentrant()");
  Ref fast_call = eval("reentrant()"), general_call = eval("reentrant()");
  EXPECT_EQ(outcome([&] { return fast_read.attr(name); }),
            outcome([&] { return general(PyObject_GetAttr(general_read.get(), name.get())); }));
  EXPECT_EQ(outcome([&] { return fast_call.method(name); }),
            outcome([&] { return general(PyObject_CallMethodNoArgs(general_call.get(), name.get())); }));
}

// The fast read, callable from Python code: fast_read(object, name).
PyObject* fast_read(PyObject*, PyObject* const* args, Py_ssize_t) {
  try {
    return Obj(args[0]).attr(args[1]).release();
  } catch (const rt::Error&) {
    return nullptr;
  }
}
PyMethodDef fast_read_def{"fast_read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_read)),
                          METH_FASTCALL, nullptr};

TEST_F(FastPaths, AttributeReadInsideAnotherKeepsEachAnswer) {
  // While one read searches an instance dict, the key's comparison makes
  // another fast read of the same class under a name that shares its
  // cache slot: the outer answer must not be kept for the other name.
  Ref reader = Ref::steal(PyCFunction_New(&fast_read_def, nullptr));
  PyDict_SetItemString(ns_.get(), "fast_read", reader.get());
  Ref done = Ref::maybe(PyRun_String(R"(
class Cls: pass
names = [sys.intern("n%d" % i) for i in range(20000)]
w = sys.intern("w")
other = next(n for n in names if (id(n) >> 4) % 1024 == (id(w) >> 4) % 1024)
second = Cls()
class Weird(str):
    __hash__ = str.__hash__
    def __eq__(self, o):
        fast_read(second, other) if hasattr(second, other) else None
        return str.__eq__(self, o)
second.__dict__[other] = "second's own"
first = Cls()
first.__dict__[Weird("w")] = "first's w"
first.__dict__[other] = "first's own"
)",
                                     Py_file_input, ns_.get(), ns_.get()));
  ASSERT_FALSE(done.empty()) << testing_rt::take_error();
  Ref first = eval("first"), w = eval("w"), other = eval("other");
  EXPECT_EQ(outcome([&] { return first.attr(w); }), "str: \"first's w\"");
  EXPECT_EQ(outcome([&] { return first.attr(other); }), "str: \"first's own\"");
}

PyObject* count_args(PyObject*, PyObject* args, PyObject*) {
  return PyUnicode_FromFormat("%zd args", PyTuple_GET_SIZE(args));
}
rt::FunctionDef counting_def() {
  rt::FunctionDef d{.name = rt_test::S::probe, .qualname = rt_test::S::probe, .line = 1};
  d.entry.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(count_args));
  d.entry.ml_flags = METH_VARARGS | METH_KEYWORDS;
  return d;
}
const rt::FunctionDef counting = counting_def();

TEST_F(FastPaths, ClassFunctionWhoseClassIsReassigned) {
  // A function of this system held by a class, read as a method; then the
  // function object's own class becomes one with a __get__ (the class
  // holding it is unchanged).
  Ref fn = rt::make_function(counting);
  PyDict_SetItemString(ns_.get(), "shared_fn", fn.get());
  Ref done = Ref::maybe(PyRun_String("class Carrier: pass\nCarrier.m = shared_fn\ncarrier = Carrier()", Py_file_input,
                                     ns_.get(), ns_.get()));
  ASSERT_FALSE(done.empty()) << testing_rt::take_error();
  Ref carrier = eval("carrier");
  Ref name = Ref::steal(PyUnicode_InternFromString("m"));
  auto both = [&] {
    EXPECT_EQ(outcome([&] { return carrier.method(name); }),
              outcome([&] { return general(PyObject_CallMethodNoArgs(carrier.get(), name.get())); }));
    EXPECT_EQ(outcome([&] { return carrier.attr(name); }).substr(0, 12),
              outcome([&] { return general(PyObject_GetAttr(carrier.get(), name.get())); }).substr(0, 12));
  };
  both();
  done = Ref::maybe(PyRun_String(
      "class Getting(type(shared_fn)):\n    def __get__(self, o, c): return 'got'\nshared_fn.__class__ = Getting",
      Py_file_input, ns_.get(), ns_.get()));
  ASSERT_FALSE(done.empty()) << testing_rt::take_error();
  both();
}

TEST_F(FastPaths, ConstantIndexAsTheInterpreter) {
  const char* const containers[] = {"[10, 20, 30]", "(10, 20, 30)",
                                    "type('L', (list,), {'__getitem__': lambda s, i: 'L'})([1])"};
  const char* const keys[] = {"0", "2", "-1", "-3", "3", "-4", "True", "2 ** 40"};
  for (const char* container : containers) {
    for (const char* key : keys) {
      Ref o = eval(container);
      Ref k = eval(key);
      EXPECT_EQ(outcome([&] { return o.item(k); }),
                outcome([&] { return general(PyObject_GetItem(o.get(), k.get())); }))
          << container << "[" << key << "]";
    }
  }
}

TEST_F(FastPaths, UnpackingAMapAsTheInterpreter) {
  // Each function notes its calls in `calls`: both ways must call alike.
  Ref done = Ref::maybe(PyRun_String(R"(
calls = []
def double(x):
    calls.append(x)
    return x * 2
def stops_at_two(x):
    calls.append(x)
    if x == 2: raise StopIteration
    return x
def fails_at_two(x):
    calls.append(x)
    if x == 2: raise LookupError("at two")
    return x
class T(tuple): pass
)",
                                     Py_file_input, ns_.get(), ns_.get()));
  ASSERT_FALSE(done.empty()) << testing_rt::take_error();
  const char* const fns[] = {"double", "stops_at_two", "fails_at_two", "calls.append", "len", "None"};
  const char* const items[] = {"(1, 2, 3)", "(1, 2)",    "(0, 1, 2, 3)", "(1, 3, 4, 5)",
                               "()",        "[1, 2, 3]", "T((1, 2, 3))"};
  Ref map = eval("map");
  auto as_list = [](Ref* out) { return rt::list({out[0], out[1], out[2]}); };
  for (const char* fn : fns) {
    for (const char* item : items) {
      Ref f = eval(fn), its = eval(item), calls = eval("calls");
      std::string where = std::string("map(") + fn + ", " + item + ")";
      // The outcome, then the outputs (a failure leaves them as they were).
      auto run = [&](const std::function<void(Ref*)>& unpacking) {
        PyList_SetSlice(calls.get(), 0, PY_SSIZE_T_MAX, nullptr);
        Ref out[3] = {rt::none(), rt::none(), rt::none()};
        std::string got = outcome([&] {
          unpacking(out);
          return as_list(out);
        });
        return got + " / " + outcome([&] { return as_list(out); });
      };
      std::string fast = run([&](Ref* out) { rt::unpack_map(map, f, its, 3, out); });
      Ref fast_calls = eval("repr(calls)");
      std::string slow = run([&](Ref* out) { rt::unpack(map(f, its), 3, out); });

      EXPECT_EQ(fast, slow) << where;
      EXPECT_EQ(outcome([&] { return fast_calls; }), outcome([&] { return eval("repr(calls)"); })) << where;
    }
  }
}
TEST(ModuleGlobals, ReadsAsTheInterpreter) {
  // The module namespace of the tests, with builtins behind it.
  PyObject* ns = rt::module_namespace();
  auto run = [&](const char* source) {
    Ref done = Ref::maybe(PyRun_String(source, Py_file_input, ns, ns));
    ASSERT_FALSE(done.empty()) << source << ": " << testing_rt::take_error();
  };
  auto read = [](rt::Str name) { return outcome([&] { return rt::global(name); }); };
  run("import builtins, weakref\nclass Held: pass\nprobe = Held()\nheld = weakref.ref(probe)");
  EXPECT_EQ(read(rt_test::S::probe).rfind("Held: ", 0), 0u);
  // A value read before is released when the namespace lets it go, as
  // without the read.
  run("probe = None\ngone = held() is None");
  EXPECT_EQ(outcome([&] { return Ref::borrow(PyDict_GetItemString(ns, "gone")); }), "bool: True");
  EXPECT_EQ(read(rt_test::S::probe), "NoneType: None");
  // A name of neither namespace is missing, whatever the builtins module's
  // own attribute hook would answer.
  run("builtins.__getattr__ = lambda name: 'hooked ' + name");
  std::string missing = read(rt_test::S::alpha);
  run("del builtins.__getattr__");
  EXPECT_EQ(missing, "Error NameError: name 'alpha' is not defined");
  run("builtins.alpha = 'builtin alpha'");
  EXPECT_EQ(read(rt_test::S::alpha), "str: 'builtin alpha'");
  run("alpha = 'module alpha'");
  EXPECT_EQ(read(rt_test::S::alpha), "str: 'module alpha'");
  run("del alpha, builtins.alpha");
  EXPECT_EQ(read(rt_test::S::alpha), "Error NameError: name 'alpha' is not defined");
}
}  // namespace

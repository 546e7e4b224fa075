// The coroutine type with a body of two awaits, the second inside a try:
// each await suspends on its own delegate, and what is thrown into the
// second reaches the handler around it. A body that awaits again after its
// handler, beside a native coroutine of the same source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers.hpp"
#include "rt_test_strings.h"
#include "runtime/control.hpp"
#include "runtime/coroutine.hpp"

namespace {
using namespace rt_test;
using namespace rt;

// async def pair(first, second):
//     a = await first
//     try:
//         b = await second
//     except ValueError as e:
//         b = e
//     return (a, b)
Async pair(Frame& f, Obj first, Obj second) {
  f.at(2);
  Ref a = co_await Ref::borrow(first.get());
  Ref b;
  try {
    f.at(4);
    b = co_await Ref::borrow(second.get());
  } catch (const Error&) {
    if (!exception_matches(PyExc_ValueError)) throw;
    Handled e(f);
    b = Ref::borrow(e.value().get());
  }
  f.at(7);
  co_return tuple({a, b});
}

constexpr Str locals[] = {S::first, S::second};
const FunctionDef pair_def = define_coroutine<pair>({
    .name = S::pair,
    .qualname = S::pair,
    .line = 1,
    .sig = {.nargs = 2, .nrequired = 2},
    .locals = locals,
});

// What the scripts await: a generator-based coroutine that yields "tick"
// once, notes what is thrown in or closes it, and returns its value.
constexpr const char* kStep = R"(
import types

@types.coroutine
def step(value, seen):
    try:
        yield "tick"
    except BaseException as e:
        seen.append(type(e).__name__)
        raise
    return value
)";

// Runs kStep and then `script` with the function object of `def` bound to
// `name`; the script asserts what it checks.
void run_script(const FunctionDef& def, const char* name, const char* script) {
  Ref function = make_function(def);
  Ref globals = dict();
  globals.set_item(Ref::steal(PyUnicode_FromString(name)), function);
  globals.set_item(Ref::steal(PyUnicode_FromString("__builtins__")), PyEval_GetBuiltins());
  std::string source = std::string(kStep) + script;
  PyObject* done = PyRun_String(source.c_str(), Py_file_input, globals.get(), globals.get());
  EXPECT_NE(done, nullptr) << testing_rt::take_error();
  Py_XDECREF(done);
}

constexpr const char* kScript = R"(
import asyncio

def result(call):
    try:
        call()
    except StopIteration as e:
        return e.value
    raise AssertionError("the coroutine did not return")

seen = []
co = pair(step(1, seen), step(2, seen))
assert co.send(None) == "tick" and co.send(None) == "tick"
assert result(lambda: co.send(None)) == (1, 2)

co = pair(step(1, seen), step(2, seen))
co.send(None)
co.send(None)
first, error = result(lambda: co.throw(ValueError("second")))
assert first == 1 and isinstance(error, ValueError), (first, error)

co = pair(step(1, seen), step(2, seen))
co.send(None)
try:
    co.throw(ValueError("first"))
    raise AssertionError("a ValueError at the first await is not handled")
except ValueError:
    pass

co = pair(step(1, seen), step(2, seen))
co.send(None)
co.send(None)
co.close()
assert seen == ["ValueError", "ValueError", "GeneratorExit"], seen

async def later(value):
    await asyncio.sleep(0)
    return value
assert asyncio.run(pair(later(3), later(4))) == (3, 4)
)";

TEST(Coroutine, TwoAwaitsEachSuspendAndTheSecondHasItsHandler) { run_script(pair_def, "pair", kScript); }

// async def relay(awaited, fallback):
//     try:
//         return await awaited
//     except BaseException:
//         if fallback is None:
//             raise
//     return await fallback
Async relay(Frame& f, Obj awaited, Obj fallback) {
  try {
    f.at(3);
    co_return co_await Ref::borrow(awaited.get());
  } catch (const Error&) {
    Handled e(f);
    f.at(5);
    if (fallback.is_none()) {
      f.at(6);
      e.reraise();
    }
  }
  f.at(7);
  co_return co_await Ref::borrow(fallback.get());
}

constexpr Str relay_locals[] = {S::awaited, S::fallback};
const FunctionDef relay_def = define_coroutine<relay>({
    .name = S::relay,
    .qualname = S::relay,
    .line = 1,
    .sig = {.nargs = 2, .nrequired = 2},
    .locals = relay_locals,
});

// Beside the same body as a native coroutine, where the body decides: one
// that awaits again once GeneratorExit reached it (closing it by hand or by
// dropping it), one that lets a thrown StopIteration out, and one that
// returns None. Many rounds leave the values it passes on with the
// references they had.
constexpr const char* kRelayScript = R"(
import sys

class Plain:
    """Yields once, then returns its value; nothing thrown reaches it."""
    def __init__(self, value, seen):
        self.value, self.left = value, 1
    def __await__(self):
        return self
    def __next__(self):
        if self.left:
            self.left = 0
            return "tick"
        raise StopIteration(self.value)

async def native_relay(awaited, fallback):
    try:
        return await awaited
    except BaseException:
        if fallback is None:
            raise
    return await fallback

def outcome(call):
    try:
        return ("value", call())
    except StopIteration as e:
        return ("return", e.value)
    except BaseException as e:
        return ("raise", type(e).__name__, str(e), type(e.__cause__).__name__)

def run(make, value, awaited, with_fallback, steps):
    seen, unraisable = [], []
    sys.unraisablehook = lambda u: unraisable.append(str(u.exc_value))
    try:
        co = make(awaited(value, seen), step(value, seen) if with_fallback else None)
        got = [outcome(lambda: s(co)) for s in steps]
        del co
    finally:
        sys.unraisablehook = sys.__unraisablehook__
    return got, seen, unraisable

send = lambda co: co.send(None)
close = lambda co: co.close()
stop = lambda co: co.throw(StopIteration)
IGNORED = ("raise", "RuntimeError", "coroutine ignored GeneratorExit", "NoneType")
STOPPED = ("raise", "RuntimeError", "coroutine raised StopIteration", "StopIteration")
cases = [  # value, awaited, with a fallback, steps, what our run must show
    ("v", step, True, [send, close, send], [("value", "tick"), IGNORED, ("return", "v")]),
    ("v", step, True, [send], (["GeneratorExit", "GeneratorExit"], ["coroutine ignored GeneratorExit"])),
    ("v", Plain, False, [send, stop], [("value", "tick"), STOPPED]),
    ("v", Plain, True, [send, stop, close], [("value", "tick"), ("value", "tick"), ("value", None)]),
    (None, Plain, False, [send, send], [("value", "tick"), ("return", None)]),
]
for value, awaited, fallback, steps, shown in cases:
    ours = run(relay, value, awaited, fallback, steps)
    native = run(native_relay, value, awaited, fallback, steps)
    assert ours == native, (ours, native)
    assert shown == ours[0] or shown == ours[1:], (shown, ours)

value = object()
before = sys.getrefcount(value)
for _ in range(200):
    for _, awaited, fallback, steps, _ in cases:
        run(relay, value, awaited, fallback, steps)
assert sys.getrefcount(value) == before, (sys.getrefcount(value), before)
)";

TEST(Coroutine, ABodyThatAwaitsAgainOrLetsStopIterationOutAsANativeOneDoes) {
  run_script(relay_def, "relay", kRelayScript);
}

// A body that leaves by a C++ exception of its own (here the range check of
// a container) fails with SystemError; it never reaches the interpreter.
Async overflowing(Frame& f) {
  f.at(2);
  std::vector<int> none_yet;
  co_return integer(none_yet.at(1));
}

const FunctionDef overflowing_def = define_coroutine<overflowing>({
    .name = S::overflowing,
    .qualname = S::overflowing,
    .line = 1,
});

TEST(Coroutine, AForeignCppExceptionOfTheBodyIsASystemError) {
  Ref co = make_function(overflowing_def)();
  PyObject* sent = PyObject_CallMethod(co.get(), "send", "O", Py_None);
  EXPECT_EQ(sent, nullptr);
  Py_XDECREF(sent);
  std::string error = testing_rt::take_error();
  EXPECT_EQ(error.rfind("SystemError: a C++ exception left module code: ", 0), 0u) << error;
  EXPECT_EQ(PyObject_CallMethod(co.get(), "send", "O", Py_None), nullptr);
  EXPECT_EQ(testing_rt::take_error(), "RuntimeError: cannot reuse already awaited coroutine");
}
}  // namespace

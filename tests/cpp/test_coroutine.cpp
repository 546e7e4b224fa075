// The coroutine type with a body of two awaits, the second inside a try:
// each await suspends on its own delegate, and what is thrown into the
// second reaches the handler around it.
#include <gtest/gtest.h>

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
  Ref a = co_await first;
  Ref b;
  try {
    f.at(4);
    b = co_await second;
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

constexpr const char* kScript = R"(
import asyncio, types

@types.coroutine
def step(value, seen):
    try:
        yield "tick"
    except BaseException as e:
        seen.append(type(e).__name__)
        raise
    return value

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

TEST(Coroutine, TwoAwaitsEachSuspendAndTheSecondHasItsHandler) {
  Ref function = make_function(pair_def);
  Ref globals = dict();
  globals.set_item(Ref::steal(PyUnicode_FromString("pair")), function);
  globals.set_item(Ref::steal(PyUnicode_FromString("__builtins__")), PyEval_GetBuiltins());
  PyObject* done = PyRun_String(kScript, Py_file_input, globals.get(), globals.get());
  EXPECT_NE(done, nullptr) << testing_rt::take_error();
  Py_XDECREF(done);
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

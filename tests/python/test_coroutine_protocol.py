"""The coroutine of transform_workflow beside a native coroutine of the same
source: both run over the same awaited objects, driven through the same
steps by hand, by a native coroutine awaiting them and on an event loop, and
each step must give the same outcome (value, return value or exception with
its message, cause and context) and leave the same cr_running and cr_await;
what the awaited objects saw, warnings, unraisable errors and weak
references must agree too. A leak check runs the whole table many times."""
import asyncio
import sys
import types
import unittest
import warnings
import weakref

import support

import chartreshape
import plain_chartreshape
import workflow_tools

MODULE = vars(chartreshape)
OURS = chartreshape.transform_workflow
PAYLOAD = {"workflow": {"records": [{"id": 1, "kind": "legacy_loader"}, {"id": 2, "kind": "preview"}], "links": []}}


class Log:
    """The host's log: (level, error) of each call."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, level):
        return lambda text, error, exc_info: self.calls.append((level, describe(error)))


LOG = Log()
# What both bodies read: replies that are their content with the status,
# the host's converter and a log that keeps what it is given.
SHARED = {"replies": types.SimpleNamespace(make_reply=lambda content, status: dict(content, status=status)),
          "convert_document": workflow_tools.convert_document,
          "ConversionError": workflow_tools.ConversionError, "host_log": LOG}
# The plain source of transform_workflow, as a native coroutine function
# reading the same module-level names.
NATIVE = types.FunctionType(plain_chartreshape.transform_workflow.__code__, dict(SHARED, __builtins__=__builtins__))


def setUpModule():
    saved = {k: MODULE[k] for k in SHARED}
    unittest.addModuleCleanup(MODULE.update, saved)
    MODULE.update(SHARED)


class Interrupt(BaseException):
    """Passes every `except Exception` of the body."""


def describe(e):
    """An exception as its type and message."""
    if e is None:
        return None
    return "%s(%s)" % (type(e).__name__, e)


def kind(o):
    return None if o is None else type(o).__name__


def awaited_kind(o):
    """kind(cr_await). A native awaiter of our coroutine waits on its
    __await__ iterator, our body on the coroutine itself (as on a native
    one): both are told as the coroutine."""
    return kind(o).replace("_wrapper", "") if isinstance(o, WRAPPER) else kind(o)


def outcome(call):
    """What a step gives: ("value", v), ("return", v) or ("raise", type,
    message, cause type, context type)."""
    try:
        value = call()
    except StopIteration as e:
        return ("return", e.value)
    except BaseException as e:
        return ("raise", type(e).__name__, str(e), kind(e.__cause__), kind(e.__context__))
    return ("value", value)


# ----- the awaited objects -----
class Awaited:
    """__await__ gives a generator that yields `times` times, then returns
    the payload; what is thrown in or closes it is noted. A stubborn one
    yields once more when it is closed."""

    def __init__(self, times, events, stubborn=False):
        self.times, self.events, self.stubborn = times, events, stubborn

    def __await__(self):
        for i in range(self.times):
            try:
                yield "awaited %d" % i
            except BaseException as e:
                self.events.append(describe(e))
                if self.stubborn and isinstance(e, GeneratorExit):
                    yield "after the exit"
                raise
        return PAYLOAD


class Stepper:
    """An iterator of its own, as __await__ gives it: yields once, then
    returns the payload; it has neither throw() nor close()."""

    def __init__(self, events):
        self.events, self.left = events, 0

    def __await__(self):
        self.left = 1
        return self

    def __next__(self):
        if self.left:
            self.left -= 1
            return "stepped"
        raise StopIteration(PAYLOAD)


class Catching(Stepper):
    """Its throw() notes its arguments as they came and yields."""

    def throw(self, *args):
        self.events.append("throw(%s)" % ", ".join(
            "<traceback>" if isinstance(a, types.TracebackType) else repr(a) for a in args))
        return "caught"


class ClosingFails(Stepper):
    """Its close() raises."""

    def __init__(self, events, error):
        super().__init__(events)
        self.error = error

    def close(self):
        self.events.append("close")
        raise self.error("the awaited object cannot close")


async def stubborn_native(events):
    try:
        await asyncio.sleep(0)
    except GeneratorExit:
        events.append("closed")
        await asyncio.sleep(0)
    return PAYLOAD


class Request:
    """A request whose read_payload gives what make(request) makes."""

    def __init__(self, make):
        self.make, self.calls = make, 0
        self.coroutine = lambda: None  # a weak reference to the coroutine reading it

    def read_payload(self):
        self.calls += 1
        return self.make(self)


class Releasing:
    """__await__ gives an iterator that only the await holds: it yields
    `times` times, then returns the payload, and when it is let go it tries
    to resume the coroutine (which is still running then)."""

    def __init__(self, events, request, times):
        self.events, self.request, self.times = events, request, times

    def __await__(self):
        return ReleasingIterator(self.events, self.request.coroutine, self.times)


class ReleasingIterator(Stepper):
    def __init__(self, events, coroutine, times):
        super().__init__(events)
        self.left, self.coroutine = times, coroutine

    def __del__(self):
        self.events.append(outcome(lambda: self.coroutine().send(None)))


def _wrapper_type():
    co = OURS(Request(lambda request: None))
    made = type(co.__await__())
    co.close()
    return made


WRAPPER = _wrapper_type()


def reused(o):
    return lambda request: o


# name: events -> what read_payload gives. The reusable objects are made
# once per table run, so a leak check can count their references.
AWAITED = {
    "yields 0": lambda ev: reused(Awaited(0, ev)),
    "yields 1": lambda ev: reused(Awaited(1, ev)),
    "yields 3": lambda ev: reused(Awaited(3, ev)),
    "iterator": lambda ev: reused(Stepper(ev)),
    "iterator with throw": lambda ev: reused(Catching(ev)),
    "close raises Exception": lambda ev: reused(ClosingFails(ev, ValueError)),
    "close raises BaseException": lambda ev: reused(ClosingFails(ev, Interrupt)),
    "generator ignoring exit": lambda ev: reused(Awaited(1, ev, stubborn=True)),
    "native coroutine ignoring exit": lambda ev: lambda request: stubborn_native(ev),
    "our coroutine": lambda ev: (lambda inner: lambda request: OURS(Request(inner)))(reused(Awaited(1, ev))),
    "let go at once": lambda ev: lambda request: Releasing(ev, request, 0),
    "let go after a yield": lambda ev: lambda request: Releasing(ev, request, 1),
}
FRESH_EACH_TIME = ("native coroutine ignoring exit", "our coroutine", "let go at once", "let go after a yield")
# Resumed while an exception unwinds the body, a native coroutine tells it
# is finished, which the unwinding of a C++ body cannot tell: these go only
# where the await returns.
LET_GO = ("let go at once", "let go after a yield")


def a_traceback():
    try:
        raise Interrupt("for its traceback")
    except Interrupt as e:
        return e.__traceback__


TRACEBACK = a_traceback()

# name: the arguments of throw(), made afresh for each step
THROWS = {
    "a class": lambda: (Interrupt,),
    "an instance": lambda: (Interrupt("instance"),),
    "(class, text)": lambda: (Interrupt, "text"),
    "(class, instance)": lambda: (Interrupt, Interrupt("value")),
    "(class, instance, traceback)": lambda: (Interrupt, Interrupt("value"), TRACEBACK),
    "(class, None, None)": lambda: (Interrupt, None, None),
    "a class the body handles": lambda: (ValueError,),
    "StopIteration()": lambda: (StopIteration(),),
    "StopIteration class": lambda: (StopIteration,),
    "GeneratorExit": lambda: (GeneratorExit,),
    "5": lambda: (5,),
    "(ValueError('a'), 1)": lambda: (ValueError("a"), 1),
    "(GeneratorExit(), 1)": lambda: (GeneratorExit(), 1),
    "(class, None, 5)": lambda: (Interrupt, None, 5),
    "no arguments": lambda: (),
    "four arguments": lambda: (Interrupt, None, None, None),
}


# ----- the steps -----
async def awaiting(co):
    return await co


def send(value=None):
    return "send(%r)" % (value,), lambda run: run.co.send(value)


def throw(name):
    return "throw(%s)" % name, lambda run: run.co.throw(*THROWS[name]())


def close():
    return "close()", lambda run: run.co.close()


def outer(i, action, *args):
    """A step of the i-th native coroutine that awaits the coroutine."""
    def step(run):
        if i not in run.outers:
            run.outers[i] = awaiting(run.co)
        o = run.outers[i]
        if action == "throw":
            return o.throw(*THROWS[args[0]]())
        return getattr(o, action)(*args)
    return "awaiter %d: %s%r" % (i, action, args), step


class Run:
    def __init__(self, make, read):
        self.request = Request(read)
        self.co = make(self.request)
        self.request.coroutine = weakref.ref(self.co)
        self.outers = {}


def observe(make, steps, read, events):
    """Everything a run of `steps` shows, for the function `make` over the
    awaited objects that read() gives (they note into `events`)."""
    del LOG.calls[:], events[:]
    unraisable = []
    saved_hook, sys.unraisablehook = sys.unraisablehook, lambda u: unraisable.append(describe(u.exc_value))
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            run = Run(make, read)
            alive = weakref.ref(run.co)
            seen = []
            for label, step in steps:
                result = outcome(lambda: step(run))
                seen.append((label, result, run.co.cr_running, awaited_kind(run.co.cr_await)))
            # dropped as it is: a suspended coroutine is closed, one never run warns
            del run.outers, run.co
            seen.append(("dropped", alive() is None))
        seen += [("events", events[:]), ("payload read", run.request.calls), ("log", LOG.calls[:]),
                 ("warnings", [(w.category.__name__, str(w.message)) for w in caught]),
                 ("unraisable", unraisable)]
    finally:
        sys.unraisablehook = saved_hook
    return seen


def fresh(awaited):
    """read() and events for one run over a new awaited object."""
    events = []
    return AWAITED[awaited](events), events


# name: (awaited object, steps)
TABLE = {}
for name in THROWS:
    TABLE["fresh, throw " + name] = ("yields 1", [throw(name), send()])
    TABLE["after a refused send, throw " + name] = ("yields 1", [send(1), throw(name), send()])
    for awaited in ("yields 1", "iterator", "iterator with throw", "our coroutine"):
        TABLE["suspended on %s, throw %s" % (awaited, name)] = (awaited, [send(), throw(name), send()])
    TABLE["finished, throw " + name] = ("yields 1", [send(), send(), throw(name)])
    TABLE["awaited by a native coroutine, throw " + name] = (
        "yields 1", [outer(1, "send", None), outer(1, "throw", name), outer(1, "send", None)])
for awaited in [a for a in AWAITED if a not in LET_GO]:
    TABLE["suspended on %s, close" % awaited] = (awaited, [send(), close(), send()])
    TABLE["awaited by a native coroutine on %s, close" % awaited] = (
        awaited, [outer(1, "send", None), outer(1, "close"), send()])
    TABLE["suspended on %s, dropped" % awaited] = (awaited, [send()])
TABLE.update({
    "fresh, close": ("yields 1", [close(), send()]),
    "after a refused send, close": ("yields 1", [send(1), close(), send()]),
    "finished, close": ("yields 1", [send(), send(), close(), close()]),
    "fresh, dropped": ("yields 1", []),
    "after a refused send, dropped": ("yields 1", [send(1)]),
    "awaited object yielding 0 times": ("yields 0", [send(), send()]),
    "awaited iterator let go at once": ("let go at once", [send()]),
    "awaited iterator let go after a yield": ("let go after a yield", [send(), send()]),
    "awaited object yielding once": ("yields 1", [send(), send("to the awaited"), send()]),
    "awaited object yielding 3 times": ("yields 3", [send(), send(), send(2), send(), send()]),
    "awaited twice at once by native coroutines": (
        "yields 1", [outer(1, "send", None), outer(2, "send", None), outer(1, "send", None), outer(2, "send", None)]),
    "awaited twice, the second once it finished": (
        "yields 1", [outer(1, "send", None), outer(1, "send", None), outer(2, "send", None)]),
    "awaited by a native coroutine yielding 3 times": (
        "yields 3", [outer(1, "send", None)] * 5),
    "a native awaiter after it was started by hand": ("yields 3", [send(), outer(1, "send", None)]),
    "awaited by a native coroutine on our coroutine": (
        "our coroutine", [outer(1, "send", None), outer(2, "send", None), outer(1, "send", None)]),
})

# What some rows must show (the faults the table was made for): it would
# also pass if both went wrong the same way.
STOPPED = ("raise", "RuntimeError", "coroutine raised StopIteration", "StopIteration", "StopIteration")
SHOWN = {
    "fresh, throw StopIteration()": ("throw(StopIteration())", STOPPED, False, None),
    "after a refused send, throw StopIteration class": ("throw(StopIteration class)", STOPPED, False, None),
    "awaited twice at once by native coroutines":
        ("awaiter 2: send(None,)", ("raise", "RuntimeError", "coroutine is being awaited already", None, None),
         False, "generator"),
    "suspended on iterator with throw, throw a class": ("events", ["throw(%r)" % Interrupt]),
    "suspended on iterator with throw, throw 5": ("events", ["throw(5)"]),
    "suspended on iterator with throw, throw (ValueError('a'), 1)": ("events", ["throw(ValueError('a'), 1)"]),
    "suspended on iterator with throw, throw (class, None, 5)": ("events", ["throw(%r, None, 5)" % Interrupt]),
    "suspended on iterator with throw, throw (class, instance, traceback)":
        ("events", ["throw(%r, Interrupt('value'), <traceback>)" % Interrupt]),
    "suspended on yields 1, throw (ValueError('a'), 1)":
        ("log", [("error", "TypeError(instance exception may not have a separate value)")]),
    "suspended on close raises BaseException, close":
        ("close()", ("raise", "Interrupt", "the awaited object cannot close", None, None), False, None),
    "suspended on native coroutine ignoring exit, close":
        ("log", [("error", "RuntimeError(coroutine ignored GeneratorExit)")]),
    "awaited object yielding 3 times": ("send(2)", ("value", "awaited 2"), False, "generator"),
    "awaited iterator let go after a yield":
        ("events", [("raise", "ValueError", "coroutine already executing", None, None)]),
}


class SideBySide(unittest.TestCase):
    def test_our_coroutine_does_what_a_native_one_does(self):
        self.assertLessEqual(set(SHOWN), set(TABLE))
        for name, (awaited, steps) in TABLE.items():
            with self.subTest(name):
                ours = observe(OURS, steps, *fresh(awaited))
                self.assertEqual(ours, observe(NATIVE, steps, *fresh(awaited)))
                if name in SHOWN:
                    self.assertIn(SHOWN[name], ours)

    def test_a_native_awaiter_cancelled_on_a_loop_cancels_through_the_await_iterator(self):
        async def cancelled(make):
            waited = asyncio.get_running_loop().create_future()
            co = make(Request(reused(waited)))
            task = asyncio.ensure_future(awaiting(co))
            await asyncio.sleep(0)
            before = (co.cr_running, kind(co.cr_await))
            task.cancel()
            result = await asyncio.gather(task, return_exceptions=True)
            return (before, kind(result[0]), task.cancelled(), waited.cancelled(), co.cr_await, LOG.calls[:])
        del LOG.calls[:]
        ours = asyncio.run(cancelled(OURS))
        self.assertEqual(ours, asyncio.run(cancelled(NATIVE)))
        self.assertEqual(ours, ((False, "FutureIter"), "CancelledError", True, True, None, []))


class Leaks(support.LeakCheck):
    def test_the_table_run_many_times_leaks_nothing(self):
        # one awaited object of each kind for every round; what they are
        # made of is counted (a coroutine is made afresh each time)
        events = []
        reads = {awaited: make(events) for awaited, make in AWAITED.items()}
        reusable = [read(None) for awaited, read in reads.items() if awaited not in FRESH_EACH_TIME]

        def runs(*counted):
            for awaited, steps in TABLE.values():
                observe(OURS, steps, reads[awaited], events)
        self.assertNoLeak(runs, *reusable, PAYLOAD, TRACEBACK, calls=200)


if __name__ == "__main__":
    unittest.main()

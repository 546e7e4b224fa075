"""The coroutine of transform_workflow beside a native coroutine of the same
source: both run over the same awaited objects, driven through the same
steps by hand, by a native coroutine awaiting them and on an event loop, and
each step must give the same outcome (value, return value or exception with
its message, cause and context) and leave the same cr_running and cr_await,
the same state as inspect tells it and the same frame (cr_frame); where
it was made (cr_origin), what the awaited objects saw, warnings,
unraisable errors and weak references must agree too. A leak check runs
the whole table many times."""
import asyncio
import gc
import inspect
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


# The lines a frame of each function shows: its definition and its await.
LINES = {OURS.__code__: {8: "definition", 11: "await"}, NATIVE.__code__: {8: "definition", 10: "await"}}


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


def where(co):
    """inspect's state of the coroutine, and what its frame shows: whether
    it started (f_lasti), its line, its code and locals, and that it is one
    frame, kept and seen by the collector through the coroutine."""
    if co is None:
        return None
    frame = co.cr_frame
    if frame is None:
        return inspect.getcoroutinestate(co), None
    return (inspect.getcoroutinestate(co), frame.f_lasti == -1, LINES[co.cr_code].get(frame.f_lineno, frame.f_lineno),
            frame.f_code is co.cr_code, sorted(frame.f_locals), frame is co.cr_frame,
            any(r is frame for r in gc.get_referents(co)))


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


class CloseLookupFails(Stepper):
    """Reading its close raises."""

    @property
    def close(self):
        raise ValueError("close cannot be looked up")


class Meddling(Stepper):
    """Its __await__, called while the coroutine runs, does `action` to the
    coroutine and notes the outcome."""

    def __init__(self, events, request, action):
        super().__init__(events)
        self.request, self.action = request, action

    def __await__(self):
        self.events.append(outcome(lambda: self.action(self.request.coroutine())))
        return super().__await__()


class Noted(ValueError):
    """Notes in the log when it is made."""

    def __init__(self, *args):
        LOG.calls.append(("made",))
        super().__init__(*args)


class NotedPayload(dict):
    """The payload; notes in the log when the body reads it."""

    def get(self, key):
        LOG.calls.append(("read",))
        return super().get(key)


class Noting:
    """__await__ gives an iterator that only the await holds: it yields
    `times` times, returns the payload, and notes in the log when it is let
    go."""

    def __init__(self, times):
        self.times = times

    def __await__(self):
        return NotingIterator(self.times)


class NotingIterator(Stepper):
    def __init__(self, times):
        super().__init__(None)
        self.left = times

    def __next__(self):
        if self.left:
            self.left -= 1
            return "stepped"
        raise StopIteration(NotedPayload(PAYLOAD))

    def __del__(self):
        LOG.calls.append(("let go",))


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
        self.make, self.calls, self.seen = make, 0, []
        self.coroutine = lambda: None  # a weak reference to the coroutine reading it

    def read_payload(self):
        self.calls += 1
        self.seen.append(where(self.coroutine()))  # while it runs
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
    "close look-up raises": lambda ev: reused(CloseLookupFails(ev)),
    "throwing into the running coroutine":
        lambda ev: lambda request: Meddling(ev, request, lambda co: co.throw(Interrupt)),
    "closing the running coroutine": lambda ev: lambda request: Meddling(ev, request, lambda co: co.close()),
    "noting, let go after a yield": lambda ev: reused(Noting(1)),
}
FRESH_EACH_TIME = ("native coroutine ignoring exit", "our coroutine", "let go at once", "let go after a yield",
                   "throwing into the running coroutine", "closing the running coroutine")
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
    "(instance, None)": lambda: (Interrupt("instance"), None),
    "(class, text)": lambda: (Interrupt, "text"),
    "(class, instance)": lambda: (Interrupt, Interrupt("value")),
    "(class, instance, traceback)": lambda: (Interrupt, Interrupt("value"), TRACEBACK),
    "(class, None, None)": lambda: (Interrupt, None, None),
    "a class the body handles": lambda: (ValueError,),
    "a class noted when made": lambda: (Noted,),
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


def rename(attr, value):
    return "%s = %r" % (attr, value), lambda run: setattr(run.co, attr, value)


def unname(attr):
    return "del " + attr, lambda run: delattr(run.co, attr)


def names():
    return "names", lambda run: (run.co.__name__, run.co.__qualname__)


def as_errors():
    return "warnings as errors", lambda run: warnings.simplefilter("error")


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
    def __init__(self, make, read, depth):
        """The coroutine is made with origin tracking `depth` frames deep."""
        self.request = Request(read)
        saved = sys.get_coroutine_origin_tracking_depth()
        sys.set_coroutine_origin_tracking_depth(depth)
        try:
            self.co = make(self.request)
        finally:
            sys.set_coroutine_origin_tracking_depth(saved)
        self.request.coroutine = weakref.ref(self.co)
        self.outers = {}


def observe(make, steps, read, events, depth=0):
    """Everything a run of `steps` shows, for the function `make` over the
    awaited objects that read() gives (they note into `events`)."""
    del LOG.calls[:], events[:]
    unraisable = []
    saved_hook, sys.unraisablehook = sys.unraisablehook, lambda u: unraisable.append(describe(u.exc_value))
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            run = Run(make, read, depth)
            alive, made = weakref.ref(run.co), type(run.co)
            seen = [("origin", run.co.cr_origin)]
            for label, step in steps:
                result = outcome(lambda: step(run))
                seen.append((label, result, run.co.cr_running, awaited_kind(run.co.cr_await), where(run.co)))
            # dropped as it is: a suspended coroutine is closed, one never run warns
            del run.outers, run.co
            seen.append(("dropped", alive() is None))
        seen += [("events", events[:]), ("payload read", run.request.calls, run.request.seen), ("log", LOG.calls[:]),
                 ("warnings", [(w.category.__name__, str(w.message), type(w.source) is made) for w in caught]),
                 ("unraisable", unraisable)]
        del caught  # the warnings keep the coroutine as their source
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
    "throws into itself while it runs": ("throwing into the running coroutine", [send(), send()]),
    "closes itself while it runs": ("closing the running coroutine", [send(), send()]),
    "suspended on close look-up raises, throw GeneratorExit": (
        "close look-up raises", [send(), throw("GeneratorExit"), send()]),
    "suspended on close raises Exception, throw GeneratorExit": (
        "close raises Exception", [send(), throw("GeneratorExit"), send()]),
    "awaited iterator noting when it is let go": ("noting, let go after a yield", [send(), send()]),
    "suspended on an iterator noting when it is let go, throw a class noted when made": (
        "noting, let go after a yield", [send(), throw("a class noted when made")]),
    "fresh, dropped with warnings as errors": ("yields 1", [as_errors()]),
    # (awaited object, steps, origin tracking depth)
    "made with its origin tracked, dropped": ("yields 1", [], 2),
    "made with its origin tracked, run": ("yields 1", [send(), send()], 2),
    "renamed": ("yields 1", [rename("__name__", "named"), rename("__qualname__", "Outer.named"), names(), send(),
                             send(), names()]),
    "renamed to other than a str": ("yields 1", [rename("__name__", 5), rename("__qualname__", b"named"),
                                                 unname("__name__"), unname("__qualname__"), names(), send(), send()]),
    "renamed, dropped": ("yields 1", [rename("__qualname__", "Outer.named")]),
})

# What some rows must show (the faults the table was made for): it would
# also pass if both went wrong the same way.
STOPPED = ("raise", "RuntimeError", "coroutine raised StopIteration", "StopIteration", "StopIteration")
RUNNING_ERROR = ("raise", "ValueError", "coroutine already executing", None, None)
NAME_ERROR = ("raise", "TypeError", "__qualname__ must be set to a string object", None, None)
NEVER_AWAITED = "coroutine '%s' was never awaited"
# where(): one frame of the function, at its definition before the first
# send and at its await after it, until the coroutine ends
CREATED = (inspect.CORO_CREATED, True, "definition", True, ["request"], True, True)
RUNNING = (inspect.CORO_RUNNING, False, "await", True, ["request"], True, True)
SUSPENDED = (inspect.CORO_SUSPENDED, False, "await", True, ["request"], True, True)
CLOSED = (inspect.CORO_CLOSED, None)
SHOWN = {
    "fresh, throw StopIteration()": ("throw(StopIteration())", STOPPED, False, None, CLOSED),
    "after a refused send, throw StopIteration class": ("throw(StopIteration class)", STOPPED, False, None, CLOSED),
    "awaited twice at once by native coroutines":
        ("awaiter 2: send(None,)", ("raise", "RuntimeError", "coroutine is being awaited already", None, None),
         False, "generator", SUSPENDED),
    "suspended on iterator with throw, throw a class": ("events", ["throw(%r)" % Interrupt]),
    "suspended on iterator with throw, throw 5": ("events", ["throw(5)"]),
    "suspended on iterator with throw, throw (ValueError('a'), 1)": ("events", ["throw(ValueError('a'), 1)"]),
    "suspended on iterator with throw, throw (class, None, 5)": ("events", ["throw(%r, None, 5)" % Interrupt]),
    "suspended on iterator with throw, throw (class, instance, traceback)":
        ("events", ["throw(%r, Interrupt('value'), <traceback>)" % Interrupt]),
    "suspended on yields 1, throw (instance, None)":
        ("throw((instance, None))", ("raise", "Interrupt", "instance", None, None), False, None, CLOSED),
    "suspended on yields 1, throw (ValueError('a'), 1)":
        ("log", [("error", "TypeError(instance exception may not have a separate value)")]),
    "suspended on close raises BaseException, close":
        ("close()", ("raise", "Interrupt", "the awaited object cannot close", None, None), False, None, CLOSED),
    "suspended on native coroutine ignoring exit, close":
        ("log", [("error", "RuntimeError(coroutine ignored GeneratorExit)")]),
    "awaited object yielding 3 times": ("send(2)", ("value", "awaited 2"), False, "generator", SUSPENDED),
    "awaited object yielding once": ("payload read", 1, [RUNNING]),
    "fresh, close": ("close()", ("value", None), False, None, CLOSED),
    "after a refused send, dropped": (
        "send(1)", ("raise", "TypeError", "can't send non-None value to a just-started coroutine", None, None),
        False, None, CREATED),
    "throws into itself while it runs": ("events", [RUNNING_ERROR]),
    "closes itself while it runs": ("events", [RUNNING_ERROR]),
    "suspended on close look-up raises, throw GeneratorExit":
        ("unraisable", ["ValueError(close cannot be looked up)"]),
    "suspended on close raises Exception, throw GeneratorExit":
        ("log", [("error", "ValueError(the awaited object cannot close)")]),
    # let go before the next statement reads the payload
    "awaited iterator noting when it is let go": ("log", [("let go",), ("read",)]),
    # the instance is made at the throw, before the await lets the iterator go
    "suspended on an iterator noting when it is let go, throw a class noted when made":
        ("log", [("made",), ("let go",), ("error", "Noted()")]),
    "fresh, dropped": ("warnings", [("RuntimeWarning", NEVER_AWAITED % "transform_workflow", True)]),
    "fresh, dropped with warnings as errors":
        ("unraisable", ["RuntimeWarning(%s)" % NEVER_AWAITED % "transform_workflow"]),
    "renamed": ("names", ("value", ("named", "Outer.named")), False, None, CREATED),
    "renamed to other than a str": ("del __qualname__", NAME_ERROR, False, None, CREATED),
    "renamed, dropped": ("warnings", [("RuntimeWarning", NEVER_AWAITED % "Outer.named", True)]),
    "awaited iterator let go after a yield":
        ("events", [("raise", "ValueError", "coroutine already executing", None, None)]),
}


class SideBySide(unittest.TestCase):
    def test_our_coroutine_does_what_a_native_one_does(self):
        self.assertLessEqual(set(SHOWN), set(TABLE))
        for name, (awaited, steps, *depth) in TABLE.items():
            with self.subTest(name):
                ours = observe(OURS, steps, *fresh(awaited), *depth)
                self.assertEqual(ours, observe(NATIVE, steps, *fresh(awaited), *depth))
                if name in SHOWN:
                    self.assertIn(SHOWN[name], ours)
                found = {entry[0]: entry[1] for entry in ours}
                if depth:
                    # the frames that made it, the innermost first; the
                    # warning of one never awaited tells them
                    self.assertEqual([function for _, _, function in found["origin"]], ["__init__", "observe"])
                    for category, message, source in found["warnings"]:
                        self.assertIn("Coroutine created at (most recent call last)", message)
                else:
                    self.assertIsNone(found["origin"])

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

    def test_a_pending_task_tells_the_line_its_coroutine_waits_at(self):
        async def pending(make):
            waited = asyncio.get_running_loop().create_future()
            co = make(Request(reused(waited)))
            task = asyncio.ensure_future(co)
            await asyncio.sleep(0)
            shown = (repr(task), inspect.getcoroutinestate(co), co.cr_origin is not None)
            waited.set_result(PAYLOAD)
            await task
            return shown + (inspect.getcoroutinestate(co),)
        for make in OURS, NATIVE:
            code = make.__code__
            line = next(number for number, role in LINES[code].items() if role == "await")
            for debug in False, True:  # debug mode tracks where coroutines are made
                with self.subTest(function=code.co_filename, debug=debug):
                    text, *states = asyncio.run(pending(make), debug=debug)
                    self.assertIn("coro=<transform_workflow() running at %s:%d>" % (code.co_filename, line), text)
                    self.assertEqual(states, [inspect.CORO_SUSPENDED, debug, inspect.CORO_CLOSED])

    def test_a_coroutine_kept_only_by_a_cycle_through_its_frame_is_collected(self):
        for make in OURS, NATIVE:
            with self.subTest(function=make.__code__.co_filename):
                request = Request(reused(Awaited(1, [])))
                co = make(request)
                request.held = co  # the frame's locals hold the request
                self.assertIsNotNone(co.cr_frame)
                co.send(None)
                gone = weakref.ref(co)
                del co, request
                gc.collect()
                self.assertIsNone(gone())

    def test_without_the_warnings_modules_function_a_coroutine_never_awaited_still_warns(self):
        saved = warnings._warn_unawaited_coroutine
        del warnings._warn_unawaited_coroutine
        try:
            for make in OURS, NATIVE:
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    make(Request(reused(None)))  # dropped at once
                self.assertEqual([(w.category, str(w.message)) for w in caught],
                                 [(RuntimeWarning, NEVER_AWAITED % "transform_workflow")])
        finally:
            warnings._warn_unawaited_coroutine = saved


class MakingTheFrame(unittest.TestCase):
    def test_a_collection_while_cr_frame_is_made_leaves_the_coroutine_whole(self):
        # what a finalizer that the collection runs does to the coroutine,
        # and the state it leaves
        actions = {
            "reads cr_frame": (lambda co: co.cr_frame, inspect.CORO_CREATED),
            "closes it": (lambda co: co.close(), inspect.CORO_CLOSED),
        }
        for name, (action, state) in actions.items():
            with self.subTest(name):
                request = Request(reused(None))
                before = sys.getrefcount(request)
                # A frame of the code kept alive: the read makes a new
                # frame, not one the code keeps spare.
                first = OURS(request)
                kept = first.cr_frame
                first.close()
                co = OURS(request)
                ran = []

                class Meddler:
                    def __del__(self):
                        ran.append(action(co))

                saved = gc.get_threshold()
                gc.collect()
                meddler = Meddler()
                meddler.cycle = meddler
                del meddler
                gc.set_threshold(1)  # the next object the collector tracks starts a collection
                try:
                    frame = co.cr_frame
                finally:
                    gc.set_threshold(*saved)
                self.assertEqual(len(ran), 1)  # it ran while the frame was made
                self.assertIs(frame.f_code, OURS.__code__)
                self.assertEqual(inspect.getcoroutinestate(co), state)
                self.assertIs(co.cr_frame, frame if state == inspect.CORO_CREATED else None)
                co.close()
                del co, frame, kept, ran[:]
                self.assertEqual(sys.getrefcount(request), before)  # no frame holds the argument


class Leaks(support.LeakCheck):
    def test_the_table_run_many_times_leaks_nothing(self):
        # one awaited object of each kind for every round; what they are
        # made of is counted (a coroutine is made afresh each time)
        events = []
        reads = {awaited: make(events) for awaited, make in AWAITED.items()}
        reusable = [read(None) for awaited, read in reads.items() if awaited not in FRESH_EACH_TIME]

        def runs(*counted):
            for awaited, steps, *depth in TABLE.values():
                observe(OURS, steps, reads[awaited], events, *depth)
        self.assertNoLeak(runs, *reusable, PAYLOAD, TRACEBACK, calls=200)


if __name__ == "__main__":
    unittest.main()

"""The asynchronous workflow entry: the module body and its registration,
the replies of transform_workflow, the coroutine protocol of the runtime's
coroutine type (driven by hand and by an event loop), the stand-in server
over HTTP on loopback, and a leak check of many coroutine runs."""
import asyncio
import collections.abc
import copy
import gc
import inspect
import json
import os
import tempfile
import textwrap
import types
import unittest
import urllib.request
import weakref

import support
from support import entries, last_entry, raised

import chartreshape
import stephost
import stepweb
import workflow_tools

TRANSFORM = chartreshape.transform_workflow
MODULE = vars(chartreshape)
KEY = "/workflow/reshape"

MISSING = "the request carries no workflow document"
NOTHING = "the workflow holds no record to convert"
CONVERTED = "the workflow was converted"
NOT_CONVERTED = "the workflow document could not be converted"
NOT_HANDLED = "the request could not be handled"

DOCUMENT = {"records": [{"id": 1, "kind": "legacy_loader"}, {"id": 2, "kind": "preview"},
                        {"id": 3, "kind": "legacy_sampler"}],
            "links": [[1, 1, 0, 3, 0, "model"]]}
SAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "host", "samples", "workflow.json")
PAYLOAD = {"workflow": DOCUMENT}
SOURCE = "chartreshape.py"


def returned(step):
    """What the coroutine returned at this step (the StopIteration's value)."""
    return raised(step, StopIteration).value


class Stub:
    """A request whose read_payload gives what `make` makes."""

    def __init__(self, make):
        self.make = make
        self.calls = 0

    def read_payload(self):
        self.calls += 1
        return self.make()


class Gate:
    """An object whose __await__ gives an iterator: it yields once, then
    returns its value; what is thrown in or closes it is noted in `events`."""

    def __init__(self, value, events):
        self.value = value
        self.events = events

    def __await__(self):
        try:
            yield None
        except GeneratorExit:
            self.events.append("closed")
            raise
        except BaseException as e:
            self.events.append(e)
            raise
        return self.value


class Interrupt(BaseException):
    """Thrown into a coroutine: no `except Exception` handler takes it."""


def native(payload, events):
    async def read():
        try:
            await asyncio.sleep(0)
        except GeneratorExit:
            events.append("closed")
            raise
        except BaseException as e:
            events.append(e)
            raise
        return payload
    return read()


@types.coroutine
def generator_based(payload, events):
    return (yield from Gate(payload, events).__await__())


def future(payload, events):
    loop = asyncio.get_running_loop()
    f = loop.create_future()
    loop.call_soon(f.set_result, payload)
    return f


def hand_future(payload, events):
    """A future of a loop that is not running; the test sets its result."""
    return HAND_LOOP.create_future()


def own(payload, events):
    """Our own coroutine: the outer await gets its reply, which (with the
    stub replies below) is a mapping that carries the workflow on."""
    return TRANSFORM(Stub(lambda: Gate(payload, events)))


# name: (awaitable maker by hand, maker on a loop, the awaited object notes what it is sent)
KINDS = {
    "our coroutine": (own, own, True),
    "native coroutine": (native, native, True),
    "generator-based coroutine": (generator_based, generator_based, True),
    "asyncio future": (hand_future, future, False),
    "__await__ iterator": (lambda p, e: Gate(p, e), lambda p, e: Gate(p, e), True),
}

HAND_LOOP = None


def setUpModule():
    global HAND_LOOP
    HAND_LOOP = asyncio.new_event_loop()


def tearDownModule():
    HAND_LOOP.close()


def complete(yielded):
    """What the event loop would do for the object an await yielded."""
    if isinstance(yielded, asyncio.Future):
        yielded.set_result(PAYLOAD)


class Recorder:
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        return lambda *args, **kwargs: self.calls.append((name, args, kwargs))


class Patched(unittest.TestCase):
    """Runs with stub replies (a reply is its content with the status), a
    converter that gives every node's id, and a recording log."""

    def setUp(self):
        saved = {k: MODULE[k] for k in ("replies", "convert_document", "host_log")}
        self.addCleanup(MODULE.update, saved)
        MODULE["replies"] = types.SimpleNamespace(make_reply=lambda content, status: dict(content, status=status))
        MODULE["convert_document"] = lambda d: (d, [r["id"] for r in d["records"]], workflow_tools.CONVERTED)
        self.log = MODULE["host_log"] = Recorder()

    expected = {"success": True, "message": CONVERTED, "workflow": DOCUMENT,
                "records": [{"id": 1, "kind": "converted"}, {"id": 2, "kind": "converted"},
                            {"id": 3, "kind": "converted"}],
                "kind": "converted", "status": 200}

    def suspended(self, kind):
        """A coroutine of transform_workflow suspended in its await of `kind`,
        what that await yielded, and the events list of the awaited object."""
        events = []
        co = TRANSFORM(Stub(lambda: KINDS[kind][0](PAYLOAD, events)))
        yielded = co.send(None)
        self.assertIsNotNone(co.cr_await)
        return co, yielded, events

    def assertEnded(self, co):
        for step in (lambda: co.send(None), lambda: co.throw(ValueError)):
            self.assertIn("cannot reuse already awaited coroutine", str(raised(step, RuntimeError)))
        self.assertIsNone(co.close())
        self.assertIsNone(co.cr_await)


class ProtocolByHand(Patched):
    def test_each_awaitable_kind_suspends_the_body_and_gives_its_value(self):
        for kind in KINDS:
            with self.subTest(kind):
                co, yielded, _ = self.suspended(kind)
                self.assertFalse(co.cr_running)
                complete(yielded)
                self.assertEqual(returned(lambda: co.send(None)), self.expected)
                self.assertEnded(co)

    def test_throw_reaches_the_awaited_object_and_ends_the_coroutine(self):
        for kind, (_, _, notes) in KINDS.items():
            with self.subTest(kind):
                co, _, events = self.suspended(kind)
                e = raised(lambda: co.throw(Interrupt("stop")), Interrupt)
                self.assertEqual(last_entry(e, SOURCE), ("transform_workflow", 11))
                if notes:
                    self.assertEqual([str(x) for x in events], ["stop"])
                self.assertEnded(co)

    def test_what_the_await_raises_goes_to_the_handler_of_the_body(self):
        co, _, events = self.suspended("__await__ iterator")
        reply = returned(lambda: co.throw(ValueError("boom")))
        self.assertEqual(reply, {"success": False, "message": NOT_HANDLED, "status": 400})
        (name, (text, error), kwargs), = self.log.calls
        self.assertEqual((name, str(error), kwargs["exc_info"]), ("error", "boom", error))
        self.assertEqual(last_entry(error, SOURCE), ("transform_workflow", 11))

    def test_close_while_suspended_closes_the_awaited_object(self):
        for kind, (_, _, notes) in KINDS.items():
            with self.subTest(kind):
                co, _, events = self.suspended(kind)
                self.assertIsNone(co.close())
                if notes:
                    self.assertEqual(events, ["closed"])
                self.assertEnded(co)

    def test_a_first_value_other_than_none_runs_none_of_the_body(self):
        request = Stub(lambda: Gate(PAYLOAD, []))
        co = TRANSFORM(request)
        e = raised(lambda: co.send(1), TypeError)
        self.assertEqual(entries(e, SOURCE), [("transform_workflow", 8)])
        self.assertEqual(request.calls, 0)
        self.assertIsNone(co.send(None))  # still fresh: a None starts it
        self.assertEqual(request.calls, 1)
        co.close()

    def test_a_fresh_coroutine_thrown_into_or_closed_never_runs(self):
        for end in ("throw", "close"):
            with self.subTest(end):
                request = Stub(lambda: Gate(PAYLOAD, []))
                co = TRANSFORM(request)
                if end == "throw":
                    e = raised(lambda: co.throw(ValueError("early")), ValueError)
                    self.assertEqual(entries(e, SOURCE), [("transform_workflow", 8)])
                else:
                    self.assertIsNone(co.close())
                self.assertEqual(request.calls, 0)
                self.assertEnded(co)

    def test_an_object_that_cannot_be_awaited_is_a_type_error_in_the_body(self):
        for value, text in ((42, "can't be used in 'await' expression"),
                            (types.SimpleNamespace(__await__=None), "can't be used in 'await' expression")):
            with self.subTest(value):
                self.log.calls.clear()
                reply = returned(lambda: TRANSFORM(Stub(lambda: value)).send(None))
                self.assertEqual(reply["message"], NOT_HANDLED)
                (_, (_, error), _), = self.log.calls
                self.assertIsInstance(error, TypeError)
                self.assertIn(text, str(error))

    def test_await_results_the_interpreter_refuses(self):
        class Gives:
            def __init__(self, value):
                self.value = value

            def __await__(self):
                return self.value
        coroutine = TRANSFORM(Stub(lambda: Gate(PAYLOAD, [])))
        for awaited, text in ((Gives([1]), "returned non-iterator of type 'list'"),
                              (Gives(coroutine), "returned a coroutine")):
            with self.subTest(text):
                self.log.calls.clear()
                self.assertEqual(returned(lambda: TRANSFORM(Stub(lambda: awaited)).send(None))["message"], NOT_HANDLED)
                self.assertIn(text, str(self.log.calls[0][1][1]))
        coroutine.close()

    def test_a_coroutine_awaited_twice_at_once_is_refused(self):
        inner = TRANSFORM(Stub(lambda: Gate(PAYLOAD, [])))
        first = TRANSFORM(Stub(lambda: inner))
        first.send(None)
        self.assertEqual(returned(lambda: TRANSFORM(Stub(lambda: inner)).send(None))["message"], NOT_HANDLED)
        self.assertIn("being awaited already", str(self.log.calls[0][1][1]))
        self.assertEqual(returned(lambda: first.send(None)), self.expected)

    def test_resuming_a_running_coroutine_is_refused(self):
        seen = []

        def reenter():
            seen.append(raised(lambda: holder[0].send(None), ValueError))
            return Gate(PAYLOAD, [])
        holder = [TRANSFORM(Stub(reenter))]
        holder[0].send(None)
        self.assertIn("already executing", str(seen[0]))
        holder[0].close()

    def test_stop_iteration_leaving_the_body_becomes_runtime_error(self):
        class StoppingLog:
            def error(self, *args, **kwargs):
                raise StopIteration("from the log")
        MODULE["host_log"] = StoppingLog()

        def fails():
            raise ValueError("no payload")
        e = raised(lambda: TRANSFORM(Stub(fails)).send(None), RuntimeError)
        self.assertEqual(str(e), "coroutine raised StopIteration")
        self.assertIsInstance(e.__cause__, StopIteration)
        self.assertEqual(last_entry(e.__cause__, SOURCE), ("transform_workflow", 35))

    def test_the_coroutine_and_its_function_as_asyncio_sees_them(self):
        co = TRANSFORM(Stub(lambda: Gate(PAYLOAD, [])))
        self.assertTrue(asyncio.iscoroutine(co))
        self.assertIsInstance(co, collections.abc.Coroutine)
        self.assertTrue(inspect.isawaitable(co))
        self.assertTrue(asyncio.iscoroutinefunction(TRANSFORM))
        self.assertTrue(TRANSFORM.__code__.co_flags & inspect.CO_COROUTINE)
        self.assertIs(co.cr_code, TRANSFORM.__code__)
        self.assertEqual((co.__name__, co.__qualname__), ("transform_workflow", "transform_workflow"))
        self.assertIn("transform_workflow", repr(co))
        wrapper = co.__await__()
        self.assertIs(iter(wrapper), wrapper)
        self.assertIsNone(next(wrapper))
        self.assertEqual(returned(lambda: wrapper.send(None)), self.expected)
        self.assertEnded(co)


class Interrupts(Patched):
    def test_an_interrupt_from_the_host_passes_through(self):
        def interrupt(*args, **kwargs):
            raise KeyboardInterrupt("host")

        async def interrupting():
            interrupt()

        class Payload(dict):
            get = interrupt

        class Named:
            name = property(interrupt)

        class Collected:
            __iter__ = interrupt
        made = []

        def make_reply(content, status):
            made.append(content)
            interrupt()
        converted = lambda result: lambda document: result  # noqa: E731
        # (where, line, what read_payload gives, converter or None, make_reply or None)
        cases = [
            ("read_payload", 11, interrupt, None, None),
            ("the awaited object", 11, interrupting, None, None),
            ("payload.get", 12, lambda: Gate(Payload(), []), None, None),
            ("the converter", 16, None, interrupt, None),
            ("the kind's name", 19, None, converted(({}, [1], Named())), None),
            ("the collected ids", 22, None, converted(({}, Collected(), "k")), None),
            ("the reply", 24, None, None, make_reply),
            ("the reply without a workflow", 14, lambda: Gate({}, []), None, make_reply),
        ]
        stubs = {k: MODULE[k] for k in ("convert_document", "replies")}
        for where, line, read, converter, replying in cases:
            with self.subTest(where):
                del made[:]
                MODULE.update(stubs)
                if converter is not None:
                    MODULE["convert_document"] = converter
                if replying is not None:
                    MODULE["replies"] = types.SimpleNamespace(make_reply=replying)
                co = TRANSFORM(Stub(read or (lambda: Gate(PAYLOAD, []))))
                e = raised(lambda: [co.send(None) for _ in range(3)], KeyboardInterrupt)
                self.assertEqual(last_entry(e, SOURCE), ("transform_workflow", line))
                self.assertIsNone(e.__context__)
                self.assertEqual(self.log.calls, [])
                self.assertEqual(len(made), 1 if replying else 0)
                self.assertEnded(co)


class ProtocolOnALoop(Patched):
    def test_each_awaitable_kind_run_as_a_task_and_awaited_by_a_native_coroutine(self):
        async def awaiting(co):
            return await co
        for kind, (_, on_loop, _) in KINDS.items():
            for how in ("task", "awaited"):
                with self.subTest(kind, how=how):
                    co = TRANSFORM(Stub(lambda: on_loop(PAYLOAD, [])))
                    self.assertEqual(asyncio.run(co if how == "task" else awaiting(co)), self.expected)
                    self.assertEnded(co)

    def test_cancelling_the_task_throws_into_the_awaited_future(self):
        async def main():
            waited = asyncio.get_running_loop().create_future()
            task = asyncio.ensure_future(TRANSFORM(Stub(lambda: waited)))
            await asyncio.sleep(0)
            task.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await task
            return waited
        self.assertTrue(asyncio.run(main()).cancelled())
        self.assertEqual(self.log.calls, [])  # a cancellation is no failure of the request


class Finalisation(Patched):
    def test_a_suspended_coroutine_dropped_is_closed(self):
        co, _, events = self.suspended("__await__ iterator")
        del co
        gc.collect()
        self.assertEqual(events, ["closed"])

    def test_a_coroutine_never_started_warns_when_dropped(self):
        co = TRANSFORM(Stub(lambda: Gate(PAYLOAD, [])))
        with self.assertWarnsRegex(RuntimeWarning, "coroutine 'transform_workflow' was never awaited"):
            del co
            gc.collect()

    def test_a_cycle_through_the_request_is_collected(self):
        events = []
        request = Stub(lambda: Gate(PAYLOAD, events))
        request.coroutine = TRANSFORM(request)
        request.coroutine.send(None)
        alive = weakref.ref(request)
        del request
        gc.collect()
        self.assertIsNone(alive())
        self.assertEqual(events, ["closed"])

    def test_a_cycle_through_the_awaited_object_is_collected(self):
        events, made = [], []

        def make():
            gate = Gate(PAYLOAD, events)
            gate.coroutine = co  # the awaited object leads back to the coroutine
            made.append(weakref.ref(gate))
            return gate
        co = TRANSFORM(Stub(make))
        co.send(None)
        del co
        gc.collect()
        self.assertIsNone(made[0]())
        self.assertEqual(events, ["closed"])

    def test_a_cycle_through_the_await_iterator_is_collected(self):
        events = []
        request = Stub(lambda: Gate(PAYLOAD, events))
        co = TRANSFORM(request)
        request.iterator = co.__await__()  # the iterator leads back to the coroutine
        request.iterator.send(None)
        alive = weakref.ref(request)
        del request, co
        gc.collect()
        self.assertIsNone(alive())
        self.assertEqual(events, ["closed"])


def run(payload, read=None):
    """The reply of transform_workflow for a request with this payload."""
    async def read_payload():
        await asyncio.sleep(0)
        return payload
    return asyncio.run(TRANSFORM(Stub(read or read_payload)))


class Replies(unittest.TestCase):
    def test_a_workflow_is_converted_into_the_reply(self):
        document = copy.deepcopy(DOCUMENT)
        reply = run({"workflow": document})
        self.assertEqual(reply.status, 200)
        self.assertEqual(list(reply.content), ["success", "message", "workflow", "records", "kind"])
        self.assertEqual(reply.content["message"], CONVERTED)
        self.assertEqual([r["kind"] for r in reply.content["workflow"]["records"]], ["loader", "preview", "sampler"])
        self.assertEqual(reply.content["records"], [{"id": 1, "kind": "converted"}, {"id": 3, "kind": "converted"}])
        self.assertEqual(document, DOCUMENT)

    def test_a_workflow_without_records_to_convert(self):
        reply = run({"workflow": {"records": [{"id": 7, "kind": "preview"}], "links": []}})
        self.assertEqual((reply.status, reply.content["message"], reply.content["records"], reply.content["kind"]),
                         (200, NOTHING, [], "unchanged"))

    def test_a_payload_without_the_workflow_is_answered_without_converting(self):
        calls = []
        saved = MODULE["convert_document"]
        self.addCleanup(MODULE.__setitem__, "convert_document", saved)
        MODULE["convert_document"] = calls.append
        for payload in ({}, {"workflow": None}, {"other": DOCUMENT}):
            with self.subTest(payload):
                reply = run(payload)
                self.assertEqual((reply.status, reply.content), (400, {"success": False, "message": MISSING}))
        self.assertEqual(calls, [])

    def test_failures_get_a_generic_reply_and_their_details_go_to_the_log(self):
        saved = MODULE["convert_document"]
        self.addCleanup(MODULE.__setitem__, "convert_document", saved)

        def unreadable():
            raise ValueError("the body is not JSON")
        levels = {NOT_CONVERTED: "WARNING", NOT_HANDLED: "ERROR"}
        # (converter or None for the host's, payload, reader, message, logged error, its cause)
        cases = [
            (lambda d: (d, []), PAYLOAD, None, NOT_CONVERTED, workflow_tools.ConversionError, ValueError),
            (lambda d: (d, [], 1, 2), PAYLOAD, None, NOT_CONVERTED, workflow_tools.ConversionError, ValueError),
            (lambda d: 5, PAYLOAD, None, NOT_CONVERTED, workflow_tools.ConversionError, TypeError),
            (None, {"workflow": {"records": [{"id": 1}]}}, None, NOT_CONVERTED, workflow_tools.ConversionError,
             KeyError),
            (None, {"workflow": [1, 2]}, None, NOT_CONVERTED, workflow_tools.ConversionError,
             workflow_tools.ConversionError),
            (None, {"workflow": {"nodes": [{"id": 1, "type": "legacy_loader"}]}}, None, NOT_CONVERTED,
             workflow_tools.ConversionError, workflow_tools.ConversionError),
            (None, [PAYLOAD], None, NOT_HANDLED, AttributeError, None),
            (None, None, unreadable, NOT_HANDLED, ValueError, None),
        ]
        for converter, payload, reader, message, logged, cause in cases:
            with self.subTest(message=message, logged=logged, cause=cause):
                MODULE["convert_document"] = converter or saved
                with self.assertLogs("stephost", "DEBUG") as log:
                    reply = run(payload, reader)
                self.assertEqual((reply.status, reply.content), (400, {"success": False, "message": message}))
                self.assertEqual([r.levelname for r in log.records], [levels[message]])
                error = log.records[0].exc_info[1]
                self.assertIs(type(error), logged)
                self.assertEqual(type(error.__cause__), cause or type(None))
                self.assertIn(str(error), log.output[0])
                if cause is not None:
                    self.assertIn(repr(error.__cause__), str(error))
                    self.assertEqual(last_entry(error, SOURCE), ("transform_workflow", 18))
                    self.assertEqual(last_entry(error.__cause__, SOURCE), ("transform_workflow", 16))
                if reader is not None:
                    self.assertEqual(last_entry(error, SOURCE), ("transform_workflow", 11))
        MODULE["convert_document"] = saved
        self.assertEqual(run(PAYLOAD).status, 200)  # the module works on after every failure

    def test_a_handler_class_missing_from_the_namespace_is_a_name_error(self):
        saved = {k: MODULE[k] for k in ("ConversionError", "convert_document")}
        self.addCleanup(MODULE.update, saved)
        shown = []

        class Noted(ValueError):
            def __repr__(self):
                shown.append(self)
                return "Noted()"

        def converter(document):
            raise Noted
        del MODULE["ConversionError"]
        MODULE["convert_document"] = converter
        e = raised(lambda: run(PAYLOAD), NameError)
        self.assertIn("ConversionError", str(e))
        self.assertEqual(last_entry(e, SOURCE), ("transform_workflow", 31))  # the look-up of the except clause
        self.assertIsInstance(e.__context__, NameError)  # the look-up of the raise at line 18
        self.assertEqual(last_entry(e.__context__, SOURCE), ("transform_workflow", 18))
        self.assertIsInstance(e.__context__.__context__, Noted)
        self.assertEqual(shown, [])  # the class is looked up before its message is made

    def test_arguments_by_position_or_keyword_and_their_errors(self):
        request = Stub(lambda: Gate(PAYLOAD, []))
        for co in (TRANSFORM(request), TRANSFORM(request=request)):
            co.close()
        for call in (lambda: TRANSFORM(), lambda: TRANSFORM(request, request), lambda: TRANSFORM(other=request)):
            e = raised(call, TypeError)
            self.assertEqual(entries(e, SOURCE), [("transform_workflow", 8)])
        self.assertEqual(request.calls, 0)


class ModuleBody(unittest.TestCase):
    def test_the_function_is_registered_and_bound(self):
        self.assertIs(stephost.host_server.current.handlers.routes[KEY], TRANSFORM)
        self.assertEqual(TRANSFORM.__annotations__, {"request": "stepweb.Request"})
        self.assertEqual(TRANSFORM.__code__.co_varnames[0], "request")
        self.assertEqual(TRANSFORM.__code__.co_nlocals, 9)
        self.assertEqual(TRANSFORM.__code__.co_firstlineno, 8)
        self.assertIs(MODULE["convert_document"], workflow_tools.convert_document)
        self.assertIs(MODULE["ConversionError"], workflow_tools.ConversionError)
        self.assertEqual(MODULE["final_module_dict"], {})

    def replaced_host(self, body):
        folder = tempfile.mkdtemp()
        self.addCleanup(lambda: [os.remove(os.path.join(folder, n)) for n in os.listdir(folder)] and os.rmdir(folder))
        with open(os.path.join(folder, "stephost.py"), "w") as f:
            f.write(textwrap.dedent(body))
        return folder

    def test_a_host_without_its_server_fails_the_import_at_line_8(self):
        folder = self.replaced_host("class host_server:\n    pass\n")
        failure = support.fresh_import("chartreshape", extra_path=[folder])
        self.assertEqual((failure["error"], failure["entries"][-1], failure["in_modules"]),
                         ("AttributeError", ("<module>", 8), False))

    def test_what_the_decorator_returns_is_bound(self):
        folder = self.replaced_host("""
            import types
            seen = []
            def on_post(key):
                def decorate(function):
                    seen.append((key, function.__name__))
                    return "replaced"
                return decorate
            host_server = types.SimpleNamespace(current=types.SimpleNamespace(handlers=types.SimpleNamespace(on_post=on_post)))
        """)
        out = support.run_python("import chartreshape, stephost; print(chartreshape.transform_workflow, stephost.seen)",
                                 extra_path=[folder])
        self.assertEqual(out.stdout.strip(), "replaced [('%s', 'transform_workflow')]" % KEY, out.stderr)


class OverHttp(unittest.TestCase):
    def served(self, client):
        """What client(port) gives while the host's handlers are served."""
        async def main():
            server = await stephost.host_server.current.handlers.serve()
            try:
                host, port = server.sockets[0].getsockname()[:2]
                self.assertEqual(host, "127.0.0.1")
                return await client(port)
            finally:
                server.close()
                await server.wait_closed()
        return asyncio.run(main())

    def exchange(self, payload):
        return self.served(lambda port: stepweb.post_json(port, KEY, payload))

    def test_requests_the_server_refuses(self):
        async def raw(port, data):
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(data)
            await writer.drain()
            response = await reader.read()
            writer.close()
            await writer.wait_closed()
            return int(response.split(b" ", 2)[1])
        head = "%s %s HTTP/1.1\r\nContent-Length: %d\r\n\r\n"
        cases = [(b"nonsense\r\n\r\n", 400),
                 ((head % ("POST", "/elsewhere", 2)).encode() + b"{}", 404),
                 ((head % ("GET", KEY, 0)).encode(), 405),
                 ((head % ("POST", KEY, stepweb.MAX_BODY_BYTES + 1)).encode(), 413),
                 (b"POST " + b"x" * (stepweb.MAX_HEAD_BYTES + 1) + b" HTTP/1.1\r\n\r\n", 431)]
        for data, status in cases:
            with self.subTest(status):
                self.assertEqual(self.served(lambda port: raw(port, data)), status)

    def test_a_posted_workflow_comes_back_converted(self):
        status, content = self.exchange({"workflow": DOCUMENT})
        self.assertEqual(status, 200)
        self.assertEqual((content["success"], content["message"]), (True, CONVERTED))
        self.assertEqual([r["kind"] for r in content["workflow"]["records"]], ["loader", "preview", "sampler"])
        self.assertEqual(content["records"], [{"id": 1, "kind": "converted"}, {"id": 3, "kind": "converted"}])

    def test_the_sample_posted_with_urllib_comes_back_converted(self):
        with open(SAMPLE) as f:
            sample = json.load(f)
        body = json.dumps({"workflow": sample}).encode("utf-8")

        def post(port):
            request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, KEY), data=body, method="POST",
                                             headers={"Content-Type": "application/json"})
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # never a proxy for loopback
            with opener.open(request, timeout=60) as response:
                return response.status, json.load(response)
        status, content = self.served(lambda port: asyncio.get_running_loop().run_in_executor(None, post, port))
        expected = copy.deepcopy(sample)
        expected["records"][0]["kind"] = "loader"
        self.assertEqual((status, content), (200, {"success": True, "message": CONVERTED, "workflow": expected,
                                                   "records": [{"id": 1, "kind": "converted"}], "kind": "converted"}))

    def test_a_posted_payload_without_the_workflow(self):
        self.assertEqual(self.exchange({"nodes": []}), (400, {"success": False, "message": MISSING}))


class Leaks(support.LeakCheck):
    def test_many_coroutine_runs_leak_nothing(self):
        saved = MODULE["host_log"]
        self.addCleanup(MODULE.__setitem__, "host_log", saved)
        MODULE["host_log"] = Recorder()
        payload = copy.deepcopy(PAYLOAD)
        events = []

        def runs(request):
            for end in ("send", "throw", "close", "fail"):
                co = TRANSFORM(request)
                co.send(None)
                if end == "send":
                    raised(lambda: co.send(None), StopIteration)
                elif end == "throw":
                    raised(lambda: co.throw(Interrupt), Interrupt)
                elif end == "close":
                    co.close()
                else:
                    raised(lambda: co.throw(ValueError), StopIteration)
            del events[:]
            MODULE["host_log"].calls.clear()
        self.assertNoLeak(runs, Stub(lambda: Gate(payload, events)), calls=1000)

    def test_many_conversions_leak_nothing(self):
        def convert(request):
            co = TRANSFORM(request)
            co.send(None)
            self.assertEqual(returned(lambda: co.send(None)).status, 200)
        self.assertNoLeak(convert, Stub(lambda: Gate(PAYLOAD, [])), calls=500)


if __name__ == "__main__":
    unittest.main()

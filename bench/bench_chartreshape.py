"""transform_workflow against the same coroutine function written in plain
Python, each coroutine driven by hand through its one await (a send that
suspends, a send that finishes) over the stand-in host. Prints
compiled/plain (lower is better)."""
import timing

timing.use_built_modules()

import chartreshape  # noqa: E402
from stepweb import replies  # noqa: E402
from steplog import host_log  # noqa: E402
from workflow_tools import ConversionError, convert_document  # noqa: E402


async def plain_transform_workflow(request):
    try:
        payload = await request.read_payload()
        document = payload.get("workflow")
        if document is None:
            return replies.make_reply({"success": False, "message": "the request carries no workflow document"},
                                      status=400)
        try:
            converted, collected, kind = convert_document(document)
        except Exception as error:
            raise ConversionError("the workflow converter failed: %r" % (error,)) from error
        if hasattr(kind, "name"):
            kind = kind.name
        records = []
        for record_id in collected:
            records.append({"id": record_id, "kind": kind})
        return replies.make_reply({
            "success": True,
            "message": "the workflow holds no record to convert" if len(records) == 0 else "the workflow was converted",
            "workflow": converted,
            "records": records,
            "kind": kind,
        }, status=200)
    except ConversionError as error:
        host_log.warning("workflow not converted: %s", error, exc_info=error)
        return replies.make_reply({"success": False, "message": "the workflow document could not be converted"},
                                  status=400)
    except Exception as error:
        host_log.error("workflow request failed: %s", error, exc_info=error)
        return replies.make_reply({"success": False, "message": "the request could not be handled"}, status=400)


class Tick:
    """Awaitable that suspends once, then gives its value."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        yield None
        return self.value


class Request:
    def __init__(self, payload):
        self.payload = payload

    def read_payload(self):
        return Tick(self.payload)


def drive(function, request):
    co = function(request)
    co.send(None)
    try:
        co.send(None)
    except StopIteration as e:
        return e.value
    raise AssertionError("the coroutine did not finish")


def main():
    import sys
    import types
    from quickhost import Swapped
    document = {"records": [{"id": i, "kind": "legacy_loader" if i % 2 else "preview"} for i in range(4)], "links": []}
    converting, missing = Request({"workflow": document}), Request({})
    compiled = chartreshape.transform_workflow
    ratios = [
        timing.report("transform_workflow, a document converted",
                      timing.compare(lambda: drive(compiled, converting),
                                     lambda: drive(plain_transform_workflow, converting), calls=5000)),
        timing.report("transform_workflow, the document missing",
                      timing.compare(lambda: drive(compiled, missing),
                                     lambda: drive(plain_transform_workflow, missing), calls=5000)),
    ]
    # Replies that cost nothing: what is left is the coroutine's own work.
    quick = {"replies": types.SimpleNamespace(make_reply=lambda content, status: content)}
    with Swapped(chartreshape, quick), Swapped(sys.modules[__name__], quick):
        ratios.append(timing.report("transform_workflow, missing, quick replies",
                                    timing.compare(lambda: drive(compiled, missing),
                                                   lambda: drive(plain_transform_workflow, missing))))
    return ratios


if __name__ == "__main__":
    main()

"""transform_workflow against the same coroutine function written in plain
Python, each coroutine driven by hand through its one await (a send that
suspends, a send that finishes) over the stand-in host. Prints
compiled/plain (lower is better)."""
import timing

timing.use_built_modules()

import chartreshape  # noqa: E402
import plain_chartreshape  # noqa: E402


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
    import types
    from quickhost import Swapped
    document = {"records": [{"id": i, "kind": "legacy_loader" if i % 2 else "preview"} for i in range(4)], "links": []}
    converting, missing = Request({"workflow": document}), Request({})
    compiled = chartreshape.transform_workflow
    ratios = [
        timing.report("transform_workflow, a document converted",
                      timing.compare(lambda: drive(compiled, converting),
                                     lambda: drive(plain_chartreshape.transform_workflow, converting), calls=5000)),
        timing.report("transform_workflow, the document missing",
                      timing.compare(lambda: drive(compiled, missing),
                                     lambda: drive(plain_chartreshape.transform_workflow, missing), calls=5000)),
    ]
    # Replies that cost nothing: what is left is the coroutine's own work.
    quick = {"replies": types.SimpleNamespace(make_reply=lambda content, status: content)}
    with Swapped(quick, chartreshape, plain_chartreshape):
        ratios.append(timing.report("transform_workflow, missing, quick replies",
                                    timing.compare(lambda: drive(compiled, missing),
                                                   lambda: drive(plain_chartreshape.transform_workflow, missing))))
    return ratios


if __name__ == "__main__":
    main()

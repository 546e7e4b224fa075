"""keepslot_record.dispatch against the same method written in plain Python
over the same stand-in providers. Prints compiled/plain (lower is better)."""
import timing

timing.use_built_modules()

import first_provider  # noqa: E402
import keepslot  # noqa: E402
from host_recording import Subject  # noqa: E402
from record_base_provider import RecordBase  # noqa: E402
from first_provider import get_primary_handler, primary_kinds  # noqa: E402
from second_provider import get_secondary_handler, secondary_kinds  # noqa: E402


class plain_record(RecordBase):
    def dispatch(self, payload, subject):
        kind_value = subject.kind
        handler = None
        if kind_value in primary_kinds:
            handler = get_primary_handler()
        elif kind_value in secondary_kinds:
            handler = get_secondary_handler()
        if handler:
            handler.dispatch(payload, subject)
        return None


class QuietHandler:
    def dispatch(self, payload, subject):
        return None


def instruction_cases():
    """(label, compiled call, plain call, calls, context) for bench/instructions.py:
    over objects that return at once, then over the stand-in host."""
    import sys
    import types
    compiled, plain = keepslot.keepslot_record(), plain_record()
    payload = object()
    from quickhost import Swapped, answers, answer, returns
    answers.handler = types.SimpleNamespace(dispatch=returns("nothing"))
    quick = {"get_primary_handler": answer("handler"), "primary_kinds": frozenset({"image"})}
    both = Swapped(keepslot, quick), Swapped(sys.modules[__name__], quick)
    quick_subject = types.SimpleNamespace(kind="image")

    class Both:
        def __enter__(self):
            for s in both:
                s.__enter__()

        def __exit__(self, *exc):
            for s in both:
                s.__exit__()

    first_provider.handler = QuietHandler()
    subject = Subject("image")
    return [
        ("dispatch", lambda: compiled.dispatch(payload, quick_subject),
         lambda: plain.dispatch(payload, quick_subject), 5000, Both()),
        ("dispatch, stand-in host", lambda: compiled.dispatch(payload, subject),
         lambda: plain.dispatch(payload, subject), 5000, None),
    ]


def main():
    first_provider.handler = QuietHandler()
    compiled, plain = keepslot.keepslot_record(), plain_record()
    subject, payload = Subject("image"), object()
    compiled_fn, plain_fn = keepslot.keepslot_record.dispatch, plain_record.dispatch
    ratios = [
        timing.report("dispatch, positional",
                      timing.compare(lambda: compiled.dispatch(payload, subject),
                                     lambda: plain.dispatch(payload, subject))),
        timing.report("dispatch, all three by keyword",
                      timing.compare(lambda: compiled_fn(self=compiled, payload=payload, subject=subject),
                                     lambda: plain_fn(self=plain, payload=payload, subject=subject))),
    ]
    return ratios


if __name__ == "__main__":
    main()

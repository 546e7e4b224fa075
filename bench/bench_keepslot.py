"""keepslot_record.dispatch against the same method written in plain Python
over the same stand-in providers. Prints compiled/plain (lower is better)."""
import timing

timing.use_built_modules()

import first_provider  # noqa: E402
import keepslot  # noqa: E402
import plain_keepslot  # noqa: E402
from host_recording import Subject  # noqa: E402


class QuietHandler:
    def dispatch(self, payload, subject):
        return None


def stand_in():
    """The compiled record and its plain twin over the stand-in providers
    (a handler that returns at once), a subject of the primary kind and a
    payload."""
    first_provider.handler = QuietHandler()
    return keepslot.keepslot_record(), plain_keepslot.keepslot_record(), Subject("image"), object()


def quick_cases():
    """(label, compiled call, plain call, context, models) over objects that
    return at once."""
    import types
    from quickhost import Swapped, answers, host
    compiled, plain = keepslot.keepslot_record(), plain_keepslot.keepslot_record()
    payload = object()
    answers.handler = types.SimpleNamespace(dispatch=host("dispatch", "nothing"))
    quick = {"get_primary_handler": host("get_primary_handler", "handler"), "primary_kinds": frozenset({"image"})}
    subject = types.SimpleNamespace(kind="image")
    return [("dispatch", lambda: compiled.dispatch(payload, subject), lambda: plain.dispatch(payload, subject),
             Swapped(quick, keepslot, plain_keepslot), (compiled, plain))]


def instruction_cases():
    """(label, compiled call, plain call, calls, context) for bench/instructions.py:
    over objects that return at once, then over the stand-in host."""
    cases = [(label, compiled, plain, 5000, context) for label, compiled, plain, context, _ in quick_cases()]
    compiled, plain, subject, payload = stand_in()
    cases.append(("dispatch, stand-in host", lambda: compiled.dispatch(payload, subject),
                  lambda: plain.dispatch(payload, subject), 5000, None))
    return cases


def main():
    compiled, plain, subject, payload = stand_in()
    compiled_fn, plain_fn = keepslot.keepslot_record.dispatch, plain_keepslot.keepslot_record.dispatch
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

"""keepslot's record class written in plain Python: the baseline of the
benchmarks, with the statements of the compiled method."""
from first_provider import get_primary_handler, primary_kinds
from record_base_provider import RecordBase
from second_provider import get_secondary_handler, secondary_kinds


class keepslot_record(RecordBase):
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

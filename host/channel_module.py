"""Stand-in host: the report channels of corvinDiT_nodes. A channel notes
every report as (method, text, values) in its `reports` list."""

channel_option_value = "recorded"
configured = []  # the keyword arguments of each configure_channels call
channels = {}


class recording_channel:
    def __init__(self, name):
        self.name = name
        self.reports = []

    def _note(self, method, text, values):
        self.reports.append((method, text) + values)

    def report_missing(self, text, *values):
        self._note("report_missing", text, values)

    def report_unusable(self, text, *values):
        self._note("report_unusable", text, values)

    def report_present(self, text, *values):
        self._note("report_present", text, values)

    def report_failure(self, text, *values):
        self._note("report_failure", text, values)


def configure_channels(**options):
    configured.append(options)


def channel_for(name):
    return channels.setdefault(name, recording_channel(name))

"""Stand-in host: the backend registry of `nodes`, and the backend choices
that its parameter description offers. A selected backend refuses to
validate while `refuse` is true."""
from node_journal import journal

choice_default_source = "standard"
choice_kind_source = ["standard", "fused", "chunked"]
refuse = False


class selected_backend:
    def __init__(self, options):
        self.options = options

    def validate(self):
        journal.append(("backend", "validate", ()))
        if refuse:
            raise ValueError("the backend refused the model")


class backend_registry:
    def current_device(self):
        journal.append(("imported_name_2", "current_device", ()))
        return "device-0"

    def select_backend(self, **options):
        journal.append(("imported_name_2", "select_backend", options))
        return selected_backend(options)


imported_name_2 = backend_registry()

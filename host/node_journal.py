"""Stand-in host: the journal that the host objects of `nodes` note their
calls in, as (object, method, arguments) in call order."""
journal = []

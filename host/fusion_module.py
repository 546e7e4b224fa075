"""Stand-in host: the fusion routine. It notes its last call's keywords in
`last_call` and counts its calls; when `failure` is set it raises it."""

calls = 0
last_call = None
failure = None


def fuse_components(**keywords):
    global calls, last_call
    calls += 1
    last_call = list(keywords.items())
    if failure is not None:
        raise failure
    return "ignored"

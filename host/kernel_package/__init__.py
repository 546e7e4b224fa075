"""Stand-in host: the optional attention kernel package.

`attention_kernel` returns a tensor shaped like its query; it notes its
last call in `last_call` and counts its calls in `calls`."""

calls = 0
last_call = None


def attention_kernel(query, key, value, **keywords):
    global calls, last_call
    calls += 1
    last_call = ((query, key, value), list(keywords.items()))
    return query.made("attended", query.dims)

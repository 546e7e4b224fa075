"""Stand-in host: the token layout function of the step cache."""


def lay_out_tokens(tokens, pattern, **sizes):
    """The tokens as laid out by a pattern; the stand-in keeps them as they
    are and notes the call."""
    lay_out_tokens.calls.append((pattern, sizes))
    return tokens


lay_out_tokens.calls = []

"""Stand-in host: the preparation step run before a fusion; counts its calls."""

calls = 0


def prepare_fusion():
    global calls
    calls += 1
    return "ignored"

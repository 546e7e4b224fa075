"""Stand-in host: the curve module (imported by the step cache under another
name)."""


def curve_lookup(x, xs, ys):
    """Piecewise-linear interpolation of the points (xs[i], ys[i]) at x; flat
    beyond the first and the last point."""
    if x <= xs[0]:
        return ys[0]
    for (x0, y0), (x1, y1) in zip(zip(xs, ys), zip(xs[1:], ys[1:])):
        if x <= x1:
            return y0 + (y1 - y0) * (x - x0) / (x1 - x0)
    return ys[-1]

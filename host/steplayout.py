"""Stand-in host: the token layout function of the step cache."""

TOKEN_LAYOUT = "tokens to patches"  # the one layout the stand-in knows


def lay_out_tokens(tokens, pattern, grid_rows=None, grid_cols=None, patch_rows=None, patch_cols=None):
    """Tokens (rows, grid_rows * grid_cols, patch_rows * patch_cols *
    channels), each the values of one patch, laid out as an image (rows,
    channels, grid_rows * patch_rows, grid_cols * patch_cols)."""
    if pattern != TOKEN_LAYOUT:
        raise ValueError("unknown token layout %r" % (pattern,))
    rows, count, values = tokens.dims
    if count != grid_rows * grid_cols:
        raise ValueError("%d tokens do not fill a %d x %d grid" % (count, grid_rows, grid_cols))
    channels = values // (patch_rows * patch_cols)
    return (tokens.reshape(rows, grid_rows, grid_cols, patch_rows, patch_cols, channels).permute(0, 5, 1, 3, 2, 4)
            .reshape(rows, channels, grid_rows * patch_rows, grid_cols * patch_cols))

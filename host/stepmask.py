"""Stand-in host: the mask helper of the step cache: turns a grid of token
positions into per-row position lists."""
from steptensor import Tensor


def prepare_mask(grid, channels, scale=1):
    """A (rows, height, channels) grid as `scale` rows of height x width
    positions with `channels` values each."""
    height, width = grid.dims[0], grid.dims[1]
    flat = grid.reshape(1, height * width, channels)
    return Tensor((scale, height * width, channels), flat.data * scale, grid.kind, grid.placement)

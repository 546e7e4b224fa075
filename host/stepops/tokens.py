"""Stand-in host: input preparation of the model step."""


def precondition(source, inputs):
    """The latent scaled for the noise level of its timestep, row by row."""
    latent, timestep = inputs
    scale = source.input_scale(timestep)
    return latent * scale.reshape(len(scale), *([1] * (len(latent.dims) - 1)))

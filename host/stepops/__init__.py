"""Stand-in host: a package of step operations; its submodule `tokens`
prepares model inputs."""

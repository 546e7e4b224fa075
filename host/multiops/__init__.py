"""Stand-in host: a package of model operations with submodules."""

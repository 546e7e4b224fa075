"""Stand-in host: the layer helpers of the model operations."""

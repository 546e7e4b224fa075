"""Stand-in host: the storage kinds of scale entries; one of them is stored
as another."""

kind_to_replace = "float8_plain"
replacement_kind = "float8_scaled"

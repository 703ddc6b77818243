"""Stand-in for the product's core library: the pipeline and component models, status values,
the cache root and the few utilities the server calls."""

"""The datasets of the chosen Tarmo project (the compiled module `methods`)."""

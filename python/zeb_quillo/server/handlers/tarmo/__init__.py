"""Handlers of the Tarmo platform (compiled modules)."""

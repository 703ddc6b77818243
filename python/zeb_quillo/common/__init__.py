"""Utilities usable outside the server process too (compiled modules)."""

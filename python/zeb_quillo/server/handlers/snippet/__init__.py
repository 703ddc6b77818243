"""Handlers of the code-snippet library (compiled modules)."""

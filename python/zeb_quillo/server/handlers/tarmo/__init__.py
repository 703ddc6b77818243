"""Tarmo platform handlers (compiled modules)."""

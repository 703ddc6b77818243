"""Small utility endpoints (compiled modules)."""

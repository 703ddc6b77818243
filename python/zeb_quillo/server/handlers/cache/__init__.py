"""Cache export, import and clear handlers (compiled modules)."""

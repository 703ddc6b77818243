"""Component cache handlers: export, import and clear (compiled modules)."""

"""Pipeline import handlers (compiled modules) and their base."""

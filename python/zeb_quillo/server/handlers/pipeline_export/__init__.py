"""Pipeline export downloads (compiled modules)."""

"""HTTP and WebSocket handlers (compiled modules)."""

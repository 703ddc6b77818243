"""Shared helpers of the server handlers (compiled modules), re-exported for their users."""

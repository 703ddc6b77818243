"""Data models of the server."""

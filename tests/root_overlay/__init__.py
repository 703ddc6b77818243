"""Tests that run inside the private copy-on-write overlay of the root (see conftest.py)."""

"""The product's version (stand-in of the product's own version helper)."""

from importlib.metadata import version


def get_version() -> str:
    """The version of the installed distribution "zeb-quillo", without a leading "v"."""
    return version("zeb-quillo")

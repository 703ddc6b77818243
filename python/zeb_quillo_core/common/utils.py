"""Utilities of the core library."""

import base64
import os
import sys

# The product's temporary folder; its folder "pipelines" is the component cache root. The
# environment variable ZEB_QUILLO_TEMP_DIRECTORY moves it (tests and users choose where caches
# live); the default lies in the user's cache folder, so caches survive a reboot.
APP_TEMP_DIRECTORY = os.environ.get("ZEB_QUILLO_TEMP_DIRECTORY") or os.path.join(
    os.path.expanduser("~"), ".cache", "zeb-quillo"
)


def get_python_version() -> str:
    """The running interpreter's "major.minor" version, as used for container image tags."""
    return f"{sys.version_info.major}.{sys.version_info.minor}"


def b64encode(text: str) -> str:
    """The Base64 form of a text's UTF-8 bytes, as text."""
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


def format_with_isort(code: str) -> str:
    """Cell code with its imports sorted by isort.

    Code that isort refuses (a cell marked to be skipped, say) is returned unchanged.
    """
    import isort
    from isort.exceptions import ISortError

    try:
        return isort.code(code)
    except ISortError:
        return code


def format_with_black(code: str) -> str:
    """Cell code formatted by black.

    Code that black cannot parse is returned unchanged: notebook cells often hold IPython magics
    ("%pip install ...", "!ls") that are not Python.
    """
    import black

    try:
        return black.format_str(code, mode=black.Mode())
    except black.InvalidInput:
        return code

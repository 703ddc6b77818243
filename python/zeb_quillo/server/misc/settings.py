"""Settings of the code-snippet library (stand-in for the product's settings package).

`get_settings()` reads the environment at every call, so a changed setting takes effect at the
next request without a restart:

- `ZEB_QUILLO_SNIPPETS_DIR`: the library's root folder (a leading `~` is expanded). Unset or
  empty: the example library shipped inside the package, `zeb_quillo/snippet_library`.
"""

import os
from dataclasses import dataclass
from pathlib import Path

SNIPPETS_DIR_VARIABLE = "ZEB_QUILLO_SNIPPETS_DIR"

DEFAULT_SNIPPETS_DIR = Path(__file__).resolve().parents[2] / "snippet_library"


@dataclass(frozen=True)
class Settings:
    """The settings the server reads."""

    snippets_dir: Path


def get_settings() -> Settings:
    """The settings as they stand now."""
    value = os.environ.get(SNIPPETS_DIR_VARIABLE)
    return Settings(snippets_dir=Path(value).expanduser() if value else DEFAULT_SNIPPETS_DIR)

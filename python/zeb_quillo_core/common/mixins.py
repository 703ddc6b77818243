"""Mix-ins of the core library."""

import logging


class LoggingMixin:
    """Gives a class a logger named after it; passes every construction argument on."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)

    @property
    def logger(self) -> logging.Logger:
        cls = type(self)
        return logging.getLogger(f"{cls.__module__}.{cls.__qualname__}")

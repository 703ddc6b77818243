"""Status values of the core library. Each member is a str, equal to its plain text and written
to JSON as that text."""

from enum import Enum


class ZEBQuilloComponentStatus(str, Enum):
    """Execution status of a component."""

    INVALID = "invalid"
    PENDING = "pending"
    RUNNING = "running"
    SUCCESSFUL = "successful"
    FAILED = "failed"

    def __str__(self) -> str:
        return self.value


class ZEBQuilloDiskcacheStatus(str, Enum):
    """Disk-cache state of a component."""

    CACHED = "cached"
    UNCACHED = "uncached"

    def __str__(self) -> str:
        return self.value

"""Stand-ins for the code formatters of the cache import's comparison.

The comparison runs the formatters in a process of its own, which imports them by name: the
stand-ins live here, at module level, and talk back to the tests through files named by
environment variables (the process inherits the server's environment).
"""

import json
import os
import time

LOG = "ZEB_QUILLO_TEST_FORMAT_LOG"  # a file that gets one JSON line per code handed to `logged`
PID = "ZEB_QUILLO_TEST_FORMAT_PID"  # a file that `stall` writes its process id to


def logged(code):
    """isort's stand-in: leaves code as it is, and notes what it was given."""
    with open(os.environ[LOG], "a", encoding="utf-8") as log:
        log.write(json.dumps(code) + "\n")
    return code


def drop_blanks(code):
    """black's stand-in: code that differs only in blanks formats the same."""
    return code.replace(" ", "")


def broken(code):
    raise RuntimeError("formatter broke")


class Unwordable(Exception):
    def __str__(self):
        raise RuntimeError("no words")


def unwordable(code):
    raise Unwordable()


def stall(code):
    """Formats for ever, as black does with deeply nested code, after saying who it is."""
    with open(os.environ[PID], "w", encoding="utf-8") as out:
        out.write(str(os.getpid()))
    time.sleep(3600)
    return code


def hog(code):
    """Takes more memory than the formatting process may have."""
    return code * (1 << 40)


def noisy(code):
    """Prints what it formats, as a careless formatter would."""
    print(code * 1000)
    return code.replace(" ", "")


def logged_codes():
    with open(os.environ[LOG], encoding="utf-8") as log:
        return [json.loads(line) for line in log]

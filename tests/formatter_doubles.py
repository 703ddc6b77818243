"""Stand-ins for the code formatters of the cache import's comparison.

The comparison runs the formatters in a process of its own, which imports them by name: the
stand-ins live here, at module level, and talk back to the tests through files named by
environment variables (the process inherits the server's environment).
"""

import json
import os
import signal
import time

LOG = "ZEB_QUILLO_TEST_FORMAT_LOG"  # a file that gets one JSON line per code handed to `logged`
PID = "ZEB_QUILLO_TEST_FORMAT_PID"  # a file that `stall` and `paused` write their process id to
PAUSE = "ZEB_QUILLO_TEST_FORMAT_PAUSE"  # a file whose existence holds `paused` back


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


def paused(code):
    """black's stand-in that says who it is, waits while the pause file exists, then drops
    blanks: a test changes what it likes while formatting goes on."""
    with open(os.environ[PID], "w", encoding="utf-8") as out:
        out.write(str(os.getpid()))
    while os.path.exists(os.environ[PAUSE]):
        time.sleep(0.02)
    return drop_blanks(code)


def hog(code):
    """Takes 3 GiB, more than the formatting process may have but no more than this machine
    gives it without that limit (zeroed pages that are never touched), then formats as
    `drop_blanks`: only the limit keeps it from answering."""
    taken = bytes(3 << 30)
    del taken
    return drop_blanks(code)


def exits(code):
    """Ends the formatting process, as a formatter that calls os._exit would."""
    os._exit(3)


def crashes(code):
    """Kills the formatting process with a signal, as a crash in compiled code would."""
    os.kill(os.getpid(), signal.SIGSEGV)
    time.sleep(60)


def noisy(code):
    """Prints what it formats, as a careless formatter would."""
    print(code * 1000)
    return code.replace(" ", "")


def logged_codes():
    with open(os.environ[LOG], encoding="utf-8") as log:
        return [json.loads(line) for line in log]

"""Commands started as a terminal starts them, for the tests that press Ctrl-C."""

from __future__ import annotations

import sys

# A suite started in the background by a shell without job control ignores
# SIGINT, and so would every process it starts (rightly: nohup's do). The
# command first sets Ctrl-C back to its default, then becomes `python ARGS...`.
_RESET_THEN_EXEC = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                    "os.execv(sys.executable, [sys.executable, *sys.argv[1:]])")


def python(*args: str) -> list[str]:
    """`python ARGS...` with Ctrl-C at its default, in the same process (same pid)."""
    return [sys.executable, "-c", _RESET_THEN_EXEC, *args]

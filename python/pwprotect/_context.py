"""The process's one context: opened at the first call, shared by every
thread, and made again in a child after os.fork().

The library's context serves many threads at once, so calls run side by
side (ctypes lets go of the GIL during each). A fork waits until no call is
under way and holds new ones back until it is done, so the child never
inherits a context in the middle of a call; the child then leaves the
parent's context alone (its held files and locks belong to the parent's
calls) and opens its own at its first call.
"""

from __future__ import annotations

import ctypes
import os
import threading
from contextlib import contextmanager
from typing import Iterator

from . import _native
from .errors import refusal


class _Gate:
    """Many calls at once, or one fork alone: a fork waits for the calls
    under way to end, and calls that come meanwhile wait for the fork."""

    def __init__(self) -> None:
        self.condition = threading.Condition(threading.Lock())
        self.calls = 0
        self.forking = False

    def enter(self) -> None:
        with self.condition:
            self.condition.wait_for(lambda: not self.forking)
            self.calls += 1

    def leave(self) -> None:
        with self.condition:
            self.calls -= 1
            if self.calls == 0:
                self.condition.notify_all()

    def close_for_fork(self) -> None:
        self.condition.acquire()
        self.forking = True
        self.condition.wait_for(lambda: self.calls == 0)

    def reopen_after_fork(self) -> None:
        self.forking = False
        self.condition.notify_all()
        self.condition.release()


_gate = _Gate()
_context = ctypes.c_void_p()
_opening = threading.Lock()


def _before_fork() -> None:
    # With no call under way no thread is opening the context either.
    _gate.close_for_fork()


def _after_fork_in_parent() -> None:
    _gate.reopen_after_fork()


def _after_fork_in_child() -> None:
    global _gate, _context, _opening
    # The parent's context is left as it is: closing it here would touch
    # what the parent's calls use. The child's first call opens its own.
    _gate = _Gate()
    _context = ctypes.c_void_p()
    _opening = threading.Lock()


os.register_at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent,
                    after_in_child=_after_fork_in_child)


def check(code: int, error: _native.Error) -> int:
    """The code when it is a success, else the refusal raised."""
    if code not in (0, 20):
        raise refusal(code, error.message.decode("utf-8", "replace"), error.system_error)
    return code


def _open(lib) -> ctypes.c_void_p:
    global _context
    with _opening:
        if not _context:
            opened, error = ctypes.c_void_p(), _native.Error()
            check(lib.pwp_open(ctypes.byref(opened), 0, ctypes.byref(error)), error)
            _context = opened
        return _context


@contextmanager
def session() -> Iterator[tuple[object, ctypes.c_void_p]]:
    """The library and the process's context, for the length of one call."""
    lib = _native.library()
    gate = _gate
    gate.enter()
    try:
        yield lib, (_context if _context else _open(lib))
    finally:
        gate.leave()

"""Protecting bytes for the user who runs the program, and the hex lines
pwprotect and pwunprotect exchange."""

from __future__ import annotations

import ctypes

from . import _native
from ._context import check, session

_P = ctypes.c_void_p
_SIZE = ctypes.c_size_t


def _buffer(value: bytes | bytearray | memoryview | None) -> bytes | None:
    return None if value is None else bytes(value)


def protect(data: bytes, *, entropy: bytes | None = None,
            description: str | None = None) -> bytes:
    """data protected for this user: the blob (the Windows data-protection
    layout). The same entropy is needed to open it; the description is kept
    in the blob, readable without the key."""
    raw = bytes(data)
    extra = _buffer(entropy)
    blob, size, error = _P(), _SIZE(), _native.Error()
    with session() as (lib, context):
        check(lib.pwp_protect(context, raw, len(raw), extra, len(extra) if extra else 0,
                              None if description is None else description.encode("utf-8"), 0,
                              ctypes.byref(blob), ctypes.byref(size), ctypes.byref(error)),
              error)
        try:
            return ctypes.string_at(blob, size.value)
        finally:
            lib.pwp_free(blob)


def _unprotect(blob: bytes, entropy: bytes | None, flags: int) -> tuple[bytes, int]:
    raw = bytes(blob)
    extra = _buffer(entropy)
    data, size, error = _P(), _SIZE(), _native.Error()
    with session() as (lib, context):
        code = check(lib.pwp_unprotect(context, raw, len(raw), extra, len(extra) if extra else 0,
                                       flags, ctypes.byref(data), ctypes.byref(size), None,
                                       ctypes.byref(error)), error)
        try:
            return ctypes.string_at(data, size.value), code
        finally:
            lib.pwp_free(data)  # wiped by the library


def unprotect(blob: bytes, *, entropy: bytes | None = None) -> bytes:
    """The data of a blob made for this user with this entropy.

    The bytes returned are Python's own: the library wipes its copy, but
    Python may keep others (bytes cannot be cleared, and the interpreter
    frees memory without wiping it)."""
    return _unprotect(blob, entropy, 0)[0]


def unprotect_verified(blob: bytes, *, entropy: bytes | None = None) -> tuple[bytes, bool]:
    """unprotect, and whether the blob should be protected again: True when
    its key is no longer the one new blobs get (after a key rotation)."""
    data, code = _unprotect(blob, entropy, 0x40)
    return data, code == 20


def protect_text(text: str | bytes) -> str:
    """What pwprotect prints for a line: text (str, or bytes of UTF-8) as
    UTF-16, described "psw", protected, as uppercase hex."""
    raw = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    hex_text, error = _P(), _native.Error()
    with session() as (lib, context):
        check(lib.pwp_protect_text(context, raw, len(raw), ctypes.byref(hex_text),
                                   ctypes.byref(error)), error)
        try:
            return ctypes.string_at(hex_text).decode("ascii")
        finally:
            lib.pwp_free(hex_text)


def unprotect_text(hex_text: str | bytes) -> str:
    """What pwunprotect prints for a line of hex (either case)."""
    raw = hex_text.encode("ascii", "replace") if isinstance(hex_text, str) else bytes(hex_text)
    text, error = _P(), _native.Error()
    with session() as (lib, context):
        check(lib.pwp_unprotect_text(context, raw, ctypes.byref(text), ctypes.byref(error)),
              error)
        try:
            return ctypes.string_at(text).decode("utf-8")
        finally:
            lib.pwp_free(text)  # wiped by the library

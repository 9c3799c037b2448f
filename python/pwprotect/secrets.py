"""Named secrets: a label and secret bytes kept for this user under a set of
attributes (name -> value strings), in the key store beside the keys. The
attributes and labels are protected with the secret; see pwp_secret_store(3).
"""

from __future__ import annotations

import ctypes
import datetime
from dataclasses import dataclass, field
from typing import Mapping

from . import _native
from ._context import check, session
from .errors import SecretNotFoundError

_P = ctypes.c_void_p
_SIZE = ctypes.c_size_t


@dataclass(frozen=True)
class SecretInfo:
    """What a search shows of a record: never its secret."""

    label: str
    attributes: dict[str, str] = field(default_factory=dict)
    created: datetime.datetime | None = None
    modified: datetime.datetime | None = None


def _attributes(attributes: Mapping[str, str] | None):
    pairs = list((attributes or {}).items())
    array = (_native.Attribute * max(len(pairs), 1))()
    for i, (name, value) in enumerate(pairs):
        if not isinstance(name, str) or not isinstance(value, str):
            raise TypeError("attribute names and values are str")
        array[i].name = name.encode("utf-8")
        array[i].value = value.encode("utf-8")
    return array, len(pairs)


def _time(seconds: int) -> datetime.datetime:
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)


def _info(raw: _native.SecretInfo) -> SecretInfo:
    def text(value: bytes | None) -> str:
        return (value or b"").decode("utf-8", "replace")

    attributes = {text(raw.attributes[i].name): text(raw.attributes[i].value)
                  for i in range(raw.attribute_count)}
    return SecretInfo(text(raw.label), attributes, _time(raw.created), _time(raw.modified))


class _Collector:
    """A visitor that keeps what it is shown; an exception inside the
    callback stops the walk and is raised again after the call."""

    def __init__(self, first_only: bool = False) -> None:
        self.found: list[SecretInfo] = []
        self.failure: BaseException | None = None
        self.first_only = first_only
        self.callback = _native.Visitor(self._visit)

    def _visit(self, info, _user) -> int:
        try:
            self.found.append(_info(info.contents))
        except BaseException as e:  # noqa: BLE001 - raised again by the caller
            self.failure = e
            return 1
        return 1 if self.first_only else 0

    def raise_failure(self) -> None:
        if self.failure is not None:
            raise self.failure


def store_secret(attributes: Mapping[str, str], secret: bytes, *, label: str = "") -> None:
    """Stores secret under the attributes, replacing the record with exactly
    these attributes if there is one."""
    array, count = _attributes(attributes)
    raw = bytes(secret)
    error = _native.Error()
    with session() as (lib, context):
        check(lib.pwp_secret_store(context, array, count, label.encode("utf-8"), raw, len(raw), 0,
                                   ctypes.byref(error)), error)


@dataclass(frozen=True)
class Secret:
    """A record found by find_secret: what a search shows, and the secret."""

    info: SecretInfo
    secret: bytes


def find_secret(attributes: Mapping[str, str]) -> Secret | None:
    """The record the attributes match (the most recently modified when
    several do), or None."""
    array, count = _attributes(attributes)
    collector = _Collector(first_only=True)
    data, size, error = _P(), _SIZE(), _native.Error()
    with session() as (lib, context):
        try:
            check(lib.pwp_secret_lookup(context, array, count, 0, collector.callback, None,
                                        ctypes.byref(data), ctypes.byref(size),
                                        ctypes.byref(error)), error)
        except SecretNotFoundError:
            return None
        try:
            collector.raise_failure()
            return Secret(collector.found[0], ctypes.string_at(data, size.value))
        finally:
            lib.pwp_free(data)  # wiped by the library


def lookup_secret(attributes: Mapping[str, str]) -> bytes | None:
    """The secret of the record the attributes match, or None."""
    found = find_secret(attributes)
    return None if found is None else found.secret


def clear_secrets(attributes: Mapping[str, str]) -> int:
    """Removes every record the attributes match; how many."""
    array, count = _attributes(attributes)
    cleared, error = _SIZE(), _native.Error()
    with session() as (lib, context):
        check(lib.pwp_secret_clear(context, array, count, 0, ctypes.byref(cleared),
                                   ctypes.byref(error)), error)
    return cleared.value


def search_secrets(attributes: Mapping[str, str] | None = None) -> list[SecretInfo]:
    """Every record the attributes match (all of them for none), most
    recently modified first; records that do not open are passed over."""
    array, count = _attributes(attributes)
    collector = _Collector()
    error = _native.Error()
    with session() as (lib, context):
        check(lib.pwp_secret_search(context, array, count, 0, collector.callback, None, None,
                                    ctypes.byref(error)), error)
    collector.raise_failure()
    return collector.found

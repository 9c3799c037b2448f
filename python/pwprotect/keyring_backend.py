"""A backend for Python's keyring package: each (service, username) is a
named secret of this user's pwprotect store.

keyring finds it through the "keyring.backends" entry point. Its priority
is below the Secret Service's, so a desktop session with a running Secret
Service keeps that as the default, and above keyring's "nothing viable", so
that on a server with no session `keyring get` works with no configuration.
"""

from __future__ import annotations

from keyring import backend, credentials
from keyring.errors import KeyringError, PasswordDeleteError, PasswordSetError

from . import _native
from .errors import LoadError, PwprotectError
from .secrets import clear_secrets, find_secret, store_secret

#: The attribute that marks a record as keyring's, so that the records of
#: other tools (git's, the container tools') never answer keyring's asks.
TOOL_ATTRIBUTE = ("pwprotect.tool", "keyring")


def _attributes(service: str, username: str | None) -> dict[str, str]:
    attributes = {TOOL_ATTRIBUTE[0]: TOOL_ATTRIBUTE[1], "service": service}
    if username is not None:
        attributes["username"] = username
    return attributes


class PwprotectKeyring(backend.KeyringBackend):
    """Passwords kept as pwprotect's named secrets: protected for the user
    at rest, no password, no session, no D-Bus."""

    @backend.properties.classproperty
    def priority(cls) -> float:
        try:
            _native.library()
        except LoadError as e:
            raise RuntimeError(str(e)) from None
        return 1

    def get_password(self, service: str, username: str) -> str | None:
        found = self._find(service, username)
        return None if found is None else found.secret.decode("utf-8")

    def get_credential(self, service: str, username: str | None):
        found = self._find(service, username)
        if found is None:
            return None
        return credentials.SimpleCredential(found.info.attributes.get("username", ""),
                                            found.secret.decode("utf-8"))

    def set_password(self, service: str, username: str, password: str) -> None:
        try:
            store_secret(_attributes(service, username), password.encode("utf-8"),
                         label=f"Password for '{username}' on '{service}'")
        except PwprotectError as e:
            raise PasswordSetError(e.message) from e

    def delete_password(self, service: str, username: str) -> None:
        try:
            cleared = clear_secrets(_attributes(service, username))
        except PwprotectError as e:
            raise PasswordDeleteError(e.message) from e
        if cleared == 0:
            raise PasswordDeleteError("Password not found")

    @staticmethod
    def _find(service: str, username: str | None):
        try:
            return find_secret(_attributes(service, username))
        except PwprotectError as e:
            raise KeyringError(e.message) from e

"""pwprotect: protect secrets for the user who runs the program.

    import pwprotect
    blob = pwprotect.protect(b"hunter2", entropy=b"app salt")
    assert pwprotect.unprotect(blob, entropy=b"app salt") == b"hunter2"

    line = pwprotect.protect_text("hunter2")       # what pwprotect prints
    assert pwprotect.unprotect_text(line) == "hunter2"

    pwprotect.store_secret({"service": "db", "username": "app"}, b"hunter2", label="db")
    assert pwprotect.lookup_secret({"service": "db"}) == b"hunter2"

On libpwprotect.so.1 (package libpwprotect1), through ctypes: the same keys
and blobs as the pwprotect and pwunprotect programs. A refusal raises the
PwprotectError subclass for its code, with the line the programs print.
One context serves the process: safe from many threads at once, and made
again in a child after os.fork().

Python cannot promise what the library promises about copies: the bytes and
str returned here are the interpreter's, which cannot be wiped, and memory
the interpreter frees is not cleared. Keep secrets in as few objects, and
for as short a time, as the program allows.
"""

from .errors import (
    BufferTooSmallError,
    Code,
    EmptyDataError,
    InvalidArgumentError,
    KeyMissingError,
    LoadError,
    MachineScopeError,
    MalformedBlobError,
    MalformedCredentialError,
    NoResourceError,
    NoSpaceError,
    NoStorePlaceError,
    NotOpenedError,
    NotUnsealedError,
    PwprotectError,
    SecretNotFoundError,
    SecretsReadOnlyError,
    SystemCallError,
    TpmAnswerUnusableError,
    TpmLibrariesMissingError,
    TpmRefusedError,
    TpmUnreachableError,
    UnsafeStoreError,
    UserChangedError,
)
from .protection import protect, protect_text, unprotect, unprotect_text, unprotect_verified
from .secrets import (
    Secret,
    SecretInfo,
    clear_secrets,
    find_secret,
    lookup_secret,
    search_secrets,
    store_secret,
)

__version__ = "1.1.0"


def library_version() -> str:
    """The version of the libpwprotect the module runs on."""
    from ._native import library

    return library().pwp_version_string().decode("ascii")


__all__ = [
    "BufferTooSmallError", "Code", "EmptyDataError", "InvalidArgumentError", "KeyMissingError",
    "LoadError", "MachineScopeError", "MalformedBlobError", "MalformedCredentialError",
    "NoResourceError", "NoSpaceError", "NoStorePlaceError", "NotOpenedError",
    "NotUnsealedError", "PwprotectError", "SecretNotFoundError", "SecretsReadOnlyError",
    "SystemCallError", "TpmAnswerUnusableError", "TpmLibrariesMissingError",
    "TpmRefusedError", "TpmUnreachableError", "UnsafeStoreError", "UserChangedError",
    "Secret", "SecretInfo", "clear_secrets", "find_secret", "library_version",
    "lookup_secret", "protect", "protect_text", "search_secrets", "store_secret",
    "unprotect", "unprotect_text", "unprotect_verified",
]

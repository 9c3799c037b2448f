"""The refusals: one exception class per code of the library, each carrying
the line pwprotect or pwunprotect prints for the same refusal (without the
program's name)."""

from __future__ import annotations

import enum


class Code(enum.IntEnum):
    """The library's codes (pwp_code)."""

    OK = 0
    EMPTY_DATA = 1
    UNSAFE_STORE = 2
    NO_SPACE = 3
    KEY_MISSING = 4
    MALFORMED_BLOB = 5
    NOT_OPENED = 6
    SYSTEM = 7
    TPM_UNREACHABLE = 8
    TPM_LIBRARIES_MISSING = 9
    NOT_UNSEALED = 10
    TPM_REFUSED = 11
    TPM_ANSWER_UNUSABLE = 12
    NO_STORE_PLACE = 13
    MALFORMED_CREDENTIAL = 14
    NO_RESOURCE = 15
    INVALID_ARGUMENT = 16
    BUFFER_TOO_SMALL = 17
    USER_CHANGED = 18
    MACHINE_SCOPE = 19
    #: A success, asked for with verify=True: the blob opened and should be
    #: protected again.
    NEW_PROTECTION_REQUIRED = 20
    SECRET_NOT_FOUND = 21
    SECRETS_READ_ONLY = 22


class LoadError(Exception):
    """The library cannot be loaded (not found, or older than this module
    needs); str() of it is one line that says which file and why."""


class PwprotectError(Exception):
    """A refusal of the library. code is a Code (or the int of a code a newer
    library added), message the program's line for it, system_error the
    errno behind a system failure, else 0."""

    code: Code | int = Code.SYSTEM

    def __init__(self, message: str, code: Code | int | None = None, system_error: int = 0):
        super().__init__(message)
        if code is not None:
            self.code = code
        self.message = message
        self.system_error = system_error


class EmptyDataError(PwprotectError):
    code = Code.EMPTY_DATA


class UnsafeStoreError(PwprotectError):
    code = Code.UNSAFE_STORE


class NoSpaceError(PwprotectError):
    code = Code.NO_SPACE


class KeyMissingError(PwprotectError):
    code = Code.KEY_MISSING


class MalformedBlobError(PwprotectError):
    code = Code.MALFORMED_BLOB


class NotOpenedError(PwprotectError):
    """Altered, another user's, or made with other entropy."""

    code = Code.NOT_OPENED


class SystemCallError(PwprotectError):
    code = Code.SYSTEM


class TpmUnreachableError(PwprotectError):
    code = Code.TPM_UNREACHABLE


class TpmLibrariesMissingError(PwprotectError):
    code = Code.TPM_LIBRARIES_MISSING


class NotUnsealedError(PwprotectError):
    code = Code.NOT_UNSEALED


class TpmRefusedError(PwprotectError):
    code = Code.TPM_REFUSED


class TpmAnswerUnusableError(PwprotectError):
    code = Code.TPM_ANSWER_UNUSABLE


class NoStorePlaceError(PwprotectError):
    code = Code.NO_STORE_PLACE


class MalformedCredentialError(PwprotectError):
    code = Code.MALFORMED_CREDENTIAL


class NoResourceError(PwprotectError):
    code = Code.NO_RESOURCE


class InvalidArgumentError(PwprotectError, ValueError):
    code = Code.INVALID_ARGUMENT


class BufferTooSmallError(PwprotectError):
    code = Code.BUFFER_TOO_SMALL


class UserChangedError(PwprotectError):
    code = Code.USER_CHANGED


class MachineScopeError(PwprotectError):
    code = Code.MACHINE_SCOPE


class SecretNotFoundError(PwprotectError, KeyError):
    code = Code.SECRET_NOT_FOUND

    def __str__(self) -> str:  # KeyError would quote the message
        return self.message


class SecretsReadOnlyError(PwprotectError):
    code = Code.SECRETS_READ_ONLY


_BY_CODE = {cls.code: cls for cls in PwprotectError.__subclasses__()}


def refusal(code: int, message: str, system_error: int = 0) -> PwprotectError:
    """The exception for a code the library returned."""
    try:
        known: Code | int = Code(code)
    except ValueError:  # a code a newer library added
        known = code
    return _BY_CODE.get(known, PwprotectError)(message, known, system_error)

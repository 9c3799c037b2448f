"""pwp: libpwprotect from Python, through ctypes.

    import pwp
    with pwp.Context() as context:
        blob = context.protect(b"hunter2", entropy=b"app salt", description="db password")
        data, description = context.unprotect(blob, entropy=b"app salt")
        data, description, renew = context.unprotect_verified(blob, entropy=b"app salt")
        hex_text = context.protect_text("hunter2")      # what pwprotect prints
        text = context.unprotect_text(hex_text)         # what pwunprotect prints

A refusal raises pwp.Error, whose code is the library's code (a pwp.Code
member, e.g. Code.NOT_OPENED) and whose message is the line pwprotect or
pwunprotect would print for it, without the program's name.

The library is loaded by its soname, libpwprotect.so.1, from the loader's
path: the system's library folders, LD_LIBRARY_PATH for one installed
below another prefix (e.g. LD_LIBRARY_PATH=$HOME/.local/lib). The
environment variable PWPROTECT_LIBRARY, or the library argument, names
another file instead. When it cannot be loaded, pwp.LoadError says so in
one line.

Python copies what it receives: the bytes and str these functions return
are the interpreter's, which the library cannot wipe. unprotect_into opens
into a bytearray of the caller's, which the caller can clear when done.
"""

import ctypes
import enum
import os

PWP_MESSAGE_SIZE = 1024

#: CRYPTPROTECT_UI_FORBIDDEN's counterpart: accepted, no user interface exists.
UI_FORBIDDEN = 0x1
#: A machine scope: refused with Code.MACHINE_SCOPE.
LOCAL_MACHINE = 0x4
#: CRYPTPROTECT_VERIFY_PROTECTION's counterpart, for unprotect and
#: unprotect_into: see unprotect_verified.
VERIFY_PROTECTION = 0x40

#: The soname the library is loaded by, unless PWPROTECT_LIBRARY names a file.
SONAME = "libpwprotect.so.1"


class Code(enum.IntEnum):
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
    #: A success, under VERIFY_PROTECTION: the blob opened and should be
    #: protected again.
    NEW_PROTECTION_REQUIRED = 20


#: The codes that are no refusal.
_SUCCESSES = (Code.OK, Code.NEW_PROTECTION_REQUIRED)


class _Error(ctypes.Structure):
    _fields_ = [
        ("code", ctypes.c_int),
        ("system_error", ctypes.c_int),
        ("message", ctypes.c_char * PWP_MESSAGE_SIZE),
    ]


class Error(Exception):
    """A refusal: code (Code or int), system_error (errno or 0), message."""

    def __init__(self, code, system_error, message):
        super().__init__(message)
        try:
            self.code = Code(code)
        except ValueError:  # a code a newer library added
            self.code = code
        self.system_error = system_error
        self.message = message


class LoadError(Exception):
    """The library cannot be loaded (not found, or not this interface);
    str() of it is one line that says which file and why."""


_P = ctypes.c_void_p
_SIZE = ctypes.c_size_t
_UINT = ctypes.c_uint
_ERR = ctypes.POINTER(_Error)

_SIGNATURES = {
    "pwp_version": (ctypes.c_ulong, []),
    "pwp_version_string": (ctypes.c_char_p, []),
    "pwp_code_name": (ctypes.c_char_p, [ctypes.c_int]),
    "pwp_open": (ctypes.c_int, [ctypes.POINTER(_P), _UINT, _ERR]),
    "pwp_close": (None, [_P]),
    "pwp_free": (None, [_P]),
    "pwp_protect": (ctypes.c_int, [_P, _P, _SIZE, _P, _SIZE, ctypes.c_char_p, _UINT,
                                   ctypes.POINTER(_P), ctypes.POINTER(_SIZE), _ERR]),
    "pwp_unprotect": (ctypes.c_int, [_P, _P, _SIZE, _P, _SIZE, _UINT, ctypes.POINTER(_P),
                                     ctypes.POINTER(_SIZE), ctypes.POINTER(_P), _ERR]),
    "pwp_unprotect_into": (ctypes.c_int, [_P, _P, _SIZE, _P, _SIZE, _UINT, _P, _SIZE,
                                          ctypes.POINTER(_SIZE), _ERR]),
    "pwp_protect_text": (ctypes.c_int, [_P, ctypes.c_char_p, _SIZE, ctypes.POINTER(_P), _ERR]),
    "pwp_unprotect_text": (ctypes.c_int, [_P, ctypes.c_char_p, ctypes.POINTER(_P), _ERR]),
}


def load(library=None):
    """The library, its functions given their C signatures. LoadError when
    it cannot be loaded."""
    name = library or os.environ.get("PWPROTECT_LIBRARY") or SONAME
    try:
        lib = ctypes.CDLL(name)
        for symbol, (restype, argtypes) in _SIGNATURES.items():
            function = getattr(lib, symbol)
            function.restype = restype
            function.argtypes = argtypes
    except (OSError, AttributeError) as e:
        hint = ("install it, or add its folder to LD_LIBRARY_PATH" if name == SONAME
                else "PWPROTECT_LIBRARY or the library argument names it")
        raise LoadError(f"cannot load {name} ({hint}): {e}") from None
    return lib


def _check(code, error):
    if code not in _SUCCESSES:
        raise Error(code, error.system_error, error.message.decode("utf-8", "replace"))


def _bytes_or_none(value):
    # None passes as a null pointer; bytes(b"") as a non-null empty buffer.
    return None if value is None else bytes(value)


class Context:
    """One pwp_context: the user's keys, cached; safe to share between threads."""

    def __init__(self, library=None):
        self._context = _P()  # set first: close() runs even if loading fails
        self._lib = load(library)
        error = _Error()
        _check(self._lib.pwp_open(ctypes.byref(self._context), 0, ctypes.byref(error)), error)

    def close(self):
        if getattr(self, "_context", None):
            self._lib.pwp_close(self._context)
            self._context = _P()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def version(self):
        return self._lib.pwp_version_string().decode("ascii")

    def protect(self, data, entropy=None, description=None, flags=0):
        """data (bytes; None is refused as empty data) to a blob (bytes)."""
        data = _bytes_or_none(data)
        entropy = _bytes_or_none(entropy)
        blob, size, error = _P(), _SIZE(), _Error()
        code = self._lib.pwp_protect(
            self._context, data, len(data) if data is not None else 0,
            entropy, len(entropy) if entropy is not None else 0,
            None if description is None else description.encode("utf-8"), flags,
            ctypes.byref(blob), ctypes.byref(size), ctypes.byref(error))
        _check(code, error)
        try:
            return ctypes.string_at(blob, size.value)
        finally:
            self._lib.pwp_free(blob)

    def unprotect(self, blob, entropy=None, flags=0):
        """A blob to (data, description): bytes and str."""
        data, description, _ = self._unprotect(blob, entropy, flags)
        return data, description

    def unprotect_verified(self, blob, entropy=None, flags=0):
        """unprotect with VERIFY_PROTECTION: (data, description, renew),
        renew True when the blob's key is no longer the one new blobs get
        (after pwprotect-keys rotate), so the caller protects data again
        and stores the new blob in place of this one."""
        data, description, code = self._unprotect(blob, entropy, flags | VERIFY_PROTECTION)
        return data, description, code == Code.NEW_PROTECTION_REQUIRED

    def _unprotect(self, blob, entropy, flags):
        blob = bytes(blob)
        entropy = _bytes_or_none(entropy)
        data, size, description, error = _P(), _SIZE(), _P(), _Error()
        code = self._lib.pwp_unprotect(
            self._context, blob, len(blob), entropy, len(entropy) if entropy is not None else 0,
            flags, ctypes.byref(data), ctypes.byref(size), ctypes.byref(description),
            ctypes.byref(error))
        _check(code, error)
        try:
            text = ctypes.string_at(description).decode("utf-8") if description else ""
            return ctypes.string_at(data, size.value), text, code
        finally:
            self._lib.pwp_free(data)  # wiped by the library
            self._lib.pwp_free(description)

    def unprotect_into(self, blob, buffer, entropy=None, flags=0):
        """Opens the blob into buffer (a bytearray) and returns the size of
        the data. A buffer too small raises Error with Code.BUFFER_TOO_SMALL
        and leaves it untouched; the size needed is then in
        error.needed."""
        blob = bytes(blob)
        entropy = _bytes_or_none(entropy)
        target = (ctypes.c_char * len(buffer)).from_buffer(buffer) if len(buffer) else None
        size, error = _SIZE(), _Error()
        code = self._lib.pwp_unprotect_into(
            self._context, blob, len(blob), entropy, len(entropy) if entropy is not None else 0,
            flags, target, len(buffer), ctypes.byref(size), ctypes.byref(error))
        if code == Code.BUFFER_TOO_SMALL:
            failure = Error(code, error.system_error, error.message.decode("utf-8", "replace"))
            failure.needed = size.value
            raise failure
        _check(code, error)
        return size.value

    def protect_text(self, text):
        """What pwprotect does with a line: text (str, or UTF-8 bytes) to
        uppercase hex (str)."""
        raw = text.encode("utf-8") if isinstance(text, str) else bytes(text)
        hex_text, error = _P(), _Error()
        code = self._lib.pwp_protect_text(self._context, raw, len(raw), ctypes.byref(hex_text),
                                          ctypes.byref(error))
        _check(code, error)
        try:
            return ctypes.string_at(hex_text).decode("ascii")
        finally:
            self._lib.pwp_free(hex_text)

    def unprotect_text(self, hex_text):
        """What pwunprotect does with a line: hex (str or bytes) to the text (str)."""
        raw = hex_text.encode("ascii", "replace") if isinstance(hex_text, str) else bytes(hex_text)
        text, error = _P(), _Error()
        code = self._lib.pwp_unprotect_text(self._context, raw, ctypes.byref(text),
                                            ctypes.byref(error))
        _check(code, error)
        try:
            return ctypes.string_at(text).decode("utf-8")
        finally:
            self._lib.pwp_free(text)  # wiped by the library

"""libpwprotect.so.1 through ctypes: the library loaded once, its functions
given their C signatures, and the C structures the calls take.

The library is loaded by its soname from the loader's path (the system's
library folders; LD_LIBRARY_PATH for one installed below another prefix),
or from the file the environment variable PWPROTECT_LIBRARY names.
"""

from __future__ import annotations

import ctypes
import os
import threading

from .errors import LoadError

#: The soname the library is loaded by, unless PWPROTECT_LIBRARY names a file.
SONAME = "libpwprotect.so.1"

#: The longest line a pwp_error holds, its terminating zero included.
MESSAGE_SIZE = 1024


class Error(ctypes.Structure):
    _fields_ = [
        ("code", ctypes.c_int),
        ("system_error", ctypes.c_int),
        ("message", ctypes.c_char * MESSAGE_SIZE),
    ]


class Attribute(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("value", ctypes.c_char_p)]


class SecretInfo(ctypes.Structure):
    _fields_ = [
        ("label", ctypes.c_char_p),
        ("attributes", ctypes.POINTER(Attribute)),
        ("attribute_count", ctypes.c_size_t),
        ("created", ctypes.c_longlong),
        ("modified", ctypes.c_longlong),
    ]


Visitor = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(SecretInfo), ctypes.c_void_p)

_P = ctypes.c_void_p
_SIZE = ctypes.c_size_t
_UINT = ctypes.c_uint
_INT = ctypes.c_int
_ERR = ctypes.POINTER(Error)
_ATTRS = ctypes.POINTER(Attribute)

_SIGNATURES = {
    "pwp_version": (ctypes.c_ulong, []),
    "pwp_version_string": (ctypes.c_char_p, []),
    "pwp_code_name": (ctypes.c_char_p, [_INT]),
    "pwp_open": (_INT, [ctypes.POINTER(_P), _UINT, _ERR]),
    "pwp_close": (None, [_P]),
    "pwp_free": (None, [_P]),
    "pwp_protect": (_INT, [_P, _P, _SIZE, _P, _SIZE, ctypes.c_char_p, _UINT,
                           ctypes.POINTER(_P), ctypes.POINTER(_SIZE), _ERR]),
    "pwp_unprotect": (_INT, [_P, _P, _SIZE, _P, _SIZE, _UINT, ctypes.POINTER(_P),
                             ctypes.POINTER(_SIZE), ctypes.POINTER(_P), _ERR]),
    "pwp_protect_text": (_INT, [_P, ctypes.c_char_p, _SIZE, ctypes.POINTER(_P), _ERR]),
    "pwp_unprotect_text": (_INT, [_P, ctypes.c_char_p, ctypes.POINTER(_P), _ERR]),
    "pwp_secret_store": (_INT, [_P, _ATTRS, _SIZE, ctypes.c_char_p, _P, _SIZE, _UINT, _ERR]),
    "pwp_secret_lookup": (_INT, [_P, _ATTRS, _SIZE, _UINT, Visitor, _P, ctypes.POINTER(_P),
                                 ctypes.POINTER(_SIZE), _ERR]),
    "pwp_secret_clear": (_INT, [_P, _ATTRS, _SIZE, _UINT, ctypes.POINTER(_SIZE), _ERR]),
    "pwp_secret_search": (_INT, [_P, _ATTRS, _SIZE, _UINT, Visitor, _P,
                                 ctypes.POINTER(_SIZE), _ERR]),
}

_loaded = None
_loading = threading.Lock()


def library():
    """The library, loaded at the first call. LoadError when it cannot be:
    not found, or a library without the named secrets (before 1.1)."""
    global _loaded
    with _loading:
        if _loaded is None:
            _loaded = _load(os.environ.get("PWPROTECT_LIBRARY") or SONAME)
        return _loaded


def _load(name):
    try:
        lib = ctypes.CDLL(name)
        for symbol, (restype, argtypes) in _SIGNATURES.items():
            function = getattr(lib, symbol)
            function.restype = restype
            function.argtypes = argtypes
    except (OSError, AttributeError) as e:
        hint = ("install libpwprotect1, or add its folder to LD_LIBRARY_PATH" if name == SONAME
                else "PWPROTECT_LIBRARY names it")
        raise LoadError(f"cannot load {name} ({hint}): {e}") from None
    return lib

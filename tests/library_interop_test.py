"""The Python side of library_interop_test.cpp: the pwprotect package run as
a program would run it, on the library PWPROTECT_LIBRARY names.

    python3 library_interop_test.py SITE_DIR protect    < line     (prints the hex)
    python3 library_interop_test.py SITE_DIR unprotect  < hex      (prints the text)

A refusal exits 2 with "<code name>: <message>" and a newline on stderr.
"""

import sys

sys.path.insert(0, sys.argv[1])
import pwprotect  # noqa: E402
from pwprotect import _native  # noqa: E402


def main(command):
    line = sys.stdin.buffer.readline().rstrip(b"\n").removesuffix(b"\r")
    try:
        if command == "protect":
            out = pwprotect.protect_text(line).encode("ascii")
        else:
            out = pwprotect.unprotect_text(line).encode("utf-8")
    except pwprotect.PwprotectError as e:
        name = _native.library().pwp_code_name(int(e.code)).decode("ascii")
        sys.stderr.buffer.write(f"{name}: {e.message}\n".encode("utf-8"))
        return 2
    sys.stdout.buffer.write(out)
    return 0


sys.exit(main(sys.argv[2]))

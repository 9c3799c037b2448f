"""The Python side of library_interop_test.cpp: examples/python/pwp.py run
as a program would run it, on the library PWPROTECT_LIBRARY names.

    python3 library_interop_test.py MODULE_DIR protect    < line     (prints the hex)
    python3 library_interop_test.py MODULE_DIR unprotect  < hex      (prints the text)

A refusal exits 2 with "<code name>: <message>" and a newline on stderr.
"""

import sys

sys.path.insert(0, sys.argv[1])
import pwp  # noqa: E402


def main(command):
    line = sys.stdin.buffer.readline().rstrip(b"\n").removesuffix(b"\r")
    try:
        with pwp.Context() as context:
            if command == "protect":
                out = context.protect_text(line).encode("ascii")
            else:
                out = context.unprotect_text(line).encode("utf-8")
    except pwp.Error as e:
        name = pwp.load().pwp_code_name(int(e.code)).decode("ascii")
        sys.stderr.buffer.write(f"{name}: {e.message}\n".encode("utf-8"))
        return 2
    sys.stdout.buffer.write(out)
    return 0


sys.exit(main(sys.argv[2]))

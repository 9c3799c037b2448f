#!/usr/bin/env python3
"""Protect a line as pwprotect does, or open one as pwunprotect does, with
the pwprotect module (package python3-pwprotect, or PYTHONPATH naming the
project's python/ folder).

    printf 'hunter2\\n' | python3 pwp_example.py > secret.hex
    python3 pwp_example.py -d < secret.hex

Exits 0 on success, 1 when input or output fails, 2 when the library
refuses or cannot be loaded (one line on standard error), and writes no
line end, like the programs. The library is loaded by its soname from the
loader's path (LD_LIBRARY_PATH for a prefix of your own), or from the file
PWPROTECT_LIBRARY names.
"""

import sys

import pwprotect


def main(argv):
    opening = argv[1:] == ["-d"]
    if argv[1:] and not opening:
        print("usage: pwp_example.py [-d] < input", file=sys.stderr)
        return 2
    try:
        line = sys.stdin.buffer.readline()
    except OSError as e:
        print(f"pwp_example.py: standard input: {e.strerror}", file=sys.stderr)
        return 1
    line = line.rstrip(b"\n").removesuffix(b"\r")
    try:
        if opening:
            result = pwprotect.unprotect_text(line).encode("utf-8")
        else:
            result = pwprotect.protect_text(line).encode("ascii")
    except (pwprotect.PwprotectError, pwprotect.LoadError) as e:
        print(f"pwp_example.py: {e}", file=sys.stderr)
        return 2
    try:
        sys.stdout.buffer.write(result)
        sys.stdout.buffer.flush()
    except OSError as e:
        print(f"pwp_example.py: standard output: {e.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

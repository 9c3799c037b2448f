#!/usr/bin/env python3
"""Runs a command on a pseudo terminal and types a line at it.

  pty_run.py INPUT COMMAND [ARG...]

The command gets a new pseudo terminal as its controlling terminal and as
stdin, stdout and stderr. INPUT (Python escapes: "secret\\n") is typed once
the command has written something (a prompt) or after a second of quiet,
so that a program that turns echo off before its prompt never has the
typed text echoed. Everything the terminal showed goes to stdout as it
came (CR LF line ends); the exit status is the command's.
"""
import os
import pty
import select
import sys


def main():
    typed = sys.argv[1].encode("latin-1").decode("unicode_escape").encode("utf-8")
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(sys.argv[2], sys.argv[2:])
    shown = b""
    sent = False
    while True:
        ready, _, _ = select.select([fd], [], [], 1.0)
        if ready:
            try:
                data = os.read(fd, 4096)
            except OSError:  # EIO: the command and its children closed the terminal
                break
            if not data:
                break
            shown += data
        if not sent and (shown or not ready):
            os.write(fd, typed)
            sent = True
    _, status = os.waitpid(pid, 0)
    sys.stdout.buffer.write(shown)
    sys.exit(os.waitstatus_to_exitcode(status))


main()

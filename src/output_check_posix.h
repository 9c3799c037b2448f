#pragma once
// Where a descriptor leads, judged before keys are written to it: keys reach
// only the user who runs the program (and root, who can read every file; a
// process of root's at the other end of a socket, which may keep what it
// reads for others, passes for root alone).
// Linux only, like the key store.

#include <optional>

#include "failure.h"

/// Empty when what fd leads to reaches only this user; otherwise the
/// refusal, naming what it is and its owner or mode:
///   - a terminal: kTerminalOutput (the screen shows the keys);
///   - a regular file or a named pipe: it must belong to the effective user
///     and grant nothing to group or others, by its mode or by an entry of
///     its access ACL (kForeignOutput, kReadableOutput). A file without a
///     name (a memfd, a deleted file) is judged the same way, but may be
///     root's too: whoever opened it while it had a name still holds it;
///   - an anonymous pipe passes when the user or root made it: its other end
///     is where the caller put it (told apart from a named pipe by its file
///     system, without /proc); another user's pipe, reached by a path such
///     as /proc/PID/fd/N, is refused;
///   - a socket passes only when the process at its other end keeps what it
///     reads for the user alone: a unix socket whose peer (SO_PEERCRED,
///     taken when it was connected) is the effective user; a peer of root's
///     is refused to any other user. The system log is refused to everyone,
///     root too, since it keeps lines for its readers (kOutJournal): it is
///     known by the address its peer is bound to (getpeername; for a stream
///     socket, the listener's path), /dev/log or one in
///     /run/systemd/journal (or journal.NAME, for LogNamespace=); an
///     abstract address names no file and decides nothing. No environment
///     variable (JOURNAL_STREAM) decides. A socket without a peer, or of
///     another family, whose peer cannot be known, is refused;
///   - /dev/null, /dev/zero and /dev/full, which reach no reader, pass;
///     every other device, and anything else, is refused.
/// A reader that opened the file or the pipe before it was made private
/// cannot be seen: make the file private from the start (umask 077).
std::optional<KeyCommandError> JudgeKeyOutput(int fd);

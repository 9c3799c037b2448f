#pragma once
// git-credential-pwprotect's three operations on the user's named secrets.
// A record is one credential: the attributes protocol, host, path (when git
// sends one: credential.useHttpPath, or a scheme whose path is the address)
// and username, beside the marker pwprotect.tool=git, so that no other
// tool's record ever matches; its secret is the password and the fields kept
// with it (FormatKeptFields). It matches as git's own credential-store
// matches: every field the request gives must be the record's, and the
// record may have more.

#include <optional>

#include "byte_stream.h"
#include "secret_tool_support_posix.h"

enum class GitCredentialAction { kGet, kStore, kErase };

/// Reads git's message from in (all of it, up to kGitCredentialMaxBytes) and
/// does the action; get answers on out. A message that does not read is
/// refused before the store is opened, so it changes nothing.
///   get:   the most recently stored record that matches: username,
///          password and the kept fields; no match answers nothing.
///   store: the record for protocol, host, path and username, replaced
///          whole; records the new one supersedes (the same but with a path
///          or host this one lacks) removed after it is in place. Without
///          protocol, host or path, username and password there is nothing
///          to keep, and nothing is done.
///   erase: every matching record; when git sends a password, only those
///          whose password is that one, so that a stale password that git
///          rejects never takes a newer one with it. A request that names
///          none of the four fields erases nothing.
std::optional<ToolFailure> RunGitCredential(GitCredentialAction action, ByteSource& in,
                                            ByteSink& out);

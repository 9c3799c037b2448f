#pragma once
// docker-credential-pwprotect's verbs on the library's named secrets. A
// registry's credentials are one record with the attributes
//   pwprotect.tool = docker   (so no other tool's record ever matches)
//   server         = the server URL exactly as the client gave it
//   username       = the user name
// labelled with the server URL; the record's secret is the Secret's bytes.
// One server has one record: a store for a new user name replaces the old
// user's record.
//
// stdout carries the protocol's answers: the JSON of get and list, and on a
// failure the line the client shows (the protocol's fixed text where it has
// one). A failure is also handed back to be reported on the error stream as
// the tools report; get's "not found" is an answer, not a failure.

#include <optional>
#include <string_view>

#include "byte_stream.h"
#include "result.h"
#include "secret_tool_support_posix.h"

enum class DockerVerb { kStore, kGet, kErase, kList };

/// The verb an argument names, if it names one.
std::optional<DockerVerb> DockerVerbNamed(std::string_view name);

/// The attribute that marks the helper's records, and its value.
inline constexpr const char* kToolMarkerName = "pwprotect.tool";
inline constexpr const char* kToolMarkerValue = "docker";

/// Runs a verb: reads its input from in (store the credentials' JSON, get
/// and erase a server URL, list nothing), opens the user's secrets and
/// answers on out. The status: kToolDone, or kToolFailed for get's "not
/// found".
Result<int, ToolFailure> RunDockerVerb(DockerVerb verb, ByteSource& in, ByteSink& out);

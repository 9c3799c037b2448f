#pragma once
// The texts of docker-credential-pwprotect, by the rules of messages.cpp, and
// the protocol's own fixed answers, which the clients (docker, podman,
// skopeo, buildah) match byte for byte and so are never translated.

#include <string>
#include <string_view>

#include "docker_credential_protocol.h"

/// The protocol's answer to get for a server it holds nothing for.
std::string_view DockerNotFoundAnswer();
/// The protocol's answers for an empty server URL and an empty user name.
std::string_view DockerNoServerUrlAnswer();
std::string_view DockerNoUsernameAnswer();

/// What input stood where the fault was found: the JSON store is handed, or
/// the server URL get and erase are.
enum class DockerInputKind { kCredentials, kServerUrl };

/// The line for a refused input, without the program's name or a line end.
std::string DockerInputText(const DockerInputError& error, DockerInputKind kind);

/// The usage text, ended by the version line.
std::string DockerCredentialUsage();

/// The answer of version: "docker-credential-pwprotect (pwprotect) <version>"
/// and a newline, in the form the protocol's helpers print.
std::string DockerCredentialVersion();

#pragma once
// The docker-credential-helpers protocol's data: the JSON object `store`
// reads, the server URL `get` and `erase` read, and the JSON `get` and `list`
// write. The clients (docker, podman, skopeo, buildah, all through the Go
// package docker-credential-helpers/client) write exactly
//   {"ServerURL":"…","Username":"…","Secret":"…"}
// with Go's encoder, so the reader takes exactly that: one object whose
// members are those three strings, each once, and nothing else. What is
// refused comes back as a fault with the byte where it was found; nothing of
// a refused input is kept.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "result.h"
#include "secure_buffer.h"

/// The most a helper reads from stdin. Go's line scanner in the protocol's
/// own helpers stops at 64 KiB as well; real secrets (passwords, identity
/// tokens) are far smaller.
inline constexpr std::size_t kMaxDockerCredentialInput = 64 * 1024;

/// What `store` is handed. serverUrl and username are never empty and hold
/// no zero byte; the secret may be empty and may hold any character.
struct DockerCredentials {
  std::string serverUrl;
  std::string username;
  SecureString secret;
};

/// Why an input was refused.
enum class DockerInputFault {
  kTooLarge,          // more than kMaxDockerCredentialInput bytes
  kNotUtf8,           // a byte sequence that is no UTF-8
  kSyntax,            // not JSON where the offset points
  kNotAnObject,       // valid start, but not an object
  kNotAString,        // a member's value is no string (key names it)
  kBadEscape,         // an escape JSON has not, or a lone surrogate
  kZeroCharacter,     // U+0000 in the server URL or the user name (key)
  kDuplicateKey,      // a member named twice (key)
  kUnknownKey,        // a member the protocol does not send (key)
  kMissingKey,        // one of the three members absent (key)
  kTrailingData,      // something after the object
  kEmptyServerUrl,    // the protocol's own "no credentials server URL"
  kEmptyUsername,     // the protocol's own "no credentials username"
  kControlCharacter,  // a control character inside a server URL read alone
};

struct DockerInputError {
  DockerInputFault fault;
  std::size_t offset = 0;  // the byte of the input where it was found
  std::string key;         // the member's name, for the faults that name one
};

/// Reads the JSON object `store` is handed.
Result<DockerCredentials, DockerInputError> ParseDockerCredentials(
    std::span<const std::uint8_t> input);

/// Reads the server URL `get` and `erase` are handed: the whole input with
/// white space around it taken off, as the protocol's helpers do. Empty is
/// kEmptyServerUrl; a control character or a zero byte inside is refused.
Result<std::string, DockerInputError> ParseDockerServerUrl(std::span<const std::uint8_t> input);

/// Appends text as a JSON string (quotes included). Controls, quotes and
/// backslashes are escaped; other bytes go through as they are.
void AppendJsonString(std::string_view text, SecureString& out);

/// The answer of `get`: {"ServerURL":…,"Username":…,"Secret":…} and a newline.
SecureString DockerCredentialsJson(std::string_view serverUrl, std::string_view username,
                                   std::string_view secret);

/// The answer of `list`: an object of server URL to user name, and a newline.
std::string DockerListJson(const std::map<std::string, std::string>& usersByServer);

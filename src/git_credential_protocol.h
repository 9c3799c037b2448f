#pragma once
// git's credential-helper protocol: the message git writes to a helper's
// stdin and reads back from its stdout. A message is "key=value" lines, each
// ended by LF (CR LF is taken as LF, as git takes it), up to a blank line or
// the end of input. git 2.39 writes protocol, host, path (only when
// credential.useHttpPath or the scheme asks for it), username and password,
// and ends with the end of input; later versions add password_expiry_utc,
// oauth_refresh_token, wwwauth[] and more. The parser is strict: it takes the
// message whole or names the first fault and keeps nothing.
//
// The same grammar serves the helper's own record of the fields it keeps in
// a secret (ParseKeptFields), so one parser and one fuzz harness cover both.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "secure_buffer.h"

/// The most a message may hold; a credential is a few hundred bytes.
inline constexpr std::size_t kGitCredentialMaxBytes = 64 * 1024;
/// The longest key; git's own are at most 19 bytes long.
inline constexpr std::size_t kGitCredentialMaxKeyBytes = 64;

/// What makes a message unusable.
enum class GitCredentialFault {
  kTooLarge,     // more than kGitCredentialMaxBytes
  kUnendedLine,  // the input stops inside a line: cut off
  kNoEquals,     // a line without "="
  kNul,          // a NUL byte, which no key or value may hold
  kBadKey,       // empty, too long, or other than letters, digits, "_.-", "[]" at the end
  kRepeatedKey,  // a key without "[]" given twice
  kBadUrl,       // url= without "://", or with a bad %-escape
  kNoPassword,   // a kept record without its password
  kForeignKey,   // a kept record naming a key it never holds
};

struct GitCredentialError {
  GitCredentialFault fault;
  std::size_t line;  // 1-based; 0 where the fault is the message's as a whole
};

/// One "key=value" that the helper keeps as it came (the value may be a secret).
struct GitCredentialField {
  std::string key;
  SecureString value;
  bool operator==(const GitCredentialField&) const = default;
};

/// A message, its fields sorted by their use: the four that choose a record,
/// the password, and the others in the order they came.
struct GitCredential {
  std::optional<std::string> protocol;
  std::optional<std::string> host;
  std::optional<std::string> path;
  std::optional<std::string> username;
  std::optional<SecureString> password;
  /// password_expiry_utc, oauth_refresh_token and every key this helper does
  /// not know, in order: kept with the record and given back.
  std::vector<GitCredentialField> kept;
  /// wwwauth[], capability[] and quit: what one request says about itself
  /// (the server's challenge, what git can do, whether to stop asking). Read,
  /// checked, and never kept.
  std::vector<GitCredentialField> request;
};

/// Parses a message git wrote. url= is taken apart as git takes it: it
/// clears protocol, host, path, username and password and sets those it
/// names (%-escapes decoded, the path without its outer slashes); lines after
/// it may set them again. Nothing after a blank line is read.
Result<GitCredential, GitCredentialError> ParseGitCredential(std::span<const char> input);

/// The fields a record keeps in its secret: "password=…" first, then the
/// kept fields in order, each line ended by LF.
SecureString FormatKeptFields(const SecureString& password,
                              const std::vector<GitCredentialField>& kept);

/// Reads FormatKeptFields' text back, as strictly: the password first and
/// only once, no key that chooses a record, no blank line.
Result<GitCredential, GitCredentialError> ParseKeptFields(std::span<const char> input);

/// What a helper answers to get: username, password and the kept fields.
SecureString FormatGetAnswer(const GitCredential& record);

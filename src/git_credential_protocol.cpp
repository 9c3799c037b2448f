/*
 * Reads and writes git's credential messages, lines of key=value, and the similar text that holds
 * a record's secret. One line loop serves both, with a grammar value that makes the stored form
 * stricter. Fields land in a GitCredential: a url line is taken apart into single fields, keys
 * that concern one request go to one list and unknown keys to another. The formatters escape
 * nothing, so they rely on values without line ends, which is what the reader produces.
 */
#include "git_credential_protocol.h"

#include <algorithm>

namespace {

using Fault = GitCredentialFault;

bool IsKeyByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

/// Letters, digits and "_.-", at most kGitCredentialMaxKeyBytes, with "[]"
/// at the end for a key that may repeat.
bool IsValidKey(std::string_view key) {
  // The limit counts the "[]" too, as it is tested before the suffix goes. A bare "[]" is refused,
  // and so is "a[]b", since brackets are no key bytes.
  if (key.empty() || key.size() > kGitCredentialMaxKeyBytes) return false;
  if (key.ends_with("[]")) key.remove_suffix(2);
  return !key.empty() && std::all_of(key.begin(), key.end(), IsKeyByte);
}

bool IsArrayKey(std::string_view key) { return key.ends_with("[]"); }

/// Fields that git asks about once per request and that no record keeps.
bool IsRequestKey(std::string_view key) {
  return key == "wwwauth[]" || key == "capability[]" || key == "quit";
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// %XX decoded; a "%" without two hex digits, one that makes a NUL (git
/// would cut the value there) or a line end (git refuses it: it would end
/// the line in every message the value is written into) is refused.
template <class S>
std::optional<S> UrlDecoded(std::string_view text) {
  S out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    // A digit of -1 gives a meaningless value here, which the next line refuses before it is used.
    // %2F gives 2 * 16 + 15 = 47, a slash.
    const char decoded = static_cast<char>(high * 16 + low);
    if (high < 0 || low < 0 || decoded == '\0' || decoded == '\n') return std::nullopt;
    out.push_back(decoded);
    // With the loop's own step this passes both digits, so decoded text is not read again: %2541
    // gives %41, not A.
    i += 2;
  }
  return out;
}

/// url=scheme://[user[:password]@]host[/path], as git's credential_from_url
/// takes it apart: every part it names replaces the field, the others are
/// cleared.
bool TakeUrl(std::string_view url, GitCredential& c) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, schemeEnd);
  std::string_view rest = url.substr(schemeEnd + 3);
  // The split comes before decoding, so an encoded slash or @ stays inside its field. With
  // u:p%40q@h/a/ after the scheme, the user is u, the password p@q, the host h and the path a.
  const std::size_t slash = std::min(rest.find('/'), rest.size());
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);

  // A host line before the url line is lost here, while one after it overrides the url's host.
  // When a later step returns false, c is left half filled and must be dropped, as Parse does.
  c.protocol.reset();
  c.host.reset();
  c.path.reset();
  c.username.reset();
  c.password.reset();
  if (!scheme.empty()) c.protocol = std::string(scheme);
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const std::size_t colon = userinfo.find(':');
    auto user = UrlDecoded<std::string>(userinfo.substr(0, colon));
    if (!user) return false;
    c.username = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = UrlDecoded<SecureString>(userinfo.substr(colon + 1));
      if (!password) return false;
      c.password = std::move(*password);
    }
  }
  if (!authority.empty()) {
    auto host = UrlDecoded<std::string>(authority);
    if (!host) return false;
    c.host = std::move(*host);
  }
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (!path.empty()) {
    auto decoded = UrlDecoded<std::string>(path);
    if (!decoded) return false;
    c.path = std::move(*decoded);
  }
  return true;
}

enum class Grammar { kHelperInput, kKeptFields };

Result<GitCredential, GitCredentialError> Parse(std::span<const char> input, Grammar grammar) {
  if (input.size() > kGitCredentialMaxBytes) return GitCredentialError{Fault::kTooLarge, 0};
  const std::string_view text(input.data(), input.size());
  GitCredential c;
  std::vector<std::string_view> seen;
  std::size_t at = 0;
  for (std::size_t line = 1; at < text.size(); ++line) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return GitCredentialError{Fault::kUnendedLine, line};
    std::string_view whole = text.substr(at, end - at);
    at = end + 1;
    // Only git's message may end its lines in CR LF. In a stored record a trailing CR belongs to
    // the value, so a password that ends in one reads back unchanged.
    if (grammar == Grammar::kHelperInput && whole.ends_with('\r')) whole.remove_suffix(1);
    if (whole.find('\0') != std::string_view::npos) return GitCredentialError{Fault::kNul, line};
    if (whole.empty()) {
      if (grammar == Grammar::kKeptFields) return GitCredentialError{Fault::kBadKey, line};
      break;  // the message ends here; git reads nothing after it either
    }
    const std::size_t equals = whole.find('=');
    if (equals == std::string_view::npos) return GitCredentialError{Fault::kNoEquals, line};
    const std::string_view key = whole.substr(0, equals);
    const std::string_view value = whole.substr(equals + 1);
    if (!IsValidKey(key)) return GitCredentialError{Fault::kBadKey, line};
    if (!IsArrayKey(key)) {
      if (std::find(seen.begin(), seen.end(), key) != seen.end())
        return GitCredentialError{Fault::kRepeatedKey, line};
      seen.push_back(key);
    }

    if (grammar == Grammar::kKeptFields) {
      const bool first = line == 1;
      // The password must be the first line. A second password line already fails above as a
      // repeated key, so in effect this refuses a first line with another key.
      if ((key == "password") != first) return GitCredentialError{Fault::kNoPassword, line};
      if (key == "protocol" || key == "host" || key == "path" || key == "username" ||
          key == "url" || IsRequestKey(key))
        return GitCredentialError{Fault::kForeignKey, line};
    }

    if (key == "protocol") {
      c.protocol = std::string(value);
    } else if (key == "host") {
      c.host = std::string(value);
    } else if (key == "path") {
      c.path = std::string(value);
    } else if (key == "username") {
      c.username = std::string(value);
    } else if (key == "password") {
      c.password = SecureString(value);
    } else if (key == "url") {
      if (!TakeUrl(value, c)) return GitCredentialError{Fault::kBadUrl, line};
    } else if (IsRequestKey(key)) {
      c.request.push_back({std::string(key), SecureString(value)});
    } else {
      // Unknown keys are not refused but kept in their order, so that FormatKeptFields can store
      // them and FormatGetAnswer can return them.
      c.kept.push_back({std::string(key), SecureString(value)});
    }
  }
  if (grammar == Grammar::kKeptFields && !c.password)
    return GitCredentialError{Fault::kNoPassword, 0};
  return c;
}

void AppendLine(SecureString& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.push_back('=');
  out.append(value);
  out.push_back('\n');
}

}  // namespace

Result<GitCredential, GitCredentialError> ParseGitCredential(std::span<const char> input) {
  return Parse(input, Grammar::kHelperInput);
}

Result<GitCredential, GitCredentialError> ParseKeptFields(std::span<const char> input) {
  return Parse(input, Grammar::kKeptFields);
}

SecureString FormatKeptFields(const SecureString& password,
                              const std::vector<GitCredentialField>& kept) {
  SecureString out;
  // Must come first: ParseKeptFields refuses a record that starts with another key.
  AppendLine(out, "password", password);
  for (const auto& field : kept) AppendLine(out, field.key, field.value);
  return out;
}

SecureString FormatGetAnswer(const GitCredential& record) {
  SecureString out;
  // An unset field writes no line, while an empty one writes "username=" with nothing after it.
  // Protocol, host, path and the request fields are left out.
  if (record.username) AppendLine(out, "username", *record.username);
  if (record.password) AppendLine(out, "password", *record.password);
  for (const auto& field : record.kept) AppendLine(out, field.key, field.value);
  return out;
}

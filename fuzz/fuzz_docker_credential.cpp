// docker-credential-pwprotect's input: what the JSON reader accepts is
// within the size cap, has a server URL and a user name (non-empty, no zero
// byte), and reads back the same when written as `get` writes it; a server
// URL read alone has no white space around it and no control character in
// it; and any three fields written as `get` writes them read back as they
// were.

#include <cstdlib>
#include <string>
#include <string_view>

#include "docker_credential_protocol.h"
#include "utf_codec.h"

namespace {

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view View(const SecureString& text) { return {text.data(), text.size()}; }

// Writes the three fields and reads them back: they must come back whole.
void RoundTrip(std::string_view server, std::string_view user, std::string_view secret) {
  const SecureString json = DockerCredentialsJson(server, user, secret);
  const auto read = ParseDockerCredentials(Bytes(View(json)));
  const bool readable =
      !server.empty() && !user.empty() && server.find('\0') == std::string_view::npos &&
      user.find('\0') == std::string_view::npos && json.size() <= kMaxDockerCredentialInput;
  if (read.ok() != readable) std::abort();
  if (!read) return;
  if (read.value().serverUrl != server || read.value().username != user ||
      View(read.value().secret) != secret)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  const auto credentials = ParseDockerCredentials(input);
  if (credentials) {
    const DockerCredentials& c = credentials.value();
    if (size > kMaxDockerCredentialInput) std::abort();
    if (c.serverUrl.empty() || c.username.empty()) std::abort();
    RoundTrip(c.serverUrl, c.username, View(c.secret));
  }

  const auto url = ParseDockerServerUrl(input);
  if (url) {
    const std::string& text = url.value();
    if (text.empty() || text.front() == ' ' || text.back() == ' ') std::abort();
    for (const char c : text)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
  }

  // The input as three fields, cut at its first two 0xFF bytes (which no
  // UTF-8 text holds).
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut1 = text.find('\xFF');
  const std::size_t cut2 = cut1 == std::string_view::npos ? cut1 : text.find('\xFF', cut1 + 1);
  if (cut2 != std::string_view::npos) {
    const std::string_view server = text.substr(0, cut1);
    const std::string_view user = text.substr(cut1 + 1, cut2 - cut1 - 1);
    const std::string_view secret = text.substr(cut2 + 1);
    if (IsUtf8(Bytes(server)) && IsUtf8(Bytes(user)) && IsUtf8(Bytes(secret)))
      RoundTrip(server, user, secret);
  }
  return 0;
}

// The credential-helper protocol's parser over any bytes: it never crashes,
// a refusal keeps nothing, and what it takes is written back and read again
// to the same fields, both as the record's kept fields and as a get answer.

#include <cstdlib>
#include <span>

#include "git_credential_protocol.h"

namespace {

bool EndsWithCr(const SecureString& value) { return !value.empty() && value.back() == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const char> input(reinterpret_cast<const char*>(data), size);
  // The record's own grammar sees the same bytes.
  (void)ParseKeptFields(input);
  const auto parsed = ParseGitCredential(input);
  if (!parsed) return 0;
  const GitCredential& c = parsed.value();
  if (size > kGitCredentialMaxBytes) std::abort();

  const SecureString password = c.password ? *c.password : SecureString("x");
  const SecureString kept = FormatKeptFields(password, c.kept);
  if (kept.size() <= kGitCredentialMaxBytes) {
    const auto back = ParseKeptFields(std::span<const char>(kept.data(), kept.size()));
    if (!back || *back.value().password != password || back.value().kept != c.kept) std::abort();
  }

  // git drops one CR before a line's LF, so a value ending in CR comes back
  // without it; every other answer reads back whole.
  bool crAtEnd = c.password && EndsWithCr(*c.password);
  for (const auto& field : c.kept) crAtEnd = crAtEnd || EndsWithCr(field.value);
  if (c.username && !c.username->empty() && c.username->back() == '\r') crAtEnd = true;
  const SecureString answer = FormatGetAnswer(c);
  if (crAtEnd || answer.size() > kGitCredentialMaxBytes) return 0;
  const auto again = ParseGitCredential(std::span<const char>(answer.data(), answer.size()));
  if (!again || again.value().username != c.username || again.value().password != c.password ||
      again.value().kept != c.kept)
    std::abort();
  return 0;
}

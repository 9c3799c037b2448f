#include "git_credential_helper_posix.h"

#include <span>
#include <string>
#include <string_view>

#include "git_credential_protocol.h"
#include "messages_git_credential.h"

namespace {

// The marker every record of this helper carries.
constexpr std::string_view kMarkerName = "pwprotect.tool";
constexpr std::string_view kMarkerValue = "git";

std::span<const char> Chars(std::string_view text) { return {text.data(), text.size()}; }
std::string_view View(const SecureString& text) { return {text.data(), text.size()}; }

/// The attributes that choose records: the marker and each of the four
/// fields the message gives.
SecretAttributes Pattern(const GitCredential& c) {
  SecretAttributes attributes{{std::string(kMarkerName), std::string(kMarkerValue)}};
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"protocol", &c.protocol}, {"host", &c.host}, {"path", &c.path}, {"username", &c.username}};
  for (const auto& [name, value] : fields)
    if (*value) attributes.push_back({name, **value});
  return attributes;
}

std::optional<std::string> AttributeOf(const SecretRecord& record, std::string_view name) {
  for (const auto& attribute : record.attributes)
    if (attribute.name == name) return attribute.value;
  return std::nullopt;
}

/// The record's label, the address as git would write it (no password): what
/// a search with pwprotect-secret shows.
std::string Label(const GitCredential& c) {
  std::string label = "Git: " + *c.protocol + "://" + c.host.value_or("");
  if (c.path) label += "/" + *c.path;
  return label;
}

/// Compared in time that does not depend on where they differ.
bool SamePassword(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

std::optional<ToolFailure> Get(const GitCredential& want, SecretContext& context, ByteSink& out) {
  auto found = context.Lookup(Pattern(want));
  if (!found) return ToolFailure{std::move(found).error()};
  if (!found.value()) return std::nullopt;  // nothing stored: git asks elsewhere
  auto kept = ParseKeptFields(Chars(found.value()->secret.text()));
  if (!kept) return ToolFailure{ToolInputError{GitRecordUnreadableText()}};
  GitCredential answer = std::move(kept).value();
  answer.username = AttributeOf(found.value()->record, "username");
  return WriteOutput(out, View(FormatGetAnswer(answer)));
}

std::optional<ToolFailure> Store(const GitCredential& c, SecretContext& context) {
  if (!c.protocol || !(c.host || c.path) || !c.username || !c.password) return std::nullopt;
  const SecretAttributes attributes = Pattern(c);
  const SecureString secret = FormatKeptFields(*c.password, c.kept);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret.data());
  if (auto refusal = context.Store(attributes, Label(c), {bytes, secret.size()}))
    return ToolFailure{std::move(*refusal)};
  // git's store drops every entry the new credential matches; a record that
  // matches with more attributes than these is one this one replaces.
  auto found = context.Search(attributes);
  if (!found) return ToolFailure{std::move(found).error()};
  for (const auto& record : found.value().records) {
    if (record.attributes.size() == attributes.size()) continue;  // the one just stored
    if (auto cleared = context.Clear(record.attributes); !cleared)
      return ToolFailure{std::move(cleared).error()};
  }
  return std::nullopt;
}

std::optional<ToolFailure> Erase(const GitCredential& c, SecretContext& context) {
  if (!c.protocol && !c.host && !c.path && !c.username) return std::nullopt;
  auto found = context.Search(Pattern(c));
  if (!found) return ToolFailure{std::move(found).error()};
  for (const auto& record : found.value().records) {
    if (c.password) {
      auto stored = context.Lookup(record.attributes);
      if (!stored) return ToolFailure{std::move(stored).error()};
      if (!stored.value()) continue;
      auto kept = ParseKeptFields(Chars(stored.value()->secret.text()));
      if (!kept || !SamePassword(View(*kept.value().password), View(*c.password))) continue;
    }
    if (auto cleared = context.Clear(record.attributes); !cleared)
      return ToolFailure{std::move(cleared).error()};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ToolFailure> RunGitCredential(GitCredentialAction action, ByteSource& in,
                                            ByteSink& out) {
  auto input = ReadAllInput(in, kGitCredentialMaxBytes);
  if (!input) {
    // Longer than any message: the protocol's own line, which names git.
    if (std::holds_alternative<InputTooLarge>(input.error()))
      return ToolFailure{
          ToolInputError{GitCredentialFaultText({GitCredentialFault::kTooLarge, 0})}};
    return std::move(input).error();
  }
  const auto* chars = reinterpret_cast<const char*>(input.value().data());
  auto message = ParseGitCredential({chars, input.value().size()});
  if (!message) return ToolFailure{ToolInputError{GitCredentialFaultText(message.error())}};

  auto context = SecretContext::Open();
  if (!context) return ToolFailure{std::move(context).error()};
  switch (action) {
    case GitCredentialAction::kGet: return Get(message.value(), context.value(), out);
    case GitCredentialAction::kStore: return Store(message.value(), context.value());
    case GitCredentialAction::kErase: return Erase(message.value(), context.value());
  }
  return std::nullopt;
}

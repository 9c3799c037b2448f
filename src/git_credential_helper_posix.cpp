#include "git_credential_helper_posix.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

/// Whether every attribute of part is one of whole's.
bool Within(const SecretAttributes& part, const SecretAttributes& whole) {
  return std::all_of(part.begin(), part.end(), [&](const SecretAttribute& attribute) {
    return std::find(whole.begin(), whole.end(), attribute) != whole.end();
  });
}

/// Whether the record's own password is the one given. A look-up by the
/// record's attributes answers the most recent record that has them, which
/// may be another with more (a path): then this record's password cannot be
/// read now, and it does not count as the same.
Result<bool, ToolFailure> HoldsPassword(const SecretRecord& record, const SecureString& password,
                                        SecretContext& context) {
  auto stored = context.Lookup(record.attributes);
  if (!stored) return ToolFailure{std::move(stored).error()};
  if (!stored.value() || stored.value()->record.attributes.size() != record.attributes.size())
    return false;
  auto kept = ParseKeptFields(Chars(stored.value()->secret.text()));
  return kept && SamePassword(View(*kept.value().password), View(password));
}

std::optional<ToolFailure> Erase(const GitCredential& c, SecretContext& context) {
  if (!c.protocol && !c.host && !c.path && !c.username) return std::nullopt;
  if (!c.password) {
    if (auto cleared = context.Clear(Pattern(c)); !cleared)
      return ToolFailure{std::move(cleared).error()};
    return std::nullopt;
  }
  // Only records that hold the password go. Clearing a record's attributes
  // clears every record that has them and more, so a record goes only when
  // no record with more of them stays; a round clears what it can, and the
  // next sees the records the last one uncovered.
  for (bool clearedSome = true; clearedSome;) {
    clearedSome = false;
    auto found = context.Search(Pattern(c));
    if (!found) return ToolFailure{std::move(found).error()};
    const auto& records = found.value().records;
    std::vector<bool> holds(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      auto answer = HoldsPassword(records[i], *c.password, context);
      if (!answer) return std::move(answer).error();
      holds[i] = answer.value();
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!holds[i]) continue;
      bool coversAnother = false;
      for (std::size_t j = 0; j < records.size(); ++j)
        coversAnother = coversAnother || (!holds[j] && j != i &&
                                          Within(records[i].attributes, records[j].attributes));
      if (coversAnother) continue;
      auto cleared = context.Clear(records[i].attributes);
      if (!cleared) return ToolFailure{std::move(cleared).error()};
      clearedSome = clearedSome || cleared.value() > 0;
    }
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

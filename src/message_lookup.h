#pragma once
// How the messages room looks its texts up: a message id in the user's
// language (language.h), with its "%s" filled in, or in the form for a
// count; and the two number forms the texts show. Shared by messages.cpp,
// messages_details.cpp and messages_keys_posix.cpp; scripts/update-pot
// knows Text, Filled and Plural as the keywords that mark an id.

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "language.h"

/// A translated pattern with each "%s" replaced by the next value, in order;
/// a value's own text is never searched again.
inline std::string FillIn(std::string pattern, std::initializer_list<std::string_view> values) {
  std::size_t at = 0;
  for (const std::string_view value : values) {
    at = pattern.find("%s", at);
    if (at == std::string::npos) break;
    pattern.replace(at, 2, value);
    at += value.size();
  }
  return pattern;
}

/// The text of a message id in the user's language.
inline std::string Text(const char* id) { return Translate(id); }

/// The message id's text with its "%s" filled in by the values.
inline std::string Filled(const char* id, std::initializer_list<std::string_view> values) {
  return FillIn(Translate(id), values);
}

/// The text of a count: singular or plural, as the user's language counts,
/// with the count for its "%s".
inline std::string Plural(const char* singular, const char* plural, int count) {
  return FillIn(TranslatePlural(singular, plural, static_cast<unsigned long>(count)),
                {std::to_string(count)});
}

/// Permission bits as ls -n shows them: "0640"; with the type bits, six digits.
inline std::string OctalMode(long long mode, bool withType = false) {
  char text[16];
  const auto bits = static_cast<unsigned>(mode);
  if (withType)
    std::snprintf(text, sizeof text, "%06o", bits);
  else
    std::snprintf(text, sizeof text, "%04o", bits & 07777u);
  return text;
}

/// A code as the TPM's documents write it: "0x9A2".
inline std::string HexCode(long long code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(code));
  return text;
}

// The texts of pwprotect-keys's reports, by the rules of messages.cpp:
// English message ids looked up in the user's language (language.h), UTF-8
// handed on, the report encoding applied when they are written. Every value
// from the environment or the file system is shown escaped, so none can
// start a line of its own. "Preferred" is the name of the store's file and
// is never translated.

#include "messages_keys_posix.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "message_lookup.h"
#include "messages.h"

namespace {

// The columns a UTF-8 text takes on a terminal: one per letter, so a letter
// of two bytes ("ö") counts once. The catalogs' languages write no wide or
// combining letters.
std::size_t Shown(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string Padded(std::string text, std::size_t width) {
  const std::size_t shown = Shown(text);
  if (shown < width) text.append(width - shown, ' ');
  return text;
}

// The widest of texts, in columns.
std::size_t Widest(std::initializer_list<std::string_view> texts) {
  std::size_t widest = 0;
  for (std::string_view text : texts) widest = std::max(widest, Shown(text));
  return widest;
}

std::string MadeAt(const timespec& t) {
  tm parts{};
  gmtime_r(&t.tv_sec, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// What chose the store, as status names it.
std::string OriginText(StoreOrigin origin) {
  switch (origin) {
    case StoreOrigin::kXdgDataHome: return Text("from XDG_DATA_HOME");
    case StoreOrigin::kStateDirectory: return Text("from STATE_DIRECTORY");
    case StoreOrigin::kHome: return Text("from HOME");
    case StoreOrigin::kPasswdHome: return Text("home folder from the user database");
    case StoreOrigin::kCredential: break;
  }
  return Text("credential from CREDENTIALS_DIRECTORY, read-only");
}

std::string TpmLine(TpmAnswer answer, const std::string& text) {
  switch (answer) {
    case TpmAnswer::kReachable: return Filled("TPM: reachable through %s", {Escaped(text)});
    case TpmAnswer::kLibrariesMissing:
      // text is the refusal's detail, worded and its values escaped.
      return Filled("TPM: libraries missing (%s)", {text});
    case TpmAnswer::kUnreachable: break;
  }
  return Filled("TPM: not reachable through %s", {Escaped(text)});
}

}  // namespace

std::string StatusReport(const KeyPlace& place, TpmAnswer answer, const std::string& tpmText,
                         const std::vector<KeyStatus>& keys) {
  std::string text =
      Filled("Store: %s (%s)", {Escaped(place.path), OriginText(place.origin)}) + "\n" +
      TpmLine(answer, tpmText) + "\n";
  if (keys.empty()) return text + Text("No keys.") + "\n";
  // Each column as wide as its widest word in the user's language.
  const bool credential = place.origin == StoreOrigin::kCredential;
  const std::string fromCredential = Text("from the credential");
  const std::string sealed = Text("sealed"), unsealed = Text("unsealed");
  const std::string opens = Text("opens"), opensNot = Text("does not open");
  const std::size_t dateWidth =
      credential ? Widest({MadeAt({}), fromCredential}) : Shown(MadeAt({}));
  const std::size_t sealWidth = Widest({sealed, unsealed});
  const std::size_t openWidth = Widest({opens, opensNot});
  for (const KeyStatus& key : keys) {
    std::string line = FormatGuid(key.guid) + "  " +
                       Padded(credential ? fromCredential : MadeAt(key.made), dateWidth) + "  " +
                       Padded(key.sealed ? sealed : unsealed, sealWidth) + "  " +
                       Padded(key.opens ? opens : opensNot, openWidth);
    if (key.preferred) line += "  Preferred";
    while (line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  return text;
}

std::string RotateReport(const Guid& guid) {
  return Filled("New key %s, named in Preferred.", {FormatGuid(guid)}) + "\n";
}

std::string SealReport(int count) {
  return Plural("%s key sealed; new keys will be sealed.",
                "%s keys sealed; new keys will be sealed.", count) +
         "\n";
}

std::string ImportReport(const std::vector<ImportedKey>& keys) {
  const std::string what[] = {Text("added"), Text("restored"), Text("already present")};
  int counts[3] = {};
  std::string report;
  for (const ImportedKey& key : keys) {
    const auto outcome = static_cast<std::size_t>(key.outcome);
    report += FormatGuid(key.guid) + "  " + what[outcome] + "\n";
    ++counts[outcome];
  }
  return report +
         Filled("%s added, %s restored, %s already present.",
                {std::to_string(counts[0]), std::to_string(counts[1]), std::to_string(counts[2])}) +
         "\n";
}

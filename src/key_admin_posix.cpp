#include "key_admin_posix.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "hex.h"
#include "key_store_management_posix.h"
#include "platform.h"
#include "report.h"
#include "tpm_seal_posix.h"

namespace {

constexpr std::string_view kExportHeader = "pwprotect-keys 1";
// An export of many keys is still small; more than this is no export.
constexpr std::size_t kMaxImportSize = 1 << 20;

std::optional<Failure> WriteText(ByteSink& out, std::string_view text) {
  return CheckIo(out.Write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

std::string MadeAt(const timespec& t) {
  tm parts{};
  gmtime_r(&t.tv_sec, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

std::string Padded(std::string text, std::size_t width) {
  // The words are ASCII, except "öffnet", whose two-byte letter is counted
  // once.
  std::size_t shown = 0;
  for (unsigned char c : text) shown += (c & 0xC0) != 0x80;
  if (shown < width) text.append(width - shown, ' ');
  return text;
}

// Folder, TPM, then one line per key:
//   <guid>  <date made>  versiegelt|unversiegelt  öffnet|öffnet nicht  [Preferred]
std::optional<Failure> Status(const KeyStore& store, ByteSink& out) {
  auto keys = OpenAllKeys(store);
  if (!keys) return std::move(keys).error();
  auto preferred = store.PreferredGuid();
  if (!preferred) return std::move(preferred).error();
  std::string text = "Ablage: " + store.Folder() + "\n";
  {
    auto tpm = TpmSession::Connect();
    text += std::string("TPM: ") + (tpm ? "erreichbar" : "nicht erreichbar") + " über " +
            TpmTcti() + "\n";
  }
  if (keys.value().empty()) text += "Keine Schlüssel.\n";
  for (const OpenedKey& key : keys.value()) {
    std::string line = FormatGuid(key.entry.guid) + "  " + MadeAt(key.entry.made) + "  " +
                       Padded(key.entry.sealed ? "versiegelt" : "unversiegelt", 12) + "  ";
    if (key.failure) {
      line += "öffnet nicht";
    } else {
      line += Padded("öffnet", 12);
    }
    if (preferred.value() && *preferred.value() == key.entry.guid) line += "  Preferred";
    while (line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  return WriteText(out, ToReportEncoding(text));
}

std::optional<Failure> Rotate(const KeyStore& store, ByteSink& out) {
  auto guid = RotateKey(store);
  if (!guid) return std::move(guid).error();
  return WriteText(out, ToReportEncoding("Neuer Schlüssel " + FormatGuid(guid.value()) +
                                         ", in Preferred genannt.\n"));
}

std::optional<Failure> Seal(const KeyStore& store, ByteSink& out) {
  auto count = SealKeys(store);
  if (!count) return std::move(count).error();
  return WriteText(out, ToReportEncoding(std::to_string(count.value()) +
                                         " Schlüssel versiegelt; neue Schlüssel werden "
                                         "versiegelt.\n"));
}

std::optional<Failure> Export(const KeyStore& store, ByteSink& out, bool outIsTerminal) {
  if (outIsTerminal) return ServiceError{ServiceFailure::kTerminalOutput, 0, ""};
  auto opened = OpenAllKeys(store);
  if (!opened) return std::move(opened).error();
  auto preferred = store.PreferredGuid();
  if (!preferred) return std::move(preferred).error();
  KeyExport all{{}, preferred.value()};
  for (OpenedKey& key : opened.value()) {
    // An export that leaves a key out would pass for a backup.
    if (key.failure) return std::move(*key.failure);
    all.keys.push_back(MasterKey{key.entry.guid, std::move(key.key)});
  }
  const SecureString text = FormatKeyExport(all);
  return WriteText(out, text);
}

std::optional<Failure> Import(const KeyStore& store, ByteSource& in, ByteSink& out) {
  SecureBytes text;
  text.reserve(4096);
  SecretArray<4096> chunk;
  for (;;) {
    const auto got = in.Read({chunk.data(), chunk.size()});
    if (auto failure = CheckIo(got.status)) return failure;
    if (got.count == 0) break;
    text.insert(text.end(), chunk.data(), chunk.data() + got.count);
    if (text.size() > kMaxImportSize) break;
  }
  if (text.size() > kMaxImportSize)
    return ServiceError{ServiceFailure::kMalformedImport, 0, "zu lang"};
  auto parsed = ParseKeyExport(text);
  if (!parsed) return std::move(parsed).error();
  auto added = ImportKeys(store, parsed.value().keys, parsed.value().preferred);
  if (!added) return std::move(added).error();
  return WriteText(out,
                   ToReportEncoding(std::to_string(added.value()) + " Schlüssel hinzugefügt.\n"));
}

bool IsLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::optional<KeyCommand> ParseKeyCommand(std::string_view argument) {
  if (argument == "status") return KeyCommand::kStatus;
  if (argument == "rotate") return KeyCommand::kRotate;
  if (argument == "seal") return KeyCommand::kSeal;
  if (argument == "export") return KeyCommand::kExport;
  if (argument == "import") return KeyCommand::kImport;
  return std::nullopt;
}

std::optional<Failure> RunKeyCommand(KeyCommand command, ByteSource& in, ByteSink& out,
                                     bool outIsTerminal) {
  auto store = KeyStore::Locate();
  if (!store) return std::move(store).error();
  switch (command) {
    case KeyCommand::kStatus: return Status(store.value(), out);
    case KeyCommand::kRotate: return Rotate(store.value(), out);
    case KeyCommand::kSeal: return Seal(store.value(), out);
    case KeyCommand::kExport: return Export(store.value(), out, outIsTerminal);
    case KeyCommand::kImport: return Import(store.value(), in, out);
  }
  return std::nullopt;
}

SecureString FormatKeyExport(const KeyExport& keys) {
  SecureString text(kExportHeader);
  text += "\n";
  if (keys.preferred) text += "preferred " + FormatGuid(*keys.preferred) + "\n";
  for (const MasterKey& key : keys.keys) {
    SecureString hex = EncodeHexUpper<SecureString>(key.key);
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c; });
    text += "key ";
    text += FormatGuid(key.guid);
    text += " ";
    text += hex;
    text += "\n";
  }
  return text;
}

Result<KeyExport, ServiceError> ParseKeyExport(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto malformed = [](std::size_t line, const char* why) {
    return ServiceError{ServiceFailure::kMalformedImport, 0,
                        "Zeile " + std::to_string(line) + " " + why};
  };
  KeyExport parsed;
  std::size_t pos = 0;
  std::size_t number = 0;
  while (pos < text.size()) {
    ++number;
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) return malformed(number, "endet nicht mit einem Zeilenende");
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (number == 1) {
      if (line != kExportHeader) return malformed(number, "ist nicht „pwprotect-keys 1“");
      continue;
    }
    if (number == 2 && line.starts_with("preferred ")) {
      parsed.preferred = ParseGuid(line.substr(10));
      if (!parsed.preferred) return malformed(number, "nennt keine gültige GUID");
      continue;
    }
    // "key " <36> " " <128>
    if (line.size() != 4 + 36 + 1 + 128 || !line.starts_with("key ") || line[40] != ' ')
      return malformed(number, "ist keine Schlüsselzeile");
    const auto guid = ParseGuid(line.substr(4, 36));
    const std::string_view hex = line.substr(41);
    if (!guid || !IsLowerHex(hex)) return malformed(number, "ist keine Schlüsselzeile");
    if (!parsed.keys.empty() && FormatGuid(parsed.keys.back().guid) >= FormatGuid(*guid))
      return malformed(number, "steht nicht in GUID-Reihenfolge");
    auto key = DecodeHex(hex);
    if (!key) return malformed(number, "ist keine Schlüsselzeile");
    parsed.keys.push_back(MasterKey{*guid, std::move(*key)});
  }
  if (number == 0) return malformed(1, "fehlt");
  if (parsed.preferred &&
      std::none_of(parsed.keys.begin(), parsed.keys.end(),
                   [&](const MasterKey& k) { return k.guid == *parsed.preferred; }))
    return malformed(2, "nennt keinen Schlüssel des Exports");
  return parsed;
}

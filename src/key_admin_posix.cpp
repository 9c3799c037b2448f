#include "key_admin_posix.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "key_export.h"
#include "key_location_posix.h"
#include "key_store_management_posix.h"
#include "messages.h"
#include "output_check_posix.h"
#include "platform.h"
#include "report.h"
#include "tpm_seal_posix.h"
#include "tpm_session_posix.h"

namespace {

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

// What chose the store, as status names it.
const char* OriginText(StoreOrigin origin) {
  switch (origin) {
    case StoreOrigin::kXdgDataHome: return "aus XDG_DATA_HOME";
    case StoreOrigin::kStateDirectory: return "aus STATE_DIRECTORY";
    case StoreOrigin::kHome: return "aus HOME";
    case StoreOrigin::kPasswdHome: return "Heimatordner aus der Benutzerdatenbank";
    case StoreOrigin::kCredential: break;
  }
  return "Credential aus CREDENTIALS_DIRECTORY, nur lesbar";
}

// Folder and what chose it, TPM, then one line per key:
//   <guid>  <date made>  versiegelt|unversiegelt  öffnet|öffnet nicht  [Preferred]
// A credential carries no dates (its file is as old as the service's
// start): its keys say where they come from in the date's place. Every
// value from the environment or the file system is shown escaped, so none
// can start a line of its own.
std::optional<Failure> Status(const KeySource& keySource, ByteSink& out) {
  auto opened = keySource.OpenAll();
  if (!opened) return std::move(opened).error();
  const auto& [keys, preferred] = opened.value();
  // A key that could not be tried for want of memory or descriptors is not
  // one that does not open: the run refuses instead of listing it so.
  for (const OpenedKey& key : keys)
    if (key.failure && key.failure->kind == ServiceFailure::kNoResource) return *key.failure;
  const KeyPlace place = keySource.Place();
  const bool credential = place.origin == StoreOrigin::kCredential;
  std::string text = "Ablage: " + Escaped(place.path) + " (" + OriginText(place.origin) + ")\n";
  {
    auto tpm = TpmSession::Connect();
    // A run short of a thread or descriptors cannot tell whether the TPM
    // answers: it refuses rather than call the TPM unreachable.
    if (!tpm && tpm.error().kind == ServiceFailure::kNoResource) return std::move(tpm).error();
    if (tpm)
      text += "TPM: erreichbar über " + Escaped(TpmTcti()) + "\n";
    else if (tpm.error().kind == ServiceFailure::kTpmLibrariesMissing)
      text += "TPM: Bibliotheken fehlen (" + Escaped(tpm.error().detail) + ")\n";
    else
      text += "TPM: nicht erreichbar über " + Escaped(TpmTcti()) + "\n";
  }
  if (keys.empty()) text += "Keine Schlüssel.\n";
  const std::size_t dateWidth = MadeAt({}).size();
  for (const OpenedKey& key : keys) {
    const std::string made =
        credential ? Padded("aus dem Credential", dateWidth) : MadeAt(key.entry.made);
    std::string line = FormatGuid(key.entry.guid) + "  " + made + "  " +
                       Padded(key.entry.sealed ? "versiegelt" : "unversiegelt", 12) + "  ";
    if (key.failure) {
      line += "öffnet nicht";
    } else {
      line += Padded("öffnet", 12);
    }
    if (preferred && *preferred == key.entry.guid) line += "  Preferred";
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

std::optional<Failure> Export(const KeySource& keySource, ByteSink& out,
                              const KeyStreams& streams) {
  if (streams.outRefusal) return *streams.outRefusal;
  auto opened = keySource.OpenAll();
  if (!opened) return std::move(opened).error();
  KeyExport all{{}, opened.value().preferred};
  for (OpenedKey& key : opened.value().keys) {
    // An export that leaves a key out would pass for a backup.
    if (key.failure) return std::move(*key.failure);
    all.keys.push_back(MasterKey{key.entry.guid, std::move(key.key)});
  }
  const SecureString text = FormatKeyExport(all);
  // Never a backup that import would refuse.
  if (text.size() > kMaxKeyExportSize)
    return KeyCommandError{KeyCommandRefusal::kExportTooLarge,
                           static_cast<int>(kMaxKeyExportSize >> 20), ""};
  return WriteText(out, text);
}

std::optional<Failure> Import(const KeyStore& store, ByteSource& in, ByteSink& out,
                              const KeyStreams& streams) {
  // Typed or pasted keys would stay on the screen: the terminal echoes them.
  if (streams.inIsTerminal) return KeyCommandError{KeyCommandRefusal::kTerminalInput, 0, ""};
  SecureBytes text;
  text.reserve(4096);
  SecretArray<4096> chunk;
  for (;;) {
    const auto got = in.Read({chunk.data(), chunk.size()});
    if (auto failure = CheckIo(got.status)) return failure;
    if (got.count == 0) break;
    text.insert(text.end(), chunk.data(), chunk.data() + got.count);
    if (text.size() > kMaxKeyExportSize) break;  // enough to know it is too long
  }
  auto parsed = ParseKeyExport(text);
  if (!parsed) return std::move(parsed).error();
  auto imported = ImportKeys(store, parsed.value().keys, parsed.value().preferred);
  if (!imported) return std::move(imported).error();
  // One line per key, then the counts:
  //   <guid>  hinzugefügt|wiederhergestellt|schon vorhanden
  constexpr const char* kWhat[] = {"hinzugefügt", "wiederhergestellt", "schon vorhanden"};
  int counts[3] = {};
  std::string report;
  for (const ImportedKey& key : imported.value()) {
    const auto what = static_cast<std::size_t>(key.outcome);
    report += FormatGuid(key.guid) + "  " + kWhat[what] + "\n";
    ++counts[what];
  }
  report += std::to_string(counts[0]) + " hinzugefügt, " + std::to_string(counts[1]) +
            " wiederhergestellt, " + std::to_string(counts[2]) + " schon vorhanden.\n";
  return WriteText(out, ToReportEncoding(report));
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

KeyStreams StandardKeyStreams() {
  KeyStreams streams;
  streams.inIsTerminal = isatty(STDIN_FILENO) == 1;
  streams.outRefusal = JudgeKeyOutput(STDOUT_FILENO);
  return streams;
}

std::optional<Failure> RunKeyCommand(KeyCommand command, ByteSource& in, ByteSink& out,
                                     const KeyStreams& streams) {
  auto located = LocateKeys();
  if (!located) return std::move(located).error();
  if (command == KeyCommand::kStatus) return Status(located.value().source(), out);
  if (command == KeyCommand::kExport) return Export(located.value().source(), out, streams);
  // Keys from a credential change where they were exported, never here:
  // refused before anything is read.
  if (const KeyCredential* credential = located.value().credential()) return credential->ReadOnly();
  const KeyStore& store = *located.value().store();
  switch (command) {
    case KeyCommand::kRotate: return Rotate(store, out);
    case KeyCommand::kSeal: return Seal(store, out);
    case KeyCommand::kImport: return Import(store, in, out, streams);
    case KeyCommand::kStatus:
    case KeyCommand::kExport: break;
  }
  return std::nullopt;
}

#include "keys_command_posix.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "key_export.h"
#include "key_location_posix.h"
#include "key_store_changes_posix.h"
#include "messages_details.h"
#include "messages_keys_posix.h"
#include "output_check_posix.h"
#include "platform.h"
#include "report.h"
#include "tpm_session_posix.h"

namespace {

std::optional<Failure> WriteText(ByteSink& out, std::string_view text) {
  return CheckIo(out.Write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

// The store, the TPM, then one line per key (messages_keys_posix.h).
std::optional<Failure> Status(const KeySource& keySource, const TpmSettings& tpmSettings,
                              ByteSink& out) {
  auto opened = keySource.OpenAll();
  if (!opened) return std::move(opened).error();
  const auto& [keys, preferred] = opened.value();
  // A key that could not be tried for want of memory or descriptors is not
  // one that does not open: the run refuses instead of listing it so.
  for (const OpenedKey& key : keys)
    if (key.failure && key.failure->kind == ServiceFailure::kNoResource) return *key.failure;
  TpmAnswer answer = TpmAnswer::kReachable;
  std::string tpmText = tpmSettings.tcti;
  {
    auto tpm = TpmSession::Connect(tpmSettings);
    // A run short of a thread or descriptors cannot tell whether the TPM
    // answers: it refuses rather than call the TPM unreachable.
    if (!tpm && tpm.error().kind == ServiceFailure::kNoResource) return std::move(tpm).error();
    if (!tpm && tpm.error().kind == ServiceFailure::kTpmLibrariesMissing) {
      answer = TpmAnswer::kLibrariesMissing;
      tpmText = DetailText(tpm.error().detail);
    } else if (!tpm) {
      answer = TpmAnswer::kUnreachable;
    }
  }
  std::vector<KeyStatus> shown;
  for (const OpenedKey& key : keys)
    shown.push_back({key.entry.guid, key.entry.made, key.entry.sealed, !key.failure,
                     preferred && *preferred == key.entry.guid});
  return WriteText(out, ToReportEncoding(StatusReport(keySource.Place(), answer, tpmText, shown)));
}

std::optional<Failure> Rotate(const KeyStore& store, ByteSink& out) {
  auto guid = RotateKey(store);
  if (!guid) return std::move(guid).error();
  return WriteText(out, ToReportEncoding(RotateReport(guid.value())));
}

std::optional<Failure> Seal(const KeyStore& store, ByteSink& out) {
  auto count = SealKeys(store);
  if (!count) return std::move(count).error();
  return WriteText(out, ToReportEncoding(SealReport(count.value())));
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
                           static_cast<int>(kMaxKeyExportSize >> 20), {}};
  return WriteText(out, text);
}

std::optional<Failure> Import(const KeyStore& store, ByteSource& in, ByteSink& out,
                              const KeyStreams& streams) {
  // Typed or pasted keys would stay on the screen: the terminal echoes them.
  if (streams.inIsTerminal) return KeyCommandError{KeyCommandRefusal::kTerminalInput, 0, {}};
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
  return WriteText(out, ToReportEncoding(ImportReport(imported.value())));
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
  // The environment, read once for the whole run.
  const ServiceEnvironment env = ReadServiceEnvironment();
  auto located = LocateKeys(env);
  if (!located) return std::move(located).error();
  if (command == KeyCommand::kStatus) return Status(located.value().source(), env.tpm, out);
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

#pragma once
// The reports and status lines of pwprotect-keys, made from the facts
// keys_command_posix.cpp hands up (paths, GUIDs, dates, counts, the TCTI, what
// chose the store), in UTF-8 and in the user's language, like messages.h.

#include <time.h>

#include <string>
#include <vector>

#include "guid.h"
#include "key_source_posix.h"
#include "key_store_changes_posix.h"

/// What status learnt of the TPM: it answers through the TCTI, or its
/// libraries are missing (detail names them), or nothing answers there.
enum class TpmAnswer { kReachable, kLibrariesMissing, kUnreachable };

/// One key as status lists it.
struct KeyStatus {
  Guid guid;
  timespec made{};   // unused for a credential's keys
  bool sealed = false;
  bool opens = false;
  bool preferred = false;
};

/// The store line, the TPM line (tcti or detail, as answer says), then one
/// line per key, or a line that says there are none:
///   <guid>  <date made>  sealed|unsealed  opens|does not open  [Preferred]
/// A credential's keys say where they come from in the date's place. The
/// columns line up by the letters shown, in every language.
std::string StatusReport(const KeyPlace& place, TpmAnswer answer, const std::string& tpmText,
                         const std::vector<KeyStatus>& keys);

/// The line rotate prints: the new key, named in Preferred.
std::string RotateReport(const Guid& guid);

/// The line seal prints: how many keys it sealed now.
std::string SealReport(int count);

/// One line per imported key with what import did with it, then the counts.
std::string ImportReport(const std::vector<ImportedKey>& keys);

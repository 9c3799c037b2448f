#pragma once
// The changes pwprotect-keys makes to the key store: a new key, every key
// sealed to the TPM, keys imported. They take the store folder only, as a
// credential is never changed. Each change holds the store's FolderLock from
// start to end.

#include <optional>
#include <vector>

#include "failure.h"
#include "guid.h"
#include "key_store_posix.h"
#include "result.h"
#include "secure_buffer.h"

/// A new key in the form of the one Preferred names (sealed or plain),
/// then named in Preferred. Earlier keys stay.
Result<Guid, ServiceError> RotateKey(const KeyStore& store);

/// Replaces every plain key by its sealed form; a store without keys gets
/// a sealed one. Returns how many keys were sealed now.
Result<int, ServiceError> SealKeys(const KeyStore& store);

/// What import did with a key of the export.
enum class ImportOutcome {
  kAdded,     // the store lacked it
  kRestored,  // its file did not open on this machine and was replaced
  kPresent,   // the store holds it already
};

struct ImportedKey {
  Guid guid;
  ImportOutcome outcome;
};

/// Adds every key the store lacks, and restores every key whose file this
/// machine's TPM cannot unseal (another TPM's, as after a TPM clear or a
/// new board): the file is replaced by the imported key. Both are sealed
/// when the store is. A key that opens is never replaced: one that opens to
/// other bytes is a conflict (kImportConflict, naming it), and a key that
/// does not open for a passing reason (the TPM unreachable, busy) refuses
/// the import too; every key is judged before anything is written, so
/// either refusal changes nothing. preferred is named when the store names
/// none. Returns each key's outcome, in the export's order.
Result<std::vector<ImportedKey>, Failure> ImportKeys(const KeyStore& store,
                                                     const std::vector<MasterKey>& keys,
                                                     const std::optional<Guid>& preferred);

#pragma once
// The management pwprotect-keys drives on the key store: every key opened,
// a new key, every key sealed to the TPM, keys imported. Each change holds
// the store's FolderLock from start to end.

#include <optional>
#include <vector>

#include "failure.h"
#include "guid.h"
#include "key_store_posix.h"
#include "result.h"
#include "secure_buffer.h"

/// A listed key and its content, or why it does not open now.
struct OpenedKey {
  KeyEntry entry;
  SecureBytes key;
  std::optional<ServiceError> failure;
};

/// Every key, opened where it opens now (one TPM connection for all); none
/// when the store does not exist.
Result<std::vector<OpenedKey>, ServiceError> OpenAllKeys(const KeyStore& store);

/// A new key in the form of the one Preferred names (sealed or plain),
/// then named in Preferred. Earlier keys stay.
Result<Guid, ServiceError> RotateKey(const KeyStore& store);

/// Replaces every plain key by its sealed form; a store without keys gets
/// a sealed one. Returns how many keys were sealed now.
Result<int, ServiceError> SealKeys(const KeyStore& store);

/// Adds every key the store lacks (sealed when the store is), never
/// replacing one; preferred is named when the store names none. Returns
/// how many were added.
Result<int, ServiceError> ImportKeys(const KeyStore& store, const std::vector<MasterKey>& keys,
                                     const std::optional<Guid>& preferred);

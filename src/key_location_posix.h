#pragma once
// Where a run's keys are, decided once at its start: a credential, or the
// store folder below the first data home that applies.

#include <optional>
#include <utility>

#include "failure.h"
#include "key_credential_posix.h"
#include "key_source_posix.h"
#include "key_store_posix.h"
#include "result.h"
#include "service_environment_posix.h"

/// The keys of a run: the store folder, or a credential, which nothing
/// changes.
class LocatedKeys {
 public:
  explicit LocatedKeys(KeyStore store) : store_(std::move(store)) {}
  explicit LocatedKeys(KeyCredential credential) : credential_(std::move(credential)) {}

  /// What every run reads, whichever it is.
  const KeySource& source() const {
    if (store_) return *store_;
    return *credential_;
  }

  /// The store folder; null when the keys come from a credential.
  const KeyStore* store() const { return store_ ? &*store_ : nullptr; }

  /// The credential; null when the keys come from the store folder.
  const KeyCredential* credential() const { return credential_ ? &*credential_ : nullptr; }

 private:
  std::optional<KeyStore> store_;
  std::optional<KeyCredential> credential_;
};

/// The keys of this run, from the first that applies, and only from that
/// one, so that a store never moves: a credential in $CREDENTIALS_DIRECTORY;
/// $XDG_DATA_HOME if absolute; the first absolute folder in $STATE_DIRECTORY
/// when HOME is unset, empty or "/" (a systemd service with DynamicUser= or
/// without User=); $HOME/.local/share; the same below the effective user's
/// home from the password database. kNoStorePlace when none is known. The
/// settings come from env alone, read when the run or the context began;
/// the store carries env's TPM settings to wherever it meets a sealed key.
Result<LocatedKeys, ServiceError> LocateKeys(const ServiceEnvironment& env);

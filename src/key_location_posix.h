#pragma once
// Where a run's keys are, decided once at its start: a credential, or the
// store folder below the first data home that applies.

#include <variant>

#include "failure.h"
#include "key_credential_posix.h"
#include "key_source_posix.h"
#include "key_store_posix.h"
#include "result.h"

/// The keys of a run: the store folder, or a credential, which nothing
/// changes.
struct LocatedKeys {
  std::variant<KeyStore, KeyCredential> keys;

  /// What every run reads, whichever it is.
  const KeySource& source() const {
    return std::visit([](const auto& found) -> const KeySource& { return found; }, keys);
  }
};

/// The keys of this run, from the first that applies, and only from that
/// one, so that a store never moves: a credential in $CREDENTIALS_DIRECTORY;
/// $XDG_DATA_HOME if absolute; the first absolute folder in $STATE_DIRECTORY
/// when HOME is unset, empty or "/" (a systemd service with DynamicUser= or
/// without User=); $HOME/.local/share; the same below the effective user's
/// home from the password database. kNoStorePlace when none is known.
Result<LocatedKeys, ServiceError> LocateKeys();

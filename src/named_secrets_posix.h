#pragma once
// The named secrets of a context's user (docs/library.md, "Named
// secrets"): one record per file in the folder "secrets" beside the key
// store folder,
//   <data home>/pwprotect/secrets/<32 hex digits>   mode 0600
// reached by the key store's walk and checks and located by its rules. A
// file's name is random, never derived from what it holds, and the whole
// record (secret_record.h) is one blob protected with the user's preferred
// key, with the library's own entropy and a description that says nothing:
// the folder shows how many records there are and their sizes.
//
// Changes (store, clear) hold the folder's FolderLock, the lock the sweep
// of temporary files takes, so that parallel changes are made one after the
// other; a record is written under a temporary name (or none), synced, and
// then linked or renamed into place, and the folder synced. Readers take no
// lock: a record's name leads to a whole record or to none. A record that
// does not open (damaged, another user's, its key gone) is passed over and
// counted; the others are served.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "failure.h"
#include "result.h"
#include "secret_record.h"
#include "secure_buffer.h"

struct pwp_context;

/// What the named secrets refuse: the service's refusals (the store, the
/// keys, the system) and their own.
using SecretsFailure = std::variant<ServiceError, SecretsError>;

/// A record found: its plaintext and its fields viewing it.
struct FoundRecord {
  SecureBytes plaintext;
  RecordView view;
};

/// What a look-up or search found: the records that match, most recently
/// modified first, and how many records did not open.
struct FoundRecords {
  std::vector<FoundRecord> records;
  std::size_t unreadable = 0;
};

/// How much of the matches a search keeps.
enum class Keep {
  kNewestWithSecret,  // the most recently modified match, secret and all
  kAllWithoutSecret,  // every match, each without its secret
};

/// Stores secret under attributes (sorted and checked by SortAttributes)
/// with label, replacing the record with exactly these attributes, whose
/// created time it keeps.
std::optional<SecretsFailure> StoreSecret(pwp_context& context,
                                          std::span<const AttributeView> attributes,
                                          std::string_view label,
                                          std::span<const std::uint8_t> secret);

/// The records query (sorted and checked) matches.
Result<FoundRecords, SecretsFailure> FindSecrets(pwp_context& context,
                                                 std::span<const AttributeView> query, Keep keep);

/// Removes every record query (sorted and checked) matches; how many.
Result<std::size_t, SecretsFailure> ClearSecrets(pwp_context& context,
                                                 std::span<const AttributeView> query);

/*
 * Serves master keys from one file in the export format. Find reads the file under a size limit,
 * parses it and moves the result into the object; the lookups then work on that parsed copy alone,
 * so a later change to the file does not show. PreferredKey runs through PreferredGuid and
 * KeyByGuid and passes on the first refusal.
 */
#include "key_credential_posix.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "safe_walk_posix.h"
#include "store_files_posix.h"

namespace {

// The credential's name in the credentials folder.
constexpr const char* kCredentialName = "pwprotect-keys";

}  // namespace

Result<std::optional<KeyCredential>, ServiceError> KeyCredential::Find(const std::string& folder) {
  std::string path = CleanPath(folder + "/" + kCredentialName);
  auto file = ReadHandedFile(path, kMaxKeyExportSize);
  if (!file) return std::move(file).error();
  // An absent file is a success holding an empty optional, so the caller can tell it from a file
  // that is refused.
  if (!file.value()) return std::optional<KeyCredential>();
  auto keys = ParseKeyExport(file.value()->content);
  if (!keys)
    return ServiceError{ServiceFailure::kMalformedCredential, 0,
                        Detail(keys.error().detail).Then({DetailKind::kInFile, path})};
  return std::optional<KeyCredential>(
      KeyCredential(std::move(path), std::move(keys).value(), file.value()->modified));
}

Result<MasterKey, ServiceError> KeyCredential::PreferredKey() const {
  auto guid = PreferredGuid();
  if (!guid) return std::move(guid).error();
  return KeyByGuid(guid.value());
}

Result<Guid, ServiceError> KeyCredential::PreferredGuid() const {
  if (!keys_.preferred)
    return ServiceError{ServiceFailure::kKeyMissing, ENOENT,
                        {DetailKind::kNoPreferredKey, path_}};
  const Guid& guid = *keys_.preferred;
  if (std::none_of(keys_.keys.begin(), keys_.keys.end(),
                   [&](const MasterKey& key) { return key.guid == guid; }))
    return ServiceError{
        ServiceFailure::kKeyMissing, ENOENT, {DetailKind::kLacksKey, path_, FormatGuid(guid)}};
  return guid;
}

Result<MasterKey, ServiceError> KeyCredential::KeyByGuid(const Guid& guid) const {
  for (const MasterKey& key : keys_.keys) {
    // The key bytes are copied, so the object keeps its own and can answer the same question
    // again.
    if (key.guid == guid) return MasterKey{guid, SecureBytes(key.key.begin(), key.key.end())};
  }
  return ServiceError{ServiceFailure::kKeyMissing, ENOENT,
                      {DetailKind::kLacksKey, path_, FormatGuid(guid)}};
}

Result<OpenedKeys, ServiceError> KeyCredential::OpenAll() const {
  OpenedKeys opened{{}, keys_.preferred};
  // The export format holds no date per key, so each entry takes the file's modification time. The
  // false marks it as not sealed, and the empty failure as opened.
  for (const MasterKey& key : keys_.keys)
    opened.keys.push_back(OpenedKey{KeyEntry{key.guid, modified_, false},
                                    SecureBytes(key.key.begin(), key.key.end()), std::nullopt});
  return opened;
}

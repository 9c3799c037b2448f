#include "named_secrets_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "crypto.h"
#include "hex.h"
#include "key_location_posix.h"
#include "library_context_posix.h"
#include "safe_walk_posix.h"
#include "store_files_posix.h"
#include "unique_fd.h"

namespace {

constexpr const char* kFolderName = "secrets";
constexpr std::size_t kNameBytes = 16;  // a record's name: 32 hex digits of random
// The most a record file holds: the largest record and the blob around it
// (its header, salts, description, padding and signature).
constexpr std::size_t kLargestRecordFile = kLargestRecord + 4096;
// Mixed into every record's blob, so that a blob of pwprotect's or a
// caller's own is never taken for a record, nor a record opened as one.
constexpr std::string_view kEntropyText = "pwprotect named secret record";
// A blob's description is not encrypted: it says nothing.
constexpr std::u16string_view kDescription = u"";

std::span<const std::uint8_t> Entropy() {
  return {reinterpret_cast<const std::uint8_t*>(kEntropyText.data()), kEntropyText.size()};
}

bool IsRecordName(std::string_view name) {
  return name.size() == 2 * kNameBytes &&
         name.find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
}

Result<std::string, ServiceError> NewRecordName() {
  std::array<std::uint8_t, kNameBytes> random{};
  if (const int e = FillRandom(random); e != 0) return SystemError(e, {DetailKind::kRandomSource});
  return EncodeHexUpper(random);
}

RecordTime Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

bool Newer(const RecordView& a, const RecordView& b) {
  if (a.modified != b.modified) return a.modified > b.modified;
  return a.created > b.created;
}

// The secrets folder, open, with the folders made on the way to it (taken
// away again while empty when it goes).
struct Folder {
  MadeFolders made;
  UniqueFd dir;
  std::string path;

  std::string PathOf(const std::string& name) const { return path + "/" + name; }
};

std::string FolderPath(const KeyStore& store) {
  return CleanPath(ParentOf(store.Place().path) + "/" + kFolderName);
}

bool SaysReadOnly(int code) { return code == EROFS || code == EACCES || code == EPERM; }

// A refusal on the way to the folder a change writes in: the store's place
// refusal, or, where the place cannot be written, the refusal of a
// read-only store.
SecretsFailure WritingRefusal(const KeyStore& store, ServiceError error) {
  ServiceError placed = store.AsNoPlace(std::move(error));
  if (placed.kind == ServiceFailure::kNoStorePlace && SaysReadOnly(placed.code))
    return SecretsError{SecretsRefusal::kReadOnlyStore, 0, 0, std::move(placed.detail)};
  return placed;
}

// The folder as a reader finds it; empty when it is not there.
Result<std::optional<Folder>, ServiceError> OpenFolder(const KeyStore& store) {
  auto home = WalkToFolder(store.DataHome());
  if (!home) return store.AsNoPlace(std::move(home).error());
  if (!home.value().missing.empty()) return std::optional<Folder>();
  const std::string path = FolderPath(store);
  UniqueFd dir = std::move(home.value().fd);
  for (const auto& [name, at] : {std::pair{"pwprotect", ParentOf(path)}, {kFolderName, path}}) {
    auto next = OpenCheckedFolder(dir.get(), name, at);
    if (!next) return store.AsNoPlace(std::move(next).error());
    if (!next.value()) return std::optional<Folder>();
    dir = std::move(*next.value());
  }
  return std::optional<Folder>(Folder{{}, std::move(dir), path});
}

// The folder for a change: made where missing, and refused as read-only
// where it cannot be written.
Result<Folder, SecretsFailure> WritableFolder(const KeyStore& store) {
  Folder folder;
  folder.path = FolderPath(store);
  auto home = WalkToFolder(store.DataHome(), &folder.made);
  if (!home) return WritingRefusal(store, std::move(home).error());
  if (!home.value().procLink.empty()) {
    // Nothing is made below a /proc link: the folder is there, or refused.
    auto there = OpenFolder(store);
    if (!there) return std::move(there).error();
    if (!there.value())
      return WritingRefusal(store, SystemError(ENOENT, {DetailKind::kMissing, folder.path}));
    folder.dir = std::move(there.value()->dir);
  } else {
    auto app = MakeCheckedFolder(std::move(home.value().fd), "pwprotect", ParentOf(folder.path),
                                 folder.made);
    if (!app) return WritingRefusal(store, std::move(app).error());
    auto dir = MakeCheckedFolder(std::move(app).value(), kFolderName, folder.path, folder.made);
    if (!dir) return WritingRefusal(store, std::move(dir).error());
    folder.dir = std::move(dir).value();
  }
  int code = 0;
  struct statvfs mount;
  if (fstatvfs(folder.dir.get(), &mount) == 0 && (mount.f_flag & ST_RDONLY) != 0)
    code = EROFS;
  else if (faccessat(folder.dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
    code = errno;
  if (code != 0)
    return WritingRefusal(store, SystemError(code, {DetailKind::kCannotWrite, folder.path}));
  return folder;
}

// A record read: found, gone since the folder was listed, or passed over.
struct Reading {
  std::optional<FoundRecord> record;
  bool unreadable = false;
};

// Whether a refusal to open a record's blob is the record's own (damaged,
// another user's, made with a key this store lacks or cannot unseal),
// rather than the store's or the system's.
bool RecordsOwn(ServiceFailure failure) {
  return failure == ServiceFailure::kNotOpened || failure == ServiceFailure::kMalformedBlob ||
         failure == ServiceFailure::kKeyMissing || failure == ServiceFailure::kNotUnsealed;
}

Result<Reading, ServiceError> ReadRecord(pwp_context& context, const Folder& folder,
                                         const std::string& name) {
  auto file =
      ReadCheckedFile(folder.dir.get(), name, folder.PathOf(name), {0, kLargestRecordFile});
  if (!file) {
    // A file that fails the checks is the record's fault; a shortage is not.
    if (file.error().kind == ServiceFailure::kNoResource) return std::move(file).error();
    return Reading{std::nullopt, true};
  }
  if (!file.value()) return Reading{};
  auto opened = context.Unprotect(file.value()->content, Entropy());
  if (!opened) {
    if (!RecordsOwn(opened.error().kind)) return std::move(opened).error();
    return Reading{std::nullopt, true};
  }
  FoundRecord found{std::move(opened.value().data), {}};
  auto view = ParseRecord(found.plaintext);
  if (!view) return Reading{std::nullopt, true};
  found.view = std::move(*view);
  return Reading{std::move(found)};
}

// Reads every record in the folder, handing each that opens to visit with
// its name; counts the others in unreadable.
template <class Visit>
std::optional<ServiceError> EachRecord(pwp_context& context, const Folder& folder,
                                       std::size_t& unreadable, Visit&& visit) {
  auto names = FolderEntries(folder.dir.get(), folder.path);
  if (!names) return std::move(names).error();
  for (const std::string& name : names.value()) {
    if (!IsRecordName(name)) continue;
    auto read = ReadRecord(context, folder, name);
    if (!read) return std::move(read).error();
    if (read.value().unreadable) ++unreadable;
    if (read.value().record) visit(name, std::move(*read.value().record));
  }
  return std::nullopt;
}

// The record without its secret, viewing a plaintext of its own.
FoundRecord WithoutSecret(const FoundRecord& record) {
  RecordView fields = record.view;
  fields.secret = {};
  FoundRecord stripped{EncodeRecord(fields), {}};
  stripped.view = *ParseRecord(stripped.plaintext);
  return stripped;
}

// The folder and its lock for a change, with the temporary files a crash
// left swept first.
struct Change {
  Folder folder;
  std::optional<FolderLock> lock;
};

Result<Change, SecretsFailure> BeginChange(const LocatedKeys& located) {
  if (const KeyCredential* credential = located.credential())
    return SecretsError{SecretsRefusal::kCredentialOnly, 0, 0,
                        {DetailKind::kPath, credential->Place().path}};
  const KeyStore& store = *located.store();
  auto folder = WritableFolder(store);
  if (!folder) return std::move(folder).error();
  Change change{std::move(folder).value(), std::nullopt};
  const Folder& f = change.folder;
  if (auto bad = RemoveTemporaryFiles(f.dir.get(), f.path)) return std::move(*bad);
  auto lock = FolderLock::Take(f.dir.get(), f.path);
  if (!lock) return std::move(lock).error();
  change.lock.emplace(std::move(lock).value());
  return change;
}

}  // namespace

std::optional<SecretsFailure> StoreSecret(pwp_context& context,
                                          std::span<const AttributeView> attributes,
                                          std::string_view label,
                                          std::span<const std::uint8_t> secret) {
  const RecordTime now = Now();
  RecordView fields{now, now, {attributes.begin(), attributes.end()}, label, secret};
  if (const std::size_t size = EncodedRecordSize(fields); size > kLargestRecord)
    return SecretsError{SecretsRefusal::kTooLarge, static_cast<long long>(size),
                        static_cast<long long>(kLargestRecord), {}};
  auto located = LocateKeys(context.Environment());
  if (!located) return std::move(located).error();
  auto change = BeginChange(located.value());
  if (!change) return std::move(change).error();
  const Folder& folder = change.value().folder;

  // The records with exactly these attributes: one, unless a change was
  // cut short in a way no run of this code leaves.
  std::vector<std::string> same;
  std::optional<RecordView> newest;
  std::size_t unreadable = 0;
  if (auto bad = EachRecord(context, folder, unreadable,
                            [&](const std::string& name, FoundRecord&& record) {
                              if (!SameAttributes(record.view, attributes)) return;
                              if (!newest || Newer(record.view, *newest)) {
                                same.insert(same.begin(), name);
                                newest = record.view;
                                fields.created = record.view.created;
                              } else {
                                same.push_back(name);
                              }
                            }))
    return std::move(*bad);

  const SecureBytes plaintext = EncodeRecord(fields);
  auto blob = context.Protect(plaintext, kDescription, Entropy());
  if (!blob) return std::move(blob).error();
  const std::string target = same.empty() ? std::string() : same.front();
  auto pending = PendingFile::Written(folder.dir.get(), folder.path, blob.value(),
                                      folder.PathOf(target.empty() ? "*" : target));
  if (!pending) return std::move(pending).error();
  if (!target.empty()) {
    if (const int e = pending.value().ReplaceAs(target))
      return SystemError(e, {DetailKind::kCannotReplace, folder.PathOf(target)});
    for (std::size_t i = 1; i < same.size(); ++i) unlinkat(folder.dir.get(), same[i].c_str(), 0);
  } else {
    for (;;) {
      auto name = NewRecordName();
      if (!name) return std::move(name).error();
      const int e = pending.value().LinkAs(name.value());
      if (e == 0) break;
      if (e != EEXIST) return SystemError(e, {DetailKind::kCannotCreate, folder.PathOf(name.value())});
    }
  }
  if (auto bad = SyncFolder(folder.dir.get(), folder.path)) return std::move(*bad);
  return std::nullopt;
}

Result<FoundRecords, SecretsFailure> FindSecrets(pwp_context& context,
                                                 std::span<const AttributeView> query, Keep keep) {
  auto located = LocateKeys(context.Environment());
  if (!located) return std::move(located).error();
  FoundRecords found;
  // A credential is the whole key store of its run: it keeps no records.
  const KeyStore* store = located.value().store();
  if (store == nullptr) return found;
  auto folder = OpenFolder(*store);
  if (!folder) return std::move(folder).error();
  if (!folder.value()) return found;
  auto bad = EachRecord(context, *folder.value(), found.unreadable,
                        [&](const std::string&, FoundRecord&& record) {
                          if (!Matches(record.view, query)) return;
                          if (keep == Keep::kAllWithoutSecret) {
                            found.records.push_back(WithoutSecret(record));
                          } else if (found.records.empty()) {
                            found.records.push_back(std::move(record));
                          } else if (Newer(record.view, found.records.front().view)) {
                            found.records.front() = std::move(record);
                          }
                        });
  if (bad) return std::move(*bad);
  std::sort(found.records.begin(), found.records.end(),
            [](const FoundRecord& a, const FoundRecord& b) { return Newer(a.view, b.view); });
  return found;
}

Result<std::size_t, SecretsFailure> ClearSecrets(pwp_context& context,
                                                 std::span<const AttributeView> query) {
  auto located = LocateKeys(context.Environment());
  if (!located) return std::move(located).error();
  auto change = BeginChange(located.value());
  if (!change) return std::move(change).error();
  const Folder& folder = change.value().folder;
  std::vector<std::string> matching;
  std::size_t unreadable = 0;
  if (auto bad = EachRecord(context, folder, unreadable,
                            [&](const std::string& name, FoundRecord&& record) {
                              if (Matches(record.view, query)) matching.push_back(name);
                            }))
    return std::move(*bad);
  std::size_t cleared = 0;
  for (const std::string& name : matching) {
    if (unlinkat(folder.dir.get(), name.c_str(), 0) == 0) {
      ++cleared;
    } else if (errno != ENOENT) {
      return SystemError(errno, {DetailKind::kCannotRemove, folder.PathOf(name)});
    }
  }
  if (cleared > 0) {
    if (auto bad = SyncFolder(folder.dir.get(), folder.path)) return std::move(*bad);
  }
  return cleared;
}

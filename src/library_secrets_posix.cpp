// The pwp_secret_* entry points of libpwprotect: the caller's attributes,
// label and secret checked and taken as views, the named secrets
// (named_secrets_posix.h) asked, and what they found shown to the caller's
// visitor or handed out, every outcome a code and a line as in
// library_api_posix.cpp.

#include <cstring>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "library_calls_posix.h"
#include "named_secrets_posix.h"
#include "secret_record.h"

namespace {

// The caller's attributes, sorted by name; a null pointer or a count the
// bytes could never hold is the call's fault, a name empty or repeated or
// text that is not UTF-8 the attributes'.
std::variant<std::vector<AttributeView>, Refusal> AttributesOf(const pwp_attribute* attributes,
                                                               std::size_t count) {
  // A null array passes only with a count of zero, and then the loop below never touches it.
  if (attributes == nullptr && count != 0) return LibraryRefusal::kInvalidArgument;
  // Bounds the count before reserve, so an absurd one is refused here instead of becoming a huge
  // allocation.
  if (count > kLargestRecord) return LibraryRefusal::kInvalidArgument;
  std::vector<AttributeView> views;
  views.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const pwp_attribute& a = attributes[i];
    if (a.name == nullptr || a.value == nullptr) return LibraryRefusal::kInvalidArgument;
    // The views point into the caller's strings, which must therefore stay unchanged until the
    // entry point returns.
    views.push_back({a.name, a.value});
  }
  if (!SortAttributes(views)) return SecretsError{SecretsRefusal::kBadAttributes, 0, 0, {}};
  return views;
}

// Moves whichever alternative the failure holds into the wider Refusal variant, so the entry
// points can return it directly.
Refusal RefusalOf(SecretsFailure failure) {
  return std::visit([](auto&& f) -> Refusal { return std::move(f); }, std::move(failure));
}

// A record as a visitor sees it: zero-ended copies of its texts, in secret
// memory, and the attributes pointing at them.
class ShownRecord {
 public:
  // Measures every text first, then copies them one after another into a single buffer. A label
  // "mail" with one attribute user=bob needs 4 + 1 for the label and 4 + 3 + 2 for the pair, 14
  // bytes with the three terminators.
  explicit ShownRecord(const RecordView& record) {
    std::size_t size = record.label.size() + 1;
    for (const AttributeView& a : record.attributes) size += a.name.size() + a.value.size() + 2;
    text_.reserve(size);  // never grows again: the pointers below stay
    info_.label = Put(record.label);
    attributes_.reserve(record.attributes.size());
    for (const AttributeView& a : record.attributes) {
      const char* name = Put(a.name);
      attributes_.push_back({name, Put(a.value)});
    }
    // Taken after the last push_back, so it points at the array's final place.
    info_.attributes = attributes_.data();
    info_.attribute_count = attributes_.size();
    info_.created = record.created.seconds;
    info_.modified = record.modified.seconds;
  }
  // info_ points into this object's own buffers; a copied one would still point into the
  // original's.
  ShownRecord(const ShownRecord&) = delete;
  ShownRecord& operator=(const ShownRecord&) = delete;

  // Valid only while this object lives, so a visitor has to copy whatever it wants to keep.
  const pwp_secret_info* info() const { return &info_; }

 private:
  // Appends text and its terminator and returns where the copy starts. The address stays good only
  // because the constructor reserved room for every later Put as well.
  const char* Put(std::string_view text) {
    const std::size_t at = text_.size();
    text_.insert(text_.end(), text.begin(), text.end());
    text_.push_back('\0');
    return text_.data() + at;
  }

  SecureString text_;
  std::vector<pwp_attribute> attributes_;
  pwp_secret_info info_{};
};

}  // namespace

extern "C" {

// Checks run from the context through the plain arguments and the attributes to the label, and the
// first refusal ends the call before StoreSecret is reached. An empty optional from the lambda
// means success.
pwp_code pwp_secret_store(pwp_context* context, const pwp_attribute* attributes,
                          size_t attribute_count, const char* label, const void* secret,
                          size_t size, unsigned int flags, pwp_error* error) {
  return Guarded(error, [&] { return LanguageOf(context); }, [&]() -> std::optional<Refusal> {
    if (auto refusal = CheckContext(context)) return refusal;
    // No flag is accepted yet, so any set bit is refused. A null secret with size 0 passes and is
    // stored as an empty one.
    if (flags != 0 || (secret == nullptr && size != 0) || !CountedFits(size))
      return LibraryRefusal::kInvalidArgument;
    auto views = AttributesOf(attributes, attribute_count);
    // Null when the variant holds the views, so the std::get<0> further down cannot throw.
    if (auto* refusal = std::get_if<Refusal>(&views)) return std::move(*refusal);
    // A null label counts as an empty one; building the view from a null pointer would be
    // undefined.
    const std::string_view text = label == nullptr ? std::string_view() : label;
    if (!IsRecordText(text)) return SecretsError{SecretsRefusal::kBadAttributes, 0, 0, {}};
    if (auto failure = StoreSecret(*context, std::get<0>(views), text,
                                   Bytes(secret, secret == nullptr ? 0 : size)))
      return RefusalOf(std::move(*failure));
    return std::nullopt;
  });
}

pwp_code pwp_secret_lookup(pwp_context* context, const pwp_attribute* attributes,
                           size_t attribute_count, unsigned int flags, pwp_secret_visitor visit,
                           void* user, unsigned char** secret, size_t* size, pwp_error* error) {
  // Cleared ahead of every check, so that after any refusal, even one for the context, the caller
  // finds null and 0 rather than stale values.
  if (secret != nullptr) *secret = nullptr;
  if (size != nullptr) *size = 0;
  return Guarded(error, [&] { return LanguageOf(context); }, [&]() -> std::optional<Refusal> {
    if (auto refusal = CheckContext(context)) return refusal;
    // Both outputs are required here, while the visitor may be null.
    if (flags != 0 || secret == nullptr || size == nullptr)
      return LibraryRefusal::kInvalidArgument;
    auto views = AttributesOf(attributes, attribute_count);
    if (auto* refusal = std::get_if<Refusal>(&views)) return std::move(*refusal);
    auto found = FindSecrets(*context, std::get<0>(views), Keep::kNewestWithSecret);
    if (!found) return RefusalOf(std::move(found).error());
    // Finding nothing is a refusal for a lookup, and it carries the count of unreadable records
    // along.
    if (found.value().records.empty())
      return SecretsError{SecretsRefusal::kNotFound,
                          static_cast<long long>(found.value().unreadable), 0, {}};
    const RecordView& record = found.value().records.front().view;
    // The copy for the caller is owned here until release() at the end: if building the
    // ShownRecord throws, pwp_free takes it back and the caller's outputs stay null and 0.
    std::unique_ptr<unsigned char, void (*)(void*)> out(HandOut(record.secret, Kind::kSecret),
                                                        pwp_free);
    // The visitor runs before the outputs are set, and its return value is ignored, since there is
    // only one record to show.
    if (visit != nullptr) {
      const ShownRecord shown(record);
      visit(shown.info(), user);
    }
    *size = record.secret.size();
    *secret = out.release();
    return std::nullopt;
  });
}

// Removes the secrets that match the attributes. The cleared pointer is optional; when given it
// reads 0 after any refusal and is filled in only on success.
pwp_code pwp_secret_clear(pwp_context* context, const pwp_attribute* attributes,
                          size_t attribute_count, unsigned int flags, size_t* cleared,
                          pwp_error* error) {
  if (cleared != nullptr) *cleared = 0;
  return Guarded(error, [&] { return LanguageOf(context); }, [&]() -> std::optional<Refusal> {
    if (auto refusal = CheckContext(context)) return refusal;
    if (flags != 0) return LibraryRefusal::kInvalidArgument;
    auto views = AttributesOf(attributes, attribute_count);
    if (auto* refusal = std::get_if<Refusal>(&views)) return std::move(*refusal);
    auto removed = ClearSecrets(*context, std::get<0>(views));
    if (!removed) return RefusalOf(std::move(removed).error());
    if (cleared != nullptr) *cleared = removed.value();
    return std::nullopt;
  });
}

// Shows each matching record without its secret. Unlike a lookup, finding no match is a success,
// and the visitor is then simply never called.
pwp_code pwp_secret_search(pwp_context* context, const pwp_attribute* attributes,
                           size_t attribute_count, unsigned int flags, pwp_secret_visitor visit,
                           void* user, size_t* unreadable, pwp_error* error) {
  if (unreadable != nullptr) *unreadable = 0;
  return Guarded(error, [&] { return LanguageOf(context); }, [&]() -> std::optional<Refusal> {
    if (auto refusal = CheckContext(context)) return refusal;
    if (flags != 0) return LibraryRefusal::kInvalidArgument;
    auto views = AttributesOf(attributes, attribute_count);
    if (auto* refusal = std::get_if<Refusal>(&views)) return std::move(*refusal);
    auto found = FindSecrets(*context, std::get<0>(views), Keep::kAllWithoutSecret);
    if (!found) return RefusalOf(std::move(found).error());
    // Set before the first visit, so the count is there even when the visitor stops early or is
    // null.
    if (unreadable != nullptr) *unreadable = found.value().unreadable;
    if (visit == nullptr) return std::nullopt;
    for (const FoundRecord& record : found.value().records) {
      // Built anew for each record, so the pointers a visitor receives die when its call returns.
      const ShownRecord shown(record.view);
      // A nonzero return ends the walk, and the search still counts as a success.
      if (visit(shown.info(), user) != 0) break;
    }
    return std::nullopt;
  });
}

}  // extern "C"

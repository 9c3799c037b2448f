/*
 * Writes a record's fields into one buffer that wipes itself and reads them back in the same
 * order, so encoder and parser must change together. Parsing copies no text or secret: the
 * RecordView it returns points into the input, which has to outlive it. The attribute comparisons
 * walk two sorted lists side by side and rely on the order SortAttributes makes and ParseRecord
 * insists on.
 */
#include "secret_record.h"

#include <algorithm>
#include <cstring>

#include "le_coding.h"
#include "utf_codec.h"

namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::uint32_t kNanosecondsPerSecond = 1000000000;
// version, two times, and the counts of attributes, label and secret.
constexpr std::size_t kFixedSize = 1 + 2 * 12 + 3 * 4;

std::span<const std::uint8_t> BytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void PutU32(SecureBytes& out, std::uint32_t v) {
  std::uint8_t b[4];
  StoreU32Le(b, v);
  out.insert(out.end(), b, b + 4);
}

// Writes the low word of the seconds first, which makes the pair one little-endian 64-bit value.
// Negative seconds go through as two's complement: -1 becomes two words of 0xFFFFFFFF, and
// Reader::Time casts them back to -1.
void PutTime(SecureBytes& out, const RecordTime& t) {
  const auto s = static_cast<std::uint64_t>(t.seconds);
  PutU32(out, static_cast<std::uint32_t>(s));
  PutU32(out, static_cast<std::uint32_t>(s >> 32));
  PutU32(out, t.nanoseconds);
}

void PutBytes(SecureBytes& out, std::span<const std::uint8_t> bytes) {
  PutU32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Reads the bytes front to back; every take checks what is left first.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  bool Empty() const { return rest_.empty(); }

  std::optional<std::uint32_t> U32() {
    if (rest_.size() < 4) return std::nullopt;
    const std::uint32_t v = LoadU32Le(rest_.data());
    rest_ = rest_.subspan(4);
    return v;
  }

  std::optional<std::uint8_t> U8() {
    if (rest_.empty()) return std::nullopt;
    const std::uint8_t v = rest_[0];
    rest_ = rest_.subspan(1);
    return v;
  }

  std::optional<RecordTime> Time() {
    // Declarators in one declaration are evaluated left to right, so the words are taken in the
    // order PutTime wrote them.
    const auto low = U32(), high = U32(), nanos = U32();
    if (!low || !high || !nanos || *nanos >= kNanosecondsPerSecond) return std::nullopt;
    const std::uint64_t s = (static_cast<std::uint64_t>(*high) << 32) | *low;
    return RecordTime{static_cast<std::int64_t>(s), *nanos};
  }

  std::optional<std::span<const std::uint8_t>> Counted() {
    const auto n = U32();
    // The count must be checked before first and subspan, whose behaviour is undefined past the
    // end. A count of zero is valid and gives an empty span.
    if (!n || *n > rest_.size()) return std::nullopt;
    const auto bytes = rest_.first(*n);
    rest_ = rest_.subspan(*n);
    return bytes;
  }

  std::optional<std::string_view> Text() {
    const auto bytes = Counted();
    if (!bytes) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!IsRecordText(text)) return std::nullopt;
    return text;
  }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace

bool IsRecordText(std::string_view text) {
  // A zero byte is valid UTF-8, so it needs a check of its own.
  return text.find('\0') == std::string_view::npos && IsUtf8(BytesOf(text));
}

bool SortAttributes(std::vector<AttributeView>& attributes) {
  std::sort(attributes.begin(), attributes.end(),
            [](const AttributeView& a, const AttributeView& b) { return a.name < b.name; });
  // Sorting has put equal names next to each other, so comparing neighbours finds every repeat. On
  // false the vector stays reordered.
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    const AttributeView& a = attributes[i];
    if (a.name.empty() || !IsRecordText(a.name) || !IsRecordText(a.value)) return false;
    if (i > 0 && attributes[i - 1].name == a.name) return false;
  }
  return true;
}

std::size_t EncodedRecordSize(const RecordView& record) {
  std::size_t size = kFixedSize + record.label.size() + record.secret.size();
  // The 8 is the two u32 lengths. One attribute "a" = "bc" adds 8 + 1 + 2 = 11 to the fixed 37, so
  // with an empty label and secret the record takes 48 bytes.
  for (const AttributeView& a : record.attributes) size += 8 + a.name.size() + a.value.size();
  return size;
}

SecureBytes EncodeRecord(const RecordView& record) {
  SecureBytes out;
  // With the exact size reserved, no append reallocates and moves bytes already written.
  out.reserve(EncodedRecordSize(record));
  out.push_back(kVersion);
  PutTime(out, record.created);
  PutTime(out, record.modified);
  PutU32(out, static_cast<std::uint32_t>(record.attributes.size()));
  for (const AttributeView& a : record.attributes) {
    PutBytes(out, BytesOf(a.name));
    PutBytes(out, BytesOf(a.value));
  }
  PutBytes(out, BytesOf(record.label));
  PutBytes(out, record.secret);
  return out;
}

std::optional<RecordView> ParseRecord(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kLargestRecord) return std::nullopt;
  Reader in(bytes);
  RecordView record;
  const auto version = in.U8();
  if (!version || *version != kVersion) return std::nullopt;
  const auto created = in.Time();
  const auto modified = in.Time();
  const auto count = in.U32();
  if (!created || !modified || !count) return std::nullopt;
  record.created = *created;
  record.modified = *modified;
  // Each attribute takes at least 9 bytes (two lengths, a name byte): a
  // count beyond what the bytes can hold is refused before any is read.
  if (*count > bytes.size() / 9) return std::nullopt;
  // The input is at most kLargestRecord bytes, so a forged count can reserve no more than 1048576
  // / 9 = 116508 entries.
  record.attributes.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto name = in.Text();
    if (!name || name->empty()) return std::nullopt;
    const auto value = in.Text();
    if (!value) return std::nullopt;
    // Strictly less refuses equal names as well as descending ones; Matches and SameAttributes
    // depend on both.
    if (!record.attributes.empty() && !(record.attributes.back().name < *name))
      return std::nullopt;
    record.attributes.push_back({*name, *value});
  }
  const auto label = in.Text();
  const auto secret = in.Counted();
  // Bytes left over after the secret make the whole record invalid.
  if (!label || !secret || !in.Empty()) return std::nullopt;
  record.label = *label;
  record.secret = *secret;
  return record;
}

// The position in the record never moves back. For a record a, b, c and the query a, c, it matches
// a, skips b and matches c; the query c, a would fail at a, having passed it.
bool Matches(const RecordView& record, std::span<const AttributeView> query) {
  auto have = record.attributes.begin();
  for (const AttributeView& want : query) {
    while (have != record.attributes.end() && have->name < want.name) ++have;
    if (have == record.attributes.end() || have->name != want.name || have->value != want.value)
      return false;
  }
  return true;
}

bool SameAttributes(const RecordView& record, std::span<const AttributeView> attributes) {
  // Equal counts turn the subset test into equality only while names are unique: the query a=1,
  // a=1 would otherwise pass against the record a=1, b=2.
  return record.attributes.size() == attributes.size() && Matches(record, attributes);
}

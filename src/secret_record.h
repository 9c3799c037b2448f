#pragma once
// A named secret's record as its plaintext holds it, before the whole of it
// is protected as one blob (docs/library.md, "Named secrets"):
//
//   version      u8   1
//   created      i64 seconds since the epoch, u32 nanoseconds (< 10^9)
//   modified     the same
//   attributes   u32 count, then per attribute: u32 length, name bytes,
//                u32 length, value bytes; names not empty, in strictly
//                ascending byte order (so no name twice)
//   label        u32 length, bytes
//   secret       u32 length, bytes
//
// Little-endian throughout; nothing follows the secret. Names, values and the
// label are UTF-8 without a zero byte (the C interface hands them out as
// zero-ended strings). The parser reads a file any process of the user could
// have put there: every length is checked against what is left before it is
// used, and any departure from the layout is a failure, never a guess.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "secure_buffer.h"

/// The most a record's plaintext holds: attributes, label and secret with
/// their lengths.
inline constexpr std::size_t kLargestRecord = std::size_t{1} << 20;

/// A moment, as the record keeps it.
struct RecordTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  auto operator<=>(const RecordTime&) const = default;
};

struct AttributeView {
  std::string_view name;
  std::string_view value;
};

/// A record's fields, viewing the bytes it was parsed from (or the caller's
/// own, to be encoded).
struct RecordView {
  RecordTime created;
  RecordTime modified;
  std::vector<AttributeView> attributes;  // sorted by name, names unique
  std::string_view label;
  std::span<const std::uint8_t> secret;
};

/// Whether text may stand as a name, value or label: UTF-8, no zero byte.
bool IsRecordText(std::string_view text);

/// Sorts attributes by name; false when a name is empty or repeated, or a
/// name or value is not record text.
bool SortAttributes(std::vector<AttributeView>& attributes);

/// The size EncodeRecord gives for these fields.
std::size_t EncodedRecordSize(const RecordView& record);

/// The plaintext of a record whose attributes SortAttributes accepted.
SecureBytes EncodeRecord(const RecordView& record);

/// The record in bytes, viewing them; empty when they are not exactly a
/// record of this layout.
std::optional<RecordView> ParseRecord(std::span<const std::uint8_t> bytes);

/// Whether every attribute of query (sorted, as SortAttributes leaves it)
/// is one of the record's, with the same value. An empty query matches.
bool Matches(const RecordView& record, std::span<const AttributeView> query);

/// Whether the record's attributes are exactly these (sorted).
bool SameAttributes(const RecordView& record, std::span<const AttributeView> attributes);

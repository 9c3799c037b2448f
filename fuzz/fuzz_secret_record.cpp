// The named secrets' record parser: what it accepts is exactly what
// EncodeRecord writes for the fields it parsed (one plaintext per record),
// with names unique and sorted and every text record text; a record matches
// its own attributes and every subset of them.

#include <cstdlib>
#include <span>

#include "secret_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto record = ParseRecord(bytes);
  if (!record) return 0;
  const SecureBytes again = EncodeRecord(*record);
  if (again.size() != size || !std::equal(again.begin(), again.end(), bytes.begin()))
    std::abort();
  if (EncodedRecordSize(*record) != size) std::abort();
  std::vector<AttributeView> attributes = record->attributes;
  if (!SortAttributes(attributes) || !IsRecordText(record->label)) std::abort();
  if (!SameAttributes(*record, attributes)) std::abort();
  const std::span<const AttributeView> all(attributes);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!Matches(*record, all.subspan(i))) std::abort();
    if (!Matches(*record, all.subspan(i, 1))) std::abort();
  }
  return 0;
}

#include "sealed_key_file_posix.h"

#include <algorithm>
#include <cstring>

#include "le_coding.h"

namespace {

constexpr std::uint8_t kMagic[8] = {'P', 'W', 'P', 'S', 'E', 'A', 'L', 0};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 16;
// Room for the largest parts the TPM structures can hold; the marshalled form
// of each is never longer than the structure.
constexpr std::size_t kRoom =
    kHeaderSize + sizeof(TPM2B_NAME) + sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE);

}  // namespace

bool LooksSealed(std::span<const std::uint8_t> file) {
  return file.size() >= kHeaderSize && std::memcmp(file.data(), kMagic, sizeof kMagic) == 0 &&
         LoadU32Le(file.data() + 8) == kVersion;
}

std::optional<std::vector<std::uint8_t>> WriteSealedKeyFile(const TpmMarshalling& mu,
                                                            const SealedKeyFile& sealed) {
  std::vector<std::uint8_t> file(kRoom);
  std::memcpy(file.data(), kMagic, sizeof kMagic);
  StoreU32Le(file.data() + 8, kVersion);
  StoreU32Le(file.data() + 12, sealed.hint);
  std::size_t offset = kHeaderSize;
  if (mu.marshalName(&sealed.parentName, file.data(), file.size(), &offset) != TSS2_RC_SUCCESS ||
      mu.marshalPublic(&sealed.objectPublic, file.data(), file.size(), &offset) !=
          TSS2_RC_SUCCESS ||
      mu.marshalPrivate(&sealed.objectPrivate, file.data(), file.size(), &offset) !=
          TSS2_RC_SUCCESS)
    return std::nullopt;
  file.resize(offset);
  return file;
}

std::optional<SealedKeyFile> ParseSealedKeyFile(const TpmMarshalling& mu,
                                                std::span<const std::uint8_t> file) {
  if (file.size() > kMaxSealedKeyFile || !LooksSealed(file)) return std::nullopt;
  SealedKeyFile parsed;
  parsed.hint = LoadU32Le(file.data() + 12);
  if (parsed.hint != 0 && parsed.hint != kPersistentParent) return std::nullopt;
  std::size_t offset = kHeaderSize;
  if (mu.unmarshalName(file.data(), file.size(), &offset, &parsed.parentName) != TSS2_RC_SUCCESS ||
      mu.unmarshalPublic(file.data(), file.size(), &offset, &parsed.objectPublic) !=
          TSS2_RC_SUCCESS ||
      mu.unmarshalPrivate(file.data(), file.size(), &offset, &parsed.objectPrivate) !=
          TSS2_RC_SUCCESS)
    return std::nullopt;
  // Unmarshalling stops where the parts end, and not every version of the
  // library holds a structure to its size field: only the form Seal writes
  // is taken.
  const auto canonical = WriteSealedKeyFile(mu, parsed);
  if (!canonical || !std::ranges::equal(*canonical, file)) return std::nullopt;
  return parsed;
}

#pragma once
// The sealed key file (docs/blob-format.md, "Sealed key file"): a header,
// then the parent's name and the sealed object's public and private parts
// as the TPM marshals them. Only the exact bytes WriteSealedKeyFile makes
// are taken back.

#include <tss2/tss2_mu.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

/// A sealed key file is never larger than this; a bigger one is unsafe.
inline constexpr std::size_t kMaxSealedKeyFile = 1024;

/// The persistent storage key a file may name as its parent (the hint).
inline constexpr TPM2_HANDLE kPersistentParent = 0x81000001;

/// The libtss2-mu functions the file is written and read with. The programs
/// load them with dlopen (tpm_session_posix.cpp); the tests link them.
struct TpmMarshalling {
  decltype(&Tss2_MU_TPM2B_NAME_Marshal) marshalName;
  decltype(&Tss2_MU_TPM2B_NAME_Unmarshal) unmarshalName;
  decltype(&Tss2_MU_TPM2B_PUBLIC_Marshal) marshalPublic;
  decltype(&Tss2_MU_TPM2B_PUBLIC_Unmarshal) unmarshalPublic;
  decltype(&Tss2_MU_TPM2B_PRIVATE_Marshal) marshalPrivate;
  decltype(&Tss2_MU_TPM2B_PRIVATE_Unmarshal) unmarshalPrivate;
};

/// What a sealed key file holds. The private part is sealed: only the TPM
/// that made it can open it.
struct SealedKeyFile {
  std::uint32_t hint = 0;  // kPersistentParent when sealed under it, else 0
  TPM2B_NAME parentName{};
  TPM2B_PUBLIC objectPublic{};
  TPM2B_PRIVATE objectPrivate{};
};

/// Whether the bytes start like a sealed key file (magic and version).
bool LooksSealed(std::span<const std::uint8_t> file);

/// The file's bytes, of whatever size; nothing when a part does not marshal.
std::optional<std::vector<std::uint8_t>> WriteSealedKeyFile(const TpmMarshalling& mu,
                                                            const SealedKeyFile& sealed);

/// The parts of a sealed key file; nothing unless the file is at most
/// kMaxSealedKeyFile bytes, has the magic, version 1 and a known hint, and is
/// exactly what WriteSealedKeyFile makes of the parts it holds.
std::optional<SealedKeyFile> ParseSealedKeyFile(const TpmMarshalling& mu,
                                                std::span<const std::uint8_t> file);

#pragma once
// What pwprotect-unseal answers on its stdout (tpm_helper_posix.h): the key,
// or the refusal as facts that the library's messages room words, as the
// programs' would. Both ends are built from the same sources.
//
// Integers are little-endian. The answer is one of:
//   "PWPUNSEAL1" 'K'  then the 64-byte master key;
//   "PWPUNSEAL1" 'R'  then the refusal: kind (u32, a ServiceFailure), code
//                     (i32), the detail's part count (u8, at most
//                     kMaxAnswerParts), and for each part: kind (u8, a
//                     DetailKind), path and value (u16 length then the bytes,
//                     at most kMaxAnswerText each), number and limit (i64).
// Nothing may follow. Reading is strict: an unknown kind, a length past the
// end, too many parts or a trailing byte make the whole answer unusable.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "failure.h"
#include "result.h"
#include "secure_buffer.h"

inline constexpr std::size_t kMaxAnswerParts = 8;
inline constexpr std::size_t kMaxAnswerText = 4096;
/// The longest answer there is: a refusal with every part at its longest.
inline constexpr std::size_t kMaxUnsealAnswer =
    10 + 1 + 4 + 4 + 1 + kMaxAnswerParts * (1 + 2 + kMaxAnswerText + 2 + kMaxAnswerText + 8 + 8);

/// The answer that carries key (kMasterKeySize bytes).
SecureBytes KeyAnswer(std::span<const std::uint8_t> key);

/// The answer that carries a refusal. Parts past kMaxAnswerParts and text
/// past kMaxAnswerText are cut, which no refusal of ours reaches (its paths
/// are shorter than PATH_MAX).
std::vector<std::uint8_t> RefusalAnswer(const ServiceError& refusal);

/// The key or the refusal an answer carries; nothing when the bytes are not
/// an answer of the form above.
std::optional<Result<SecureBytes, ServiceError>> ReadUnsealAnswer(
    std::span<const std::uint8_t> answer);

/*
 * Flattens the outcome of one unseal, a key or a refusal, into bytes that can cross between
 * processes, and rebuilds it on the other side. The Put helpers append fields in a fixed order and
 * Reader takes them back in that same order, so a change to either side needs its mirror in the
 * other. The writers cut what exceeds the limits, while the parser rejects it. Reader keeps its
 * failure, which lets the parser read several fields and settle most errors with one check at the
 * end.
 */
#include "unseal_answer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "dpapi_blob.h"
#include "le_coding.h"

namespace {

// Ten bytes, which kMaxUnsealAnswer counts as a literal 10; a magic of another length must change
// that sum too.
constexpr std::string_view kMagic = "PWPUNSEAL1";
constexpr std::uint8_t kKey = 'K';
constexpr std::uint8_t kRefusal = 'R';

// The last of each kind an answer may name; a kind added after these must
// move them.
constexpr auto kLastFailure = ServiceFailure::kNoResource;
constexpr auto kLastDetailKind = DetailKind::kTctiRefusedSecure;

// A template because the key answer is built in SecureBytes and the refusal in a plain vector.
template <class Bytes>
void PutMagic(Bytes& out, std::uint8_t type) {
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.push_back(type);
}

void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  StoreU32Le(b, v);
  out.insert(out.end(), b, b + 4);
}

// The low half goes first, so -2 is written as FE, then seven bytes FF.
void PutI64(std::vector<std::uint8_t>& out, long long v) {
  const auto u = static_cast<std::uint64_t>(v);
  PutU32(out, static_cast<std::uint32_t>(u));
  PutU32(out, static_cast<std::uint32_t>(u >> 32));
}

void PutText(std::vector<std::uint8_t>& out, const std::string& text) {
  // The cap also keeps the length within the u16: a text of 5000 bytes is written as length 4096
  // and its first 4096 bytes.
  const std::size_t n = std::min(text.size(), kMaxAnswerText);
  PutU16(out, static_cast<std::uint16_t>(n));
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

// Reads the answer front to back; any read past the end fails the reader,
// and every later read then fails too.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  bool atEnd() const { return ok_ && at_ == bytes_.size(); }

  std::span<const std::uint8_t> Take(std::size_t n) {
    // at_ never passes the size, so the subtraction cannot wrap, whereas at_ + n could for a huge
    // n.
    if (!ok_ || bytes_.size() - at_ < n) {
      ok_ = false;
      return {};
    }
    const auto taken = bytes_.subspan(at_, n);
    at_ += n;
    return taken;
  }
  std::uint8_t U8() {
    const auto b = Take(1);
    // The 0 of a failed read looks like a real 0; only ok() or atEnd() tells them apart.
    return b.empty() ? 0 : b[0];
  }
  std::uint16_t U16() {
    const auto b = Take(2);
    return b.empty() ? 0 : LoadU16Le(b.data());
  }
  std::uint32_t U32() {
    const auto b = Take(4);
    return b.empty() ? 0 : LoadU32Le(b.data());
  }
  long long I64() {
    // Two statements fix the order of the reads; within one expression the high half might be read
    // first.
    const std::uint64_t low = U32();
    const std::uint64_t high = U32();
    return static_cast<long long>(low | (high << 32));
  }
  std::string Text() {
    const std::size_t n = U16();
    // Failing here makes the Take below return nothing, even when the answer does hold that many
    // bytes.
    if (n > kMaxAnswerText) ok_ = false;
    const auto b = Take(n);
    return {b.begin(), b.end()};
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace

SecureBytes KeyAnswer(std::span<const std::uint8_t> key) {
  SecureBytes out;
  // Reserved in full, so the buffer does not move once key bytes are in it.
  out.reserve(kMagic.size() + 1 + key.size());
  PutMagic(out, kKey);
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

std::vector<std::uint8_t> RefusalAnswer(const ServiceError& refusal) {
  std::vector<std::uint8_t> out;
  out.reserve(64);
  PutMagic(out, kRefusal);
  PutU32(out, static_cast<std::uint32_t>(refusal.kind));
  PutU32(out, static_cast<std::uint32_t>(refusal.code));
  const std::size_t parts = std::min(refusal.detail.parts.size(), kMaxAnswerParts);
  out.push_back(static_cast<std::uint8_t>(parts));
  for (std::size_t i = 0; i < parts; ++i) {
    const DetailPart& part = refusal.detail.parts[i];
    out.push_back(static_cast<std::uint8_t>(part.kind));
    PutText(out, part.path);
    PutText(out, part.value);
    PutI64(out, part.number);
    PutI64(out, part.limit);
  }
  return out;
}

std::optional<Result<SecureBytes, ServiceError>> ReadUnsealAnswer(
    std::span<const std::uint8_t> answer) {
  if (answer.size() > kMaxUnsealAnswer) return std::nullopt;
  Reader in(answer);
  const auto magic = in.Take(kMagic.size());
  if (!in.ok() || std::memcmp(magic.data(), kMagic.data(), kMagic.size()) != 0)
    return std::nullopt;
  const std::uint8_t type = in.U8();
  if (type == kKey) {
    const auto key = in.Take(kMasterKeySize);
    // Catches a short key and trailing bytes alike: with a 64-byte key only an answer of 10 + 1 +
    // 64 = 75 bytes passes.
    if (!in.atEnd()) return std::nullopt;
    return Result<SecureBytes, ServiceError>(SecureBytes(key.begin(), key.end()));
  }
  if (type != kRefusal) return std::nullopt;
  ServiceError refusal;
  const std::uint32_t kind = in.U32();
  // Checked before the cast, so no value past the last kind becomes a ServiceFailure. A kind cut
  // short reads as 0, passes here and fails at atEnd().
  if (kind > static_cast<std::uint32_t>(kLastFailure)) return std::nullopt;
  refusal.kind = static_cast<ServiceFailure>(kind);
  refusal.code = static_cast<int>(in.U32());
  const std::size_t parts = in.U8();
  if (parts > kMaxAnswerParts) return std::nullopt;
  for (std::size_t i = 0; i < parts && in.ok(); ++i) {
    const std::uint8_t partKind = in.U8();
    if (partKind > static_cast<std::uint8_t>(kLastDetailKind)) return std::nullopt;
    DetailPart part(static_cast<DetailKind>(partKind));
    part.path = in.Text();
    part.value = in.Text();
    part.number = in.I64();
    part.limit = in.I64();
    refusal.detail.parts.push_back(std::move(part));
  }
  if (!in.atEnd()) return std::nullopt;
  return Result<SecureBytes, ServiceError>(std::move(refusal));
}

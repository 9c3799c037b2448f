// Micro-benchmarks for the work around the I/O: hex encoding, the code-page
// conversion and sealing a blob.

#include <benchmark/benchmark.h>

#include "charset_posix.h"
#include "dpapi_blob.h"
#include "hex.h"

namespace {

// The input is built before the timed loop, so only the encoding is measured, and the rate counts
// input bytes, not the two digits written for each.
void BM_EncodeHexUpper(benchmark::State& state) {
  const SecureBytes bytes(static_cast<std::size_t>(state.range(0)), 0xA5);
  for (auto _ : state) benchmark::DoNotOptimize(EncodeHexUpper<SecureString>(bytes));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The default multiplier of 8 gives 64, 512, 4096 and so on up to 16 MiB.
BENCHMARK(BM_EncodeHexUpper)->Range(64, 16 << 20);

void BM_Utf8ToUtf16(benchmark::State& state) {
  const SecureBytes text(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(CharsetToUtf16Le("UTF-8", text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Utf8ToUtf16)->Range(64, 16 << 20);

void BM_Latin1ToUtf16(benchmark::State& state) {
  // 0xFC lies outside ASCII, so unlike the 'x' input above, no byte here can take an ASCII
  // shortcut.
  const SecureBytes text(static_cast<std::size_t>(state.range(0)), 0xFC);
  for (auto _ : state) benchmark::DoNotOptimize(CharsetToUtf16Le("ISO-8859-1", text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Latin1ToUtf16)->Range(64, 16 << 20);

void BM_SealBlob(benchmark::State& state) {
  const SecureBytes key(kMasterKeySize, 1), salt(kSaltSize, 2), hmac2(kHmac2KeySize, 3);
  const SecureBytes description = *DecodeHex("7000730077000000");
  const SecureBytes plain(static_cast<std::size_t>(state.range(0)), 0x41);
  // The salt and hmac2 spans only point into the vectors above, which must therefore outlive the
  // loop.
  const SealInput in{Guid{},
                     MasterKeyBytes(key.data(), kMasterKeySize),
                     plain,
                     description,
                     std::span<const std::uint8_t, kSaltSize>(salt.data(), kSaltSize),
                     std::span<const std::uint8_t, kHmac2KeySize>(hmac2.data(), kHmac2KeySize)};
  // Each pass seals the same input; DoNotOptimize keeps the unused result from being optimized
  // away.
  for (auto _ : state) benchmark::DoNotOptimize(SealBlob(in));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Starts at 16 bytes, where fixed per-blob work weighs most against the per-byte cost.
BENCHMARK(BM_SealBlob)->Range(16, 32 << 20);

}  // namespace

BENCHMARK_MAIN();

// The least work a long line needs: read it with the same 128-byte reads as
// pwprotect, widen it to UTF-16LE, encrypt it with AES-256-CBC and sign it
// with HMAC-SHA-512 (Nettle, as pwprotect links it), and write the result as
// uppercase hex with the same 128-byte writes. No key store, no blob fields,
// no wiping, no locked memory: pwprotect's cost over this is its own.

#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/hmac.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

int main() {
  std::size_t size = 0, capacity = 1 << 16;
  auto* line = static_cast<std::uint8_t*>(std::malloc(capacity));
  for (;;) {
    if (capacity - size < 128) {
      capacity *= 2;
      line = static_cast<std::uint8_t*>(std::realloc(line, capacity));
    }
    const ssize_t n = read(0, line + size, 128);
    if (n <= 0) break;
    const void* lf = std::memchr(line + size, '\n', static_cast<std::size_t>(n));
    if (lf != nullptr) {
      size = static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - line);
      break;
    }
    size += static_cast<std::size_t>(n);
  }

  // Widened, padded to whole blocks, encrypted in place, signed.
  const std::size_t padded = (2 * size / 16 + 1) * 16;
  auto* data = static_cast<std::uint8_t*>(std::malloc(padded + 64));
  std::size_t i = 0;
  for (; i + 4 <= size; i += 4) {  // four bytes to four 16-bit units at once
    std::uint64_t x = 0;
    std::memcpy(&x, line + i, 4);
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFULL;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFULL;
    std::memcpy(data + 2 * i, &x, 8);
  }
  for (; i < size; ++i) {
    data[2 * i] = line[i];
    data[2 * i + 1] = 0;
  }
  std::free(line);
  std::memset(data + 2 * size, static_cast<int>(padded - 2 * size), padded - 2 * size);
  const std::uint8_t key[32] = {1};
  aes256_ctx aes;
  aes256_set_encrypt_key(&aes, key);
  std::uint8_t iv[16] = {};
  cbc_encrypt(&aes, reinterpret_cast<nettle_cipher_func*>(aes256_encrypt), 16, iv, padded, data,
              data);
  hmac_sha512_ctx mac;
  hmac_sha512_set_key(&mac, sizeof key, key);
  hmac_sha512_update(&mac, padded, data);
  hmac_sha512_digest(&mac, 64, data + padded);

  // Both digits of a byte from one table load, 64 bytes to a 128-byte write.
  static char pairs[256][2];
  for (int b = 0; b < 256; ++b) {
    pairs[b][0] = "0123456789ABCDEF"[b >> 4];
    pairs[b][1] = "0123456789ABCDEF"[b & 15];
  }
  char out[128];
  for (std::size_t at = 0; at < padded + 64; at += 64) {
    const std::size_t n = padded + 64 - at < 64 ? padded + 64 - at : 64;
    for (std::size_t j = 0; j < n; ++j) std::memcpy(out + 2 * j, pairs[data[at + j]], 2);
    if (write(1, out, 2 * n) != static_cast<ssize_t>(2 * n)) return 1;
  }
  std::free(data);
  return 0;
}

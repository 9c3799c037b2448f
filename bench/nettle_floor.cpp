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
  for (std::size_t i = 0; i < size; ++i) {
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

  static constexpr char kDigits[] = "0123456789ABCDEF";
  char out[128];
  std::size_t used = 0;
  for (std::size_t i = 0; i < padded + 64; ++i) {
    out[used++] = kDigits[data[i] >> 4];
    out[used++] = kDigits[data[i] & 15];
    if (used == sizeof out || i + 1 == padded + 64) {
      if (write(1, out, used) != static_cast<ssize_t>(used)) return 1;
      used = 0;
    }
  }
  std::free(data);
  return 0;
}

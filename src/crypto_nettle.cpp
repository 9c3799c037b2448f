/*
 * Implements the hashes, HMAC, AES-CBC and the comparison on Nettle, and the random bytes on
 * getrandom. The functions share no state: each hash, HMAC or cipher call sets up its own context
 * on the stack and hands it to a WipeOnExit before any data or key goes in.
 */
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>
#include <sys/random.h>

#include <cerrno>

#include "crypto.h"
#include "secure_buffer.h"

void Sha1(std::span<const std::uint8_t> data, std::uint8_t out[kSha1Size]) {
  sha1_ctx ctx;
  WipeOnExit<sha1_ctx> wipe{ctx};
  sha1_init(&ctx);
  sha1_update(&ctx, data.size(), data.data());
  sha1_digest(&ctx, kSha1Size, out);
}

void Sha256(std::span<const std::uint8_t> data, std::uint8_t out[kSha256Size]) {
  sha256_ctx ctx;
  WipeOnExit<sha256_ctx> wipe{ctx};
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), data.data());
  sha256_digest(&ctx, kSha256Size, out);
}

void HmacSha512(std::span<const std::uint8_t> key,
                std::initializer_list<std::span<const std::uint8_t>> parts,
                std::uint8_t out[kSha512Size]) {
  hmac_sha512_ctx ctx;
  WipeOnExit<hmac_sha512_ctx> wipe{ctx};
  hmac_sha512_set_key(&ctx, key.size(), key.data());
  // The parts run together without separators, so "ab", "c" and "a", "bc" give the same result.
  for (auto part : parts) hmac_sha512_update(&ctx, part.size(), part.data());
  hmac_sha512_digest(&ctx, kSha512Size, out);
}

void Aes256CbcEncrypt(const std::uint8_t key[kAes256KeySize], std::span<std::uint8_t> data) {
  aes256_ctx ctx;
  WipeOnExit<aes256_ctx> wipe{ctx};
  aes256_set_encrypt_key(&ctx, key);
  // Nettle writes the last ciphertext block back into iv, so each call needs a fresh zeroed array.
  std::uint8_t iv[kAesBlock] = {};
  cbc_encrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(aes256_encrypt), kAesBlock, iv,
              data.size(), data.data(), data.data());
}

void Aes256CbcDecrypt(const std::uint8_t key[kAes256KeySize], std::span<std::uint8_t> data) {
  aes256_ctx ctx;
  WipeOnExit<aes256_ctx> wipe{ctx};
  aes256_set_decrypt_key(&ctx, key);
  std::uint8_t iv[kAesBlock] = {};
  cbc_decrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(aes256_decrypt), kAesBlock, iv,
              data.size(), data.data(), data.data());
}

bool EqualConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The sizes are compared first, so memeql_sec never reads past the shorter span.
  return a.size() == b.size() && memeql_sec(a.data(), b.data(), a.size()) != 0;
}

int FillRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    // getrandom may deliver fewer bytes than asked, so the loop continues from done; a signal only
    // causes a retry. On another error out may be partly filled.
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

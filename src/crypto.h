#pragma once
// The few primitives the blob layout and the key store need: hashes, the
// cipher, constant-time comparison and the kernel's random bytes. Every
// context that held key material is wiped before the function returns.

#include <cstdint>
#include <initializer_list>
#include <span>

inline constexpr std::size_t kSha1Size = 20;
inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kSha512Size = 64;
inline constexpr std::size_t kAesBlock = 16;
inline constexpr std::size_t kAes256KeySize = 32;

void Sha1(std::span<const std::uint8_t> data, std::uint8_t out[kSha1Size]);
void Sha256(std::span<const std::uint8_t> data, std::uint8_t out[kSha256Size]);

/// HMAC-SHA-512 over the concatenation of parts.
void HmacSha512(std::span<const std::uint8_t> key,
                std::initializer_list<std::span<const std::uint8_t>> parts,
                std::uint8_t out[kSha512Size]);

/// AES-256-CBC with a zero IV, in place; data.size() is a multiple of 16.
void Aes256CbcEncrypt(const std::uint8_t key[kAes256KeySize], std::span<std::uint8_t> data);
void Aes256CbcDecrypt(const std::uint8_t key[kAes256KeySize], std::span<std::uint8_t> data);

/// Compares in time that depends only on the length.
bool EqualConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

/// Fills out from the kernel's random source; returns 0 or an errno value.
int FillRandom(std::span<std::uint8_t> out);

/*
 * Turns a text and a key into one printable string and back, using OpenSSL's AES-256-GCM. seal
 * draws a fresh nonce, builds nonce, ciphertext and tag in one buffer and encodes it; unseal takes
 * the same layout apart and hands out the text only once the tag has matched. The Base64 helpers
 * are strict, so one value has one spelling. Nothing is kept between calls.
 */
#include "keyring/sealed_text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

namespace keyring {

namespace {

constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr std::string_view kPrefix = "v1:";

using Cipher = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string base64(const std::string& bytes) {
  // Four characters for each started group of three bytes: 28 bytes make 40. EVP_EncodeBlock also
  // writes a zero after them, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The closing comparison also turns away text whose surrounding white space EVP_DecodeBlock would
// have skipped.
common::Result<std::string> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return common::fail("not Base64");
  std::string out(3 * text.size() / 4, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return common::fail("not Base64");
  // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" gives n = 3, and taking off pad =
  // 2 leaves the single byte "A".
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  // One text per value: unused low bits of the last character must be zero.
  if (base64(out) != text) return common::fail("not Base64");
  return out;
}

}  // namespace

common::Result<std::string> random_key() {
  std::string key(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
    return common::fail("the random source failed");
  return key;
}

common::Result<std::string> seal(std::string_view key, std::string_view plain) {
  if (key.size() != kKeyBytes) return common::fail("the key has the wrong size");
  // GCM's protection breaks when a nonce repeats under one key, so each call draws its own.
  std::string nonce(kNonceBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1)
    return common::fail("the random source failed");
  Cipher ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out = nonce;
  // GCM ciphertext is as long as the text: 5 bytes need 12 + 5 + 16 = 33, with the tag starting at
  // dst + plain.size().
  out.resize(kNonceBytes + plain.size() + kTagBytes);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kNonceBytes;
  int len = 0, tail = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, dst + plain.size()) != 1)
    return common::fail("encryption failed");
  return std::string(kPrefix) + base64(out);
}

common::Result<std::string> unseal(std::string_view key, std::string_view sealed) {
  if (key.size() != kKeyBytes) return common::fail("the key has the wrong size");
  if (!sealed.starts_with(kPrefix)) return common::fail("not a protected text");
  auto bytes = unbase64(sealed.substr(kPrefix.size()));
  // The size test keeps the subtraction below from wrapping; exactly 28 bytes is a sealed empty
  // text, with n = 0.
  if (!bytes || bytes->size() < kNonceBytes + kTagBytes) return common::fail("not a protected text");
  const size_t n = bytes->size() - kNonceBytes - kTagBytes;
  auto* src = reinterpret_cast<unsigned char*>(bytes->data());
  std::string plain(n, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  Cipher ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, tail = 0;
  // EVP_DecryptUpdate fills plain before anything is verified. The tag must be set ahead of
  // EVP_DecryptFinal_ex, which checks it, and a failure there drops plain unreturned.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), src) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &len, src + kNonceBytes, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, src + kNonceBytes + n) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &tail) != 1)
    return common::fail("the protected text does not match this user's key");
  return plain;
}

}  // namespace keyring

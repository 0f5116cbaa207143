// Authenticated encryption of short texts (AES-256-GCM) under a 32-byte key. A sealed
// text is "v1:" followed by Base64 of nonce (12 bytes), ciphertext and tag (16 bytes).
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace keyring {

inline constexpr size_t kKeyBytes = 32;

common::Result<std::string> seal(std::string_view key, std::string_view plain);
// Fails on a wrong key and on any change to the sealed text.
common::Result<std::string> unseal(std::string_view key, std::string_view sealed);

// A fresh random key from the system's random source.
common::Result<std::string> random_key();

}  // namespace keyring

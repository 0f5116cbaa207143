/*
 * Seals and unseals a text with the key from user_key(), fetched anew on each call, and answers
 * with a JSON string or a failure.
 */
#include "keyring/commands.h"

#include "keyring/sealed_text.h"
#include "keyring/user_key.h"

namespace keyring {

core::CommandResult protect_text(const std::string& text) {
  auto key = user_key();
  // Key and sealing failures share this prefix; the text after it tells them apart.
  if (!key) return common::fail("Failed to protect text: " + key.error());
  auto sealed = seal(*key, text);
  if (!sealed) return common::fail("Failed to protect text: " + sealed.error());
  return core::Answer(common::json(*sealed));
}

core::CommandResult unprotect_text(const std::string& sealed) {
  auto key = user_key();
  if (!key) return common::fail("Failed to unprotect text: " + key.error());
  auto plain = unseal(*key, sealed);
  if (!plain) return common::fail("Failed to unprotect text: " + plain.error());
  return core::Answer(common::json(*plain));
}

}  // namespace keyring

#include "keyring/user_key.h"

#include <libsecret/secret.h>

#include <mutex>
#include <optional>

#include "keyring/sealed_text.h"

namespace keyring {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.radevodad.mbox.CredentialKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

constexpr const char* kPurpose = "saved-credentials";

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return "no keyring answered (" + text + ")";
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> unhex(const char* text) {
  std::string s(text), out;
  if (s.size() != 2 * kKeyBytes) return std::nullopt;
  auto val = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::mutex key_mutex;
std::optional<std::string> cached_key;

}  // namespace

common::Result<std::string> user_key() {
  std::lock_guard lock(key_mutex);
  if (cached_key) return *cached_key;

  GError* error = nullptr;
  gchar* stored = secret_password_lookup_sync(schema(), nullptr, &error, "purpose", kPurpose, nullptr);
  if (error) return common::fail(take_error(error));
  if (stored) {
    auto key = unhex(stored);
    secret_password_free(stored);
    if (!key) return common::fail("the key in the keyring is damaged");
    cached_key = *key;
    return *key;
  }

  auto key = random_key();
  if (!key) return key.failure();
  const std::string text = hex(*key);
  if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "RadevOdad MBOX saved credentials",
                                  text.c_str(), nullptr, &error, "purpose", kPurpose, nullptr))
    return common::fail(take_error(error));
  cached_key = *key;
  return *key;
}

}  // namespace keyring

/*
 * Hands out one key per user: from memory if it can, else from the keyring through libsecret, else
 * newly made and stored there. user_key holds key_mutex from start to end, which guards the cached
 * key and the record of the last unanswered try, so parallel first calls in this process cannot
 * store two keys. A Deadline cancels keyring calls that hang, and the cancellation comes back as
 * an ordinary error, remembered like other missing answers.
 */
#include "keyring/user_key.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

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

// The keyring takes the secret as a zero-terminated string, which a raw key containing a zero byte
// would cut short. Byte 0x3F becomes "3f".
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Accepts just what hex writes for a key, 64 lower-case digits; other input gives nullopt.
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

// A keyring that did not answer is not asked again for a while: a desktop without a
// Secret Service then costs one wait, not one per saved field.
constexpr auto kRetryUnanswered = std::chrono::minutes(5);
std::optional<std::chrono::steady_clock::time_point> unanswered_at;
std::string unanswered_error;

common::Failure unanswered(std::string error) {
  unanswered_at = std::chrono::steady_clock::now();
  unanswered_error = error;
  return common::fail(std::move(error));
}

// A keyring that waits for a prompt nobody answers would hold the call for ever: the
// calls below are cancelled after this long.
constexpr auto kKeyringTimeout = std::chrono::seconds(30);

// Cancels `cancellable` unless the scope ends first.
class Deadline {
 public:
  explicit Deadline(GCancellable* cancellable)
      : watcher_([this, cancellable] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, kKeyringTimeout, [this] { return done_; }))
            g_cancellable_cancel(cancellable);
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    watcher_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  // Declared last, because the thread starts during construction and uses the three members above
  // at once.
  std::thread watcher_;
};

}  // namespace

common::Result<std::string> user_key() {
  std::lock_guard lock(key_mutex);
  if (cached_key) return *cached_key;
  if (unanswered_at && std::chrono::steady_clock::now() - *unanswered_at < kRetryUnanswered)
    return common::fail(unanswered_error);

  GCancellable* cancellable = g_cancellable_new();
  struct Unref {
    GCancellable* c;
    ~Unref() { g_object_unref(c); }
  } unref{cancellable};
  // Destroyed before unref, so the watcher is joined before the cancellable it may cancel is
  // released. Its single span of 30 seconds covers lookup and store together.
  Deadline deadline(cancellable);

  GError* error = nullptr;
  gchar* stored = secret_password_lookup_sync(schema(), cancellable, &error, "purpose", kPurpose, nullptr);
  if (error) return unanswered(take_error(error));
  // No error and no text means the keyring answered but holds no key yet; only that case goes on
  // to create one.
  if (stored) {
    auto key = unhex(stored);
    secret_password_free(stored);
    // A damaged key is reported, not replaced: a new one could not open texts sealed under the
    // old.
    if (!key) return common::fail("the key in the keyring is damaged");
    cached_key = *key;
    return *key;
  }

  auto key = random_key();
  if (!key) return key.failure();
  const std::string text = hex(*key);
  if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "RadevOdad MBOX saved credentials",
                                  text.c_str(), cancellable, &error, "purpose", kPurpose, nullptr))
    return unanswered(take_error(error));
  // Cached only after the store succeeded; otherwise texts could be sealed with a key that is gone
  // after a restart.
  cached_key = *key;
  return *key;
}

}  // namespace keyring

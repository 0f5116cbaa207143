/*
 * Turns the JSON request of a send or credential check into checked connection settings. The
 * request's fields are first copied into a MailAccount without judging them; imap_settings then
 * picks the host, port and TLS mode and builds the login, stopping at the first problem with a
 * sentence in the error argument. The time limits come separately, from environment variables laid
 * over the defaults of ImapTimeouts. No state is kept between calls.
 */
#include "send/mail_account.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/ascii.h"

namespace tamlo {
namespace {

// A key that is missing or holds another type reads as empty, so later checks need only test for
// emptiness.
std::string text(const nlohmann::json& request, const char* key) {
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const nlohmann::json& request, const char* key) {
  auto it = request.find(key);
  return it != request.end() && it->is_boolean() && it->get<bool>();
}

// The services' own IMAP servers, used when the request names none.
struct Preset {
  const char* service;
  const char* host;
};
constexpr Preset kPresets[] = {{"gmail", "imap.gmail.com"}, {"office365", "outlook.office365.com"}};

}  // namespace

MailAccount account_from_request(const nlohmann::json& r) {
  MailAccount a;
  a.service = ascii_lower(std::string(ascii_trim(text(r, "email_service"))));
  a.username = std::string(ascii_trim(text(r, "username")));
  // The password is the one text taken untrimmed, since spaces at its ends can belong to it.
  a.password = text(r, "password");
  a.server = std::string(ascii_trim(text(r, "server")));
  a.destination_folder = std::string(ascii_trim(text(r, "destination_folder")));
  a.port = std::string(ascii_trim(text(r, "port")));
  a.oauth_token = std::string(ascii_trim(text(r, "oauth_token")));
  a.use_ssl = flag(r, "use_ssl");
  a.use_oauth = flag(r, "use_oauth");
  return a;
}

bool is_thunderbird(const MailAccount& account) { return account.service == "thunderbird"; }

// On false, endpoint and login may be partly filled and must not be used: a bad port, for example,
// is found after the host is set.
bool imap_settings(const MailAccount& a, ImapEndpoint& endpoint, ImapLogin& login, std::string& error) {
  endpoint = ImapEndpoint();
  bool preset = false;
  endpoint.host = a.server;
  if (endpoint.host.empty()) {
    // The service is consulted only when no server is given. A request for gmail that names its
    // own server leaves preset false, so its use_ssl flag alone decides on TLS.
    for (const auto& p : kPresets)
      if (a.service == p.service) endpoint.host = p.host, preset = true;
  }
  if (endpoint.host.empty()) {
    error = "No IMAP server given";
    return false;
  }
  const bool use_ssl = a.use_ssl || preset;
  if (a.port.empty()) {
    endpoint.port = use_ssl ? 993 : 143;
  } else {
    // At most five digits keeps atoi within int. "70000" passes this test and fails the range
    // check below; "99x" becomes 0 and fails there too.
    const bool digits = a.port.size() <= 5 &&
                        std::all_of(a.port.begin(), a.port.end(), [](char c) { return c >= '0' && c <= '9'; });
    endpoint.port = digits ? std::atoi(a.port.c_str()) : 0;
    if (endpoint.port < 1 || endpoint.port > 65535) {
      error = "Invalid port: " + a.port;
      return false;
    }
  }
  // Ports 143 and 1143 speak STARTTLS by convention: TLS there means the upgrade.
  const bool starttls_port = endpoint.port == 143 || endpoint.port == 1143;
  // At most one of the two is set. With use_ssl, port 993 gives implicit TLS and port 143 a
  // required STARTTLS; without it both stay false.
  endpoint.implicit_tls = use_ssl && !starttls_port;
  endpoint.require_starttls = use_ssl && starttls_port;

  login = ImapLogin();
  login.user = a.username;
  login.oauth = a.use_oauth;
  if (login.user.empty()) {
    error = "No user name given";
    return false;
  }
  if (login.oauth) {
    login.token = a.oauth_token;
    if (login.token.empty()) {
      error = "No OAuth token given; sign in again";
      return false;
    }
  } else {
    login.password = a.password;
  }
  return true;
}

namespace {

// A whole number of milliseconds (or bytes per second) from the environment; `fallback`
// when unset or not a positive number.
std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  char* end = nullptr;
  // strtoull reports overflow only through errno and doesn't reset it on success, so an old error
  // would otherwise reject a good value.
  errno = 0;
  const unsigned long long n = std::strtoull(value, &end, 10);
  if (errno != 0 || *end != '\0' || n == 0 || *value == '-') return fallback;
  // The cap is 86,400,000, one day in milliseconds, and it bounds the upload rate as well.
  return std::min<unsigned long long>(n, 24ull * 3600 * 1000);
}

}  // namespace

ImapTimeouts imap_timeouts() {
  using std::chrono::milliseconds;
  ImapTimeouts t;
  // Each default is read from the fresh struct and passed as its own fallback, so an unset
  // variable changes nothing.
  t.connect = milliseconds(setting("TAMLO_IMAP_CONNECT_MS", t.connect.count()));
  t.silence = milliseconds(setting("TAMLO_IMAP_SILENCE_MS", t.silence.count()));
  t.answer = milliseconds(setting("TAMLO_IMAP_ANSWER_MS", t.answer.count()));
  t.upload_rate = setting("TAMLO_IMAP_UPLOAD_RATE", t.upload_rate);
  t.retry = milliseconds(setting("TAMLO_IMAP_RETRY_MS", t.retry.count()));
  return t;
}

}  // namespace tamlo

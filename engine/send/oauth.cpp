/*
 * Runs the OAuth authorization code sign-in with PKCE as three separate requests. The first builds
 * the browser URL and prints it with a fresh verifier and state; nothing is remembered here, so
 * the caller must keep both. The second trades the returned code and that verifier for tokens, and
 * the third trades a refresh token for new ones. The last two differ only in their form fields and
 * share one function that posts the form and prints the reply. Each checks its required fields
 * before doing anything else.
 */
#include "send/oauth.h"

#include <glib.h>
#include <sys/random.h>

#include <cerrno>
#include <string>

#include "send/https_post.h"
#include "json_out.h"
#include "base/sha256.h"
#include "base/text_util.h"

namespace tamlo {

namespace {

using nlohmann::json;

// A failure of a sign-in request: the sentence on stderr too, where the program shows
// it after the non-zero exit. It never holds a code, token or secret.
int refuse(const std::string& text) {
  write_stderr_line(text);
  return fail(text);
}

// The text field `key`, or nothing when it is missing or not text.
const std::string* field(const json& request, const char* key) {
  // The pointer refers to the string inside the request, so it holds only while the request lives
  // unchanged.
  const auto it = request.find(key);
  return it != request.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The fields a request needs, in order; the first missing one is named.
bool require(const json& request, std::initializer_list<const char*> keys, std::string& missing) {
  // Once this returns true, the run functions may dereference field() for the listed keys without
  // a null test. An empty string counts as present.
  for (const char* key : keys)
    if (!field(request, key)) {
      missing = std::string("The sign-in request lacks the text field ") + key;
      return false;
    }
  return true;
}

// The scheme is matched in any letter case and something must follow it. Spaces and control
// characters, line breaks included, are refused anywhere in the address. The bytes are compared as
// unsigned, so those of 0x80 and above pass instead of counting as negative.
bool https_address(const std::string& url) {
  if (url.size() <= 8) return false;
  for (size_t i = 0; i < 8; ++i)
    if (g_ascii_tolower(url[i]) != "https://"[i]) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

std::string base64url(const unsigned char* data, size_t size) {
  std::string out;
  append_base64(out, data, size, true);  // no padding, as PKCE wants
  return out;
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues from what is done. On false the buffer may be partly filled and must not be used.
bool random_bytes(unsigned char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The hash is taken over the verifier's text as the client later sends it, not over the random
// bytes behind it; the server repeats the same calculation to compare.
std::string sha256_base64url(const std::string& text) {
  const std::string digest = sha256(text);
  return base64url(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

// Only the value is escaped, so the name must be a literal that needs no escaping.
void add_param(std::string& query, const char* name, const std::string& value) {
  if (!query.empty()) query += '&';
  query += name;
  query += '=';
  query += form_escape(value);
}

// Posts the form and answers the endpoint's JSON object as it came, also one that
// holds `error` and `error_description`: that is the endpoint's verdict, not a failure
// of the engine.
int post_to_token_endpoint(const std::string& endpoint, const std::string& form) {
  if (!https_address(endpoint)) return refuse("The token endpoint must be an https address");
  const HttpOutcome outcome = https_post_form(endpoint, form);
  if (!outcome.ok) return refuse("Could not reach the token endpoint: " + outcome.error);
  // With exceptions turned off, a body that isn't JSON comes back as a discarded value, which the
  // next test catches along with arrays and plain values.
  json reply = json::parse(outcome.reply.body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object())
    return refuse("The token endpoint answered HTTP " + std::to_string(outcome.reply.status) +
                  " without a JSON object");
  // The reply goes out on one line. Invalid UTF-8 in it is replaced, because the default handler
  // would throw.
  stdout_sink().write_line(reply.dump(-1, ' ', false, json::error_handler_t::replace));
  return 0;
}

}  // namespace

int run_oauth_flow(const json& request) {
  std::string missing;
  if (!require(request, {"authorization_endpoint", "client_id", "redirect_uri", "scope", "service"}, missing))
    return refuse(missing);
  const std::string& endpoint = *field(request, "authorization_endpoint");
  if (!https_address(endpoint)) return refuse("The authorization endpoint must be an https address");

  unsigned char verifier_bytes[32], state_bytes[16];
  if (!random_bytes(verifier_bytes, sizeof verifier_bytes) || !random_bytes(state_bytes, sizeof state_bytes))
    return refuse("No random numbers for the sign-in");
  // Without padding, 32 bytes give 43 characters, the shortest verifier PKCE allows, and 16 bytes
  // give a state of 22.
  const std::string verifier = base64url(verifier_bytes, sizeof verifier_bytes);
  const std::string state = base64url(state_bytes, sizeof state_bytes);

  std::string query;
  add_param(query, "client_id", *field(request, "client_id"));
  add_param(query, "redirect_uri", *field(request, "redirect_uri"));
  add_param(query, "response_type", "code");
  add_param(query, "scope", *field(request, "scope"));
  add_param(query, "state", state);
  // Only the challenge travels in the URL. The verifier goes to the caller alone and comes back as
  // code_verifier in run_token_exchange.
  add_param(query, "code_challenge", sha256_base64url(verifier));
  add_param(query, "code_challenge_method", "S256");
  if (*field(request, "service") == "gmail") {
    // Google hands out a refresh token only for offline access, and again only on consent.
    add_param(query, "access_type", "offline");
    add_param(query, "prompt", "consent");
  }
  // An endpoint that already carries a query, such as one ending in ?tenant=a, is extended with &
  // instead of a second question mark.
  const std::string url =
      endpoint + (endpoint.find('?') == std::string::npos ? '?' : '&') + query;

  std::string out;
  JsonBuilder(out)
      .begin_object()
      .key("AuthUrl").value(url)
      .key("CodeVerifier").value(verifier)
      .key("State").value(state)
      .key("Success").value(true)
      .end_object();
  stdout_sink().write_line(out);
  return 0;
}

int run_token_exchange(const json& request) {
  std::string missing;
  if (!require(request, {"client_id", "code", "code_verifier", "redirect_uri", "token_endpoint"}, missing))
    return refuse(missing);
  std::string form;
  add_param(form, "grant_type", "authorization_code");
  add_param(form, "code", *field(request, "code"));
  add_param(form, "redirect_uri", *field(request, "redirect_uri"));
  add_param(form, "client_id", *field(request, "client_id"));
  add_param(form, "code_verifier", *field(request, "code_verifier"));
  // The secret is optional, and an empty one is treated as absent so that no blank client_secret
  // parameter is sent.
  if (const std::string* secret = field(request, "client_secret"); secret && !secret->empty())
    add_param(form, "client_secret", *secret);
  return post_to_token_endpoint(*field(request, "token_endpoint"), form);
}

// No scope is sent, which by the OAuth standard asks for the scope granted before.
int run_token_refresh(const json& request) {
  std::string missing;
  if (!require(request, {"client_id", "refresh_token", "token_endpoint"}, missing)) return refuse(missing);
  std::string form;
  add_param(form, "grant_type", "refresh_token");
  add_param(form, "refresh_token", *field(request, "refresh_token"));
  add_param(form, "client_id", *field(request, "client_id"));
  if (const std::string* secret = field(request, "client_secret"); secret && !secret->empty())
    add_param(form, "client_secret", *secret);
  return post_to_token_endpoint(*field(request, "token_endpoint"), form);
}

}  // namespace tamlo

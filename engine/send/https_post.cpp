/*
 * Sends one form body by HTTPS POST through libcurl and returns either the reply or an error text.
 * https_post_form sets up a new easy handle for the call, builds an in-memory certificate bundle
 * when SSL_CERT_FILE is set, and lets collect gather the reply body up to a size cap. An HTTP
 * error status still counts as ok, so reply.status has to be checked apart from ok. form_escape
 * prepares names and values before they are joined, since form_body is sent as given.
 */
#include "send/https_post.h"

#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

namespace tamlo {

namespace {

constexpr long kConnectTimeoutSeconds = 15;
constexpr long kTotalTimeoutSeconds = 60;
constexpr size_t kMaxReplyBytes = 1 << 20;  // a token reply is a few KiB
constexpr const char* kDefaultBundle = "/etc/ssl/certs/ca-certificates.crt";

// Returning less than n makes curl_easy_perform fail with a write error, so an oversized reply is
// not taken for a complete one. A body of exactly 1048576 bytes still passes.
size_t collect(char* data, size_t size, size_t count, void* target) {
  auto* body = static_cast<std::string*>(target);
  const size_t n = size * count;
  if (body->size() + n > kMaxReplyBytes) return 0;  // ends the transfer with an error
  body->append(data, n);
  return n;
}

bool read_whole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

std::string form_escape(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would make c >> 4 index outside hex. Byte 0xC3
  // becomes "%C3", and a space becomes "%20", not "+".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

HttpOutcome https_post_form(const std::string& url, const std::string& form_body) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpOutcome outcome;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    outcome.error = "libcurl could not be set up";
    return outcome;
  }
  CURL* h = curl.get();

  // The system's store, and beside it the certificates of SSL_CERT_FILE when that is set:
  // one bundle handed over in memory, so neither replaces the other.
  std::string bundle;
  if (const char* extra = std::getenv("SSL_CERT_FILE"); extra && *extra) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const std::string system = info && info->cainfo ? info->cainfo : kDefaultBundle;
    std::string system_certs, extra_certs;
    // An unreadable system store is tolerated, while an unreadable SSL_CERT_FILE ends the call.
    // The added newline keeps two PEM blocks apart when the first file lacks a final one.
    if (read_whole(system, system_certs)) bundle = system_certs + "\n";
    if (!read_whole(extra, extra_certs)) {
      outcome.error = std::string("cannot read the certificates of SSL_CERT_FILE (") + extra + ")";
      return outcome;
    }
    bundle += extra_certs;
    curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }

  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
  // libcurl stores just the pointer to the list, so it must live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);

  char error_text[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tamloEngine");
  // The body is not copied either; form_body must outlive the transfer. The explicit size below
  // lets it contain NUL bytes.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, form_body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form_body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &outcome.reply.body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    // Some failures leave the buffer empty, hence the generic text as a fallback.
    outcome.error = *error_text ? error_text : curl_easy_strerror(code);
    return outcome;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.reply.status);
  outcome.ok = true;
  return outcome;
}

}  // namespace tamlo

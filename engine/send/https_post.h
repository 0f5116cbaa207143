// One HTTPS POST of a form with libcurl: certificates checked against the system's store
// (plus the file named by SSL_CERT_FILE), no other scheme, no redirects, time-outs.
#pragma once

#include <string>

namespace tamlo {

struct HttpReply {
  long status = 0;
  std::string body;
};

struct HttpOutcome {
  bool ok = false;
  HttpReply reply;
  std::string error;  // why no reply came, when !ok
};

HttpOutcome https_post_form(const std::string& url, const std::string& form_body);

// Percent-encodes everything but the unreserved characters A-Z a-z 0-9 - . _ ~.
std::string form_escape(const std::string& text);

}  // namespace tamlo

/*
 * Explains why an address may not be opened, or returns nothing when the capability's opener scope
 * allows it. The scope alone decides; the later tests only choose the wording.
 */
#include "core/opener_scope.h"

#include "config/capability.h"

namespace core {

std::optional<std::string> opener_refusal(std::string_view url) {
  static const config::AppCapability capability = config::build_app_capability();
  if (capability.opener_url_allowed(url)) return std::nullopt;
  const auto colon = url.find(':');
  // Without a colon the length is 0, so the scheme is empty, as for ":x".
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") {
    if (scheme.empty()) return "not an address with a scheme";
    if (scheme.size() > 32) scheme = scheme.substr(0, 32) + "...";
    return "addresses of the scheme '" + scheme + "' are not opened (only http, https, mailto and tel)";
  }
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return "not a valid address (blanks or control characters inside)";
  // Reached by "http:example", for instance, which lacks the "//" of the allowed pattern.
  return "not a valid URL";
}

}  // namespace core

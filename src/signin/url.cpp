/*
 * Splits an absolute URL into its scheme and query, and decodes a query into name and value pairs.
 * parse_absolute_url cleans the input, finds the scheme, has check_authority judge the host and
 * port where there is an authority, and keeps what follows the first "?". Host and port are
 * checked but not stored, and the path is skipped. The query is stored still encoded, so
 * parse_form_urlencoded must be run on it as a second step.
 */
#include "signin/url.h"

#include <algorithm>
#include <array>

#include "common/json.h"

namespace signin {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Needs a character that ascii_hex accepts: anything that is not a digit or a to f is computed as
// if it were A to F.
int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Compared with the lowered scheme, so entries must be lower case. "file" is listed, but
// parse_absolute_url gives it no authority check.
constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp", "file", "http", "https", "ws", "wss"};

bool forbidden_host_char(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied to a host that is already decoded, where a remaining "%" comes from a broken or doubled
// escape: "%2541" decodes to "%41" and is refused.
bool forbidden_domain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return forbidden_host_char(c) || u <= 0x1f || c == '%' || u == 0x7f;
}

// Broken escapes are copied as they stand: "%41%zz" becomes "A%zz", and a final "%4" stays. The
// result may be any bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && ascii_hex(s[i + 1]) && ascii_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

common::Result<void> check_ipv6(std::string_view inside) {
  // Hex pieces, colons and an embedded dotted IPv4 tail; the shape, not every rule.
  if (inside.empty()) return common::fail("invalid IPv6 address");
  for (char c : inside)
    if (!ascii_hex(c) && c != ':' && c != '.') return common::fail("invalid IPv6 address");
  // Without this, plain hex digits such as "[1234]" would pass on their characters alone.
  if (inside.find(':') == std::string_view::npos) return common::fail("invalid IPv6 address");
  return {};
}

// An empty port, as in "host:", passes because the loop does not run.
common::Result<void> check_port(std::string_view port) {
  unsigned long value = 0;
  for (char c : port) {
    if (!ascii_digit(c)) return common::fail("invalid port number");
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Tested after each digit, so value is at most 65535 before the next step and a long row of
    // digits cannot overflow it.
    if (value > 65535) return common::fail("invalid port number");
  }
  return {};
}

// The authority "userinfo@host:port" of a URL with one; `special` selects the stricter
// domain rules of http and its kin.
common::Result<void> check_authority(std::string_view authority, bool special) {
  std::string_view host_port = authority;
  bool has_credentials = false;
  // The last "@" ends the user information, so "a@b@host" has the host "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    host_port = authority.substr(at + 1);
    has_credentials = true;
  }
  std::string_view host = host_port;
  std::optional<std::string_view> port;
  size_t search_from = 0;
  if (!host_port.empty() && host_port[0] == '[') {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos) return common::fail("invalid IPv6 address");
    if (auto r = check_ipv6(host_port.substr(1, close - 1)); !r) return r;
    // Skips the colons inside the brackets. In "[::1]:8080" the bracket closes at index 4, the
    // search starts at 5, and the port is "8080".
    search_from = close + 1;
    if (search_from < host_port.size() && host_port[search_from] != ':')
      return common::fail("invalid IPv6 address");
  }
  if (const auto colon = host_port.find(':', search_from); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  if (host.empty()) {
    if (special) return common::fail("empty host");
    if (has_credentials || (port && !port->empty())) return common::fail("empty host");
    return {};
  }
  if (host.front() != '[') {
    // Special hosts are decoded before the test, so "a%2Fb" is refused for its hidden slash. Other
    // hosts are tested as written, and "%" is allowed in them.
    if (special) {
      for (char c : percent_decode(host))
        if (forbidden_domain_char(c)) return common::fail("invalid domain character");
    } else {
      for (char c : host)
        if (forbidden_host_char(c)) return common::fail("invalid host character");
    }
  }
  if (port) return check_port(*port);
  return {};
}

}  // namespace

common::Result<ParsedUrl> parse_absolute_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  if (input.empty() || !ascii_alpha(input[0])) return common::fail("relative URL without a base");
  size_t i = 1;
  while (i < input.size() && (ascii_alpha(input[i]) || ascii_digit(input[i]) || input[i] == '+' ||
                              input[i] == '-' || input[i] == '.'))
    ++i;
  // The scheme must end in a colon: "example/path" stops at the slash and counts as relative.
  if (i >= input.size() || input[i] != ':') return common::fail("relative URL without a base");

  ParsedUrl url;
  url.scheme = input.substr(0, i);
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  const bool special =
      std::find(kSpecialSchemes.begin(), kSpecialSchemes.end(), url.scheme) != kSpecialSchemes.end();
  const bool file = url.scheme == "file";
  std::string_view rest = std::string_view(input).substr(i + 1);

  // The fragment plays no part; the query runs from the first "?" before it.
  const auto hash = rest.find('#');
  std::string_view before_fragment = rest.substr(0, hash);

  const auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  std::string_view after_scheme = before_fragment;
  bool has_authority = false;
  if (special && !file) {
    while (!after_scheme.empty() && slash(after_scheme.front())) after_scheme.remove_prefix(1);
    has_authority = true;
  } else if (!file && after_scheme.size() >= 2 && after_scheme[0] == '/' && after_scheme[1] == '/') {
    after_scheme.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    size_t end = 0;
    while (end < after_scheme.size() && !slash(after_scheme[end]) && after_scheme[end] != '?') ++end;
    if (auto r = check_authority(after_scheme.substr(0, end), special); !r) return r.failure();
    after_scheme.remove_prefix(end);
  }
  // The query stays unset without a "?", but is set and empty when the "?" comes last. It is
  // copied because the views point into the local `input`.
  if (const auto q = after_scheme.find('?'); q != std::string_view::npos)
    url.query = std::string(after_scheme.substr(q + 1));
  return url;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  // With start equal to the size, substr still gives an empty pair, which is skipped; amp + 1 then
  // ends the loop. An empty query therefore gives no pairs.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    // Only the first "=" separates: "a=b=c" gives "a" and "b=c", while "a" alone gives an empty
    // value.
    const auto eq = pair.find('=');
    std::string name(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Must come before the decoding, or an encoded plus would turn into a space as well: "a+b%2Bc"
    // becomes "a b+c".
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    // UTF-8 is repaired only after decoding, as one character may span several escapes, such as
    // "%C3%A9".
    pairs.emplace_back(common::to_utf8_lossy(percent_decode(name)),
                       common::to_utf8_lossy(percent_decode(value)));
  }
  return pairs;
}

}  // namespace signin

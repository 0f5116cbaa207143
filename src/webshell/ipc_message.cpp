/*
 * Builds the secret token and decodes the messages that carry it, then offers text checks for
 * event names, file patterns and paths. parse_call works from the outside in: size, token, kind,
 * command, and only then the body, as JSON or as bytes. Faults in the framing all give the same
 * refusal text, while a bad body is reported with the command's name. Nothing here keeps state
 * between calls, so the caller holds the token and passes it in.
 */
#include "webshell/ipc_message.h"

#include <sys/random.h>

#include <array>
#include <cctype>
#include <cstdio>

#include "common/json.h"

namespace webshell::ipc {

// Half of kTokenLength in random bytes gives two hex digits each, so 16 bytes become 32
// characters. getrandom may return fewer bytes than asked or be interrupted, so the loop keeps
// what arrived and asks for the rest.
std::string make_token() {
  std::array<unsigned char, kTokenLength / 2> raw{};
  size_t got = 0;
  while (got < raw.size()) {
    ssize_t n = getrandom(raw.data() + got, raw.size() - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string token;
  for (unsigned char b : raw) {
    token += hex[b >> 4];
    token += hex[b & 15];
  }
  return token;
}

namespace {

bool same_token(std::string_view a, std::string_view b) {
  // Also keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;  // no early exit: the comparison takes the same time for any token
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Characters U+0000..U+00FF, UTF-8 encoded, back to one byte each.
common::Result<std::string> latin1_bytes(std::string_view utf8) {
  std::string out;
  // The output is never longer than the input, as two-byte sequences shrink to one.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size() &&
               (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
      // C2 and C3 are the only lead bytes for U+0080..U+00FF. For C3 A9 the lead gives 0xC0 and
      // the second byte 0x29, together 0xE9.
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
      ++i;
    } else {
      return common::fail("malformed bytes payload");
    }
  }
  return out;
}

}  // namespace

common::Result<Call> parse_call(std::string_view message, std::string_view token) {
  if (message.size() > kMaxMessageBytes) {
    return common::fail("IPC message of " + std::to_string(message.size()) +
                        " bytes is larger than the limit of " + std::to_string(kMaxMessageBytes) +
                        " bytes");
  }
  // The shortest message is the token, a line feed, the kind, a line feed, one command character
  // and a line feed: 32 + 5 bytes with an empty body. The length is tested first so that
  // message[kTokenLength] exists.
  if (message.size() < kTokenLength + 5 || message[kTokenLength] != '\n' ||
      !same_token(message.substr(0, kTokenLength), token))
    return common::fail(std::string(kRefused));
  std::string_view rest = message.substr(kTokenLength + 1);
  if (rest.size() < 2 || (rest[0] != 'J' && rest[0] != 'B') || rest[1] != '\n')
    return common::fail(std::string(kRefused));
  const char kind = rest[0];
  rest.remove_prefix(2);
  size_t end = rest.find('\n');
  if (end == std::string_view::npos || end == 0) return common::fail(std::string(kRefused));
  std::string command(rest.substr(0, end));
  // The command goes into error texts below, so control characters are refused before it is used.
  for (unsigned char c : command) {
    if (c < 0x20 || c == 0x7F) return common::fail(std::string(kRefused));
  }
  // Only the first line feed ends the command; later ones belong to the body.
  std::string_view body = rest.substr(end + 1);
  if (kind == 'B') {
    auto bytes = latin1_bytes(body);
    if (!bytes) return common::fail("invalid IPC payload for command " + command + ": " + bytes.error());
    return Call{std::move(command), Bytes{std::move(*bytes)}};
  }
  auto value = common::parse_json(body);
  if (!value) return common::fail("invalid IPC payload for command " + command + ": " + value.error());
  return Call{std::move(command), std::move(*value)};
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // unsigned char keeps bytes from 0x80 up within the argument range isalnum accepts.
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

std::string any_case_extension_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      pattern += '[';
      pattern += static_cast<char>(c);
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

bool plain_absolute_path(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  // The scope's patterns count a backslash as a separator, the file system does not: a
  // name with one could read as another path, even as one into the scope from outside.
  if (path.find('\\') != std::string_view::npos) return false;
  size_t i = 0;
  // The bound includes path.size() so that the part after a trailing slash is looked at too.
  // "/a/.." gives "", "a" and "..", and fails at the last; empty parts pass, and so does a name
  // such as "..a".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "." || part == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace webshell::ipc

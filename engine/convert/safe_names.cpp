/*
 * Turns free text such as subjects into file names. safe_component() walks the text one UTF-8
 * sequence at a time, dropping or replacing what a name should not hold, then trims the end and
 * steers clear of Windows device names. message_stem() puts a date in front and gives the subject
 * the bytes that remain. split_extension() works on a finished name and filters nothing.
 */
#include "convert/safe_names.h"

#include <cstring>

#include "base/text_util.h"

namespace tamlo::convert {
namespace {

// Length of the valid UTF-8 sequence at `s[i]`, or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = utf8_sequence_length(c, 0);
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  // Lead bytes 0xC0 and 0xC1 could only spell ASCII the long way: C0 AF would stand for "/" and
  // slip past the character checks.
  if (n == 2 && c < 0xC2) return 0;
  if (n == 3) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    // After E0, a second byte below A0 is an overlong form; after ED, one from A0 up encodes a
    // surrogate (U+D800 to U+DFFF).
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0)) return 0;
  }
  if (n == 4) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    // Rejects overlong forms after F0 and everything above U+10FFFF, whose last valid sequence
    // begins F4 8F.
    if ((c == 0xF0 && d < 0x90) || c > 0xF4 || (c == 0xF4 && d >= 0x90)) return 0;
  }
  return n;
}

// U+200E, U+200F, U+202A..U+202E, U+2066..U+2069: they reorder what a file
// name shows ("x<U+202E>gpj.exe" reads as "xexe.jpg").
bool is_bidi_control(std::string_view c) {
  // Reads three bytes before testing the first, so the caller must pass a whole three-byte
  // sequence. U+202E, for one, is E2 80 AE.
  const auto b1 = static_cast<unsigned char>(c[1]), b2 = static_cast<unsigned char>(c[2]);
  if (static_cast<unsigned char>(c[0]) != 0xE2) return false;
  return (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) ||
         (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

bool trimmed_at_start(char c) { return c == '.' || c == '-' || c == ' ' || c == '_'; }

// Windows (and NTFS or exFAT mounted with Windows' rules) refuses these as a
// name's part before its first dot, whatever the case and the extension.
bool is_device_name(std::string_view base) {
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper(base);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::string_view kPlain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view d : kPlain)
    if (upper == d) return true;
  if (upper.size() < 4 || !(upper.starts_with("COM") || upper.starts_with("LPT"))) return false;
  const std::string_view tail = std::string_view(upper).substr(3);
  // A digit, or a superscript one, two or three.
  return (tail.size() == 1 && tail[0] >= '0' && tail[0] <= '9') || tail == "\xC2\xB9" || tail == "\xC2\xB2" ||
         tail == "\xC2\xB3";
}
bool trimmed_at_end(char c) { return c == '.' || c == ' ' || c == '_'; }

}  // namespace

std::string safe_component(std::string_view text, std::string_view fallback, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_length(text, i);
    if (n == 0) {
      // Skips a single byte, so a valid character right after a broken lead byte is still kept.
      ++i;
      continue;
    }
    if (n == 1) {
      char c = text[i];
      unsigned char u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7F || std::strchr("/\\<>:\"|?*", c)) {
        c = '_';
      } else if (c == '\t') {
        c = ' ';
      }
      // Runs of blanks and underscores collapse: names stay readable.
      if ((c == '_' || c == ' ') && !out.empty() && out.back() == c) {
        // Only a repeat of the same character is dropped, after replacement: "a<>b" gives "a_b",
        // but "a _b" keeps both.
        ++i;
        continue;
      }
      // Runs after replacement, so "/etc" loses its new underscore and gives "etc". It also
      // prevents hidden names and ones that look like options.
      if (out.empty() && trimmed_at_start(c)) {
        ++i;
        continue;
      }
      if (out.size() + 1 > max_bytes) break;
      out += c;
    } else {
      // U+0080..U+009F are control characters too.
      if (n == 2 && static_cast<unsigned char>(text[i]) == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        i += n;
        continue;
      }
      if (n == 3 && is_bidi_control(text.substr(i, 3))) {
        i += n;
        continue;
      }
      // The limit counts bytes, and stopping before the whole sequence never leaves half a
      // character.
      if (out.size() + n > max_bytes) break;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  while (!out.empty() && trimmed_at_end(out.back())) out.pop_back();
  // The fallback is returned as given, neither filtered nor cut to `max_bytes`.
  if (out.empty()) return std::string(fallback);
  // "aux.txt" becomes "aux_.txt": a name of its own, readable, the extension kept.
  const std::size_t dot = std::min(out.find('.'), out.size());
  if (is_device_name(std::string_view(out).substr(0, dot))) {
    // Without a dot the underscore goes at the end: "con" becomes "con_".
    out.insert(dot, 1, '_');
    while (out.size() > max_bytes) {
      out.pop_back();
      while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
      if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    }
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  }
  return out;
}

std::string message_stem(std::string_view date_iso, std::string_view subject) {
  std::string date;
  if (date_iso.size() >= 19) {
    // 2023-01-02T10:00:00Z -> 2023-01-02_10-00-00
    date = std::string(date_iso.substr(0, 10)) + "_" + std::string(date_iso.substr(11, 8));
    // Starts after the date and its underscore, so only the time's colons change.
    for (std::size_t i = 11; i < date.size(); ++i)
      if (date[i] == ':') date[i] = '-';
  } else {
    date = "no-date";
  }
  // A full date takes 19 bytes and the underscore one, leaving the subject kMaxComponentBytes -
  // 20.
  return date + "_" + safe_component(subject, "no-subject", kMaxComponentBytes - date.size() - 1);
}

std::pair<std::string, std::string> split_extension(std::string name) {
  std::string ext;
  // A leading dot starts no extension, and one longer than 16 bytes, dot included, stays in the
  // name. "a.tar.gz" splits into "a.tar" and ".gz".
  if (std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0 && name.size() - dot <= 16) {
    ext = name.substr(dot);
    name.resize(dot);
  }
  return {std::move(name), std::move(ext)};
}

}  // namespace tamlo::convert

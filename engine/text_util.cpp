/*
 * Converts text between plain, HTML and base64 forms. One path escapes plain text and wraps it as
 * HTML; another strips tags from HTML and decodes its character references, collecting only as
 * many bytes as a text of max_chars could need. Stripping leaves whitespace uncollapsed, and
 * make_preview is the step that folds it and cuts to an exact number of characters. The append
 * functions add to the caller's string and keep what it already holds.
 */
#include "text_util.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "render/utf8.h"

namespace tamlo {
namespace {

struct NamedEntity {
  const char* name;
  std::uint32_t cp;
};
// Searched from the top with case-sensitive matching, as "Agrave" and "agrave" are different
// characters.
constexpr NamedEntity kEntities[] = {
    {"amp", 0x26}, {"lt", 0x3C}, {"gt", 0x3E}, {"quot", 0x22}, {"apos", 0x27}, {"euro", 0x20AC},
    {"ndash", 0x2013}, {"mdash", 0x2014}, {"hellip", 0x2026}, {"rsquo", 0x2019}, {"lsquo", 0x2018},
    {"rdquo", 0x201D}, {"ldquo", 0x201C}, {"bull", 0x2022}, {"trade", 0x2122}, {"zwnj", 0x200C},
    {"thinsp", 0x2009}, {"nbsp", 0xA0}, {"iexcl", 0xA1}, {"cent", 0xA2}, {"pound", 0xA3}, {"curren", 0xA4},
    {"yen", 0xA5}, {"brvbar", 0xA6}, {"sect", 0xA7}, {"uml", 0xA8}, {"copy", 0xA9}, {"ordf", 0xAA},
    {"laquo", 0xAB}, {"not", 0xAC}, {"shy", 0xAD}, {"reg", 0xAE}, {"macr", 0xAF}, {"deg", 0xB0},
    {"plusmn", 0xB1}, {"sup2", 0xB2}, {"sup3", 0xB3}, {"acute", 0xB4}, {"micro", 0xB5}, {"para", 0xB6},
    {"middot", 0xB7}, {"cedil", 0xB8}, {"sup1", 0xB9}, {"ordm", 0xBA}, {"raquo", 0xBB}, {"frac14", 0xBC},
    {"frac12", 0xBD}, {"frac34", 0xBE}, {"iquest", 0xBF}, {"Agrave", 0xC0}, {"Aacute", 0xC1}, {"Acirc", 0xC2},
    {"Atilde", 0xC3}, {"Auml", 0xC4}, {"Aring", 0xC5}, {"AElig", 0xC6}, {"Ccedil", 0xC7}, {"Egrave", 0xC8},
    {"Eacute", 0xC9}, {"Ecirc", 0xCA}, {"Euml", 0xCB}, {"Igrave", 0xCC}, {"Iacute", 0xCD}, {"Icirc", 0xCE},
    {"Iuml", 0xCF}, {"ETH", 0xD0}, {"Ntilde", 0xD1}, {"Ograve", 0xD2}, {"Oacute", 0xD3}, {"Ocirc", 0xD4},
    {"Otilde", 0xD5}, {"Ouml", 0xD6}, {"times", 0xD7}, {"Oslash", 0xD8}, {"Ugrave", 0xD9}, {"Uacute", 0xDA},
    {"Ucirc", 0xDB}, {"Uuml", 0xDC}, {"Yacute", 0xDD}, {"THORN", 0xDE}, {"szlig", 0xDF}, {"agrave", 0xE0},
    {"aacute", 0xE1}, {"acirc", 0xE2}, {"atilde", 0xE3}, {"auml", 0xE4}, {"aring", 0xE5}, {"aelig", 0xE6},
    {"ccedil", 0xE7}, {"egrave", 0xE8}, {"eacute", 0xE9}, {"ecirc", 0xEA}, {"euml", 0xEB}, {"igrave", 0xEC},
    {"iacute", 0xED}, {"icirc", 0xEE}, {"iuml", 0xEF}, {"eth", 0xF0}, {"ntilde", 0xF1}, {"ograve", 0xF2},
    {"oacute", 0xF3}, {"ocirc", 0xF4}, {"otilde", 0xF5}, {"ouml", 0xF6}, {"divide", 0xF7}, {"oslash", 0xF8},
    {"ugrave", 0xF9}, {"uacute", 0xFA}, {"ucirc", 0xFB}, {"uuml", 0xFC}, {"yacute", 0xFD}, {"thorn", 0xFE},
    {"yuml", 0xFF},
};

// Decodes the character reference at html[i] == '&'; returns its length or 0.
std::size_t decode_entity(std::string_view html, std::size_t i, std::string& out) {
  // References are short: look for the ';' only nearby (no rescans of long text).
  std::size_t semi = html.substr(0, std::min(html.size(), i + 12)).find(';', i + 1);
  // The ';' must lie within 11 bytes of the '&', so a name has at most 10. On "&amp;" the body is
  // "amp" and the result is 5, the bytes to step over. Wherever 0 is returned, nothing has been
  // added to `out`.
  if (semi == std::string_view::npos) return 0;
  std::string_view body = html.substr(i + 1, semi - i - 1);
  if (body.size() >= 2 && body[0] == '#') {
    std::uint32_t cp = 0;
    bool hex = body[1] == 'x' || body[1] == 'X';
    std::size_t k = hex ? 2 : 1;
    if (k >= body.size()) return 0;
    for (; k < body.size(); ++k) {
      char c = body[k];
      int d = (c >= '0' && c <= '9') ? c - '0'
              : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return 0;
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      // Pins too large a value just above the Unicode range, so further digits cannot overflow 32
      // bits and wrap round to a valid character.
      if (cp > 0x10FFFF) cp = 0x110000;
    }
    append_utf8(out, cp);
    return semi - i + 1;
  }
  for (const NamedEntity& e : kEntities) {
    if (body == e.name) {
      append_utf8(out, e.cp);
      return semi - i + 1;
    }
  }
  return 0;
}

// The name must be followed by a delimiter or the end of input, so "head" matches "<head>" but not
// "<header>".
bool tag_is(std::string_view html, std::size_t name_start, const char* name) {
  std::size_t n = std::strlen(name);
  if (name_start + n > html.size()) return false;
  if (strncasecmp(html.data() + name_start, name, n) != 0) return false;
  if (name_start + n == html.size()) return true;
  char c = html[name_start + n];
  return c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/';
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

void append_html_escaped(std::string& out, std::string_view text) {
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    t['&'] = t['<'] = t['>'] = t['"'] = t['\''] = true;
    return t;
  }();
  const char* p = text.data();
  const char* end = p + text.size();
  // `run` marks the start of text not yet copied, so plain stretches go over in one append. For
  // "a<b" that is "a", then "&lt;", and the final append adds "b".
  const char* run = p;
  for (; p < end; ++p) {
    if (!kSpecial[static_cast<unsigned char>(*p)]) continue;
    out.append(run, static_cast<std::size_t>(p - run));
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += "&#39;"; break;
    }
    run = p + 1;
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

std::string plain_text_as_html(std::string_view text) {
  std::string out;
  // Leaves room for the wrapper and some escapes; the string still grows if there are more.
  out.reserve(text.size() + text.size() / 16 + 64);
  out += "<pre style=\"white-space:pre-wrap;word-wrap:break-word;font-family:inherit\">";
  append_html_escaped(out, text);
  out += "</pre>";
  return out;
}

std::string html_to_text(std::string_view html, std::size_t max_chars) {
  std::string out;
  // A UTF-8 character takes up to 4 bytes, so max_chars = 100 collects about 464 bytes. The limit
  // is tested between steps, so the last one may run slightly over.
  std::size_t limit = max_chars * 4 + 64;  // bytes of text to collect at most
  std::size_t i = 0;
  while (i < html.size() && out.size() < limit) {
    char c = html[i];
    if (c == '<') {
      std::size_t close = html.find('>', i + 1);
      if (close == std::string_view::npos) break;
      // A comment ends at "-->" and not at the first '>': "<!-- a > b -->c" gives "c". Unlike a
      // tag, it leaves no space behind.
      if (html.compare(i, 4, "<!--") == 0) {
        std::size_t end = html.find("-->", i + 4);
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      std::size_t name = i + 1;
      const char* skip_to = nullptr;
      if (tag_is(html, name, "style")) skip_to = "</style";
      else if (tag_is(html, name, "script")) skip_to = "</script";
      else if (tag_is(html, name, "head")) skip_to = "</head";
      else if (tag_is(html, name, "title")) skip_to = "</title";
      // The content of these elements is not shown as text, so it is dropped up to the closing
      // tag. When that tag is missing, the rest of the input is dropped and the text so far is
      // returned.
      if (skip_to) {
        // Case-insensitive search for the closing tag.
        std::size_t k = close + 1;
        std::size_t n = std::strlen(skip_to);
        while (k + n <= html.size() && strncasecmp(html.data() + k, skip_to, n) != 0) ++k;
        if (k + n > html.size()) break;
        close = html.find('>', k);
        if (close == std::string_view::npos) break;
      }
      // A tag becomes a space so that words on either side stay apart: "a<br>b" gives "a b".
      out += ' ';
      i = close + 1;
    } else if (c == '&') {
      std::size_t used = decode_entity(html, i, out);
      // An unknown reference stays as written: the '&' is copied and the scan goes on right after
      // it, so "R&D" comes through unchanged.
      if (used) {
        i += used;
      } else {
        out += '&';
        ++i;
      }
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// Whitespace is held back as pending_space until a visible character follows, which drops it at
// both ends and folds runs into one space. "  a \n b" with max_chars 3 gives "a b".
std::string make_preview(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(std::min(text.size(), max_chars * 4));
  std::size_t chars = 0;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool space = is_space(c);
    if (!space && c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xA0) {
      space = true;  // no-break space
      // Steps over the first byte of the pair; the shared increment below takes the second.
      ++i;
    }
    if (space) {
      pending_space = !out.empty();
      ++i;
      continue;
    }
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3.
    // A stray byte counts as one character, which keeps the loop moving on malformed input.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > text.size()) len = text.size() - i;
    if (pending_space) {
      // The space needs room for a character after it. With max_chars 2, "a b" stops here as "a"
      // and does not end in a space.
      if (chars + 1 >= max_chars) break;
      out += ' ';
      ++chars;
      pending_space = false;
    }
    if (chars >= max_chars) break;
    out.append(text.data() + i, len);
    ++chars;
    i += len;
  }
  return out;
}

void append_base64(std::string& out, const unsigned char* p, std::size_t n) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t start = out.size();
  // Every started group of 3 bytes takes 4 characters: n = 4 gives 6 / 3 * 4 = 8. The write
  // pointer is taken after the resize, which may move the buffer.
  out.resize(start + (n + 2) / 3 * 4);
  char* o = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    *o++ = kB64[v >> 18];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = kB64[(v >> 6) & 63];
    *o++ = kB64[v & 63];
  }
  if (i < n) {
    // One or two bytes are left over; the missing ones count as zero bits and their characters
    // become '='. A single 0x4D gives indexes 19 and 16, so "TQ==".
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (i + 1 < n) v |= std::uint32_t{p[i + 1]} << 8;
    *o++ = kB64[v >> 18];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = i + 1 < n ? kB64[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

}  // namespace tamlo

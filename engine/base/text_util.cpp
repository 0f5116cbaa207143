/*
 * Converts message text between its encoded, HTML and displayed forms, and limits how much of it
 * is kept. Functions whose names start with "append" add to the caller's string and leave what it
 * already holds. Long header fields are found by one shared walk over the header block,
 * header_cut() picks the place to cut, and the message is then closed up in its own buffer. The
 * two classes fed in blocks carry their state from one block to the next, so their answer holds
 * for the text fed so far.
 */
#include "base/text_util.h"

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
// Searched in order by exact name: case matters, as "Agrave" and "agrave" are different letters.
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
  // The window ends at i + 11, so a reference has ten characters at most between '&' and ';'. The
  // longest numeric one needed, "#x10FFFF", has eight.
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
      // Held just past the last code point, so that more digits cannot wrap the 32 bits around to
      // a valid value: 0x110000 * 16 + 15 still fits.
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

// The name must end at a delimiter or at the end of the text, so "<header>" does not count as
// "head": the character after those four letters is 'e'.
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

// Stretches without special characters are copied in one append: `run` marks where the current
// stretch starts, and it moves past each character that was replaced.
void append_html_escaped(std::string& out, std::string_view text) {
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    t['&'] = t['<'] = t['>'] = t['"'] = t['\''] = true;
    return t;
  }();
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  for (; p < end; ++p) {
    // The cast matters: a plain char may be signed, and a byte past 127 would then index before
    // the table.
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
  // What follows the last special character, or the whole text when there was none.
  out.append(run, static_cast<std::size_t>(end - run));
}

std::string plain_text_as_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 64);
  out += "<pre style=\"white-space:pre-wrap;word-wrap:break-word;font-family:inherit\">";
  append_html_escaped(out, text);
  out += "</pre>";
  return out;
}

std::string html_to_text(std::string_view html, std::size_t max_chars) {
  std::string out;
  // A UTF-8 character takes up to four bytes, so this leaves room for `max_chars` of them. The
  // loop tests it before each step, so the last step may go slightly over.
  std::size_t limit = max_chars * 4 + 64;  // bytes of text to collect at most
  std::size_t i = 0;
  while (i < html.size() && out.size() < limit) {
    char c = html[i];
    if (c == '<') {
      std::size_t close = html.find('>', i + 1);
      // A '<' that is never closed ends the text; what was collected up to there is the result.
      if (close == std::string_view::npos) break;
      if (html.compare(i, 4, "<!--") == 0) {
        std::size_t end = html.find("-->", i + 4);
        // A comment may contain '>', so its end is looked for separately; one that is not closed
        // takes the rest of the document with it.
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      std::size_t name = i + 1;
      const char* skip_to = nullptr;
      if (tag_is(html, name, "style")) skip_to = "</style";
      else if (tag_is(html, name, "script")) skip_to = "</script";
      else if (tag_is(html, name, "head")) skip_to = "</head";
      else if (tag_is(html, name, "title")) skip_to = "</title";
      if (skip_to) {
        // Case-insensitive search for the closing tag.
        std::size_t k = close + 1;
        std::size_t n = std::strlen(skip_to);
        while (k + n <= html.size() && strncasecmp(html.data() + k, skip_to, n) != 0) ++k;
        // Without a closing tag nothing after the opening one is shown, as it may all be style or
        // script.
        if (k + n > html.size()) break;
        close = html.find('>', k);
        if (close == std::string_view::npos) break;
      }
      // A blank in place of the tag keeps words apart: "one<br>two" gives "one two". The runs of
      // blanks this leaves are joined by make_preview().
      out += ' ';
      i = close + 1;
    } else if (c == '&') {
      std::size_t used = decode_entity(html, i, out);
      if (used) {
        i += used;
      } else {
        // Not a known reference: the '&' stands for itself and the characters after it are read as
        // ordinary text.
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

void cut_for_display(std::string& text) {
  if (text.size() <= kDisplayFieldLimit) return;
  // text[end] is the first byte to go. While it is a continuation byte the cut would split a
  // character, so it moves back: with a three-byte character starting at 65535, `end` goes from
  // 65536 to 65535.
  std::size_t end = kDisplayFieldLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text.shrink_to_fit();
}

namespace {

// Calls `field(start, end)` for each field of the top header block (`end` at the line
// break that ends its last line) until it returns false.
template <class F>
void for_each_header_field(std::string_view m, F field) {
  std::size_t pos = 0;
  while (pos < m.size()) {
    const std::size_t start = pos;
    std::size_t end;
    for (;;) {
      const std::size_t nl = m.find('\n', pos);
      end = nl == std::string_view::npos ? m.size() : nl;
      pos = end + 1;
      // A line that starts with a blank or a tab continues the field, so "A: x\n b\nC: y" has two
      // fields, the first being "A: x\n b".
      if (pos >= m.size() || (m[pos] != ' ' && m[pos] != '\t')) break;
    }
    if (end == start || (end == start + 1 && m[start] == '\r')) return;  // the empty line
    if (!field(start, end)) return;
  }
}

}  // namespace

std::size_t header_cut(std::string_view field, const char*& closing) {
  closing = "";
  // Two bytes are held back for the "?=" that the caller may have to append, so the field stays
  // within the limit with it.
  std::size_t cut = std::min(field.size(), kHeaderFieldLimit - 2);
  // No empty or blank line left behind.
  while (cut > 1 && std::strchr(" \t\r\n", field[cut - 1])) --cut;
  // Only the last encoded word that starts before the cut can reach across it.
  const std::size_t word = field.substr(0, cut).rfind("=?");
  if (word == std::string_view::npos) return cut;
  // Within "=?charset?E?text": the text is cut on whole characters and the word closed.
  const std::size_t q1 = field.find('?', word + 2);
  // The cut falls before the word's text, or this is no encoded word; the field then ends in front
  // of its "=?".
  if (q1 == std::string_view::npos || q1 + 2 >= cut || field[q1 + 2] != '?') return word;
  const std::size_t text = q1 + 3;
  if (field.substr(text, cut - text).find("?=") != std::string_view::npos) return cut;  // the word ended
  for (std::size_t k = text; k < cut; ++k)
    if (std::strchr(" \t\r\n", field[k])) return cut;  // no word: it would have ended at the blank
  const char e = field[q1 + 1];
  std::size_t keep = cut - text;
  if (e == 'B' || e == 'b') {
    // Four Base64 characters carry three bytes, so only whole groups stay: of 10 characters, 8 are
    // kept.
    keep -= keep % 4;
  } else {
    // In the other encoding a byte may be written as '=' and two hex digits. A '=' among the last
    // two characters has lost at least one digit, so the cut moves in front of it; one that is
    // third from the end is complete.
    for (std::size_t k = keep >= 2 ? keep - 2 : 0; k < keep; ++k)
      if (field[text + k] == '=') {
        keep = k;
        break;
      }
  }
  // An encoded word without text is of no use, so it is dropped from its "=?" on.
  if (keep == 0) return word;
  closing = "?=";
  return text + keep;
}

bool has_long_header_field(std::string_view message) {
  bool found = false;
  for_each_header_field(message, [&](std::size_t start, std::size_t end) {
    found = end - start > kHeaderFieldLimit;
    // The walk stops at the first long field; going on would also overwrite `found` with the
    // result of a later one.
    return !found;
  });
  return found;
}

// Closes the gaps in one pass. `out` never gets ahead of `copied`, and both stay behind the place
// the walk has reached, so the walk reads only bytes that have not been moved. For a single field
// from 0 to 300000 cut at 262142, the rest moves down and the size shrinks by 37858.
std::size_t cut_long_header_fields(char* message, std::size_t size) {
  const std::string_view m(message, size);
  std::size_t out = 0, copied = 0;  // bytes kept before `copied`, written up to `out`
  for_each_header_field(m, [&](std::size_t start, std::size_t end) {
    if (end - start <= kHeaderFieldLimit) return true;
    const char* closing = "";
    const std::size_t kept_end = start + header_cut(m.substr(start, end - start), closing);
    std::size_t rest = end;  // the line break that ends the field, CR LF or LF
    // The CR stays with its LF, so the shortened field ends in the same kind of line break as
    // before.
    if (rest > kept_end && m[rest - 1] == '\r') --rest;
    std::memmove(message + out, message + copied, kept_end - copied);
    out += kept_end - copied;
    // The field is far longer than what is kept: its closing fits in the room freed.
    for (const char* c = closing; *c; ++c) message[out++] = *c;
    copied = rest;
    return true;
  });
  // A cut always sets `copied` past zero, so zero means that the message is unchanged.
  if (copied == 0) return size;
  std::memmove(message + out, message + copied, size - copied);
  return out + size - copied;
}

// A lead byte sets how many continuation bytes are due and may narrow the range of the first. This
// rejects overlong forms and values past U+10FFFF: after 0xE0 the next byte must be 0xA0 or more,
// after 0xF4 at most 0x8F. A sequence may be split between two blocks, and a failure is final.
void Utf8Check::feed(std::string_view block) {
  for (const char ch : block) {
    if (bad_) return;
    const auto c = static_cast<unsigned char>(ch);
    if (need_) {
      if (c < lo_ || c > hi_) bad_ = true;
      // The narrowed range holds for the first continuation byte only.
      lo_ = 0x80;
      hi_ = 0xBF;
      --need_;
      continue;
    }
    if (c < 0x80) continue;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to the failure
    // below.
    if (c >= 0xC2 && c <= 0xDF) need_ = 1;
    else if (c == 0xE0) need_ = 2, lo_ = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need_ = 2;
    else if (c == 0xED) need_ = 2, hi_ = 0x9F;  // no surrogates
    else if (c == 0xF0) need_ = 3, lo_ = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need_ = 3;
    else if (c == 0xF4) need_ = 3, hi_ = 0x8F;
    else bad_ = true;
  }
}

// `i` must lie within the text. The two wider spaces are recognised by their UTF-8 bytes, C2 A0
// and E3 80 80, and a sequence cut off by the end of the text does not count.
std::size_t preview_space_width(std::string_view text, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (is_space(c)) return 1;
  if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xA0) return 2;
  if (c == 0xE3 && i + 2 < text.size() && text[i + 1] == '\x80' && text[i + 2] == '\x80') return 3;
  return 0;
}

std::string make_preview(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(std::min(text.size(), max_chars * 4));
  std::size_t chars = 0;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (const std::size_t space = preview_space_width(text, i)) {
      // The blank is only noted here and written once another character follows. This trims the
      // end, and the test for an empty `out` trims the start.
      pending_space = !out.empty();
      i += space;
      continue;
    }
    std::size_t len = utf8_sequence_length(c, 1);
    // A character cut off by the end of the text is taken as far as it goes, without reading past
    // it.
    if (i + len > text.size()) len = text.size() - i;
    if (pending_space) {
      // The blank needs room for a character after it: "hello world" cut to 6 gives "hello", cut
      // to 7 "hello w".
      if (chars + 1 >= max_chars) break;
      out += ' ';
      ++chars;
      pending_space = false;
    }
    if (chars >= max_chars) break;
    if (c < 0x80) {
      // A run of ASCII characters other than blanks, appended at once.
      std::size_t end = i + 1;
      // ASCII characters are one byte each, so the characters still allowed can be counted as
      // bytes.
      const std::size_t limit = std::min(text.size(), i + (max_chars - chars));
      while (end < limit && static_cast<unsigned char>(text[end]) < 0x80 &&
             !is_space(static_cast<unsigned char>(text[end])))
        ++end;
      out.append(text.data() + i, end - i);
      chars += end - i;
      i = end;
      continue;
    }
    out.append(text.data() + i, len);
    ++chars;
    i += len;
  }
  return out;
}

void append_base64(std::string& out, const unsigned char* p, std::size_t n, bool url_safe) {
  const char* kB64 = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                              : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t start = out.size();
  // Sized for full groups with padding and then filled through a pointer: 4 bytes need (4 + 2) / 3
  // * 4 = 8 characters.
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
  // One byte left over gives two characters and two '=', two bytes give three characters and one
  // '='.
  if (i < n) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (i + 1 < n) v |= std::uint32_t{p[i + 1]} << 8;
    *o++ = kB64[v >> 18];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = i + 1 < n ? kB64[(v >> 6) & 63] : '=';
    *o++ = '=';
    // Takes the padding off again: one '=' after two leftover bytes, two after a single one.
    if (url_safe) out.resize(static_cast<std::size_t>(o - out.data()) - (i + 1 < n ? 1 : 2));
  }
}

void append_base64_decoded(std::string& out, std::string_view text) {
  std::uint32_t acc = 0;
  int held = 0;
  int pads = 0;
  auto flush = [&] {
    // Two characters carry one byte, three carry two; a lone one carries none.
    if (held >= 2) {
      // Moves the bits to where a full group would have them. For "TQ" the values 19 and 16 make
      // 1232, and its upper eight bits are 77, the letter 'M'; the four bits left over are
      // dropped.
      acc <<= 6 * (4 - held);
      out += static_cast<char>(acc >> 16);
      if (held == 3) out += static_cast<char>(acc >> 8);
    }
    acc = 0;
    held = 0;
  };
  for (char c : text) {
    const std::int8_t v = kBase64Rank[static_cast<unsigned char>(c)];
    if (v >= 0) {
      // Data after a '=' that completed nothing continues the group, and the count of padding
      // starts anew.
      pads = 0;
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
      if (++held == 4) {
        out += static_cast<char>(acc >> 16);
        out += static_cast<char>(acc >> 8);
        out += static_cast<char>(acc);
        acc = 0;
        held = 0;
      }
    } else if (c == '=' && held >= 2 && held + ++pads >= 4) {
      // Three characters held need one '=' and two need two. The held characters are written by
      // the flush() below.
      break;  // the padding of the last quantum
    }
  }
  flush();
}

void Base64Form::feed(std::string_view block) {
  for (char c : block) {
    if (c == '=') {
      ++characters_;
      pad_seen_ = true;
    } else if (kBase64Rank[static_cast<unsigned char>(c)] >= 0) {
      ++characters_;
      // Stays set once a data character follows a '=', in the same block or a later one.
      // "TQ==TQ==" has eight characters, a multiple of four, yet is not plain.
      data_after_pad_ = data_after_pad_ || pad_seen_;
    }
  }
}

void append_uudecoded(std::string& out, std::string_view text) {
  // Gives false only at the end of the text, so an empty line is still a line; the line break, LF
  // or CR LF, is left out.
  auto next_line = [&](std::size_t& pos, std::string_view& line) {
    if (pos >= text.size()) return false;
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    return true;
  };
  std::size_t pos = 0;
  std::string_view line;
  // Past the "begin <mode> <name>" line when there is one.
  for (std::size_t probe = 0; next_line(probe, line);) {
    if (line.starts_with("begin ")) {
      // `probe` has already moved past the "begin" line, so decoding starts with the line after
      // it. Without such a line `pos` stays at 0.
      pos = probe;
      break;
    }
  }
  while (next_line(pos, line)) {
    if (line.empty()) continue;
    if (line == "end" || line.starts_with("end ")) break;
    // The first character gives the number of bytes in the line: 'M' is 77 - 32 = 45. Both a blank
    // and '`' give 0 and so end the data.
    const std::size_t count = static_cast<std::size_t>((static_cast<unsigned char>(line[0]) - 32) & 63);
    if (count == 0) break;
    auto value = [&](std::size_t i) {
      return i < line.size() ? static_cast<std::uint32_t>((static_cast<unsigned char>(line[i]) - 32) & 63) : 0u;
    };
    std::size_t made = 0;
    // Four characters make three bytes until `count` is reached, and surplus bytes of the last
    // group are dropped. The line "#0V%T" has count 3 and the values 16, 54, 5 and 52, which give
    // "Cat". `count` is at most 63, so a short line cannot keep the loop going.
    for (std::size_t i = 1; made < count; i += 4) {
      const std::uint32_t v = (value(i) << 18) | (value(i + 1) << 12) | (value(i + 2) << 6) | value(i + 3);
      for (int k = 2; k >= 0 && made < count; --k, ++made) out += static_cast<char>((v >> (8 * k)) & 0xFF);
    }
  }
}

void unfold_line_breaks(std::string& text) {
  if (text.find_first_of("\r\n") == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\r' && text[i] != '\n') {
      out += text[i++];
      continue;
    }
    std::size_t k = i;
    while (k < text.size() && (text[k] == '\r' || text[k] == '\n')) ++k;
    const bool fold = k < text.size() && (text[k] == ' ' || text[k] == '\t');
    // A run of breaks counts as one. "a\r\n b" keeps the blank it has, "a\nb" becomes "a b", and
    // breaks at either end of the text leave nothing behind.
    if (!fold && !out.empty() && k < text.size() && out.back() != ' ' && out.back() != '\t') out += ' ';
    i = k;
  }
  text = std::move(out);
}

}  // namespace tamlo

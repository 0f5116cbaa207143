#include "mail/quick_summary.h"

#include <gmime/gmime.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mail/charset_names.h"
#include "base/civil_date.h"
#include "base/text_util.h"
#include "base/ascii.h"

namespace tamlo {
namespace {

using sv = std::string_view;

// Anything outside these forms goes to GMime: the fast path only takes what it is sure
// GMime reads the same way (tests compare the two on many shapes).
constexpr int kMaxDepth = 8;

bool is_lwsp(char c) { return c == ' ' || c == '\t'; }

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The characters of address local parts and display name words taken here: a subset of
// RFC 5322 atext, the rest is GMime's to read.
bool is_local(char c) { return is_alnum(c) || c == '+' || c == '-' || c == '_' || c == '='; }
bool is_word(char c) { return is_alnum(c) || c == '\'' || c == '-' || c == '_'; }

// RFC 2045 token characters.
bool is_token(char c) {
  return c > ' ' && c < 127 && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// Folded value: line breaks out, blanks at both ends trimmed. Nothing else changes.
sv trim(sv v) {
  while (!v.empty() && is_lwsp(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_lwsp(v.back())) v.remove_suffix(1);
  return v;
}

void unfold(sv raw, std::string& out) {
  out.clear();
  for (char c : raw)
    if (c != '\n') out += c;
  sv t = trim(out);
  out.assign(t.data(), t.size());
}

enum Field { kSubject, kFrom, kTo, kCc, kDate, kContentType, kEncoding, kDisposition, kContentId, kFieldCount };

struct Headers {
  std::array<sv, kFieldCount> raw{};
  std::array<bool, kFieldCount> present{};
};

int field_of(sv name, bool top) {
  switch (name.size()) {
    case 2:
      if (!top) return -1;
      if (ascii_iequals(name, "to")) return kTo;
      if (ascii_iequals(name, "cc")) return kCc;
      return -1;
    case 4:
      if (!top) return -1;
      if (ascii_iequals(name, "from")) return kFrom;
      if (ascii_iequals(name, "date")) return kDate;
      return -1;
    case 7: return top && ascii_iequals(name, "subject") ? kSubject : -1;
    case 10: return ascii_iequals(name, "content-id") ? kContentId : -1;
    case 12: return ascii_iequals(name, "content-type") ? kContentType : -1;
    case 19: return ascii_iequals(name, "content-disposition") ? kDisposition : -1;
    case 25: return ascii_iequals(name, "content-transfer-encoding") ? kEncoding : -1;
    default: return -1;
  }
}

// The header block at the start of `text`: printable ASCII field lines, folded lines
// that carry text, and an empty line that ends it. `body` is where the content starts.
bool parse_headers(sv text, bool top, Headers& h, std::size_t& body) {
  std::size_t pos = 0;
  int current = -1;
  std::size_t value_start = 0;
  bool in_field = false;
  auto close_field = [&](std::size_t end) {
    if (current >= 0) h.raw[current] = text.substr(value_start, end - value_start);
    current = -1;
  };
  for (;;) {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (!nl) return false;
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
    sv line = text.substr(pos, end - pos);
    for (char c : line)
      if (!((c >= ' ' && c < 127) || c == '\t')) return false;
    if (line.empty()) {
      close_field(pos > 0 ? pos - 1 : 0);
      body = end + 1;
      return true;
    }
    if (is_lwsp(line[0])) {
      if (!in_field || trim(line).empty()) return false;
    } else {
      close_field(pos > 0 ? pos - 1 : 0);
      std::size_t k = 0;
      while (k < line.size() && (is_alnum(line[k]) || line[k] == '-')) ++k;
      if (k == 0 || k >= line.size() || line[k] != ':') return false;
      in_field = true;
      current = field_of(line.substr(0, k), top);
      if (current >= 0) {
        if (h.present[current]) return false;  // which copy counts is GMime's business
        h.present[current] = true;
        value_start = pos + k + 1;
      }
    }
    pos = end + 1;
  }
}

// "type/subtype; name=value; ..." with tokens and quoted strings of plain characters.
struct ContentType {
  std::string type, subtype;  // lower case
  std::vector<std::pair<std::string, std::string>> params;  // names lower case
  const std::string* param(sv name) const {
    for (const auto& [n, v] : params)
      if (n == name) return &v;
    return nullptr;
  }
};

bool parse_params(sv v, std::size_t i, ContentType& ct) {
  auto skip = [&] {
    while (i < v.size() && is_lwsp(v[i])) ++i;
  };
  for (;;) {
    skip();
    if (i == v.size()) return true;
    if (v[i] != ';') return false;
    ++i;
    skip();
    std::size_t s = i;
    while (i < v.size() && is_token(v[i]) && v[i] != '*') ++i;
    if (i == s) return false;  // also a trailing ';'
    std::string name;
    for (char c : v.substr(s, i - s)) name += ascii_lower(c);
    skip();
    if (i == v.size() || v[i] != '=') return false;
    ++i;
    skip();
    std::string value;
    if (i < v.size() && v[i] == '"') {
      std::size_t close = v.find('"', i + 1);
      if (close == sv::npos) return false;
      sv q = v.substr(i + 1, close - i - 1);
      if (q.find('\\') != sv::npos || trim(q).size() != q.size() || q.empty()) return false;
      value.assign(q);
      i = close + 1;
    } else {
      s = i;
      while (i < v.size() && is_token(v[i])) ++i;
      if (i == s) return false;
      value.assign(v.substr(s, i - s));
    }
    if (value.find("=?") != std::string::npos) return false;
    if (ct.param(name)) return false;
    ct.params.emplace_back(std::move(name), std::move(value));
  }
}

bool parse_content_type(sv raw, ContentType& ct) {
  std::string v;
  unfold(raw, v);
  std::size_t i = 0;
  while (i < v.size() && is_token(v[i])) ct.type += ascii_lower(v[i++]);
  if (ct.type.empty() || i == v.size() || v[i] != '/') return false;
  ++i;
  while (i < v.size() && is_token(v[i])) ct.subtype += ascii_lower(v[i++]);
  if (ct.subtype.empty()) return false;
  return parse_params(v, i, ct);
}

// Content-Disposition: its value (lower case) and parameters.
bool parse_disposition(sv raw, std::string& kind, ContentType& params) {
  std::string v;
  unfold(raw, v);
  std::size_t i = 0;
  while (i < v.size() && is_token(v[i])) kind += ascii_lower(v[i++]);
  if (kind.empty()) return false;
  return parse_params(v, i, params);
}

// Addresses -------------------------------------------------------------------------

bool dot_atom(sv s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (s[i + 1] == '.') return false;
    } else if (!is_local(s[i])) {
      return false;
    }
  }
  return true;
}

bool domain_name(sv s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (s[i + 1] == '.') return false;
    } else if (!is_alnum(s[i]) && s[i] != '-') {
      return false;
    }
  }
  return true;
}

// local@domain starting at i; i moves past it.
bool addr_spec(sv v, std::size_t& i, sv& addr) {
  std::size_t s = i;
  while (i < v.size() && (is_local(v[i]) || v[i] == '.')) ++i;
  if (i == v.size() || v[i] != '@' || !dot_atom(v.substr(s, i - s))) return false;
  std::size_t at = i++;
  std::size_t d = i;
  while (i < v.size() && (is_alnum(v[i]) || v[i] == '-' || v[i] == '.')) ++i;
  if (!domain_name(v.substr(d, i - d))) return false;
  (void)at;
  addr = v.substr(s, i - s);
  return true;
}

bool angle_addr(sv v, std::size_t& i, sv& addr) {
  if (i >= v.size() || v[i] != '<') return false;
  ++i;
  if (!addr_spec(v, i, addr)) return false;
  if (i >= v.size() || v[i] != '>') return false;
  ++i;
  return true;
}

bool decode_words(sv text, std::string& out);

// A list of `addr`, `<addr>`, `Words <addr>` and `"Quoted" <addr>`, comma separated; the
// words of a display name may be encoded words.
bool address_list(sv raw, std::string& out) {
  std::string value;
  unfold(raw, value);
  out.clear();
  sv v = value;
  std::string decoded;
  std::size_t i = 0;
  auto skip = [&] {
    while (i < v.size() && is_lwsp(v[i])) ++i;
  };
  skip();
  if (i == v.size()) return true;
  for (;;) {
    sv name, addr;
    if (v[i] == '<') {
      if (!angle_addr(v, i, addr)) return false;
    } else if (v[i] == '"') {
      std::size_t close = v.find('"', i + 1);
      if (close == sv::npos) return false;
      name = v.substr(i + 1, close - i - 1);
      if (name.empty() || name.find('\\') != sv::npos || name.find('\t') != sv::npos ||
          name.find("  ") != sv::npos || trim(name).size() != name.size() || name.find("=?") != sv::npos)
        return false;
      i = close + 1;
      if (i + 1 >= v.size() || v[i] != ' ' || v[i + 1] != '<') return false;
      ++i;
      if (!angle_addr(v, i, addr)) return false;
    } else {
      // Either an address on its own or the words of a display name.
      std::size_t s = i;
      while (i < v.size() && (is_local(v[i]) || v[i] == '.')) ++i;
      if (i < v.size() && v[i] == '@') {
        i = s;
        if (!addr_spec(v, i, addr)) return false;
      } else {
        i = s;
        bool encoded = false;
        for (;;) {
          std::size_t w = i;
          if (v.compare(i, 2, "=?") == 0) {
            // An encoded word runs to the next blank.
            while (i < v.size() && v[i] != ' ' && v[i] != '\t') ++i;
            encoded = true;
          } else {
            while (i < v.size() && is_word(v[i])) ++i;
          }
          if (i == w) return false;
          if (i + 1 < v.size() && v[i] == ' ' && v[i + 1] == '<') break;
          if (i + 1 < v.size() && v[i] == ' ' && (is_word(v[i + 1]) || v.compare(i + 1, 2, "=?") == 0)) {
            ++i;
            continue;
          }
          return false;
        }
        name = v.substr(s, i - s);
        if (encoded) {
          // Names that GMime would quote or unquote differently are its own to read.
          if (!decode_words(name, decoded) || decoded.find_first_of("\"\\") != std::string::npos) return false;
          name = decoded;
        }
        ++i;
        if (!angle_addr(v, i, addr)) return false;
      }
    }
    if (!out.empty()) out += ", ";
    append_mailbox(out, name, addr);
    skip();
    if (i == v.size()) return true;
    if (v[i] != ',') return false;
    ++i;
    skip();
    if (i == v.size() || v[i] == ',') return false;
  }
}

// Dates ------------------------------------------------------------------------------

int month_of(sv m) {
  static constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  if (m.size() != 3) return 0;
  for (int k = 0; k < 12; ++k)
    if (ascii_iequals(m, kMonths[k])) return k + 1;
  return 0;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

int number(sv s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

bool digits(sv s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// "[Day, ]D Mon YYYY HH:MM[:SS] +HHMM", single blanks, valid calendar values only.
bool iso_date(sv raw, std::string& out) {
  std::string value;
  unfold(raw, value);
  sv v = value;
  out.clear();
  if (v.size() > 5 && v[3] == ',' && v[4] == ' ') {
    static constexpr const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    bool day = false;
    for (const char* d : kDays) day = day || v.substr(0, 3) == d;
    if (!day) return false;
    v.remove_prefix(5);
  }
  std::vector<sv> parts;
  for (std::size_t s = 0;;) {
    std::size_t e = v.find(' ', s);
    parts.push_back(v.substr(s, e == sv::npos ? sv::npos : e - s));
    if (e == sv::npos) break;
    s = e + 1;
  }
  if (parts.size() != 5) return false;
  if (!(digits(parts[0], 1) || digits(parts[0], 2))) return false;
  const int day = number(parts[0]);
  const int month = month_of(parts[1]);
  if (month == 0 || !digits(parts[2], 4)) return false;
  const int year = number(parts[2]);
  sv t = parts[3];
  int second = 0;
  if (t.size() == 8) {
    if (t[5] != ':' || !digits(t.substr(6, 2), 2)) return false;
    second = number(t.substr(6, 2));
  } else if (t.size() != 5) {
    return false;
  }
  if (t[2] != ':' || !digits(t.substr(0, 2), 2) || !digits(t.substr(3, 2), 2)) return false;
  const int hour = number(t.substr(0, 2)), minute = number(t.substr(3, 2));
  sv z = parts[4];
  if (z.size() != 5 || (z[0] != '+' && z[0] != '-') || !digits(z.substr(1), 4)) return false;
  const int zh = number(z.substr(1, 2)), zm = number(z.substr(3, 2));
  if (year < 1970 || year > 9998 || day < 1 || day > days_in(year, month) || hour > 23 || minute > 59 ||
      second > 59 || zh > 14 || zm > 59)
    return false;
  const std::int64_t offset = (zh * 3600 + zm * 60) * (z[0] == '-' ? -1 : 1);
  std::int64_t t_utc = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  std::int64_t days = t_utc >= 0 ? t_utc / 86400 : (t_utc - 86399) / 86400;
  std::int64_t secs = t_utc - days * 86400;
  int y, m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", y, m, d, static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  out = buf;
  return true;
}

// Content ----------------------------------------------------------------------------

enum class Encoding { Raw, Base64, QuotedPrintable };

bool encoding_of(const Headers& h, Encoding& e) {
  e = Encoding::Raw;
  if (!h.present[kEncoding]) return true;
  std::string v;
  unfold(h.raw[kEncoding], v);
  if (ascii_iequals(v, "7bit") || ascii_iequals(v, "8bit") || ascii_iequals(v, "binary")) return true;
  if (ascii_iequals(v, "base64")) {
    e = Encoding::Base64;
    return true;
  }
  if (ascii_iequals(v, "quoted-printable")) {
    e = Encoding::QuotedPrintable;
    return true;
  }
  return false;
}

// Base64 in lines of the alphabet, '=' padding only at its very end.
bool decode_base64(sv in, std::string* out, std::uint64_t& size) {
  std::uint64_t chars = 0;
  std::size_t pad = 0;
  std::uint32_t acc = 0;
  int held = 0;
  char* o = nullptr;
  if (out) {
    out->resize(in.size() / 4 * 3 + 3);
    o = out->data();
  }
  for (char c : in) {
    const std::int8_t v = kBase64Rank[static_cast<unsigned char>(c)];
    if (v >= 0) {
      if (pad) return false;
      ++chars;
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
      if (++held == 4) {
        if (o) {
          o[0] = static_cast<char>(acc >> 16);
          o[1] = static_cast<char>(acc >> 8);
          o[2] = static_cast<char>(acc);
          o += 3;
        }
        held = 0;
        acc = 0;
      }
    } else if (c == '=') {
      if (++pad > 2) return false;
    } else if (c != '\n') {
      return false;
    }
  }
  if ((chars + pad) % 4 != 0 || (pad && chars % 4 == 0)) return false;
  size = (chars + pad) / 4 * 3 - pad;
  if (o) {
    if (held) {
      acc <<= 6 * (4 - held);
      *o++ = static_cast<char>(acc >> 16);
      if (held == 3) *o++ = static_cast<char>(acc >> 8);
    }
    out->resize(static_cast<std::size_t>(o - out->data()));
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::array<std::int8_t, 256> kHexValue = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) t['A' + i] = static_cast<std::int8_t>(10 + i);
  return t;
}();

// Quoted-printable with =XX escapes (upper-case hex) and soft breaks, no blanks at line
// ends. `o` null: only the size is counted.
template <bool kWrite>
bool decode_qp_into(sv in, char* o, std::uint64_t& size) {
  const char* p = in.data();
  const char* const begin = p;
  const char* const end = p + in.size();
  std::uint64_t n = 0;
  while (p < end) {
    const char c = *p;
    if (c != '=' && c != '\n') {
      if constexpr (kWrite) o[n] = c;
      ++n;
      ++p;
      continue;
    }
    if (c == '\n') {
      if (p > begin && is_lwsp(p[-1])) return false;
      if constexpr (kWrite) o[n] = '\n';
      ++n;
      ++p;
      continue;
    }
    if (end - p >= 2 && p[1] == '\n') {  // soft break
      p += 2;
      continue;
    }
    if (end - p < 3) return false;
    const int hi = kHexValue[static_cast<unsigned char>(p[1])];
    const int lo = kHexValue[static_cast<unsigned char>(p[2])];
    if ((hi | lo) < 0) return false;
    if constexpr (kWrite) o[n] = static_cast<char>(hi * 16 + lo);
    ++n;
    p += 3;
  }
  if (end > begin && is_lwsp(end[-1])) return false;
  size = n;
  return true;
}

bool decode_qp(sv in, std::string* out, std::uint64_t& size) {
  if (!out) return decode_qp_into<false>(in, nullptr, size);
  out->resize(in.size());
  if (!decode_qp_into<true>(in, out->data(), size)) return false;
  out->resize(static_cast<std::size_t>(size));
  return true;
}

bool decode(sv content, Encoding e, std::string* out, std::uint64_t& size) {
  switch (e) {
    case Encoding::Base64: return decode_base64(content, out, size);
    case Encoding::QuotedPrintable: return decode_qp(content, out, size);
    default:
      if (out) out->assign(content);
      size = content.size();
      return true;
  }
}

// Parts ------------------------------------------------------------------------------

struct Leaf {
  sv content;
  Encoding encoding = Encoding::Raw;
  bool text = false, html = false, plain = false;
  bool attachment_disposition = false;
  std::string name;  // empty: none
  std::string charset;  // empty: the text needs no conversion
  bool ascii = false;   // labelled ASCII: windows-1252 unless the text is UTF-8
};

struct Walk {
  MessageSummary* out;
  const Leaf* html = nullptr;
  const Leaf* plain = nullptr;
  std::vector<Leaf> leaves;  // reserved up front: pointers into it stay valid
  bool content_id = false;   // a part has a Content-ID
};

bool entity(sv text, bool top, const Headers* given, std::size_t body_at, std::vector<sv>& bounds, int depth,
            Walk& w);

bool leaf(const Headers& h, const ContentType& ct, sv content, Walk& w) {
  if (ct.type == "message") return false;
  Leaf l;
  l.content = content;
  if (!encoding_of(h, l.encoding)) return false;
  l.text = ct.type == "text";
  l.html = l.text && ct.subtype == "html";
  l.plain = l.text && ct.subtype == "plain";
  std::string kind;
  ContentType disposition;
  if (h.present[kDisposition]) {
    if (!parse_disposition(h.raw[kDisposition], kind, disposition)) return false;
    l.attachment_disposition = kind == "attachment";
  }
  const std::string* name = disposition.param("filename");
  if (!name || name->empty()) name = ct.param("name");
  if (name) l.name = *name;
  if (l.text) {
    const std::string* charset = ct.param("charset");
    if (charset && charset_is_ascii(*charset)) l.ascii = true;
    else if (charset && !charset_is_utf8(*charset)) l.charset = charset_for_converter(*charset);
  }
  std::uint64_t size = 0;
  if (is_attached_part(l.attachment_disposition, !l.name.empty(), l.text, w.html || w.plain)) {
    if (!decode(content, l.encoding, nullptr, size)) return false;
    cut_for_display(l.name);
    w.out->attachments.push_back({l.name, size});
    return true;
  }
  if (l.text && (l.html || l.plain) && !(l.html ? w.html : w.plain)) {
    if (w.leaves.size() == w.leaves.capacity()) return false;
    w.leaves.push_back(std::move(l));
    (w.leaves.back().html ? w.html : w.plain) = &w.leaves.back();
  }
  return true;
}

// Lines of a multipart's content: "--b" opens a part, "--b--" closes; any other line
// that starts with the dashes and an open boundary is left to GMime.
bool multipart(sv body, const ContentType& ct, std::vector<sv>& bounds, int depth, Walk& w) {
  if (depth >= kMaxDepth || ct.subtype == "digest" || ct.subtype == "signed" || ct.subtype == "encrypted")
    return false;
  // A related multipart that names its root part: which part is the body is GMime's walk.
  if (ct.subtype == "related" && ct.param("start")) return false;
  const std::string* boundary = ct.param("boundary");
  if (!boundary || boundary->empty()) return false;
  const sv b = *boundary;
  for (sv o : bounds)
    if (o == b) return false;
  bounds.push_back(b);
  std::size_t part_start = sv::npos;  // content start of the open part
  bool closed = false;
  int parts = 0;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const void* nl = std::memchr(body.data() + pos, '\n', body.size() - pos);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - body.data()) : body.size();
    sv line = body.substr(pos, end - pos);
    const std::size_t line_start = pos;
    pos = nl ? end + 1 : body.size();
    if (closed) {
      if (line.starts_with("--")) {
        for (sv o : bounds)
          if (line.substr(2).starts_with(o)) return false;
      }
      continue;
    }
    if (!line.starts_with("--")) continue;
    bool ours = false;
    for (sv o : bounds) {
      if (!line.substr(2).starts_with(o)) continue;
      if (o != b) return false;
      ours = true;
    }
    if (!ours) continue;
    sv rest = line.substr(2 + b.size());
    if (!rest.empty() && rest != "--") return false;
    if (part_start != sv::npos) {
      // The line break before the boundary line belongs to the boundary.
      if (line_start == 0 || line_start - 1 <= part_start) return false;
      sv part = body.substr(part_start, line_start - 1 - part_start);
      if (!entity(part, false, nullptr, 0, bounds, depth + 1, w)) return false;
      ++parts;
    }
    if (rest == "--") {
      closed = true;
      part_start = sv::npos;
    } else {
      if (!nl) return false;
      part_start = pos;
    }
  }
  bounds.pop_back();
  return closed && parts > 0;
}

// A message or a part: its header block (read here unless `given`) and its content.
bool entity(sv text, bool top, const Headers* given, std::size_t body_at, std::vector<sv>& bounds, int depth,
            Walk& w) {
  Headers own;
  std::size_t body = body_at;
  if (!given) {
    if (!parse_headers(text, top, own, body)) return false;
    given = &own;
  }
  const Headers& h = *given;
  w.content_id = w.content_id || h.present[kContentId];
  ContentType ct;
  if (h.present[kContentType]) {
    if (!parse_content_type(h.raw[kContentType], ct)) return false;
  } else {
    ct.type = "text";
    ct.subtype = "plain";
  }
  sv content = text.substr(body);
  if (ct.type == "multipart") return multipart(content, ct, bounds, depth, w);
  if (content.empty()) return false;
  return leaf(h, ct, content, w);
}

// Text in `charset` as UTF-8, converted as GMime's charset filter converts a body: by
// a descriptor for the names GMime gives the charsets (its own name mapping). False
// when there is no such conversion or a byte does not convert (GMime drops such bytes,
// a truncated last character too): the message is then GMime's to read.
//
// The descriptors are opened here, not through GMime's cache: a descriptor kept there
// stays in use, and every other reader of that charset (GMime's own header decoding
// on every thread) would then open and close one of its own each time, under GMime's
// lock. Charsets of one byte per character without state convert by a table made
// from the descriptor itself, byte by byte.
class Converters {
 public:
  ~Converters() {
    for (Entry& e : open_) iconv_close(e.cd);
  }
  bool convert(const std::string& charset, std::string& text) {
    Entry* e = find(charset);
    if (!e) return false;
    if (e->table) return e->table->convert(text);
    return by_iconv(e->cd, text);
  }

 private:
  // UTF-8 of each byte; `length` -1 where the byte does not convert.
  struct Table {
    std::array<std::array<char, 4>, 256> bytes{};
    std::array<std::int8_t, 256> length{};
    bool ascii_same = true;  // bytes below 0x80 are themselves
    std::size_t longest = 1;
    bool convert(std::string& text) const {
      const std::size_t n = text.size();
      std::size_t i = 0;
      if (ascii_same)
        while (i < n && static_cast<unsigned char>(text[i]) < 0x80) ++i;
      if (i == n) return true;
      // Room for a whole 4-byte copy at the last byte.
      std::string out(i + (n - i) * longest + 3, '\0');
      std::memcpy(out.data(), text.data(), i);
      char* o = out.data() + i;
      for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80 && ascii_same) {
          *o++ = static_cast<char>(c);
          continue;
        }
        const int len = length[c];
        if (len < 0) return false;
        std::memcpy(o, bytes[c].data(), 4);
        o += len;
      }
      out.resize(static_cast<std::size_t>(o - out.data()));
      text = std::move(out);
      return true;
    }
  };
  struct Entry {
    std::string name;
    iconv_t cd;
    std::unique_ptr<Table> table;
  };

  static constexpr std::size_t kKept = 16;  // descriptors kept per thread
  static bool by_iconv(iconv_t cd, std::string& text) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string out(text.size() * 2 + 16, '\0');
    char* in = text.data();
    std::size_t in_left = text.size();
    std::size_t used = 0;
    for (bool flushing = false;;) {
      char* dst = out.data() + used;
      std::size_t out_left = out.size() - used;
      const std::size_t rc = flushing ? iconv(cd, nullptr, nullptr, &dst, &out_left)
                                      : iconv(cd, &in, &in_left, &dst, &out_left);
      used = out.size() - out_left;
      if (rc != static_cast<std::size_t>(-1)) {
        if (flushing) break;
        flushing = true;
        continue;
      }
      if (errno != E2BIG) return false;
      out.resize(out.size() * 2);
    }
    out.resize(used);
    text = std::move(out);
    return true;
  }

  // Charsets whose glibc converters map each byte on its own, with no state and no
  // composition of characters (as CP1255 and CP1258 compose): by their iconv name with
  // case, '-' and '_' left out.
  static bool single_byte(const char* iconv_name) {
    std::string n;
    for (const char* p = iconv_name; *p; ++p)
      if (*p != '-' && *p != '_') n += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    static constexpr const char* kNames[] = {
        "ISO88591",  "ISO88592",  "ISO88593",  "ISO88594",  "ISO88595",  "ISO88596",  "ISO88597",
        "ISO88598",  "ISO88599",  "ISO885910", "ISO885913", "ISO885914", "ISO885915", "ISO885916",
        "LATIN1",    "LATIN2",    "CP1250",    "CP1251",    "CP1252",    "CP1253",    "CP1254",
        "CP1257",    "WINDOWS1250", "WINDOWS1251", "WINDOWS1252", "WINDOWS1253", "WINDOWS1254",
        "WINDOWS1257", "KOI8R",   "KOI8U",   "IBM866",  "CP866",   "CP874",   "WINDOWS874", "CP1256",
        "WINDOWS1256", "MACINTOSH", "MACCYRILLIC", "MACCENTRALEUROPE", "MACIS"};
    for (const char* k : kNames)
      if (n == k) return true;
    return false;
  }

  static std::unique_ptr<Table> make_table(iconv_t cd) {
    auto t = std::make_unique<Table>();
    for (int b = 0; b < 256; ++b) {
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      char in_byte = static_cast<char>(b);
      char* in = &in_byte;
      std::size_t in_left = 1;
      char buf[16];
      char* dst = buf;
      std::size_t out_left = sizeof buf;
      if (iconv(cd, &in, &in_left, &dst, &out_left) == static_cast<std::size_t>(-1)) {
        if (errno != EILSEQ) return nullptr;  // a byte that waits for more: not one byte a character
        t->length[b] = -1;
        continue;
      }
      if (iconv(cd, nullptr, nullptr, &dst, &out_left) == static_cast<std::size_t>(-1)) return nullptr;
      const std::size_t len = static_cast<std::size_t>(dst - buf);
      if (len == 0 || len > 4) return nullptr;
      std::memcpy(t->bytes[b].data(), buf, len);
      t->length[b] = static_cast<std::int8_t>(len);
      t->longest = std::max(t->longest, len);
      if (b < 0x80 && (len != 1 || buf[0] != static_cast<char>(b))) t->ascii_same = false;
    }
    return t;
  }

  Entry* find(const std::string& charset) {
    for (Entry& e : open_)
      if (e.name == charset) return &e;
    // The names g_mime_iconv_open() would use.
    const char* from = g_ascii_strcasecmp(charset.c_str(), "x-unknown") == 0 ? g_mime_locale_charset() : charset.c_str();
    const char* from_name = g_mime_charset_iconv_name(from);
    iconv_t cd = iconv_open(g_mime_charset_iconv_name("UTF-8"), from_name);
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    Entry e{charset, cd, single_byte(from_name) ? make_table(cd) : nullptr};
    if (open_.size() >= kKept) {
      // Bodies in ever new charsets: the oldest descriptor makes room.
      iconv_close(open_.front().cd);
      open_.erase(open_.begin());
    }
    open_.push_back(std::move(e));
    return &open_.back();
  }

  std::vector<Entry> open_;
};

bool to_utf8(const std::string& charset, std::string& text) {
  mime_init();
  thread_local Converters converters;
  return converters.convert(charset_for_converter(charset), text);
}

// The texts of the walk's body parts, decoded to UTF-8.
bool body_texts_of(const Walk& w, std::string& plain, std::string& html) {
  plain.clear();
  html.clear();
  std::uint64_t size = 0;
  if (w.plain && !decode(w.plain->content, w.plain->encoding, &plain, size)) return false;
  if (w.html && !decode(w.html->content, w.html->encoding, &html, size)) return false;
  for (auto [leaf, text] : {std::pair{w.plain, &plain}, std::pair{w.html, &html}}) {
    if (!leaf) continue;
    std::string charset = leaf->charset;
    if (leaf->ascii) {
      Utf8Check utf8;
      utf8.feed(*text);
      if (!utf8.valid()) charset = charset_for_converter("us-ascii");
    }
    if (!charset.empty() && !to_utf8(charset, *text)) return false;
  }
  return true;
}

// One encoded word "=?charset?B|Q?text?=" in the forms GMime reads one way only: a
// plain charset name, Base64 with its padding at the end alone, or Q text of letters,
// digits, "!*+-/_" and "=XX" escapes in upper-case hex.
bool encoded_word(sv t, sv& charset, char& encoding, std::string& bytes) {
  if (t.size() < 8 || !t.starts_with("=?") || !t.ends_with("?=")) return false;
  const std::size_t q1 = t.find('?', 2);
  if (q1 == sv::npos || q1 == 2 || q1 + 3 >= t.size() || t[q1 + 2] != '?') return false;
  charset = t.substr(2, q1 - 2);
  for (char c : charset)
    if (!is_alnum(c) && c != '-' && c != '_') return false;
  encoding = static_cast<char>(std::toupper(static_cast<unsigned char>(t[q1 + 1])));
  const sv text = t.substr(q1 + 3, t.size() - 2 - (q1 + 3));
  if (text.empty()) return false;
  bytes.clear();
  if (encoding == 'B') {
    std::uint64_t size = 0;
    return text.size() % 4 == 0 && text.find('\n') == sv::npos && decode_base64(text, &bytes, size);
  }
  if (encoding != 'Q') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      bytes += ' ';
    } else if (c == '=') {
      if (i + 2 >= text.size() || hex_value(text[i + 1]) < 0 || hex_value(text[i + 2]) < 0) return false;
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (is_alnum(c) || c == '!' || c == '*' || c == '+' || c == '-' || c == '/') {
      bytes += c;
    } else {
      return false;
    }
  }
  return true;
}

// Unfolded header text of encoded words and plain words, decoded as GMime decodes it
// (header_subject(), the names of header_addresses()): blanks between two encoded words
// go, the bytes of adjacent words of one charset are joined before they are converted,
// the rest stays as it is. False for any other form, a byte that does not convert, and
// a result with control characters or blanks at its ends: GMime then reads the text.
bool decode_words(sv v, std::string& out) {
  out.clear();
  std::string run, bytes;  // the joined bytes of the current run of words
  sv run_charset;
  char run_encoding = 0;
  bool after_word = false;
  auto end_run = [&] {
    if (!run_encoding) return true;
    run_encoding = 0;
    // 8-bit bytes under an ASCII label: GMime's to read (its fallback charsets).
    if (charset_is_ascii(run_charset))
      for (char c : run)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (!to_utf8(std::string(run_charset), run)) return false;
    out += run;
    return true;
  };
  for (std::size_t i = 0; i < v.size();) {
    const std::size_t blank = i;
    while (i < v.size() && is_lwsp(v[i])) ++i;
    const sv space = v.substr(blank, i - blank);
    const std::size_t start = i;
    while (i < v.size() && !is_lwsp(v[i])) ++i;
    const sv token = v.substr(start, i - start);
    if (token.empty()) break;
    sv charset;
    char encoding = 0;
    if (encoded_word(token, charset, encoding, bytes)) {
      if (after_word && charset == run_charset && encoding == run_encoding) {
        run += bytes;
        continue;
      }
      // Words of one charset that GMime would join or not as their spelling or encoding goes
      // (spellings of one charset count as one, "ISO-8859-5" and "ISO8859-5").
      if (after_word && ascii_iequals(charset_for_converter(charset), charset_for_converter(run_charset))) return false;
      if (!end_run()) return false;
      if (!after_word) out += space;
      run = bytes;
      run_charset = charset;
      run_encoding = encoding;
      after_word = true;
      continue;
    }
    if (token.find("=?") != sv::npos) return false;
    for (char c : token)
      if (c <= ' ' || c >= 127) return false;
    if (!end_run()) return false;
    out += space;
    out += token;
    after_word = false;
  }
  if (!end_run()) return false;
  if (out.empty() || is_lwsp(out.front()) || is_lwsp(out.back())) return false;
  for (char c : out)
    if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 127) return false;
  return true;
}

// The top header block of a message the direct reader can take: no NUL and no CR in it.
bool read_top_headers(std::string_view message, Headers& h, std::size_t& body) {
  if (message.empty() || std::memchr(message.data(), '\0', message.size()) ||
      std::memchr(message.data(), '\r', message.size()))
    return false;
  return parse_headers(message, true, h, body);
}

}  // namespace

bool decode_header_words(std::string_view text, std::string& out) {
  mime_init();
  return decode_words(text, out);
}

bool quick_summarize(std::string_view message, MessageSummary& out, bool with_body) {
  Headers h;
  std::size_t body = 0;
  if (!read_top_headers(message, h, body)) return false;
  // Fields of megabytes are cut before they are read: GMime's to read, as they are cut there.
  for (sv field : h.raw)
    if (field.size() > kHeaderFieldLimit - 32) return false;

  out.subject.clear();
  if (h.present[kSubject]) {
    unfold(h.raw[kSubject], out.subject);
    // Encoded words: decoded as GMime decodes them.
    if (out.subject.find("=?") != std::string::npos) {
      std::string decoded;
      out.subject = decode_words(out.subject, decoded) ? std::move(decoded) : header_subject(h.raw[kSubject]);
    }
  }
  out.from.clear();
  out.to.clear();
  out.cc.clear();
  out.date.clear();
  // Addresses in other forms (encoded names, groups, comments): read by GMime's address
  // parser from the same header text, as a parsed message reads them.
  for (auto [field, text] : {std::pair{kFrom, &out.from}, std::pair{kTo, &out.to}, std::pair{kCc, &out.cc}})
    if (h.present[field] && !address_list(h.raw[field], *text) && !header_addresses(h.raw[field], *text))
      return false;
  if (h.present[kDate] && !iso_date(h.raw[kDate], out.date)) return false;
  for (std::string* field : {&out.subject, &out.from, &out.to, &out.cc}) cut_for_display(*field);

  out.attachments.clear();
  Walk w;
  w.out = &out;
  w.leaves.reserve(2);
  std::vector<sv> bounds;
  if (!entity(message, true, &h, body, bounds, 0, w)) return false;

  std::string plain, html;
  if (!body_texts_of(w, plain, html)) return false;
  set_summary_body(out, std::move(plain), w.html ? &html : nullptr, with_body);
  return true;
}

bool quick_body_texts(std::string_view message, std::string& plain, std::string& html) {
  Headers h;
  std::size_t body = 0;
  if (!read_top_headers(message, h, body)) return false;
  MessageSummary summary;
  Walk w;
  w.out = &summary;
  w.leaves.reserve(2);
  std::vector<sv> bounds;
  if (!entity(message, true, &h, body, bounds, 0, w) || !summary.attachments.empty() || w.content_id) return false;
  return body_texts_of(w, plain, html);
}

}  // namespace tamlo

#include "mail/header_text.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/ascii.h"
#include "base/text_util.h"
#include "mail/charset_names.h"
#include "mail/mime_reader.h"

namespace tamlo {
namespace {

void append_display_name(std::string& out, std::string_view name) {
  // Quoted when it holds a character that separates addresses.
  if (name.find_first_of(",;<>@\"") == std::string_view::npos) {
    out += name;
    return;
  }
  out += '"';
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

bool mend_encoded_words(std::string_view v, std::string& out);

}  // namespace

std::string with_mended_encoded_words(std::string_view value) {
  std::string mended;
  if (value.find("=?") != std::string_view::npos && mend_encoded_words(value, mended)) return mended;
  return std::string(value);
}

void append_mailbox(std::string& out, std::string_view name, std::string_view addr) {
  if (!name.empty()) {
    append_display_name(out, name);
    if (!addr.empty()) {
      out += " <";
      out += addr;
      out += '>';
    }
  } else {
    out += addr;
  }
}


namespace {

std::size_t find_ci(std::string_view hay, std::string_view needle) {
  if (needle.empty() || needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (g_ascii_strncasecmp(hay.data() + i, needle.data(), needle.size()) == 0) return i;
  return std::string_view::npos;
}

// A mailbox's address with its domain as the header stores it: GMime turns punycode
// ("xn--...") into Unicode, which can show a look-alike of another domain (and labels
// that are no valid punycode into other characters).
std::string stored_addr(InternetAddressMailbox* mailbox, std::string_view raw) {
  const char* addr = internet_address_mailbox_get_addr(mailbox);
  if (!addr) return {};
  bool ascii = true;
  for (const char* p = addr; *p && ascii; ++p) ascii = static_cast<unsigned char>(*p) < 0x80;
  const char* at = std::strrchr(addr, '@');
  if (ascii || !at || find_ci(raw, "xn--") == std::string_view::npos) return addr;
  // The local part as stored, then the domain as it follows it in the header.
  const std::string_view local(addr, static_cast<std::size_t>(at - addr) + 1);
  for (std::size_t from = 0;;) {
    const std::size_t found = find_ci(raw.substr(from), local);
    if (found == std::string_view::npos) return addr;
    const std::size_t start = from + found + local.size();
    std::size_t end = start;
    while (end < raw.size() && !std::strchr(" \t\r\n<>,;()\"[]", raw[end])) ++end;
    const std::string_view domain = raw.substr(start, end - start);
    if (find_ci(domain, "xn--") != std::string_view::npos) return std::string(local) + std::string(domain);
    from = start;
  }
}

void append_addresses(std::string& out, InternetAddressList* list, std::string_view raw) {
  int n = list ? internet_address_list_length(list) : 0;
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (!out.empty()) out += ", ";
    const char* name = internet_address_get_name(a);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      if (name) append_display_name(out, name);
      out += ": ";
      std::string members;
      append_addresses(members, internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), raw);
      out += members;
      out += ';';
    } else if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      append_mailbox(out, name ? name : "", stored_addr(INTERNET_ADDRESS_MAILBOX(a), raw));
    }
  }
}

const char* raw_header(GMimeObject* object, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  GMimeHeader* header = list ? g_mime_header_list_get_header(list, name) : nullptr;
  return header ? g_mime_header_get_raw_value(header) : nullptr;
}

// One encoded word of a header value, "=?charset?B|Q?text?=".
struct EncodedWord {
  std::size_t begin = 0, end = 0;  // in the value, "=?" to "?=" inclusive
  std::string_view charset, text;
  char encoding = 0;  // 'B' or 'Q'
};

bool encoded_word_at(std::string_view v, std::size_t at, EncodedWord& w) {
  if (v.compare(at, 2, "=?") != 0) return false;
  std::size_t q1 = v.find('?', at + 2);
  if (q1 == std::string_view::npos || q1 == at + 2 || q1 + 3 > v.size() || v[q1 + 2] != '?') return false;
  const char e = static_cast<char>(std::toupper(static_cast<unsigned char>(v[q1 + 1])));
  if (e != 'B' && e != 'Q') return false;
  std::size_t close = v.find("?=", q1 + 3);
  if (close == std::string_view::npos) return false;
  w.charset = v.substr(at + 2, q1 - at - 2);
  w.text = v.substr(q1 + 3, close - q1 - 3);
  for (char c : w.charset)
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return false;
  for (char c : w.text)
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return false;
  w.encoding = e;
  w.begin = at;
  w.end = close + 2;
  return true;
}

void append_word_bytes(std::string& out, const EncodedWord& w) {
  if (w.encoding == 'B') {
    append_base64_decoded(out, w.text);
    return;
  }
  for (std::size_t i = 0; i < w.text.size(); ++i) {
    const char c = w.text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < w.text.size() && g_ascii_isxdigit(w.text[i + 1]) && g_ascii_isxdigit(w.text[i + 2])) {
      out += static_cast<char>(g_ascii_xdigit_value(w.text[i + 1]) * 16 + g_ascii_xdigit_value(w.text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
}

// Header text whose encoded words GMime reads wrongly, rewritten into a form it reads
// right; false when there is nothing to mend. GMime joins adjacent words of one charset
// before decoding them, so Base64 padding inside the join cuts the text short, and it
// decodes 8-bit bytes in a word as header text of the fallback charset first. Here each
// word's bytes are decoded on their own, the bytes of adjacent words of one charset are
// joined (a character may be split across words) and each run becomes one Base64 word.
bool mend_encoded_words(std::string_view v, std::string& out) {
  std::vector<EncodedWord> words;
  for (std::size_t at = v.find("=?"); at != std::string_view::npos; at = v.find("=?", at)) {
    EncodedWord w;
    if (encoded_word_at(v, at, w)) {
      words.push_back(w);
      at = w.end;
    } else {
      at += 2;
    }
  }
  // Charsets by their converter names: GMime joins "ISO-8859-5" and "ISO8859-5" words as
  // one charset, and reads labels such as "koi8_r" not at all.
  std::vector<std::string> charsets;
  bool needed = false;
  for (const EncodedWord& w : words) {
    if (!charset_is_ascii(w.charset)) {
      charsets.push_back(charset_for_converter(w.charset));
      continue;
    }
    // 8-bit bytes under an ASCII label: UTF-8 when they are, else windows-1252, as in
    // bodies (GMime would make each a '?').
    std::string bytes;
    append_word_bytes(bytes, w);
    Utf8Check utf8;
    utf8.feed(bytes);
    const bool eight_bit = std::any_of(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) != 0; });
    charsets.push_back(!eight_bit ? std::string(w.charset) : utf8.valid() ? "UTF-8" : "WINDOWS-1252");
    needed = needed || eight_bit;
  }
  auto adjacent = [&](std::size_t i) {
    if (i + 1 >= words.size() || g_ascii_strcasecmp(charsets[i].c_str(), charsets[i + 1].c_str()) != 0) return false;
    for (std::size_t k = words[i].end; k < words[i + 1].begin; ++k)
      if (v[k] != ' ' && v[k] != '\t' && v[k] != '\r' && v[k] != '\n') return false;
    return true;
  };
  for (std::size_t i = 0; i < words.size() && !needed; ++i) {
    for (char c : words[i].text) needed = needed || static_cast<unsigned char>(c) >= 0x80;
    const std::string_view t = words[i].text;
    if (words[i].encoding == 'B' && (t.find('=') != std::string_view::npos || t.size() % 4 != 0) && adjacent(i))
      needed = true;
    // A label the table spells otherwise (or reads as another charset, Latin-1 as
    // windows-1252).
    if (!charset_is_ascii(words[i].charset) &&
        (charsets[i].size() != words[i].charset.size() ||
         g_ascii_strncasecmp(charsets[i].data(), words[i].charset.data(), charsets[i].size()) != 0))
      needed = true;
    // Q text holding separators of addresses (":)" in a display name): GMime's address
    // parser reads them as the list's own and loses the address.
    if (words[i].encoding == 'Q' && t.find_first_of("\"(),:;<>@[\\]") != std::string_view::npos) needed = true;
  }
  if (!needed) return false;
  out.clear();
  std::size_t copied = 0;
  for (std::size_t i = 0; i < words.size();) {
    out.append(v.substr(copied, words[i].begin - copied));
    std::string bytes;
    std::size_t k = i;
    append_word_bytes(bytes, words[k]);
    while (adjacent(k)) append_word_bytes(bytes, words[++k]);
    out += "=?";
    out += charsets[i];
    out += "?B?";
    append_base64(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    out += "?=";
    copied = words[k].end;
    i = k + 1;
  }
  out.append(v.substr(copied));
  return true;
}

std::string decode_header_text(std::string_view raw) {
  const std::string value(raw);
  char* unfolded = g_mime_utils_header_unfold(value.c_str());
  std::string text = adopt_g_string(g_mime_utils_header_decode_text(reader_options(), unfolded));
  g_free(unfolded);
  return text;
}

std::string trimmed(std::string_view s) { return std::string(trim_if(s, header_blank)); }

// `message` null: the subject is decoded from `raw` as GMime decodes it for a message.
std::string subject_field(GMimeMessage* message, const char* raw) {
  std::string subject;
  std::string mended;
  if (raw && std::strstr(raw, "=?") && mend_encoded_words(raw, mended)) {
    subject = trimmed(decode_header_text(mended));
  } else if (message) {
    const char* s = g_mime_message_get_subject(message);
    subject = s ? s : "";
  } else if (raw) {
    subject = decode_header_text(raw);
  }
  cut_for_display(subject);
  unfold_line_breaks(subject);
  return subject;
}

}  // namespace

std::string message_subject(GMimeMessage* message) {
  return subject_field(message, raw_header(GMIME_OBJECT(message), "Subject"));
}

// From, To: the mailboxes as GMime reads them; a header with text but no mailbox GMime
// can read (list archives' "andy at example.com (Andy)") shows that text. `list` null:
// `raw` is parsed as GMime parses it for a message.
std::string address_field(const char* raw, InternetAddressList* list) {
  std::string out;
  std::string mended;
  if (raw && std::strstr(raw, "=?") && mend_encoded_words(raw, mended)) {
    char* unfolded = g_mime_utils_header_unfold(mended.c_str());
    InternetAddressList* parsed = internet_address_list_parse(reader_options(), unfolded);
    g_free(unfolded);
    append_addresses(out, parsed, raw);
    if (parsed) g_object_unref(parsed);
  } else if (list || !raw) {
    append_addresses(out, list, raw ? raw : "");
  } else {
    InternetAddressList* parsed = internet_address_list_parse(reader_options(), raw);
    append_addresses(out, parsed, raw);
    if (parsed) g_object_unref(parsed);
  }
  if (out.empty() && raw && std::strspn(raw, " \t\r\n") < std::strlen(raw))
    out = trimmed(decode_header_text(mended.empty() ? std::string_view(raw) : std::string_view(mended)));
  cut_for_display(out);
  unfold_line_breaks(out);
  return out;
}

std::string message_addresses(GMimeMessage* message, const char* field, InternetAddressList* list) {
  return address_field(raw_header(GMIME_OBJECT(message), field), list);
}

std::string message_date_iso(GMimeMessage* message) {
  GDateTime* date = g_mime_message_get_date(message);
  if (!date) return {};
  GDateTime* utc = g_date_time_to_utc(date);
  if (!utc) return {};
  std::string out;
  int year = g_date_time_get_year(utc);
  if (year >= 1 && year <= 9999) out = adopt_g_string(g_date_time_format(utc, "%Y-%m-%dT%H:%M:%SZ"));
  g_date_time_unref(utc);
  return out;
}

std::string header_subject(std::string_view raw) {
  mime_init();
  std::string value(raw);
  std::erase(value, '\0');
  return subject_field(nullptr, value.c_str());
}

bool header_addresses(std::string_view raw, std::string& out) {
  mime_init();
  const std::string value(raw);
  std::string mended;
  if (value.find("=?") == std::string::npos || !mend_encoded_words(value.c_str(), mended)) {
    // A value GMime cannot parse on its own may still give a parsed message the
    // addresses before its fault: only the message can tell.
    InternetAddressList* parsed = internet_address_list_parse(reader_options(), value.c_str());
    if (!parsed) {
      if (value.find_first_not_of(" \t\r\n") != std::string::npos) return false;
    } else {
      g_object_unref(parsed);
    }
  }
  out = address_field(value.c_str(), nullptr);
  return true;
}

}  // namespace tamlo

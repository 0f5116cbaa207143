#include "mail/mime_summary.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "mail/charset_names.h"
#include "mail/from_quoting.h"
#include "base/text_util.h"

namespace tamlo {
namespace {

constexpr std::size_t kPreviewChars = 200;

GMimeParserOptions* new_reader_options() {
  GMimeParserOptions* options = g_mime_parser_options_new();
  // Undeclared 8-bit header text: UTF-8 when valid, else the usual Western charset.
  const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
  g_mime_parser_options_set_fallback_charsets(options, fallback);
  g_mime_parser_options_set_rfc2047_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_address_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_parameter_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
  return options;
}

// The readers' options for header text decoded after the parse (never changed once made).
GMimeParserOptions* header_options() {
  static GMimeParserOptions* const options = new_reader_options();
  return options;
}

std::string take(char* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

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

}  // namespace

namespace {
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

// Defined below: the decoded text of a text part in blocks.
void read_part_text(GMimePart* part, const std::function<bool(std::string_view)>& chunk);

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
  std::string text = take(g_mime_utils_header_decode_text(header_options(), unfolded));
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
    InternetAddressList* parsed = internet_address_list_parse(header_options(), unfolded);
    g_free(unfolded);
    append_addresses(out, parsed, raw);
    if (parsed) g_object_unref(parsed);
  } else if (list || !raw) {
    append_addresses(out, list, raw ? raw : "");
  } else {
    InternetAddressList* parsed = internet_address_list_parse(header_options(), raw);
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

std::string iso_date(GMimeMessage* message) {
  GDateTime* date = g_mime_message_get_date(message);
  if (!date) return {};
  GDateTime* utc = g_date_time_to_utc(date);
  if (!utc) return {};
  std::string out;
  int year = g_date_time_get_year(utc);
  if (year >= 1 && year <= 9999) out = take(g_date_time_format(utc, "%Y-%m-%dT%H:%M:%SZ"));
  g_date_time_unref(utc);
  return out;
}

bool is_attachment_disposition(GMimeObject* object) {
  const char* d = g_mime_object_get_disposition(object);
  return d && g_ascii_strcasecmp(d, "attachment") == 0;
}

const char* part_file_name(GMimeObject* object) {
  // Content-Disposition filename first, then the Content-Type name (RFC 2231
  // and encoded words are decoded by GMime).
  const char* name = g_mime_object_get_content_disposition_parameter(object, "filename");
  if (!name || !*name) name = g_mime_object_get_content_type_parameter(object, "name");
  return name && *name ? name : nullptr;
}

std::string media_type(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (!type) return "application/octet-stream";
  return ascii_lower(take(g_mime_content_type_get_mime_type(type)));
}

struct Walk {
  std::vector<AttachmentEntry>* attachments = nullptr;
  GMimePart* html = nullptr;
  GMimePart* plain = nullptr;
  bool resources = false;  // within the parts a related multipart's named root refers to
};

// A Content-Type that is no "type/subtype" (`<html>`, an empty one) means text/plain.
bool invalid_content_type(GMimeObject* object) {
  const char* v = g_mime_object_get_header(object, "Content-Type");
  if (!v) return false;
  auto token = [](char c) { return c > ' ' && c < 127 && !std::strchr("()<>@,;:\\\"/[]?=", c); };
  const char* p = v;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  const char* t = p;
  while (token(*p)) ++p;
  if (p == t || *p != '/') return true;
  t = ++p;
  while (token(*p)) ++p;
  return p == t;
}

void visit(GMimeObject* object, Walk& w);

// The charset parameter of a part; of an invalid Content-Type too ("text; charset=..."),
// which GMime reads as application/octet-stream without its parameters.
std::string part_charset(GMimeObject* object) {
  if (const char* charset = g_mime_object_get_content_type_parameter(object, "charset")) return charset;
  if (!invalid_content_type(object)) return {};
  const char* v = g_mime_object_get_header(object, "Content-Type");
  const char* semi = v ? std::strchr(v, ';') : nullptr;
  if (!semi) return {};
  std::string out;
  if (GMimeParamList* list = g_mime_param_list_parse(header_options(), semi + 1)) {
    if (GMimeParam* p = g_mime_param_list_get_parameter(list, "charset"))
      if (const char* value = g_mime_param_get_value(p)) out = value;
    g_object_unref(list);
  }
  return out;
}

constexpr std::size_t kParserNestingLimit = 1000;  // GMime's own is 1024

// Depth first over multiparts, with a stack of its own instead of recursion: parts
// nested however deep are listed, never dropped.
// The index of the root part a multipart/related names with its `start` parameter
// (RFC 2387), or -1: then the first part is the root.
int related_root(GMimeMultipart* multipart) {
  GMimeContentType* type = g_mime_object_get_content_type(GMIME_OBJECT(multipart));
  if (!type || !g_mime_content_type_is_type(type, "multipart", "related")) return -1;
  const char* start = g_mime_content_type_get_parameter(type, "start");
  if (!start) return -1;
  std::string_view id(start);
  while (!id.empty() && (id.front() == ' ' || id.front() == '<')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == ' ' || id.back() == '>')) id.remove_suffix(1);
  if (id.empty()) return -1;
  for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
    const char* cid = g_mime_object_get_content_id(g_mime_multipart_get_part(multipart, i));
    if (cid && std::string_view(cid) == id) return i;
  }
  return -1;
}

void walk(GMimeObject* object, Walk& w) {
  struct Open {
    GMimeMultipart* multipart;
    int next;  // in walking order: the root part of a related multipart first
    int root;
    bool resources;
  };
  std::vector<Open> open;
  auto enter = [&](GMimeObject* o, bool resources) {
    if (!o) return;
    if (GMIME_IS_MULTIPART(o)) {
      open.push_back({GMIME_MULTIPART(o), 0, related_root(GMIME_MULTIPART(o)), resources});
      // GMime parses multiparts 1024 levels deep and leaves the rest as the deepest
      // one's unparsed text: that text is listed as a message of its own, not lost.
      const char* rest = g_mime_multipart_get_prologue(GMIME_MULTIPART(o));
      if (open.size() >= kParserNestingLimit && g_mime_multipart_get_count(GMIME_MULTIPART(o)) == 0 && rest &&
          std::strspn(rest, " \t\r\n") < std::strlen(rest)) {
        AttachmentEntry e;
        e.object = o;
        e.media_type = "message/rfc822";
        e.file_name = "nested parts.eml";
        w.attachments->push_back(std::move(e));
      }
    } else {
      w.resources = resources;
      visit(o, w);
      w.resources = false;
    }
  };
  enter(object, false);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next >= g_mime_multipart_get_count(top.multipart)) {
      open.pop_back();
      continue;
    }
    const int k = top.next++;
    const int index = top.root <= 0 ? k : k == 0 ? top.root : k <= top.root ? k - 1 : k;
    GMimeObject* part = g_mime_multipart_get_part(top.multipart, index);
    // Beside a named root, the other parts are what it refers to, never the body.
    const bool resources = top.resources || (top.root >= 0 && index != top.root);
    enter(part, resources);  // may grow `open`: the references above are not used after this
  }
}

// One part that is not a multipart.
void visit(GMimeObject* object, Walk& w) {
  if (GMIME_IS_MESSAGE_PART(object)) {
    AttachmentEntry e;
    e.object = object;
    e.is_message = true;
    e.media_type = media_type(object);
    if (const char* name = part_file_name(object)) {
      e.file_name = name;
    } else {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
      const char* subject = inner ? g_mime_message_get_subject(inner) : nullptr;
      e.file_name = std::string(subject && *subject ? subject : "message") + ".eml";
    }
    w.attachments->push_back(std::move(e));
    return;
  }
  if (!GMIME_IS_PART(object)) return;
  GMimeContentType* type = g_mime_object_get_content_type(object);
  bool text = type && g_mime_content_type_is_type(type, "text", "*");
  const bool as_plain = !text && invalid_content_type(object);
  text = text || as_plain;
  const char* name = part_file_name(object);
  // A named text part is the body only while no body text has been met; after that it is
  // an attached file (mailers often send .txt or .html files inline with a name).
  const bool named_file = name && (!text || w.html || w.plain);
  if (is_attachment_disposition(object) || named_file) {
    AttachmentEntry e;
    e.object = object;
    e.media_type = media_type(object);
    if (name) e.file_name = name;
    w.attachments->push_back(std::move(e));
    return;
  }
  if (w.resources) return;
  if (as_plain) {
    if (!w.plain) w.plain = GMIME_PART(object);
  } else if (text && GMIME_IS_TEXT_PART(object)) {
    if (!w.html && g_mime_content_type_is_type(type, "text", "html")) w.html = GMIME_PART(object);
    else if (!w.plain && g_mime_content_type_is_type(type, "text", "plain")) w.plain = GMIME_PART(object);
  }
}

// Decoded text of a text part as UTF-8, NUL bytes and all. Parts already in UTF-8 (or
// ASCII), undeclared ones and those in a charset the system cannot convert are taken as
// they are; invalid bytes are replaced when written as JSON.
std::string part_text(GMimePart* part) {
  // Read in blocks straight into the text, sized once from the stored content: a
  // long body is never held twice.
  std::string out;
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  GMimeStream* source = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
  if (source) {
    const gint64 length = g_mime_stream_length(source);
    if (length > 0) out.reserve(static_cast<std::size_t>(length));
  }
  read_part_text(part, [&](std::string_view block) {
    out.append(block);
    return true;
  });
  return out;
}

// NUL bytes in header lines become U+FFFD, in a Subject field they are dropped (as the
// pages drop them from any text). GMime takes header names and values as C
// strings: a NUL cuts a subject or a file name short, and one in the first header
// name ends the header block, blanking every field. Header blocks are the message's
// own, the one after each boundary line of a multipart, and the one that opens an
// attached message; bodies keep their NUL bytes.
std::string replace_header_nuls(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 64);
  std::vector<std::string> boundaries;  // "--<boundary>" of every multipart met
  bool in_header = true;
  bool in_content_type = false;
  bool in_subject = false;
  std::string content_type;
  std::size_t pos = 0;
  while (pos < in.size()) {
    const void* nl = std::memchr(in.data() + pos, '\n', in.size() - pos);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - in.data()) : in.size();
    std::string_view line = in.substr(pos, end - pos);
    pos = nl ? end + 1 : in.size();
    if (!in_header) {
      out += line;
      if (nl) out += '\n';
      if (line.starts_with("--")) {
        std::size_t n = line.find_last_not_of(" \t\r");
        std::string_view bare = line.substr(0, n + 1);
        for (const std::string& b : boundaries) in_header = in_header || bare == b;
      }
      continue;
    }
    const std::size_t start = out.size();
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') in_subject = ascii_istarts_with(line, "subject:");
    for (char c : line) {
      if (c != '\0') out += c;
      else if (!in_subject) out += "\xEF\xBF\xBD";
    }
    std::string_view clean = std::string_view(out).substr(start);
    if (!clean.empty() && clean.back() == '\r') clean.remove_suffix(1);
    if (clean.empty()) {
      // End of a header block: what does its part hold?
      bool nested_message = false;
      if (GMimeContentType* type = content_type.empty() ? nullptr : g_mime_content_type_parse(nullptr, content_type.c_str())) {
        const char* boundary = g_mime_content_type_get_parameter(type, "boundary");
        if (g_mime_content_type_is_type(type, "multipart", "*") && boundary && *boundary)
          boundaries.push_back(std::string("--") + boundary);
        nested_message = g_mime_content_type_is_type(type, "message", "rfc822") ||
                         g_mime_content_type_is_type(type, "message", "global");
        g_object_unref(type);
      }
      content_type.clear();
      in_content_type = false;
      in_header = nested_message;
    } else if (clean[0] == ' ' || clean[0] == '\t') {
      if (in_content_type) content_type += clean;
    } else {
      in_content_type = ascii_istarts_with(clean, "content-type:");
      if (in_content_type) content_type.assign(clean.substr(13));
    }
    if (nl) out += '\n';
  }
  return out;
}

}  // namespace

void mime_init() {
  // Readers on several threads may be the first.
  static const bool done = [] {
    g_mime_init();
    return true;
  }();
  (void)done;
}

std::size_t unescape_mboxrd(std::string_view in, char* out) {
  if (in.empty()) return 0;  // `out` may be null then
  // CR LF or LF is decided by the header block, not by its first line alone: some
  // writers add a first header with a bare LF to messages that are CR LF throughout.
  bool crlf = false;
  {
    std::size_t with_cr = 0, bare = 0;
    const char* p = in.data();
    const char* end = in.data() + in.size();
    for (int lines = 0; lines < 200 && p < end; ++lines) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (!nl) break;
      const bool cr = nl > p && nl[-1] == '\r';
      (cr ? with_cr : bare) += 1;
      const bool blank = nl == p || (cr && nl - 1 == p);
      p = nl + 1;
      if (blank) break;  // the end of the header block
    }
    crlf = with_cr > 0 && with_cr >= bare;
  }
  if (!crlf && !mail::any_line_starts_quoted(in)) {
    // Nothing to change: the common case.
    if (out != in.data()) std::memcpy(out, in.data(), in.size());
    return in.size();
  }
  return mail::unquote(in, out, crlf);
}

void unescape_mboxrd(std::string_view stored, std::string& out) {
  out.resize(stored.size());
  out.resize(unescape_mboxrd(stored, out.data()));
}

ParsedMessage::~ParsedMessage() { reset(); }

void ParsedMessage::reset() {
  if (message_) g_object_unref(message_);
  if (stream_) g_object_unref(stream_);
  message_ = nullptr;
  stream_ = nullptr;
  delete view_;  // a plain struct we filled in, not one of GLib's arrays
  view_ = nullptr;
}

MimeReader::MimeReader() {
  mime_init();
  bytes_ = g_byte_array_new();
  parser_ = g_mime_parser_new();
  options_ = new_reader_options();
}

MimeReader::~MimeReader() {
  g_mime_parser_options_free(options_);
  g_object_unref(parser_);
  g_byte_array_unref(bytes_);
}

namespace {

bool is_field_name_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > ' ' && u != 127 && c != ':';
}

// Where GMime is to start reading a message whose header block opens oddly. Lines of
// blanks before the first field and blanks before the first field's name are passed
// over (the header ends only at its first empty line); `no_header` is set when the
// message has no header at all: its first line is text, not a field.
std::size_t header_start(std::string_view m, bool& no_header) {
  no_header = false;
  if (m.empty() || (m[0] != ' ' && m[0] != '\t' && is_field_name_char(m[0]))) {
    // The common case: the first line is a field ("Name:" or the obsolete "Name :").
    std::size_t i = 0;
    while (i < m.size() && i < 256 && is_field_name_char(m[i])) ++i;
    while (i < m.size() && (m[i] == ' ' || m[i] == '\t')) ++i;
    if (i == m.size() || m[i] == ':' || m.starts_with("From ") || m.starts_with(">From ")) return 0;
    no_header = true;
    return 0;
  }
  std::size_t i = 0;
  for (;;) {
    std::size_t k = i;
    while (k < m.size() && (m[k] == ' ' || m[k] == '\t')) ++k;
    std::size_t e = k;
    if (e < m.size() && m[e] == '\r') ++e;
    if (k > i && e < m.size() && m[e] == '\n') {
      i = e + 1;  // a line of blanks only
      continue;
    }
    i = k;
    break;
  }
  if (i >= m.size() || m[i] == '\n' || m.substr(i).starts_with("\r\n")) return i;  // an empty header
  std::size_t k = i;
  while (k < m.size() && k - i < 256 && is_field_name_char(m[k])) ++k;
  const bool named = k > i;
  while (k < m.size() && (m[k] == ' ' || m[k] == '\t')) ++k;
  if (named && k < m.size() && m[k] == ':') return i;
  no_header = true;
  return 0;
}

GMimeStream* bytes_stream(std::string bytes) {
  GByteArray* array = g_byte_array_sized_new(static_cast<guint>(bytes.size()));
  g_byte_array_append(array, reinterpret_cast<const guint8*>(bytes.data()), static_cast<guint>(bytes.size()));
  return g_mime_stream_mem_new_with_byte_array(array);  // owns the array
}

std::string raw_content(GMimeDataWrapper* content) {
  GMimeStream* source = g_mime_data_wrapper_get_stream(content);
  std::string out;
  if (!source) return out;
  g_mime_stream_reset(source);
  char buffer[65536];
  for (;;) {
    const ssize_t n = g_mime_stream_read(source, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  g_mime_stream_reset(source);
  return out;
}

bool is_uuencoding(GMimeObject* part) {
  const char* v = g_mime_object_get_header(part, "Content-Transfer-Encoding");
  if (!v) return false;
  const std::string e = ascii_lower(trim_if(v, header_blank));
  return e == "x-uuencode" || e == "uuencode" || e == "x-uue" || e == "uue";
}

// The part's decoded bytes where GMime's own decoding loses or adds data (Base64 whose
// last quantum lacks its padding, or with text after its padding, which GMime decodes
// as more bytes; uuencoded text); false where GMime decodes it right.
bool decode_mended(GMimePart* part, std::string& decoded) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return false;
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  if (encoding == GMIME_CONTENT_ENCODING_UUENCODE || is_uuencoding(GMIME_OBJECT(part))) {
    // Text without a "begin" line is no uuencoded file: it stays as GMime reads it.
    const std::string raw = raw_content(content);
    if (!raw.starts_with("begin ") && raw.find("\nbegin ") == std::string::npos) return false;
    append_uudecoded(decoded, raw);
    return true;
  }
  if (encoding != GMIME_CONTENT_ENCODING_BASE64) return false;
  // Counted in blocks: large parts are not copied to find that they need nothing.
  GMimeStream* source = g_mime_data_wrapper_get_stream(content);
  if (!source) return false;
  g_mime_stream_reset(source);
  Base64Form form;
  char buffer[65536];
  for (;;) {
    const ssize_t n = g_mime_stream_read(source, buffer, sizeof buffer);
    if (n <= 0) break;
    form.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  g_mime_stream_reset(source);
  if (form.plain()) return false;
  append_base64_decoded(decoded, raw_content(content));
  return true;
}

// The decoded bytes of a part in any transfer encoding.
std::string decoded_content(GMimePart* part) {
  std::string decoded;
  if (decode_mended(part, decoded)) return decoded;
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return decoded;
  GMimeStream* mem = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, mem);
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  decoded.assign(reinterpret_cast<const char*>(array->data), array->len);
  g_object_unref(mem);
  return decoded;
}

GMimeMessage* parse_message_bytes(std::string bytes, GMimeParserOptions* options) {
  GMimeStream* stream = bytes_stream(std::move(bytes));
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
  GMimeMessage* message = g_mime_parser_construct_message(parser, options);
  g_object_unref(parser);
  g_object_unref(stream);
  return message;
}

// Mends what GMime's parse leaves wrong, for every reader of the message alike:
// parts whose transfer encoding GMime decodes short get their decoded bytes as content,
// and an attached message sent in Base64 or quoted-printable (which GMime keeps as an
// opaque part) becomes an attached message.
void mend_parts(GMimeMessage* message, GMimeParserOptions* options) {
  struct Slot {
    GMimeObject* object;
    GMimeMultipart* parent;  // null: the mime part of `owner`
    int index;
    GMimeMessage* owner;
  };
  std::vector<Slot> todo{{g_mime_message_get_mime_part(message), nullptr, 0, message}};
  std::size_t visited = 0;
  while (!todo.empty() && ++visited < 100000) {
    const Slot slot = todo.back();
    todo.pop_back();
    GMimeObject* object = slot.object;
    if (!object) continue;
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i)
        todo.push_back({g_mime_multipart_get_part(multipart, i), multipart, i, slot.owner});
      continue;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
      if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object)))
        todo.push_back({g_mime_message_get_mime_part(inner), nullptr, 0, inner});
      continue;
    }
    if (!GMIME_IS_PART(object)) continue;
    GMimePart* part = GMIME_PART(object);
    GMimeContentType* type = g_mime_object_get_content_type(object);
    const GMimeContentEncoding encoding = g_mime_part_get_content_encoding(part);
    const bool encoded = encoding == GMIME_CONTENT_ENCODING_BASE64 ||
                         encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
                         encoding == GMIME_CONTENT_ENCODING_UUENCODE || is_uuencoding(object);
    if (encoded && type &&
        (g_mime_content_type_is_type(type, "message", "rfc822") || g_mime_content_type_is_type(type, "message", "global"))) {
      GMimeMessage* inner = parse_message_bytes(decoded_content(part), options);
      if (!inner) continue;
      GMimeMessagePart* replacement = g_mime_message_part_new_with_message(g_mime_content_type_get_media_subtype(type), inner);
      g_object_unref(inner);
      for (const char* field : {"Content-Type", "Content-Disposition", "Content-Description", "Content-Id"}) {
        if (const char* v = g_mime_object_get_header(object, field))
          g_mime_object_set_header(GMIME_OBJECT(replacement), field, v, nullptr);
      }
      if (slot.parent) {
        GMimeObject* old = g_mime_multipart_replace(slot.parent, slot.index, GMIME_OBJECT(replacement));
        if (old) g_object_unref(old);
      } else {
        g_mime_message_set_mime_part(slot.owner, GMIME_OBJECT(replacement));
      }
      g_object_unref(replacement);
      todo.push_back({g_mime_message_get_mime_part(inner), nullptr, 0, inner});
      continue;
    }
    std::string decoded;
    if (!decode_mended(part, decoded)) continue;
    GMimeStream* stream = bytes_stream(std::move(decoded));
    GMimeDataWrapper* wrapper = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
    g_object_unref(stream);
    g_mime_part_set_content(part, wrapper);
    g_object_unref(wrapper);
    // Written out again, the part is Base64: GMime encodes it from the bytes.
    if (encoding != GMIME_CONTENT_ENCODING_BASE64) g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
  }
}

}  // namespace

bool MimeReader::parse(std::string_view stored, ParsedMessage& into) {
  into.reset();
  // GMime's byte arrays hold at most 4 GiB - 1: a larger message cannot be parsed.
  if (stored.size() > G_MAXUINT) return false;
  g_byte_array_set_size(bytes_, static_cast<guint>(stored.size()));
  std::size_t used = unescape_mboxrd(stored, reinterpret_cast<char*>(bytes_->data));
  g_byte_array_set_size(bytes_, static_cast<guint>(used));
  return construct_copy(into);
}

bool MimeReader::parse_copy(std::string_view message, ParsedMessage& into) {
  if (message.size() > G_MAXUINT) return false;
  g_byte_array_set_size(bytes_, static_cast<guint>(message.size()));
  if (!message.empty()) std::memmove(bytes_->data, message.data(), message.size());
  return construct_copy(into);
}

bool MimeReader::construct_copy(ParsedMessage& into) {
  if (cut_long_fields)
    g_byte_array_set_size(bytes_, static_cast<guint>(cut_long_header_fields(reinterpret_cast<char*>(bytes_->data), bytes_->len)));
  std::size_t used = bytes_->len;
  if (used && std::memchr(bytes_->data, '\0', used)) {
    const std::string clean =
        replace_header_nuls(std::string_view(reinterpret_cast<const char*>(bytes_->data), used));
    if (clean.size() > G_MAXUINT) return false;
    g_byte_array_set_size(bytes_, static_cast<guint>(clean.size()));
    std::memcpy(bytes_->data, clean.data(), clean.size());
  }
  bool no_header = false;
  const std::size_t skip = header_start(bytes(), no_header);
  if (skip) g_byte_array_remove_range(bytes_, 0, static_cast<guint>(skip));
  if (no_header) {
    if (bytes_->len == G_MAXUINT) return false;
    g_byte_array_prepend(bytes_, reinterpret_cast<const guint8*>("\n"), 1);
  }
  return construct(into);
}

bool MimeReader::parse_exact(std::string_view message, ParsedMessage& into) {
  into.reset();
  if (message.size() > G_MAXUINT) return false;
  bool no_header = false;
  const std::size_t skip = header_start(message, no_header);
  if (no_header || (cut_long_fields && has_long_header_field(message.substr(skip)))) return parse_copy(message, into);
  return construct_over(message.data() + skip, message.size() - skip, into);
}

bool MimeReader::parse_in_place(char* stored, std::size_t size, ParsedMessage& into) {
  into.reset();
  if (size > G_MAXUINT) return false;
  std::size_t used = unescape_mboxrd(std::string_view(stored, size), stored);
  if (cut_long_fields) used = cut_long_header_fields(stored, used);
  // NULs in headers, and a message without a header, need the copying path (already
  // unescaped: it is not unescaped again).
  bool no_header = false;
  const std::size_t skip = header_start(std::string_view(stored, used), no_header);
  if (no_header || (used && std::memchr(stored, '\0', used))) return parse_copy(std::string_view(stored, used), into);
  return construct_over(stored + skip, used - skip, into);
}

bool MimeReader::construct_over(const char* data, std::size_t size, ParsedMessage& into) {
  // A memory stream over the caller's bytes: GMime reads a stream it does not own
  // through the array's data and len only, and the parser keeps substreams of it
  // for the parts' content instead of copies.
  into.view_ = new GByteArray();
  into.view_->data = reinterpret_cast<guint8*>(const_cast<char*>(data));
  into.view_->len = static_cast<guint>(size);
  return construct_from(into.view_, into);
}

std::string_view MimeReader::bytes() const {
  return {reinterpret_cast<const char*>(bytes_->data), bytes_->len};
}

bool MimeReader::construct(ParsedMessage& into) { return construct_from(bytes_, into); }

bool MimeReader::construct_from(GByteArray* bytes, ParsedMessage& into) {
  GMimeStream* stream = g_mime_stream_mem_new_with_byte_array(bytes);
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
  g_mime_parser_init_with_stream(parser_, stream);
  g_mime_parser_set_format(parser_, GMIME_FORMAT_MESSAGE);
  into.stream_ = stream;
  into.message_ = g_mime_parser_construct_message(parser_, options_);
  if (into.message_) mend_parts(into.message_, options_);
  return into.message_ != nullptr;
}

std::vector<AttachmentEntry> list_attachments(GMimeMessage* message) {
  std::vector<AttachmentEntry> out;
  Walk w;
  w.attachments = &out;
  walk(g_mime_message_get_mime_part(message), w);
  for (AttachmentEntry& e : out) cut_for_display(e.file_name);
  return out;
}

void remove_attachments(GMimeMessage* message, const std::vector<AttachmentEntry>& entries) {
  if (entries.empty()) return;
  GMimeObject* body = g_mime_message_get_mime_part(message);
  for (const AttachmentEntry& e : entries) {
    if (e.object != body) continue;
    // The message is nothing but the attachment: an empty text body takes its place.
    GMimeTextPart* text = g_mime_text_part_new_with_subtype("plain");
    g_mime_text_part_set_text(text, "");
    g_mime_message_set_mime_part(message, GMIME_OBJECT(text));
    g_object_unref(text);
    return;
  }
  std::unordered_set<const GMimeObject*> parts;
  for (const AttachmentEntry& e : entries) parts.insert(e.object);
  // Depth first with a stack of its own, as walk() lists them however deep.
  std::vector<GMimeMultipart*> open;
  if (body && GMIME_IS_MULTIPART(body)) open.push_back(GMIME_MULTIPART(body));
  while (!open.empty()) {
    GMimeMultipart* mp = open.back();
    open.pop_back();
    for (int i = g_mime_multipart_get_count(mp) - 1; i >= 0; --i) {
      GMimeObject* child = g_mime_multipart_get_part(mp, i);
      if (parts.count(child)) {
        if (GMimeObject* gone = g_mime_multipart_remove_at(mp, i)) g_object_unref(gone);
      } else if (GMIME_IS_MULTIPART(child)) {
        open.push_back(GMIME_MULTIPART(child));
      }
    }
  }
}

std::uint64_t attachment_size(const AttachmentEntry& e) {
  // The bytes that reach the stream are counted, not the writers' return values: a
  // message's writer can report more than it wrote.
  GMimeStream* null = g_mime_stream_null_new();
  if (e.is_message) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(e.object));
    if (inner) g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, null);
  } else if (GMIME_IS_MULTIPART(e.object)) {
    g_mime_object_write_to_stream(e.object, nullptr, null);
  } else if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(e.object))) {
    g_mime_data_wrapper_write_to_stream(content, null);
  }
  const std::uint64_t n = GMIME_STREAM_NULL(null)->written;
  g_object_unref(null);
  return n;
}

std::string attachment_bytes(const AttachmentEntry& e) {
  if (!e.is_message && GMIME_IS_PART(e.object)) {
    if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(e.object))) {
      // Decoded in blocks straight into the string, its room reserved from the stored
      // size: no growing buffer that doubles, and no copy of it.
      std::string out;
      GMimeStream* source = g_mime_data_wrapper_get_stream(content);
      const gint64 stored = source ? g_mime_stream_length(source) : -1;
      if (stored > 0) {
        const bool base64 = g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64;
        out.reserve(static_cast<std::size_t>(base64 ? stored / 4 * 3 + 3 : stored));
      }
      read_attachment(e, [&out](std::string_view block) { out.append(block); });
      return out;
    }
  }
  GMimeStream* mem = g_mime_stream_mem_new();
  if (e.is_message) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(e.object));
    if (inner) g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, mem);
  } else if (GMIME_IS_MULTIPART(e.object)) {
    g_mime_object_write_to_stream(e.object, nullptr, mem);
  } else if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(e.object))) {
    g_mime_data_wrapper_write_to_stream(content, mem);
  }
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string out(reinterpret_cast<const char*>(array->data), array->len);
  g_object_unref(mem);
  return out;
}

bool write_attachment(const AttachmentEntry& e, int fd, std::string& why) {
  // A pipe stream writes as a file stream does, but its flush is no fsync (one
  // per attachment made saving thousands of them crawl).
  GMimeStream* file = g_mime_stream_pipe_new(fd);
  g_mime_stream_pipe_set_owner(GMIME_STREAM_PIPE(file), FALSE);
  GMimeStream* out = g_mime_stream_buffer_new(file, GMIME_STREAM_BUFFER_BLOCK_WRITE);
  errno = 0;
  gint64 n = 0;
  if (e.is_message) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(e.object));
    if (inner) n = g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out);
  } else if (GMIME_IS_MULTIPART(e.object)) {
    n = g_mime_object_write_to_stream(e.object, nullptr, out);
  } else if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(e.object))) {
    n = g_mime_data_wrapper_write_to_stream(content, out);
  }
  bool ok = n >= 0 && g_mime_stream_flush(out) == 0;
  if (!ok) why = std::strerror(errno ? errno : EIO);
  g_object_unref(out);
  g_object_unref(file);
  return ok;
}

// A filter stream over `source` (reset to its start) that undoes the content's
// transfer encoding; the caller unrefs it.
static GMimeStream* decoding_stream(GMimeDataWrapper* content, GMimeStream* source) {
  g_mime_stream_reset(source);
  GMimeStream* decoded = g_mime_stream_filter_new(source);
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  if (encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
      encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
    GMimeFilter* filter = g_mime_filter_basic_new(encoding, FALSE);
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(decoded), filter);
    g_object_unref(filter);
  }
  return decoded;
}


std::uint64_t read_attachment(const AttachmentEntry& e, const std::function<void(std::string_view)>& chunk) {
  GMimeDataWrapper* content = !e.is_message && GMIME_IS_PART(e.object) ? g_mime_part_get_content(GMIME_PART(e.object))
                                                                         : nullptr;
  if (!content) {
    // Attached messages and multiparts are written out whole (as attachment_bytes does).
    std::string bytes = attachment_bytes(e);
    for (std::size_t at = 0; at < bytes.size(); at += 65536)
      chunk(std::string_view(bytes).substr(at, 65536));
    return bytes.size();
  }
  GMimeStream* source = g_mime_data_wrapper_get_stream(content);
  GMimeStream* decoded = decoding_stream(content, source);
  std::uint64_t total = 0;
  std::string buffer(65536, '\0');
  for (;;) {
    ssize_t n = g_mime_stream_read(decoded, buffer.data(), buffer.size());
    if (n <= 0) break;
    chunk(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  g_object_unref(decoded);
  return total;
}

void body_texts(GMimeMessage* message, std::string& plain, std::string& html) {
  std::vector<AttachmentEntry> entries;
  Walk w;
  w.attachments = &entries;
  walk(g_mime_message_get_mime_part(message), w);
  plain = w.plain ? part_text(w.plain) : std::string();
  html = w.html ? part_text(w.html) : std::string();
}

void body_texts(GMimeMessage* message, std::string& plain, std::string& html, std::uint64_t limit,
                GMimePart*& long_plain) {
  std::vector<AttachmentEntry> entries;
  Walk w;
  w.attachments = &entries;
  walk(g_mime_message_get_mime_part(message), w);
  long_plain = nullptr;
  plain.clear();
  if (w.plain) {
    GMimeDataWrapper* content = g_mime_part_get_content(w.plain);
    GMimeStream* source = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    const gint64 length = source ? g_mime_stream_length(source) : 0;
    if (length > 0 && static_cast<std::uint64_t>(length) > limit) long_plain = w.plain;
    else plain = part_text(w.plain);
  }
  html = w.html ? part_text(w.html) : std::string();
}

// The decoded text of a text part as UTF-8, handed to `chunk` in blocks until it
// returns false.
void read_part_text(GMimePart* part, const std::function<bool(std::string_view)>& chunk) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return;
  GMimeStream* source = g_mime_data_wrapper_get_stream(content);
  if (!source) return;
  GMimeStream* decoded = decoding_stream(content, source);
  const std::string label = part_charset(GMIME_OBJECT(part));
  bool utf8 = label.empty() || charset_is_utf8(label);
  if (charset_is_ascii(label)) {
    // Taken as it is when it is UTF-8 (ASCII alone is), else read as windows-1252.
    Utf8Check check;
    std::string buffer(65536, '\0');
    while (!check.failed()) {
      const ssize_t n = g_mime_stream_read(decoded, buffer.data(), buffer.size());
      if (n <= 0) break;
      check.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    utf8 = check.valid();
    g_object_unref(decoded);
    decoded = decoding_stream(content, source);
  }
  if (GMimeFilter* convert = utf8 ? nullptr : g_mime_filter_charset_new(charset_for_converter(label).c_str(), "UTF-8")) {
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(decoded), convert);
    g_object_unref(convert);
  }
  std::string buffer(65536, '\0');
  for (;;) {
    const ssize_t n = g_mime_stream_read(decoded, buffer.data(), buffer.size());
    if (n <= 0 || !chunk(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) break;
  }
  g_object_unref(decoded);
  g_mime_stream_reset(source);
}

namespace {

// make_preview() of a text that comes in blocks: a character is taken only once the
// four bytes from its start are in (or the text has ended), as the whole text gives.
class PreviewOfBlocks {
 public:
  explicit PreviewOfBlocks(std::size_t max_chars) : max_(max_chars) {}
  bool done() const { return done_; }
  void feed(std::string_view block) {
    if (done_) return;
    held_.append(block);
    const std::size_t used = step(false);
    held_.erase(0, used);
  }
  std::string finish() {
    if (!done_) step(true);
    return std::move(out_);
  }

 private:
  // Takes characters from the held bytes; gives how many bytes were taken.
  std::size_t step(bool at_end) {
    const std::string_view text = held_;
    std::size_t i = 0;
    while (i < text.size() && (at_end || i + 4 <= text.size())) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (const std::size_t width = preview_space_width(text, i)) {
        pending_space_ = !out_.empty();
        i += width;
        continue;
      }
      std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
      if (i + len > text.size()) len = text.size() - i;
      if (pending_space_) {
        if (chars_ + 1 >= max_) {
          done_ = true;
          break;
        }
        out_ += ' ';
        ++chars_;
        pending_space_ = false;
      }
      if (chars_ >= max_) {
        done_ = true;
        break;
      }
      out_.append(text.data() + i, len);
      ++chars_;
      i += len;
    }
    return i;
  }

  std::size_t max_;
  std::string held_, out_;
  std::size_t chars_ = 0;
  bool pending_space_ = false;
  bool done_ = false;
};

// The header fields and the attachment list of summarize(); gives the body parts.
Walk summarize_fields(GMimeMessage* message, MessageSummary& out) {
  out.subject = message_subject(message);
  out.from = message_addresses(message, "From", g_mime_message_get_from(message));
  out.to = message_addresses(message, "To", g_mime_message_get_to(message));
  out.cc = message_addresses(message, "Cc", g_mime_message_get_cc(message));
  out.date = iso_date(message);
  std::vector<AttachmentEntry> entries;
  Walk w;
  w.attachments = &entries;
  walk(g_mime_message_get_mime_part(message), w);
  out.attachments.clear();
  for (AttachmentEntry& e : entries) {
    cut_for_display(e.file_name);
    out.attachments.push_back({e.file_name, attachment_size(e)});
  }
  w.attachments = nullptr;
  return w;
}

}  // namespace

void summarize_within(GMimeMessage* message, MessageSummary& out, bool with_body, std::uint64_t room, bool& cut) {
  cut = false;
  const Walk w = summarize_fields(message, out);
  // The plain text: its preview, and the text itself only when it is the body.
  const bool plain_is_body = with_body && !w.html;
  std::string plain;
  bool plain_empty = true;
  PreviewOfBlocks preview(kPreviewChars);
  if (w.plain) {
    read_part_text(w.plain, [&](std::string_view block) {
      plain_empty = plain_empty && block.empty();
      preview.feed(block);
      if (plain_is_body && !cut) {
        if (plain.size() + block.size() > room) {
          cut = true;
          std::string().swap(plain);
        } else {
          plain.append(block);
        }
      }
      return !preview.done() || (plain_is_body && !cut);
    });
  }
  if (!w.html) {
    out.body_html = plain_empty || !with_body || cut ? std::string() : plain_text_as_html(plain);
    out.preview = preview.finish();
    return;
  }
  // The HTML text: the body, and the preview's source when there is no plain text
  // (then it is read whole, however long).
  std::string html;
  read_part_text(w.html, [&](std::string_view block) {
    if (plain_empty) {
      html.append(block);
      return true;
    }
    if (!with_body || cut) return false;
    if (html.size() + block.size() > room) {
      cut = true;
      return false;
    }
    html.append(block);
    return true;
  });
  if (plain_empty && with_body && html.size() > room) cut = true;
  out.preview = plain_empty ? make_preview(html_to_text(html, kPreviewChars), kPreviewChars) : preview.finish();
  if (cut || !with_body) html.clear();
  out.body_html = std::move(html);
}

void summarize(GMimeMessage* message, MessageSummary& out, bool with_body) {
  const Walk w = summarize_fields(message, out);
  std::string plain = w.plain ? part_text(w.plain) : std::string();
  std::string html = w.html ? part_text(w.html) : std::string();
  set_summary_body(out, std::move(plain), w.html ? &html : nullptr, with_body);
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
    InternetAddressList* parsed = internet_address_list_parse(header_options(), value.c_str());
    if (!parsed) {
      if (value.find_first_not_of(" \t\r\n") != std::string::npos) return false;
    } else {
      g_object_unref(parsed);
    }
  }
  out = address_field(value.c_str(), nullptr);
  return true;
}

void set_summary_body(MessageSummary& out, std::string plain, std::string* html, bool with_body) {
  if (html) {
    out.body_html = std::move(*html);
    out.preview = make_preview(plain.empty() ? html_to_text(out.body_html, kPreviewChars) : plain, kPreviewChars);
  } else {
    out.body_html = plain.empty() || !with_body ? std::string() : plain_text_as_html(plain);
    out.preview = make_preview(plain, kPreviewChars);
  }
}

}  // namespace tamlo

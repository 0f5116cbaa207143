#include "mime_summary.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "text_util.h"

namespace tamlo {
namespace {

constexpr std::size_t kPreviewChars = 200;

std::string take(char* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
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

void append_addresses(std::string& out, InternetAddressList* list) {
  int n = list ? internet_address_list_length(list) : 0;
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (!out.empty()) out += ", ";
    const char* name = internet_address_get_name(a);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      if (name) append_display_name(out, name);
      out += ": ";
      std::string members;
      append_addresses(members, internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)));
      out += members;
      out += ';';
    } else if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
      append_mailbox(out, name ? name : "", addr ? addr : "");
    }
  }
}

std::string addresses(InternetAddressList* list) {
  std::string out;
  append_addresses(out, list);
  return out;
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
  return lower(take(g_mime_content_type_get_mime_type(type)));
}

struct Walk {
  std::vector<AttachmentEntry>* attachments = nullptr;
  GMimeTextPart* html = nullptr;
  GMimeTextPart* plain = nullptr;
};

void visit(GMimeObject* object, Walk& w);

constexpr std::size_t kParserNestingLimit = 1000;  // GMime's own is 1024

// Depth first over multiparts, with a stack of its own instead of recursion: parts
// nested however deep are listed, never dropped.
void walk(GMimeObject* object, Walk& w) {
  std::vector<std::pair<GMimeMultipart*, int>> open;  // multipart, next part
  auto enter = [&](GMimeObject* o) {
    if (!o) return;
    if (GMIME_IS_MULTIPART(o)) {
      open.emplace_back(GMIME_MULTIPART(o), 0);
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
      visit(o, w);
    }
  };
  enter(object);
  while (!open.empty()) {
    auto& [multipart, next] = open.back();
    if (next >= g_mime_multipart_get_count(multipart)) {
      open.pop_back();
      continue;
    }
    GMimeObject* part = g_mime_multipart_get_part(multipart, next++);
    enter(part);  // may grow `open`: the references above are not used after this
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
  if (text && GMIME_IS_TEXT_PART(object)) {
    if (!w.html && g_mime_content_type_is_type(type, "text", "html")) w.html = GMIME_TEXT_PART(object);
    else if (!w.plain && g_mime_content_type_is_type(type, "text", "plain")) w.plain = GMIME_TEXT_PART(object);
  }
}

// Decoded text of a text part as UTF-8, NUL bytes and all. Parts already in UTF-8 (or
// ASCII), undeclared ones and those in a charset the system cannot convert are taken as
// they are; invalid bytes are replaced when written as JSON.
std::string part_text(GMimeTextPart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (!content) return {};
  const char* charset = g_mime_text_part_get_charset(part);
  bool utf8 = !charset || g_ascii_strcasecmp(charset, "utf-8") == 0 || g_ascii_strcasecmp(charset, "utf8") == 0 ||
              g_ascii_strcasecmp(charset, "us-ascii") == 0;
  GMimeStream* mem = g_mime_stream_mem_new();
  GMimeFilter* convert = utf8 ? nullptr : g_mime_filter_charset_new(charset, "UTF-8");
  if (convert) {
    GMimeStream* filtered = g_mime_stream_filter_new(mem);
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), convert);
    g_object_unref(convert);
    g_mime_data_wrapper_write_to_stream(content, filtered);
    g_mime_stream_flush(filtered);
    g_object_unref(filtered);
  } else {
    g_mime_data_wrapper_write_to_stream(content, mem);
  }
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string out(reinterpret_cast<const char*>(array->data), array->len);
  g_object_unref(mem);
  return out;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && g_ascii_strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// NUL bytes in header lines become U+FFFD. GMime takes header names and values as C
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
    for (char c : line) {
      if (c == '\0') {
        out += "\xEF\xBF\xBD";
      } else {
        out += c;
      }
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
      in_content_type = starts_with_ci(clean, "content-type:");
      if (in_content_type) content_type.assign(clean.substr(13));
    }
    if (nl) out += '\n';
  }
  return out;
}

}  // namespace

void mime_init() {
  static bool done = false;
  if (!done) {
    g_mime_init();
    done = true;
  }
}

std::size_t unescape_mboxrd(std::string_view in, char* out) {
  if (in.empty()) return 0;  // `out` may be null then
  char* o = out;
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
  auto escaped_line = [&] {
    for (const char* p = in.data(); (p = static_cast<const char*>(std::memchr(p, '>', in.data() + in.size() - p)));
         ++p) {
      if (p == in.data() || p[-1] == '\n') return true;
    }
    return false;
  };
  if (!crlf && !escaped_line()) {
    // Nothing to change: the common case.
    if (out != in.data()) std::memcpy(out, in.data(), in.size());
    return in.size();
  }
  std::size_t pos = 0;
  while (pos < in.size()) {
    const void* nl = std::memchr(in.data() + pos, '\n', in.size() - pos);
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - in.data()) : in.size();
    std::string_view line = in.substr(pos, end - pos);
    if (!line.empty() && line[0] == '>') {
      std::size_t k = line.find_first_not_of('>');
      if (k != std::string_view::npos && line.substr(k).starts_with("From ")) line.remove_prefix(1);
    }
    if (crlf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::memmove(o, line.data(), line.size());  // `out` may be `stored` itself
    o += line.size();
    if (nl) *o++ = '\n';
    pos = end + 1;
  }
  return static_cast<std::size_t>(o - out);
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
  options_ = g_mime_parser_options_new();
  // Undeclared 8-bit header text: UTF-8 when valid, else the usual Western charset.
  const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
  g_mime_parser_options_set_fallback_charsets(options_, fallback);
  g_mime_parser_options_set_rfc2047_compliance_mode(options_, GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_address_compliance_mode(options_, GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_parameter_compliance_mode(options_, GMIME_RFC_COMPLIANCE_LOOSE);
}

MimeReader::~MimeReader() {
  g_mime_parser_options_free(options_);
  g_object_unref(parser_);
  g_byte_array_unref(bytes_);
}

bool MimeReader::parse(std::string_view stored, ParsedMessage& into) {
  into.reset();
  // GMime's byte arrays hold at most 4 GiB - 1: a larger message cannot be parsed.
  if (stored.size() > G_MAXUINT) return false;
  g_byte_array_set_size(bytes_, static_cast<guint>(stored.size()));
  std::size_t used = unescape_mboxrd(stored, reinterpret_cast<char*>(bytes_->data));
  g_byte_array_set_size(bytes_, static_cast<guint>(used));
  if (used && std::memchr(bytes_->data, '\0', used)) {
    const std::string clean =
        replace_header_nuls(std::string_view(reinterpret_cast<const char*>(bytes_->data), used));
    if (clean.size() > G_MAXUINT) return false;
    g_byte_array_set_size(bytes_, static_cast<guint>(clean.size()));
    std::memcpy(bytes_->data, clean.data(), clean.size());
  }
  return construct(into);
}

bool MimeReader::parse_exact(std::string_view message, ParsedMessage& into) {
  into.reset();
  if (message.size() > G_MAXUINT) return false;
  return construct_over(message.data(), message.size(), into);
}

bool MimeReader::parse_in_place(char* stored, std::size_t size, ParsedMessage& into) {
  into.reset();
  if (size > G_MAXUINT) return false;
  const std::size_t used = unescape_mboxrd(std::string_view(stored, size), stored);
  // NULs in headers need the copying path, which replaces them.
  if (used && std::memchr(stored, '\0', used)) return parse(std::string_view(stored, used), into);
  return construct_over(stored, used, into);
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
  return into.message_ != nullptr;
}

std::vector<AttachmentEntry> list_attachments(GMimeMessage* message) {
  std::vector<AttachmentEntry> out;
  Walk w;
  w.attachments = &out;
  walk(g_mime_message_get_mime_part(message), w);
  return out;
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
  GMimeStream* file = g_mime_stream_fs_new(fd);
  g_mime_stream_fs_set_owner(GMIME_STREAM_FS(file), FALSE);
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
  g_mime_stream_reset(source);
  GMimeStream* decoded = g_mime_stream_filter_new(source);
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  if (encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
      encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
    GMimeFilter* filter = g_mime_filter_basic_new(encoding, FALSE);
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(decoded), filter);
    g_object_unref(filter);
  }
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

void summarize(GMimeMessage* message, MessageSummary& out, bool with_body) {
  const char* subject = g_mime_message_get_subject(message);
  out.subject = subject ? subject : "";
  out.from = addresses(g_mime_message_get_from(message));
  out.to = addresses(g_mime_message_get_to(message));
  out.date = iso_date(message);

  std::vector<AttachmentEntry> entries;
  Walk w;
  w.attachments = &entries;
  walk(g_mime_message_get_mime_part(message), w);

  out.attachments.clear();
  for (const AttachmentEntry& e : entries) out.attachments.push_back({e.file_name, attachment_size(e)});

  std::string plain = w.plain ? part_text(w.plain) : std::string();
  std::string html = w.html ? part_text(w.html) : std::string();
  set_summary_body(out, std::move(plain), w.html ? &html : nullptr, with_body);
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

#include "mail/mime_reader.h"

#include <gmime/gmime.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/text_util.h"
#include "mail/from_quoting.h"

namespace tamlo {
namespace {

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
      if (GMimeContentType* type = content_type.empty() ? nullptr : g_mime_content_type_parse(reader_options(), content_type.c_str())) {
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

// Made once and never changed: shared by every reader on every thread.
GMimeParserOptions* reader_options() {
  static GMimeParserOptions* const shared = [] {
    mime_init();
    GMimeParserOptions* options = g_mime_parser_options_new();
    // Undeclared 8-bit header text: UTF-8 when valid, else the usual Western charset.
    const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(options, fallback);
    g_mime_parser_options_set_rfc2047_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_address_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_parameter_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
    return options;
  }();
  return shared;
}

std::string adopt_g_string(char* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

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
}

MimeReader::~MimeReader() {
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
  into.message_ = g_mime_parser_construct_message(parser_, reader_options());
  if (into.message_) mend_parts(into.message_, reader_options());
  return into.message_ != nullptr;
}

}  // namespace tamlo

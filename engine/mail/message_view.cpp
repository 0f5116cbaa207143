/*
 * Turns one stored message into a MessageView. build() undoes the From_ quoting and fills the
 * header fields by a plain text scan; only when a parse or a strip is asked for does it go on to
 * read_parts() for body texts and attachments, and deepen() can do that step later on the same
 * view. The view borrows from the builder: its text may lie in the builder's buffers and its MIME
 * objects belong to the builder's last parse, so it must be used before the next build().
 */
#include "mail/message_view.h"

#include <gmime/gmime.h>

#include <cstring>
#include <unordered_set>

#include "base/ascii.h"
#include "base/civil_date.h"
#include "mail/from_quoting.h"
#include "mail/quick_summary.h"
#include "base/text_util.h"

namespace tamlo::convert {
namespace {

// Copies a string that GLib allocated and frees the original; null gives an empty string.
std::string take(char* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

std::string trim(std::string_view s) { return std::string(trim_if(s, header_blank)); }

std::string addresses(InternetAddressList* list) {
  if (!list) return {};
  return take(internet_address_list_to_string(list, nullptr, FALSE));
}

// Decodes an address header to display text. A value that does not parse as an address list is
// decoded as plain header text instead, and then `first_address` is left as it was.
std::string decoded_addresses(GMimeParserOptions* options, const std::string& stored, std::string* first_address) {
  if (stored.empty()) return {};
  const std::string value = with_mended_encoded_words(stored);
  InternetAddressList* list = internet_address_list_parse(options, value.c_str());
  if (!list) return take(g_mime_utils_header_decode_text(options, value.c_str()));
  std::string out = addresses(list);
  if (first_address) {
    // The first entry that is a mailbox with a non-empty address wins; groups are passed over and
    // their members are not looked into.
    for (int i = 0; i < internet_address_list_length(list); ++i) {
      InternetAddress* a = internet_address_list_get_address(list, i);
      if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
        if (addr && *addr) {
          *first_address = addr;
          break;
        }
      }
    }
  }
  g_object_unref(list);
  return out;
}

// The usual file extension of a media type, or empty.
std::string_view extension_for(std::string_view media_type) {
  static const std::pair<std::string_view, std::string_view> kKnown[] = {
      {"application/gzip", ".gz"},
      {"application/json", ".json"},
      {"application/msword", ".doc"},
      {"application/octet-stream", ".bin"},
      {"application/pdf", ".pdf"},
      {"application/pkcs7-signature", ".p7s"},
      {"application/rtf", ".rtf"},
      {"application/vnd.ms-excel", ".xls"},
      {"application/vnd.ms-powerpoint", ".ppt"},
      {"application/vnd.oasis.opendocument.text", ".odt"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
      {"application/x-pkcs7-signature", ".p7s"},
      {"application/xml", ".xml"},
      {"application/zip", ".zip"},
      {"audio/mpeg", ".mp3"},
      {"audio/wav", ".wav"},
      {"image/bmp", ".bmp"},
      {"image/gif", ".gif"},
      {"image/jpeg", ".jpg"},
      {"image/jpg", ".jpg"},
      {"image/png", ".png"},
      {"image/svg+xml", ".svg"},
      {"image/tiff", ".tif"},
      {"image/webp", ".webp"},
      {"message/rfc822", ".eml"},
      {"text/calendar", ".ics"},
      {"text/csv", ".csv"},
      {"text/html", ".html"},
      {"text/plain", ".txt"},
      {"text/vcard", ".vcf"},
      {"text/x-vcard", ".vcf"},
      {"text/xml", ".xml"},
      {"video/mp4", ".mp4"},
  };
  for (const auto& [type, ext] : kKnown)
    if (ascii_iequals(type, media_type)) return ext;
  // Text types not in the table, such as text/markdown, count as plain text; a bare "text/" gets
  // no extension.
  if (media_type.size() > 5 && ascii_iequals(media_type.substr(0, 5), "text/")) return ".txt";
  return {};
}

}  // namespace

// `index` counts from zero and the name from one: index 2 with application/pdf gives
// "attachment-3.pdf". An unknown type gives a name without extension.
std::string fallback_attachment_name(const AttachmentView& a, std::size_t index) {
  return "attachment-" + std::to_string(index + 1) + std::string(extension_for(a.media_type));
}

std::string attachment_name(const AttachmentView& a, std::size_t index) {
  return a.file_name.empty() ? fallback_attachment_name(a, index) : a.file_name;
}

// The result points either into `in` or into `buffer`, so both must outlive it. The buffer is
// first made as long as the input, the most the result can need, then cut to the length written.
std::string_view unescape_exact(std::string_view in, std::string& buffer) {
  if (!mail::any_quoted_from_line(in)) return in;
  buffer.resize(in.size());
  buffer.resize(mail::unquote(in, buffer.data(), false));
  return buffer;
}

std::string header_value(std::string_view message, std::string_view name) {
  std::string value = header_field(message, name);
  // Far more than any display shows: the decoders' copies of a line of megabytes cost
  // a multiple of it.
  if (value.size() > kHeaderFieldLimit) {
    const char* closing = "";
    // header_cut() gives the length to keep, and whatever it puts in `closing` is added after the
    // cut. Resizing alone would keep the memory of the long value, hence the shrink below.
    value.resize(header_cut(value, closing));
    value += closing;
    value.shrink_to_fit();
  }
  return value;
}

// Walks the header block line by line and returns the first field whose name matches, so later
// fields of the same name are ignored.
std::string header_field(std::string_view message, std::string_view name) {
  std::size_t pos = 0;
  bool first = true;  // no field yet: blanks before a name are passed over
  while (pos < message.size()) {
    std::size_t nl = message.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? message.size() : nl;
    std::string_view line = message.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return {};  // end of the header block
    // Until a field has been seen, lines of blanks are skipped and the indent of the first line
    // with text is taken off. After that an indented line is a continuation.
    if (first) {
      const std::size_t text = line.find_first_not_of(" \t");
      if (text == std::string_view::npos) {
        pos = end + 1;
        continue;
      }
      line.remove_prefix(text);
      first = false;
    }
    std::size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon == std::string_view::npos ? 0 : colon);
    while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);  // "Subject :"
    // A line that starts with a blank continues a field that was not wanted; without this test,
    // folded text such as " Subject: x" would be taken for a field.
    if (colon != std::string_view::npos && ascii_iequals(field, name) && line[0] != ' ' && line[0] != '\t') {
      std::string value(line.substr(colon + 1));
      pos = end + 1;
      // Folded continuation lines.
      while (pos < message.size() && (message[pos] == ' ' || message[pos] == '\t')) {
        std::size_t n2 = message.find('\n', pos);
        std::size_t e2 = n2 == std::string_view::npos ? message.size() : n2;
        std::string_view more = message.substr(pos, e2 - pos);
        if (!more.empty() && more.back() == '\r') more.remove_suffix(1);
        // Only the line break goes: "a" followed by the line " b" gives "a b".
        value += more;
        pos = e2 + 1;
      }
      return trim(value);
    }
    pos = end + 1;
  }
  return {};
}

// The charsets are tried in this order for text that does not name its own: UTF-8 comes first
// because bytes in another charset seldom form valid UTF-8, while windows-1252 takes nearly
// anything.
MessageViewBuilder::MessageViewBuilder() {
  mime_init();
  options_ = g_mime_parser_options_new();
  const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
  g_mime_parser_options_set_fallback_charsets(options_, fallback);
  g_mime_parser_options_set_rfc2047_compliance_mode(options_, GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_address_compliance_mode(options_, GMIME_RFC_COMPLIANCE_LOOSE);
}

MessageViewBuilder::~MessageViewBuilder() {
  parsed_.reset();
  g_mime_parser_options_free(options_);
}

// The cache is keyed by the header text as stored and holds the display text, already cut, with
// the first address. An empty header leaves `first_address` untouched; otherwise it is
// overwritten, with an empty string when no address was found.
std::string MessageViewBuilder::cached_addresses(const std::string& stored, std::string* first_address) {
  // Senders and recipients repeat across a mailbox; decoding a list (with the
  // IDN form of each domain) costs more than the rest of a light build.
  if (stored.empty()) return {};
  if (stored.size() > 4096) {
    // Not kept: a header of megabytes would stay in the cache.
    std::string first;
    std::string text = decoded_addresses(options_, stored, &first);
    cut_for_display(text);
    if (first_address) *first_address = std::move(first);
    return text;
  }
  auto it = addresses_.find(stored);
  if (it == addresses_.end()) {
    // A full cache is emptied as a whole, which keeps it bounded without tracking use. No iterator
    // is lost, since `it` is set again by the insertion.
    if (addresses_.size() >= kAddressCacheSize) addresses_.clear();
    std::string first;
    std::string text = decoded_addresses(options_, stored, &first);
    cut_for_display(text);
    it = addresses_.emplace(stored, std::make_pair(std::move(text), std::move(first))).first;
  }
  if (first_address) *first_address = it->second.second;
  return it->second.first;
}

// Can fail only in read_parts(): with neither `mime` nor `strip` it returns true and leaves
// `error` alone.
bool MessageViewBuilder::build(std::string_view stored, std::string_view from_line, bool mime, bool strip,
                               MessageView& view, std::string& error) {
  view = MessageView{};
  // Ends the parse that an earlier view's MIME pointers refer to.
  parsed_.reset();
  view.from_line = from_line;
  view.stored_size = stored.size();
  view.raw = raw_ready_ ? stored : unescape_exact(stored, raw_buffer_);

  // The subject as the message's record has it.
  view.subject = header_subject(header_value(view.raw, "Subject"));
  // Keeps the subject on one line; each character is replaced by itself, so a CR LF leaves two
  // spaces.
  for (char& c : view.subject)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  read_addresses(view, mime || strip);
  view.message_id = header_value(view.raw, "Message-ID");
  // The length test keeps a lone "<" or ">" whole; "<>" becomes empty.
  if (view.message_id.size() >= 2 && view.message_id.front() == '<' && view.message_id.back() == '>')
    view.message_id = trim(view.message_id.substr(1, view.message_id.size() - 2));
  std::string date = header_value(view.raw, "Date");
  if (!date.empty() && date != last_date_) {
    // Mail sent together shares its Date text: the last one decoded is kept.
    last_date_ = date;
    // Cleared before decoding, so a date that cannot be decoded is remembered as empty and does
    // not inherit the result of the one before.
    last_date_iso_.clear();
    last_date_unix_ = 0;
    if (GDateTime* d = g_mime_utils_header_decode_date(date.c_str())) {
      GDateTime* utc = g_date_time_to_utc(d);
      // The year is tested after the change to UTC, because the zone can move a date across the
      // end of a year. "Mon, 2 Jan 2023 12:00:00 +0200" gives "2023-01-02T10:00:00Z".
      if (utc && g_date_time_get_year(utc) >= 1 && g_date_time_get_year(utc) <= 9999) {
        last_date_iso_ = take(g_date_time_format(utc, "%Y-%m-%dT%H:%M:%SZ"));
        last_date_unix_ = g_date_time_to_unix(utc);
      }
      if (utc) g_date_time_unref(utc);
      g_date_time_unref(d);
    }
  }
  if (!date.empty()) {
    view.date_iso = last_date_iso_;
    view.date_unix = last_date_unix_;
  }

  if (!mime && !strip) return true;
  return read_parts(view, strip, error);
}

void MessageViewBuilder::read_addresses(MessageView& view, bool all) {
  // To and Cc are read only when From is read too: with a From_ line present, `recipients` has no
  // effect unless `addresses` or `all` is set.
  if (addresses || all || view.from_line.empty()) {
    view.from = cached_addresses(header_value(view.raw, "From"), &view.sender_address);
    if (recipients || all) {
      view.to = cached_addresses(header_value(view.raw, "To"), nullptr);
      view.cc = cached_addresses(header_value(view.raw, "Cc"), nullptr);
    }
  }
}

// Continues a view made by build() on this same builder, whose view.raw must still be valid.
// Addresses are read again only if the flags could have made build() leave some out.
bool MessageViewBuilder::deepen(MessageView& view, bool strip, std::string& error) {
  if (!addresses || !recipients) read_addresses(view, true);
  return read_parts(view, strip, error);
}

bool MessageViewBuilder::read_parts(MessageView& view, bool strip, std::string& error) {
  // When the direct reader takes the message, the work ends here without a parse: view.mime and
  // view.attachments are not filled, so callers cannot count on them even after success.
  if (direct_bodies && bodies && view.raw.size() <= kDirectSize &&
      quick_body_texts(view.raw, view.text_body, view.html_body))
    return true;
  // A message written anew without its attachments keeps its header fields whole.
  reader_.cut_long_fields = !strip;
  if (!reader_.parse_exact(view.raw, parsed_)) {
    error = "Message could not be read";
    return false;
  }
  view.mime = parsed_.get();
  std::vector<AttachmentEntry> entries = list_attachments(view.mime);
  // Once the attachments are out of the tree, the message is written to a memory stream. The bytes
  // are copied to rewritten_ before the stream is released, since the array belongs to the stream,
  // and view.raw then shows the new text. The entries are dropped because their objects are no
  // longer in the tree.
  if (strip && !entries.empty()) {
    remove_attachments(view.mime, entries);
    GMimeStream* mem = g_mime_stream_mem_new();
    g_mime_object_write_to_stream(GMIME_OBJECT(view.mime), nullptr, mem);
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
    rewritten_.assign(reinterpret_cast<const char*>(array->data), array->len);
    g_object_unref(mem);
    view.raw = rewritten_;
    entries.clear();
  }
  // With a limit set, a plain text above it is not decoded into text_body but handed over as a
  // part in view.long_text.
  if (bodies && long_text_limit) body_texts(view.mime, view.text_body, view.html_body, long_text_limit, view.long_text);
  else if (bodies) body_texts(view.mime, view.text_body, view.html_body);
  if (!strip) {
    for (const AttachmentEntry& e : entries) {
      AttachmentView a;
      a.file_name = e.file_name;
      a.media_type = e.media_type;
      // Borrowed from the parse, not referenced: it lasts only as long as parsed_ does.
      a.object = e.object;
      if (const char* cid = g_mime_object_get_content_id(e.object)) a.content_id = cid;
      const char* disposition = g_mime_object_get_disposition(e.object);
      // A part without a disposition counts as not inline; the letter case of the word does not
      // matter.
      a.is_inline = disposition && g_ascii_strcasecmp(disposition, "inline") == 0;
      view.attachments.push_back(std::move(a));
    }
  }
  return true;
}

std::size_t unescape_exact_in_place(char* stored, std::size_t size) {
  return mail::unquote(std::string_view(stored, size), stored, false);
}

bool MessageViewBuilder::build_exact(std::string_view message, std::string_view from_line, bool mime, bool strip,
                                     MessageView& view, std::string& error) {
  // Set for this one call so that build() takes the bytes as they are. A second unquoting would
  // damage text: a stored ">>From x" is rightly ">From x", and another pass would make it "From
  // x".
  raw_ready_ = true;
  const bool ok = build(message, from_line, mime, strip, view, error);
  raw_ready_ = false;
  return ok;
}

// Accepts just the form YYYY-MM-DD. All eight digit places are checked first, so std::stoi cannot
// throw.
std::optional<std::int64_t> parse_day(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  int y = std::stoi(std::string(t.substr(0, 4))), m = std::stoi(std::string(t.substr(5, 2))),
      d = std::stoi(std::string(t.substr(8, 2)));
  // The ranges are tested before the casts to GLib's narrower types; GLib then refuses days the
  // month lacks, so "2023-02-29" gives nothing and "2024-02-29" passes. Year 0000 is refused as
  // well.
  if (m < 1 || m > 12 || d < 1 || d > 31 || !g_date_valid_dmy(static_cast<GDateDay>(d), static_cast<GDateMonth>(m),
                                                                  static_cast<GDateYear>(y)))
    return std::nullopt;
  return days_from_civil(y, m, d);
}

}  // namespace tamlo::convert

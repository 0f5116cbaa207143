/*
 * Reads one stored mail message on demand: header fields, addresses, date, body texts,
 * attachments, a summary. open() keeps only views of the caller's bytes; accessors work out a
 * value at first use and mark it in read_, so zeroing read_ makes the old values stale. bytes()
 * undoes the From_ escapes and mime() parses the result into parsed_, which must be filled before
 * attachments() or body_texts() is asked. The summary and listing calls use parsed_ for another
 * form of the message and take its flag down. Decoded address lists and the last date are kept
 * across messages.
 */
#include "mail/message.h"

#include <gmime/gmime.h>

#include <cstring>

#include "base/ascii.h"
#include "base/text_util.h"
#include "mail/from_quoting.h"
#include "mail/quick_summary.h"

namespace tamlo {
namespace {

std::string trim(std::string_view s) { return std::string(trim_if(s, header_blank)); }

// True when unescape_mboxrd() would give the bytes unchanged: no CR, which might make the
// message CR LF, and no line that starts with '>', as an escaped From_ line does.
bool stored_as_is(std::string_view bytes) {
  return !std::memchr(bytes.data(), '\r', bytes.size()) && !mail::any_line_starts_quoted(bytes);
}

void clear_summary(MessageSummary& m) {
  m.subject.clear();
  m.from.clear();
  m.to.clear();
  m.cc.clear();
  m.date.clear();
  m.body_html.clear();
  m.preview.clear();
  m.attachments.clear();
}

// Buffers past this are given back after a message instead of kept for the next.
constexpr std::size_t kKeepCapacity = 64 << 10;

// clear() alone keeps the capacity, so one huge message would hold its memory from then on;
// swapping with a new string frees it.
void give_back(std::string& s) {
  if (s.capacity() > kKeepCapacity) std::string().swap(s);
  else s.clear();
}

}  // namespace

// Walks the header block line by line; the first field of that name wins. A missing field and an
// empty one both give an empty string.
std::string header_field(std::string_view message, std::string_view name) {
  std::size_t pos = 0;
  bool first = true;  // no field yet: blanks before a name are passed over
  while (pos < message.size()) {
    std::size_t nl = message.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? message.size() : nl;
    std::string_view line = message.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The CR is already gone, so "\r\n" ends the block too. This holds before the first field as
    // well: a message that begins with an empty line has no fields.
    if (line.empty()) return {};  // end of the header block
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
    // A line that starts with a blank continues the field above it, so a colon in it names no
    // field.
    if (colon != std::string_view::npos && ascii_iequals(field, name) && line[0] != ' ' && line[0] != '\t') {
      std::string value(line.substr(colon + 1));
      // Without a final line feed this is one past the size, which the loop conditions accept as
      // the end.
      pos = end + 1;
      // Folded continuation lines.
      while (pos < message.size() && (message[pos] == ' ' || message[pos] == '\t')) {
        std::size_t n2 = message.find('\n', pos);
        std::size_t e2 = n2 == std::string_view::npos ? message.size() : n2;
        std::string_view more = message.substr(pos, e2 - pos);
        if (!more.empty() && more.back() == '\r') more.remove_suffix(1);
        // The line end is dropped but the leading blank stays: "Subject: a\n b" becomes " a b"
        // before the trim.
        value += more;
        pos = e2 + 1;
      }
      return trim(value);
    }
    pos = end + 1;
  }
  return {};
}

std::string header_value(std::string_view message, std::string_view name) {
  std::string value = header_field(message, name);
  // Far more than any display shows: the decoders' copies of a line of megabytes cost
  // a multiple of it.
  if (value.size() > kHeaderFieldLimit) {
    const char* closing = "";
    value.resize(header_cut(value, closing));
    value += closing;
    // Cutting the string leaves its capacity as it was, and the caller would go on holding
    // megabytes for a short value.
    value.shrink_to_fit();
  }
  return value;
}

// The result is a view of `in` itself when nothing is quoted, otherwise of `buffer`; both must
// stay unchanged while it is used. The buffer is first made as large as the input, then cut to the
// length unquote() wrote.
std::string_view unescape_exact(std::string_view in, std::string& buffer) {
  if (!mail::any_quoted_from_line(in)) return in;
  buffer.resize(in.size());
  buffer.resize(mail::unquote(in, buffer.data(), false));
  return buffer;
}

// Source and target are the same memory. Only the returned number of bytes belongs to the message
// afterwards; what lies behind them is left over.
std::size_t unescape_exact_in_place(char* stored, std::size_t size) {
  return mail::unquote(std::string_view(stored, size), stored, false);
}

Message::Message() { mime_init(); }

Message::~Message() { parsed_.reset(); }

// Nothing is copied, so the caller keeps both texts alive and unchanged until the next open() or
// the end of use.
void Message::open(std::string_view stored, std::string_view from_line) {
  parsed_.reset();
  stored_ = stored;
  from_line_ = from_line;
  bytes_ = {};
  exact_ = false;
  read_ = 0;
  attachments_.clear();
}

void Message::open_exact(std::string_view message, std::string_view from_line) {
  open(message, from_line);
  // Set after open(), which turns it off.
  exact_ = true;
}

std::string_view Message::bytes() {
  if (!has(kBytes)) {
    bytes_ = exact_ ? stored_ : unescape_exact(stored_, unquoted_);
    read_ |= kBytes;
  }
  return bytes_;
}

const std::string& Message::subject() {
  if (!has(kSubject)) {
    // The subject as the message's record has it, on one line.
    subject_ = header_subject(header("Subject"));
    for (char& c : subject_)
      if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    read_ |= kSubject;
  }
  return subject_;
}

const std::string& Message::from() {
  if (!has(kFrom)) {
    // cached_addresses() returns early for an empty header without writing the address, so the
    // sender of the message before would remain.
    sender_.clear();
    from_ = cached_addresses(header("From"), &sender_);
    read_ |= kFrom;
  }
  return from_;
}

const std::string& Message::sender_address() {
  from();
  return sender_;
}

const std::string& Message::to() {
  if (!has(kTo)) {
    to_ = cached_addresses(header("To"), nullptr);
    read_ |= kTo;
  }
  return to_;
}

const std::string& Message::cc() {
  if (!has(kCc)) {
    cc_ = cached_addresses(header("Cc"), nullptr);
    read_ |= kCc;
  }
  return cc_;
}

const std::string& Message::message_id() {
  if (!has(kId)) {
    id_ = header("Message-ID");
    // The size test keeps a lone "<" from being taken for a pair; "<>" gives an empty id.
    if (id_.size() >= 2 && id_.front() == '<' && id_.back() == '>')
      id_ = trim(std::string_view(id_).substr(1, id_.size() - 2));
    read_ |= kId;
  }
  return id_;
}

const std::string& Message::date_iso() {
  if (!has(kDate)) {
    // Marked before the early return, so a message without a Date is not searched again.
    read_ |= kDate;
    date_iso_.clear();
    date_unix_ = 0;
    const std::string date = header("Date");
    if (date.empty()) return date_iso_;
    if (date != last_date_) {
      // Mail sent together shares its Date text: the last one decoded is kept.
      last_date_ = date;
      // Text that cannot be decoded leaves these at empty and 0, and that result is reused for the
      // same text too.
      last_date_iso_.clear();
      last_date_unix_ = 0;
      if (GDateTime* d = g_mime_utils_header_decode_date(date.c_str())) {
        // "Mon, 2 Jan 2023 10:00:00 +0200" becomes 2023-01-02T08:00:00Z.
        GDateTime* utc = g_date_time_to_utc(d);
        if (utc && g_date_time_get_year(utc) >= 1 && g_date_time_get_year(utc) <= 9999) {
          last_date_iso_ = adopt_g_string(g_date_time_format(utc, "%Y-%m-%dT%H:%M:%SZ"));
          last_date_unix_ = g_date_time_to_unix(utc);
        }
        if (utc) g_date_time_unref(utc);
        g_date_time_unref(d);
      }
    }
    date_iso_ = last_date_iso_;
    date_unix_ = last_date_unix_;
  }
  return date_iso_;
}

// 0 also stands for a missing or unreadable date; date_iso() is empty then, which tells it from
// the first second of 1970.
std::int64_t Message::date_unix() {
  date_iso();
  return date_unix_;
}

std::string Message::decoded_addresses(const std::string& stored, std::string* first_address) {
  if (stored.empty()) return {};
  const std::string value = with_mended_encoded_words(stored);
  InternetAddressList* list = internet_address_list_parse(reader_options(), value.c_str());
  // Text that is no address list is shown decoded as it stands, and `first_address` is not
  // written.
  if (!list) return adopt_g_string(g_mime_utils_header_decode_text(reader_options(), value.c_str()));
  std::string out = adopt_g_string(internet_address_list_to_string(list, nullptr, FALSE));
  if (first_address) {
    for (int i = 0; i < internet_address_list_length(list); ++i) {
      InternetAddress* a = internet_address_list_get_address(list, i);
      // Groups are passed over, and their members are not looked into.
      if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
        if (addr && *addr) {
          *first_address = addr;
          break;
        }
      }
    }
  }
  // `addr` points into the list, so it had to be copied before this.
  g_object_unref(list);
  return out;
}

std::string Message::cached_addresses(const std::string& stored, std::string* first_address) {
  // Decoding a list (with the IDN form of each domain) costs more than the rest of the
  // header fields together.
  if (stored.empty()) return {};
  if (stored.size() > 4096) {
    // Not kept: a header of megabytes would stay in the cache.
    std::string first;
    std::string text = decoded_addresses(stored, &first);
    cut_for_display(text);
    if (first_address) *first_address = std::move(first);
    return text;
  }
  auto it = addresses_.find(stored);
  if (it == addresses_.end()) {
    // Emptied as a whole when full, with no order of use to track. Callers get copies, so no
    // result depends on an entry staying.
    if (addresses_.size() >= kAddressCacheSize) addresses_.clear();
    // Looked up even when the caller passes null: the same list may come first as To and later as
    // From, which needs the address.
    std::string first;
    std::string text = decoded_addresses(stored, &first);
    cut_for_display(text);
    it = addresses_.emplace(stored, std::make_pair(std::move(text), std::move(first))).first;
  }
  if (first_address) *first_address = it->second.second;
  return it->second.first;
}

// `whole` asks for header fields at full length, otherwise long ones are cut. The tree is reused
// only for the same form; asking for the other replaces it, and pointers into the old one must not
// be used any more.
GMimeMessage* Message::mime(bool whole) {
  if (!has(kParsed) || parsed_whole_ != whole) {
    // The attachment list was made from the tree that is now replaced. kParsed is set whatever the
    // parse gives, so a failed one is not repeated.
    read_ = (read_ | kParsed) & ~kAttachments;
    parsed_whole_ = whole;
    reader_.cut_long_fields = !whole;
    reader_.parse_exact(bytes(), parsed_);
  }
  return parsed_.get();
}

const std::vector<AttachmentEntry>& Message::attachments() {
  if (!has(kAttachments)) {
    attachments_.clear();
    // Without a tree the list is empty and counts as read until the next parse takes the flag
    // down.
    if (parsed_) attachments_ = list_attachments(parsed_.get());
    read_ |= kAttachments;
  }
  return attachments_;
}

bool Message::direct_body_texts(std::string& plain, std::string& html) {
  return bytes().size() <= kDirectSize && quick_body_texts(bytes(), plain, html);
}

// Works on whatever tree is in parsed_, from mime() or listed_mime(); with none, both texts stay
// as the caller passed them. A `long_limit` of 0 means no limit.
void Message::body_texts(std::string& plain, std::string& html, std::uint64_t long_limit, GMimePart*& long_plain) {
  long_plain = nullptr;
  if (!parsed_) return;
  if (long_limit) tamlo::body_texts(parsed_.get(), plain, html, long_limit, long_plain);
  else tamlo::body_texts(parsed_.get(), plain, html);
}

std::string_view Message::without_attachments(bool crlf) {
  rewritten_.clear();
  GMimeMessage* message = mime(true);
  // mime() has to run before attachments(), which lists the tree it left. An empty result means no
  // tree or nothing to remove.
  if (!message || attachments().empty()) return {};
  remove_attachments(message, attachments_);
  // This changes parsed_ itself, so the list is emptied with it.
  attachments_.clear();
  GMimeFormatOptions* options = nullptr;
  if (crlf) {
    options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  }
  GMimeStream* mem = g_mime_stream_mem_new();
  g_mime_object_write_to_stream(GMIME_OBJECT(message), options, mem);
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  // The array belongs to the stream, so its bytes are copied before the stream is released.
  rewritten_.assign(reinterpret_cast<const char*>(array->data), array->len);
  g_object_unref(mem);
  if (options) g_mime_format_options_free(options);
  return rewritten_;
}

void Message::summarize(MessageSummary& m, bool with_body, bool direct) {
  clear_summary(m);
  reader_.cut_long_fields = true;
  // parsed_ is overwritten and released below; with the flags left up, mime() would hand out a
  // null tree as if it were parsed.
  read_ &= ~(kParsed | kAttachments);
  // Larger messages are refused by the MIME reader, and so here too.
  if (direct && stored_.size() <= 0xFFFFFFFFu) {
    // Most messages have nothing to unescape: they are read where they are.
    std::string_view message = stored_;
    if (!stored_as_is(stored_)) {
      unescape_mboxrd(stored_, listed_);
      message = listed_;
    }
    if (!quick_summarize(message, m, with_body)) {
      // The quick reader may have filled some fields before it gave up.
      clear_summary(m);
      // The unescaped bytes are what the reader would make of them, unless NUL bytes
      // need its header mending.
      const bool plain = message.find('\0') == std::string_view::npos;
      if (plain ? reader_.parse_exact(message, parsed_) : reader_.parse(stored_, parsed_))
        tamlo::summarize(parsed_.get(), m, with_body);
    }
    // `message` may be a view of this buffer, so it is given back only after the last read.
    give_back(listed_);
  } else if (reader_.parse(stored_, parsed_)) {
    tamlo::summarize(parsed_.get(), m, with_body);
  }
  parsed_.reset();
}

void Message::summarize_in_place(char* stored, std::size_t size, MessageSummary& m, bool with_body,
                                 std::uint64_t room, bool& cut) {
  // Set first, so a message that cannot be parsed gives an empty summary that is not marked as
  // cut.
  m = MessageSummary{};
  cut = false;
  if (listed_mime_in_place(stored, size)) summarize_within(parsed_.get(), m, with_body, room, cut);
  parsed_.reset();
}

GMimeMessage* Message::listed_mime() {
  reader_.cut_long_fields = true;
  // Another form than mime() parses: mime() parses anew.
  read_ &= ~(kParsed | kAttachments);
  reader_.parse(stored_, parsed_);
  // parsed_ keeps ownership: the pointer lasts until the next parse, summary or open().
  // attachments() and body_texts() now read this tree.
  return parsed_.get();
}

GMimeMessage* Message::listed_mime_in_place(char* stored, std::size_t size) {
  reader_.cut_long_fields = true;
  // Another form than mime() parses: mime() parses anew.
  read_ &= ~(kParsed | kAttachments);
  // The reader gets the caller's writable bytes, so they must outlive the tree and not be counted
  // on to hold the stored form afterwards.
  reader_.parse_in_place(stored, size, parsed_);
  return parsed_.get();
}

}  // namespace tamlo

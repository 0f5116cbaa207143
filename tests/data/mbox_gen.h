// Writes MBOX mailboxes for tests and benchmarks: plain and MIME messages,
// attachments with known bytes, encoded headers, escaped "From " lines,
// CR LF files, Content-Length headers and Thunderbird-style .sbd trees.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace radevodad::testdata {

// One attached file. `bytes` are the decoded content the engine must give back.
struct Attachment {
  std::string file_name;                 // plain name, written as filename="..." (empty: no name)
  std::string media_type = "application/octet-stream";
  std::string bytes;
  std::string transfer_encoding = "base64";  // "base64", "quoted-printable" or "7bit"
  std::string disposition = "attachment";    // "attachment", "inline" or "" (no header)
  // When set, replaces the whole parameter text after the disposition/type,
  // e.g. "filename*=UTF-8''%E2%82%AC.txt" or "filename=\"=?UTF-8?B?...?=\"".
  std::string raw_name_params;
};

struct Message {
  std::string from = "Alice Example <alice@example.com>";
  std::string to = "Bob Example <bob@example.com>";
  std::string subject = "Test message";       // raw header value: may hold encoded words
  std::string date = "Mon, 02 Jan 2023 10:00:00 +0000";  // empty: no Date header
  std::string message_id;                      // empty: generated from a counter
  std::string text_body;                       // text/plain, UTF-8 unless `text_charset` says otherwise
  std::string text_charset = "utf-8";
  std::string text_transfer_encoding = "8bit"; // "8bit", "quoted-printable" or "base64"
  std::string html_body;                       // text/html; with text_body: multipart/alternative
  std::vector<Attachment> attachments;
  std::optional<std::string> attached_message; // a whole raw message, attached as message/rfc822
  std::string attached_message_name;           // its filename parameter (empty: none)
  std::vector<std::pair<std::string, std::string>> extra_headers;
};

struct MboxOptions {
  bool crlf = false;            // every line ends in CR LF
  bool content_length = false;  // add a Content-Length header with the body's byte count
  bool escape_from = true;      // mboxrd: prefix '>' to lines matching ^>*From
  std::string from_line = "From sender@example.com Mon Jan  2 10:00:00 2023";
};

// The raw RFC 5322 bytes of a message, with "\n" line ends.
std::string render_message(const Message& message);

// mboxrd escaping of a raw message: one '>' before every line matching ^>*From .
std::string mboxrd_escape(std::string_view raw);

// "\n" -> "\r\n" (bare "\n" only).
std::string to_crlf(std::string_view text);

// Standard Base64 (RFC 4648), no line breaks; and with 76-column MIME lines.
std::string base64(std::string_view bytes);
std::string base64_mime(std::string_view bytes);
std::string base64_decode(std::string_view text);  // skips white space; stops at '='

// Encoded words (RFC 2047) of bytes already in `charset`.
std::string encoded_word_b(std::string_view charset, std::string_view bytes);
std::string encoded_word_q(std::string_view charset, std::string_view bytes);

// uuencode of a file: lines of 45 bytes, as uuencode writes them; `strip` drops trailing
// blanks as some transports do, `backquote` writes zero digits as '`' instead of blanks.
std::string uuencode(std::string_view name, std::string_view bytes, bool strip, bool backquote);

// Deterministic pseudo-random bytes, every value 0..255 possible.
std::string known_bytes(std::size_t count, std::uint32_t seed);

// Appends messages to a mailbox file.
class MboxWriter {
 public:
  MboxWriter(const std::filesystem::path& path, MboxOptions options = {});
  ~MboxWriter();
  MboxWriter(const MboxWriter&) = delete;
  MboxWriter& operator=(const MboxWriter&) = delete;

  void add(const Message& message);
  // A raw message as it is (escaping and line ends per the options).
  void add_raw(std::string_view raw);
  // Bytes written verbatim, for junk and broken files.
  void add_verbatim(std::string_view bytes);
  std::size_t count() const { return count_; }
  std::uint64_t bytes_written() const { return bytes_; }
  void close();

 private:
  std::FILE* file_ = nullptr;
  MboxOptions options_;
  std::size_t count_ = 0;
  std::uint64_t bytes_ = 0;
};

// Bulk mailbox of `count` ordinary messages of about `message_size` bytes each:
// every `attachment_every`-th message (0: none) carries a small binary attachment.
struct BulkOptions {
  std::size_t count = 1000;
  std::size_t message_size = 4096;
  std::size_t attachment_every = 0;
  bool crlf = false;
  bool content_length = false;
  std::uint32_t seed = 1;
};
std::uint64_t write_bulk(const std::filesystem::path& path, const BulkOptions& options);

// The same in many languages: subjects and sender names as encoded words, text and HTML
// bodies in the language's usual charsets (ISO-8859-x, Windows-125x, KOI8-R, Shift_JIS,
// ISO-2022-JP, GB2312, GBK, Big5, EUC-KR, UTF-8), quoted-printable, Base64 or 8-bit.
std::uint64_t write_languages(const std::filesystem::path& path, const BulkOptions& options);

// A mailbox of messages that exercise header decoding: one message per entry of
// `charset_subjects()`, in that order.
struct CharsetSubject {
  std::string charset_label;  // for test names
  std::string header;         // raw Subject header value
  std::string expected_utf8;  // what a reader must show
};
const std::vector<CharsetSubject>& charset_subjects();

// Forms of real-world and broken mail that readers trip on, one message or mailbox
// quirk each: lost From_ lines, dateless From_ lines, headers that start with blanks
// or are missing, split and 8-bit encoded words, unusable addresses and content types,
// Base64 without padding, uuencode, NUL bytes, CR LF header blocks, Content-Length,
// related roots, deep nesting, hostile attachment names, duplicates, long fields.
// Returns the number of messages written.
std::size_t write_realworld(const std::filesystem::path& path);

// Thunderbird-style tree: `root` is the mailbox file, subfolders live in
// "<root>.sbd/<name>", recursively. Each folder gets `count` small messages.
struct FolderSpec {
  std::string name;
  std::size_t count = 0;
  std::vector<FolderSpec> children;
};
void write_tree(const std::filesystem::path& root, std::size_t root_count,
                const std::vector<FolderSpec>& children);

}  // namespace radevodad::testdata

// Text helpers for message records: HTML escaping, plain text from HTML,
// previews and Base64.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamlo {

void append_html_escaped(std::string& out, std::string_view text);

// Plain text wrapped as HTML that keeps its line breaks.
std::string plain_text_as_html(std::string_view text);

// Visible text of an HTML document: tags dropped, the content of head, style
// and script left out, character references decoded. Stops after about
// `max_chars` characters of text.
std::string html_to_text(std::string_view html, std::size_t max_chars);

// Runs of white space become one blank, ends trimmed, cut after `max_chars`
// characters (UTF-8 aware).
std::string make_preview(std::string_view text, std::size_t max_chars);

// Bytes of the UTF-8 sequence a lead byte starts, or `invalid` for a byte that starts none.
constexpr std::size_t utf8_sequence_length(unsigned char lead, std::size_t invalid) {
  return lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : invalid;
}

// Base64 with padding; with `url_safe`, in the URL and file name alphabet ("-_") and
// without padding (RFC 4648 5).
void append_base64(std::string& out, const unsigned char* data, std::size_t size, bool url_safe = false);

// The value of each Base64 character (the standard alphabet), -1 for any other byte.
inline constexpr std::array<std::int8_t, 256> kBase64Rank = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = static_cast<std::int8_t>(i);
  return t;
}();

// Base64 as mail carries it: characters outside the alphabet are passed over, the
// padding that completes a quantum ends the data (RFC 4648 3.3: what follows is no part
// of it), a '=' that completes none is passed over, and a last quantum without its
// padding still gives its bytes (two or three characters: one or two bytes).
void append_base64_decoded(std::string& out, std::string_view text);

// Whether Base64 text, fed in blocks, is in the form a decoder that reads '=' as a
// digit and trims the trailing padding gives right: whole quanta, padding only at its end.
class Base64Form {
 public:
  void feed(std::string_view block);
  bool plain() const { return characters_ % 4 == 0 && !data_after_pad_; }

 private:
  std::size_t characters_ = 0;  // alphabet and '='
  bool pad_seen_ = false, data_after_pad_ = false;
};

// Header text shown in titles, names, rows and records is cut to this many bytes (the
// stored message keeps it whole): a header line of many megabytes costs layout and
// conversion a multiple of its size in memory.
constexpr std::size_t kDisplayFieldLimit = 64 * 1024;

// Cuts `text` to kDisplayFieldLimit bytes at most, at the start of a UTF-8 character.
void cut_for_display(std::string& text);

// A header field of the message's own header block longer than this, folds included,
// is cut to it before the message is parsed for display: enough for the displayed
// text in any encoding.
constexpr std::size_t kHeaderFieldLimit = 4 * kDisplayFieldLimit;

// How much of a header field's text (`field` from its start) to keep for a cut to
// about kHeaderFieldLimit bytes: not within a line break or an encoded word's charset,
// and an encoded word cut in its text ends there on whole characters of its encoding,
// `closing` ("?=") then to be appended.
std::size_t header_cut(std::string_view field, const char*& closing);

// The message with each header field of its top header block cut to kHeaderFieldLimit
// bytes, in place (text moves down); gives the new size.
std::size_t cut_long_header_fields(char* message, std::size_t size);
// Whether cut_long_header_fields() would change the message.
bool has_long_header_field(std::string_view message);

// Whether text fed in blocks is valid UTF-8 (NUL bytes allowed).
class Utf8Check {
 public:
  void feed(std::string_view block);
  bool valid() const { return !bad_ && need_ == 0; }
  bool failed() const { return bad_; }

 private:
  int need_ = 0;  // continuation bytes still due
  unsigned char lo_ = 0x80, hi_ = 0xBF;  // range of the next one
  bool bad_ = false;
};

// Width in bytes of the white space of a preview at text[i] (blanks, line breaks, the
// no-break and the ideographic space), 0 for any other character.
std::size_t preview_space_width(std::string_view text, std::size_t i);

// uuencoded text: the lines after "begin " (all lines when there is none) up to "end"
// or a line of length zero. Lines cut short (trailing blanks lost in transport) count
// their missing characters as zero bits.
void append_uudecoded(std::string& out, std::string_view text);

// Line breaks (CR, LF) in a header value that has been decoded: one before a blank
// is a fold and goes, any other becomes a blank.
void unfold_line_breaks(std::string& text);

}  // namespace tamlo

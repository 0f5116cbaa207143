// Text helpers for message records: HTML escaping, plain text from HTML,
// previews and Base64.
#pragma once

#include <cstddef>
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

void append_base64(std::string& out, const unsigned char* data, std::size_t size);

// Base64 as mail carries it: characters outside the alphabet are passed over, '='
// ends a quantum, and a last quantum without its padding still gives its bytes
// (two or three characters: one or two bytes).
void append_base64_decoded(std::string& out, std::string_view text);
// Number of Base64 alphabet and '=' characters in `text`.
std::size_t base64_characters(std::string_view text);

// uuencoded text: the lines after "begin " (all lines when there is none) up to "end"
// or a line of length zero. Lines cut short (trailing blanks lost in transport) count
// their missing characters as zero bits.
void append_uudecoded(std::string& out, std::string_view text);

// Line breaks (CR, LF) in a header value that has been decoded: one before a blank
// is a fold and goes, any other becomes a blank.
void unfold_line_breaks(std::string& text);

}  // namespace tamlo

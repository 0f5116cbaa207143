// ASCII case and white space, whatever the locale: header names, keywords and
// protocol words are ASCII, and bytes past 127 are never changed.
#pragma once

#include <string>
#include <string_view>

namespace tamlo {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

constexpr bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// Blank, tab, line ends, vertical tab and form feed (isspace() in the C locale).
constexpr bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Blank, tab and the line ends: what header values are trimmed of.
constexpr bool header_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// `s` without the leading and trailing characters `is_blank` holds for.
template <typename Blank>
constexpr std::string_view trim_if(std::string_view s, Blank is_blank) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::string_view ascii_trim(std::string_view s) { return trim_if(s, ascii_space); }

}  // namespace tamlo

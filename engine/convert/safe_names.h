// File names from mail text: safe as one path component on any common file
// system, and never empty.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <string_view>

namespace tamlo::convert {

inline constexpr std::size_t kMaxComponentBytes = 120;

// No separators ('/', '\\'), no control characters (bidirectional ones
// included), none of <>:"|?*, no leading dot, dash or blank, no trailing dot or
// blank, no Windows device name (CON, AUX.txt, COM1...: an '_' added after it),
// invalid UTF-8 dropped, cut to `max_bytes` on a character boundary;
// `fallback` when nothing is left.
std::string safe_component(std::string_view text, std::string_view fallback,
                           std::size_t max_bytes = kMaxComponentBytes);

// "2023-01-02_10-00-00_<subject>" (UTC), "no-date_<subject>" without a date;
// the subject part is "no-subject" when empty.
std::string message_stem(std::string_view date_iso, std::string_view subject);

// "report.pdf" -> "report", ".pdf": the extension is a last dot's part of at most
// 16 bytes that does not start the name; a name without one stays whole.
std::pair<std::string, std::string> split_extension(std::string name);

}  // namespace tamlo::convert

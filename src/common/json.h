// The program's JSON reader and writer, on top of nlohmann::json.
//
// nlohmann::json keeps object keys in byte order and the last value of a repeated key.
// What it lacks is added here: nesting of 128 levels or more is refused, a leading
// byte-order mark is not skipped, and bytes are decoded as UTF-8 with U+FFFD for
// invalid sequences before parsing.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

using json = nlohmann::json;

constexpr int kMaxJsonDepth = 128;  // arrays/objects nested this deep are refused

// Replaces every invalid UTF-8 sequence with U+FFFD (maximal subparts, as the
// Unicode standard recommends).
std::string to_utf8_lossy(std::string_view bytes);

// True when `c` has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Removes characters with the White_Space property from both ends of valid UTF-8.
std::string_view trim_unicode_white_space(std::string_view utf8);

// Parses exactly one JSON document (surrounding ASCII JSON white space allowed).
// Input is taken as UTF-8; call to_utf8_lossy first for untrusted bytes.
Result<json> parse_json(std::string_view text);

// Compact writer; invalid UTF-8 inside strings is replaced, never thrown on.
std::string dump_json(const json& value);

}  // namespace common

// Just enough of the WHATWG URL parsing for sign-in links: whether a text is an absolute
// URL, its query, and the query's application/x-www-form-urlencoded pairs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace signin {

struct ParsedUrl {
  std::string scheme;                // lower-cased
  std::optional<std::string> query;  // without "?" and fragment; absent when there is no "?"
};

// Parses `input` as an absolute URL (no base). Fails with a short reason, such as
// "relative URL without a base" or "invalid port number".
common::Result<ParsedUrl> parse_absolute_url(std::string_view input);

// The name/value pairs of a form-urlencoded text, in order: empty pairs skipped, split
// at the first "=", "+" as a space, percent escapes decoded, invalid UTF-8 as U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

}  // namespace signin

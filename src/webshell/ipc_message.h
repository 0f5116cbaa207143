// The page's calls as they cross the bridge, and the checks that need no display.
//
// A call arrives as one text: "<token>\n<kind>\n<command>\n<body>", where kind "J" means
// the body is JSON text and "B" means the body carries raw bytes, one character
// (U+0000..U+00FF) per byte. Only the page's own top-frame script knows the token.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "webshell/api.h"

namespace webshell::ipc {

constexpr size_t kMaxMessageBytes = 64u * 1024 * 1024;
constexpr size_t kTokenLength = 32;

inline constexpr std::string_view kRefused =
    "IPC call refused: it did not come from the program's own page";

struct Call {
  std::string command;
  Payload payload;
};

// A fresh random token of kTokenLength lower-case hex digits.
std::string make_token();

// Decodes one message text; the failure is the text the caller's promise rejects with.
common::Result<Call> parse_call(std::string_view message, std::string_view token);

// Event names as the event plugin accepts them: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

// A file-name pattern that matches "*.<extension>" in any letter case
// ("mbox" gives "*.[mM][bB][oO][xX]"); pattern characters in the extension are literal.
std::string any_case_extension_pattern(std::string_view extension);

// True for an absolute path without "." or ".." components and without a backslash: the
// file-system scope is matched on the text, so either could point it elsewhere.
bool plain_absolute_path(std::string_view path);

}  // namespace webshell::ipc

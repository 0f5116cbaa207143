// A deterministic mailbox of many message shapes: header spellings (folding, spacing,
// case, quoting, encoded words, 8-bit text), addresses, dates, transfer encodings,
// charsets, multipart layouts and attachments, including broken and unusual forms.
// Record tests compare what the engine makes of each message across its code paths.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace engine_test {

// Raw messages (LF line ends), without From_ lines.
std::vector<std::string> varied_messages(std::size_t count);

}  // namespace engine_test

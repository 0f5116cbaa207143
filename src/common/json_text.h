// Recognising JSON text that the program's writer would give back unchanged, so a large
// engine reply can be handed on as it stands instead of being parsed into a tree and
// written out again.
#pragma once

#include <string_view>

namespace common {

// True when `text` is exactly dump_json(parse_json(text)): one value, compact, valid
// UTF-8, object keys in strictly increasing byte order (so none repeats), strings
// escaped as the writer escapes them, integers only (within 64 bits, no "-0"), and
// nesting below kMaxJsonDepth. Anything else answers false; the caller then parses.
bool is_canonical_json(std::string_view text);

}  // namespace common

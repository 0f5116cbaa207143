// Charset labels as mail carries them, mapped to the converter names of the system's
// iconv: the labels of the WHATWG Encoding Standard and the spellings mail programs
// write (any case, with or without '-', '_', '.', ':' and blanks: "ISO8859-5", "koi8_r",
// "utf8", "cp1251", "x-mac-cyrillic"). One table for every reader of the engine.
#pragma once

#include <string>
#include <string_view>

namespace tamlo {

// The converter name for `label` ("UTF-8" for UTF-8 and its aliases); null when the
// label is not in the table. Latin-1 and ASCII labels give windows-1252, as mail
// programs and the Encoding Standard read them.
const char* charset_converter_name(std::string_view label);

// The converter name when the table knows the label, else the label itself.
std::string charset_for_converter(std::string_view label);

// True for the labels of ASCII ("us-ascii"): text under them that is valid UTF-8 is
// read as UTF-8, other text as windows-1252.
bool charset_is_ascii(std::string_view label);

// True for labels that name UTF-8: such text needs no conversion.
bool charset_is_utf8(std::string_view label);

// Opens a converter from each charset of the table to UTF-8 and keeps it for the life
// of the process: the system then loads each converter's module once, not again each
// time the last converter using it is closed (a load and an unload per message,
// which threads decoding side by side also wait on one another for).
void keep_converters_loaded();

}  // namespace tamlo

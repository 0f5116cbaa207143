// What the engine and its layout helper say to each other: a page to lay out
// (request) and what laying it out draws (reply). Each message is described
// once, by a template over the direction, so writing and reading can never
// disagree; the bytes are plain binary (native 64-bit integers, strings as a
// length and their bytes), read back with every length and count checked,
// since the helper lays out hostile HTML.
#pragma once

#include <litehtml.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamlo::layout {

// A font as the layout made it; the reader opens it again from these.
struct FontSpec {
  std::string family;
  int size_units = 0;  // absolute, in pango units
  int weight = 400;
  int style = 0;  // PangoStyle
  int ascent = 0, descent = 0, size = 0;
  unsigned decoration = 0;
};

struct Side {
  int width = 0;
  int style = 0;  // litehtml::border_style
  litehtml::web_color color;
};

// One drawing call of litehtml, kept to be replayed band by band.
struct Op {
  enum Kind : std::uint8_t { Text, Marker, Background, Borders, Clip, Unclip };
  Kind kind = Text;
  int value = 0;  // Text: font index; Marker: marker type; Background: repeat
  litehtml::web_color color;
  litehtml::position pos;  // Background: the clip box
  int x = 0, y = 0, w = 0, h = 0;  // Background: image position and size; Text: w 1 for a word set right to left
  std::string text;                // Text: the run; Background: the image source
  std::array<Side, 4> sides;       // Borders: top, bottom, left, right
};

// A picture the page refers to as cid:, by its size: the helper has no parts.
struct PictureSize {
  std::string content_id;
  int width = 0, height = 0;
};

struct Request {
  int width = 0;
  std::int64_t limit_ms = 0;
  std::string html;
  std::vector<PictureSize> pictures;
};

struct Reply {
  int height = 0, content_width = 0;
  std::vector<std::pair<int, int>> bands;  // lines and pictures, merged: page ends go between
  std::vector<FontSpec> fonts;
  std::vector<Op> ops;
};

std::string encode(const Request& request);
std::string encode(const Reply& reply);
// False when the bytes are not a whole message of the kind (or a reply's fonts,
// kinds and font references are out of range).
bool decode(std::string_view bytes, Request& request);
bool decode(std::string_view bytes, Reply& reply);

}  // namespace tamlo::layout

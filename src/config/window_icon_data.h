// The window icon's pixels, generated at build time from icons/icon.ico.
#pragma once

#include <array>
#include <cstdint>

namespace config {

extern const std::array<uint8_t, 1024> kWindowIconRgba;  // 16 x 16 RGBA, rows from the top

}  // namespace config

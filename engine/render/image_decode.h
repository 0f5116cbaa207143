// Pictures from mail as cairo surfaces: PNG through cairo, other formats
// through gdk-pixbuf. Very large pictures are scaled down while decoding.
#pragma once

#include <string_view>

typedef struct _cairo_surface cairo_surface_t;

namespace tamlo {

// A new image surface (the caller destroys it), or null when the bytes are
// no picture that can be read.
cairo_surface_t* decode_image(std::string_view bytes);

// The bytes of a data: URL with Base64 or percent-encoded content; false
// when it is none.
bool decode_data_url(std::string_view url, std::string& bytes);

}  // namespace tamlo

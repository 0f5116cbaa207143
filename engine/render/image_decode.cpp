/*
 * Turns encoded picture bytes into cairo surfaces, and data: URLs into bytes. Input that starts
 * like markup or gzip is refused first; a PNG then goes to cairo through a small in-memory reader.
 * A PNG that cairo cannot read or that is too large, and any other format, goes to a gdk-pixbuf
 * loader, whose size callback can shrink the picture before its pixels are decoded; the result is
 * copied into a new surface.
 */
#include "render/image_decode.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace tamlo {
namespace {

// About 40 million pixels (160 MB as ARGB): bigger pictures are scaled down.
constexpr double kMaxPixels = 40e6;

struct Reader {
  std::string_view bytes;
  // Moves only after read_png has checked the length, so it never passes bytes.size() and the
  // subtraction there cannot wrap.
  std::size_t pos = 0;
};

cairo_status_t read_png(void* closure, unsigned char* data, unsigned int length) {
  auto* r = static_cast<Reader*>(closure);
  if (r->bytes.size() - r->pos < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, r->bytes.data() + r->pos, length);
  r->pos += length;
  return CAIRO_STATUS_SUCCESS;
}

void limit_size(GdkPixbufLoader* loader, int width, int height, gpointer) {
  const double pixels = static_cast<double>(width) * height;
  if (pixels <= kMaxPixels) return;
  // Scaling both sides by the square root scales the area by the whole ratio: 10000 x 10000 gives
  // f of about 0.632 and a size of 6324 x 6324. The minimum of 1 keeps a very thin picture from
  // losing a side.
  const double f = std::sqrt(kMaxPixels / pixels);
  gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(width * f)), std::max(1, static_cast<int>(height * f)));
}

cairo_surface_t* from_pixbuf(GdkPixbuf* pixbuf) {
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < 3) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, w, h);
  // Cairo reports failure with an error surface rather than null, so that one has to be destroyed
  // too.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  cairo_surface_flush(s);
  const int src_stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int dst_stride = cairo_image_surface_get_stride(s);
  const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
  unsigned char* dst = cairo_image_surface_get_data(s);
  for (int y = 0; y < h; ++y) {
    // Rows can be padded, so each one is found by its stride and not by w * channels.
    const guchar* p = src + static_cast<std::size_t>(y) * src_stride;
    auto* q = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::size_t>(y) * dst_stride);
    for (int x = 0; x < w; ++x, p += channels) {
      std::uint32_t a = alpha ? p[3] : 255;
      // Cairo wants premultiplied alpha.
      std::uint32_t r = p[0] * a / 255, g = p[1] * a / 255, b = p[2] * a / 255;
      // Red 200 at alpha 128 is stored as 200 * 128 / 255 = 100; at alpha 255 the colours stay as
      // they are.
      q[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  cairo_surface_mark_dirty(s);
  return s;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// SVG (also gzipped) can refer to other files and addresses; raster formats
// cannot. Raster files start with binary magic, markup with '<'.
bool looks_like_markup(std::string_view bytes) {
  std::size_t i = 0;
  if (bytes.starts_with("\xEF\xBB\xBF")) i = 3;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
  if (i < bytes.size() && bytes[i] == '<') return true;
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F && static_cast<unsigned char>(bytes[1]) == 0x8B;
}

}  // namespace

cairo_surface_t* decode_image(std::string_view bytes) {
  if (looks_like_markup(bytes)) return nullptr;
  static constexpr unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() > sizeof kPng && std::memcmp(bytes.data(), kPng, sizeof kPng) == 0) {
    Reader r{bytes};
    cairo_surface_t* s = cairo_image_surface_create_from_png_stream(read_png, &r);
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS &&
        static_cast<double>(cairo_image_surface_get_width(s)) * cairo_image_surface_get_height(s) <= kMaxPixels)
      return s;
    cairo_surface_destroy(s);  // unreadable or huge: gdk-pixbuf can scale while decoding
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // Connected before the first write, because the signal is emitted while the loader is being fed.
  g_signal_connect(loader, "size-prepared", G_CALLBACK(limit_size), nullptr);
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  // Close stands first in the condition so that it runs even after a failed write: a loader must
  // be closed before its last reference goes.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  cairo_surface_t* out = nullptr;
  if (ok) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
      // This returns a reference of its own, while `pixbuf` belongs to the loader; the loader is
      // therefore released only after the pixels are copied.
      GdkPixbuf* oriented = gdk_pixbuf_apply_embedded_orientation(pixbuf);
      out = from_pixbuf(oriented ? oriented : pixbuf);
      if (oriented) g_object_unref(oriented);
    }
  }
  g_object_unref(loader);
  return out;
}

bool decode_data_url(std::string_view url, std::string& bytes) {
  if (url.size() < 5 || g_ascii_strncasecmp(url.data(), "data:", 5) != 0) return false;
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos) return false;
  // "data:" holds no comma, so comma - 5 cannot wrap. For "data:image/png;base64,AAAA" the comma
  // is at 21 and this is the 16 characters "image/png;base64".
  std::string_view meta = url.substr(5, comma - 5);
  std::string_view payload = url.substr(comma + 1);
  bytes.clear();
  if (meta.size() >= 7 && g_ascii_strncasecmp(meta.data() + meta.size() - 7, ";base64", 7) == 0) {
    std::string text(payload);
    gsize n = 0;
    guchar* data = g_base64_decode(text.c_str(), &n);
    if (!data) return false;
    bytes.assign(reinterpret_cast<const char*>(data), n);
    g_free(data);
    return true;
  }
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // "%41" becomes 4 * 16 + 1 = 65, an 'A'. A '%' without two hex digits after it is kept
    // literally.
    if (payload[i] == '%' && i + 2 < payload.size() && hex(payload[i + 1]) >= 0 && hex(payload[i + 2]) >= 0) {
      bytes += static_cast<char>(hex(payload[i + 1]) * 16 + hex(payload[i + 2]));
      i += 2;
    } else {
      bytes += payload[i];
    }
  }
  return true;
}

}  // namespace tamlo

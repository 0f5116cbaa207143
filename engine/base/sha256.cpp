/*
 * Wraps GLib's checksum in an object that owns it from constructor to destructor, so parts can be
 * hashed without first being joined.
 */
#include "base/sha256.h"

#include <glib.h>

namespace tamlo {

Sha256::Sha256() : sum_(g_checksum_new(G_CHECKSUM_SHA256)) {}
Sha256::~Sha256() { g_checksum_free(sum_); }

Sha256& Sha256::add(std::string_view bytes) {
  g_checksum_update(sum_, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  return *this;
}

std::string Sha256::digest() {
  guint8 bytes[32];
  gsize len = sizeof bytes;
  // GLib closes the checksum here; `len` passes the room in and brings the length back.
  g_checksum_get_digest(sum_, bytes, &len);
  return std::string(reinterpret_cast<const char*>(bytes), len);
}

std::string sha256(std::string_view a, std::string_view b) { return Sha256().add(a).add(b).digest(); }

}  // namespace tamlo

// SHA-256 of bytes given in parts: the digest of their concatenation.
#pragma once

#include <string>
#include <string_view>

typedef struct _GChecksum GChecksum;

namespace tamlo {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& add(std::string_view bytes);
  // The 32 bytes of the digest; nothing may be added afterwards.
  std::string digest();

 private:
  GChecksum* sum_;
};

// The digest of `a` then `b`.
std::string sha256(std::string_view a, std::string_view b = {});

}  // namespace tamlo

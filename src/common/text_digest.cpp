#include "common/text_digest.h"

#include <cstring>
#include <random>

namespace common {

namespace {

constexpr uint64_t kOdd1 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kOdd2 = 0xC2B2AE3D27D4EB4Full;

inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

inline uint64_t load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;  // the byte order of the machine: both sides of a comparison run here
}

}  // namespace

TextDigest::TextDigest(uint64_t key) : a_(mix(key ^ kOdd1)), b_(mix(key + kOdd2)) {}

// Each step is a bijection of its lane for a given word, so no state is ever lost, and
// the two lanes take the word in different ways.
inline void TextDigest::word(uint64_t w) {
  a_ = rotl(a_ ^ w, 27) * kOdd1;
  b_ = rotl(b_ + w, 41) * kOdd2;
}

void TextDigest::add(std::string_view bytes) {
  length_ += bytes.size();
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (tail_bytes_ != 0 && n > 0) {
    tail_ |= uint64_t{static_cast<unsigned char>(*p)} << (8 * tail_bytes_);
    ++p;
    --n;
    if (++tail_bytes_ == 8) {
      word(tail_);
      tail_ = 0;
      tail_bytes_ = 0;
    }
  }
  for (; n >= 8; p += 8, n -= 8) word(load64(p));
  for (; n > 0; ++p, --n) {
    tail_ |= uint64_t{static_cast<unsigned char>(*p)} << (8 * tail_bytes_);
    ++tail_bytes_;
  }
}

TextDigest::Value TextDigest::value() const {
  TextDigest d = *this;
  // The unfinished word, then the length: texts that differ only in trailing zero
  // bytes still differ.
  d.word(d.tail_ ^ (uint64_t{d.tail_bytes_} << 61));
  d.word(d.length_);
  return Value{mix(d.a_ ^ rotl(d.b_, 17)), mix(d.b_ + d.a_)};
}

uint64_t TextDigest::random_key() {
  std::random_device source;
  return (uint64_t{source()} << 32) ^ source();
}

}  // namespace common

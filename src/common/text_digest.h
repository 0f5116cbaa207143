// A fast keyed digest of text that arrives in pieces: two streams of text that should be
// the same (an engine's records as events and again in its reply) are compared without
// keeping either. Not for secrets: it only has to tell texts apart that no one chose to
// collide under a key they never see.
#pragma once

#include <cstdint>
#include <string_view>

namespace common {

class TextDigest {
 public:
  // Digests with the same key agree on the same bytes, however the bytes are cut.
  explicit TextDigest(uint64_t key = 0);

  void add(std::string_view bytes);
  // The digest of everything added so far (adding may go on afterwards).
  struct Value {
    uint64_t a = 0, b = 0;
    bool operator==(const Value&) const = default;
  };
  Value value() const;
  uint64_t bytes() const { return length_; }

  // A key from the system's random source.
  static uint64_t random_key();

 private:
  void word(uint64_t w);

  uint64_t a_, b_;
  uint64_t length_ = 0;
  uint64_t tail_ = 0;  // the bytes of an unfinished word, low byte first
  unsigned tail_bytes_ = 0;
};

}  // namespace common

// Perfect-hash index over the asset keys: one hash and one key comparison per lookup.
//
// The key hashes to (g, f1, f2); the displacement pair at g modulo the number of pairs
// gives the slot (d2 + f1 * d1 + f2) modulo the number of keys, in 32-bit arithmetic.
// The build-time generator and the lookup share this file, so they cannot drift apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace config {

struct KeyHash {
  uint32_t g, f1, f2;
};

struct Displacement {
  uint32_t d1, d2;
};

// SipHash-1-3 with a 64-bit key (k0 = seed, k1 = 0) and 128-bit output.
KeyHash hash_key(std::string_view key, uint64_t seed);

inline uint32_t slot_of(const KeyHash& h, const Displacement* pairs, uint32_t pair_count,
                        uint32_t key_count) {
  const Displacement& d = pairs[h.g % pair_count];
  return (d.d2 + h.f1 * d.d1 + h.f2) % key_count;
}

struct PerfectHash {
  uint64_t seed = 0;
  std::vector<Displacement> pairs;
  std::vector<uint32_t> slots;  // slots[i]: where keys[i] lands
};

// Finds a seed and displacements that send every key to its own slot. Keys must be
// distinct; nothing when none was found (practically impossible for distinct keys).
std::optional<PerfectHash> build_perfect_hash(const std::vector<std::string_view>& keys);

}  // namespace config

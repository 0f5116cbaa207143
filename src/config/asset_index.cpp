/*
 * Computes where each asset key lives in a table with exactly one slot per key. hash_key() turns a
 * key and a seed into three 32-bit numbers; build_perfect_hash() groups the keys into buckets by
 * the first and searches for one displacement pair per bucket that sends its keys to free slots.
 * When a bucket finds no pair, the whole attempt is dropped and a new seed tried. A lookup needs
 * the returned seed and pairs together, with the same key count.
 */
#include "config/asset_index.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace config {

namespace {

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void compress(uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }
  uint64_t finish_half() {
    round(); round(); round();  // three finalisation rounds
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

uint64_t load_le(const unsigned char* p, size_t n) {
  uint64_t m = 0;
  for (size_t i = 0; i < n; ++i) m |= uint64_t(p[i]) << (8 * i);
  return m;
}

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

KeyHash hash_key(std::string_view key, uint64_t seed) {
  const uint64_t k0 = seed, k1 = 0;
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL ^ 0xee,
             k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const size_t n = key.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) s.compress(load_le(p + i, 8));
  // This last block is compressed even when no bytes are left over: the low byte of the length
  // goes on top, the 0 to 7 remaining bytes below. A key of 11 bytes gives one full block, then 3
  // bytes with 11 above them.
  s.compress((uint64_t(n) << 56) | load_le(p + i, n - i));
  s.v2 ^= 0xee;
  const uint64_t low = s.finish_half();
  s.v1 ^= 0xdd;
  const uint64_t high = s.finish_half();
  return {uint32_t(low >> 32), uint32_t(low), uint32_t(high)};
}

std::optional<PerfectHash> build_perfect_hash(const std::vector<std::string_view>& keys) {
  const auto n = static_cast<uint32_t>(keys.size());
  PerfectHash out;
  // An empty index has no pairs, so slot_of() would take a modulo by zero on it;
  // AssetTable::find() tests for that first.
  if (n == 0) return out;
  constexpr uint32_t kKeysPerBucket = 5;
  const uint32_t pair_count = (n + kKeysPerBucket - 1) / kKeysPerBucket;

  uint64_t rng = 0x5241444556u;  // fixed start: the same dist gives the same table
  for (int attempt = 0; attempt < 256; ++attempt) {
    const uint64_t seed = splitmix64(rng);
    std::vector<KeyHash> hashes;
    hashes.reserve(n);
    for (auto k : keys) hashes.push_back(hash_key(k, seed));

    std::vector<std::vector<uint32_t>> buckets(pair_count);
    for (uint32_t i = 0; i < n; ++i) buckets[hashes[i].g % pair_count].push_back(i);
    std::vector<uint32_t> order(pair_count);
    std::iota(order.begin(), order.end(), 0u);
    // Larger buckets go first, while more slots are free; the stable sort keeps ties in index
    // order, so the result is repeatable.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return buckets[a].size() > buckets[b].size();
    });

    std::vector<Displacement> pairs(pair_count, Displacement{0, 0});
    std::vector<uint32_t> slots(n, 0);
    std::vector<bool> taken(n, false);
    // Generation marks find collisions inside one bucket without clearing a set.
    std::vector<uint64_t> tried(n, 0);
    uint64_t generation = 0;
    bool ok = true;
    for (uint32_t b : order) {
      const auto& members = buckets[b];
      if (members.empty()) continue;
      bool placed = false;
      for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          ++generation;
          bool fits = true;
          for (uint32_t k : members) {
            // Must stay equal to slot_of(), or lookups land elsewhere. The sum wraps at 32 bits
            // before the modulo: d1 = 2, d2 = 3, f1 = 10, f2 = 4 and n = 7 give 27 % 7 = 6.
            const uint32_t slot = (d2 + hashes[k].f1 * d1 + hashes[k].f2) % n;
            if (taken[slot] || tried[slot] == generation) {
              fits = false;
              break;
            }
            tried[slot] = generation;
          }
          if (!fits) continue;
          pairs[b] = {d1, d2};
          for (uint32_t k : members) {
            const uint32_t slot = (d2 + hashes[k].f1 * d1 + hashes[k].f2) % n;
            taken[slot] = true;
            slots[k] = slot;
          }
          placed = true;
        }
      }
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    out.seed = seed;
    out.pairs = std::move(pairs);
    out.slots = std::move(slots);
    return out;
  }
  // Equal keys end here: they share a bucket and a slot under every seed and pair, so none of the
  // 256 attempts can place them.
  return std::nullopt;
}

}  // namespace config

#include "convert/compound_file.h"

#include <algorithm>
#include <cstring>

namespace tamlo::convert {
namespace {

constexpr std::uint32_t kFreeSect = 0xFFFFFFFF;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFatSect = 0xFFFFFFFD;
constexpr std::uint32_t kDifSect = 0xFFFFFFFC;
constexpr std::uint32_t kMaxSect = 0xFFFFFFFA;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
constexpr std::size_t kSector = 512;
constexpr std::size_t kMiniSector = 64;
constexpr std::size_t kMiniCutoff = 4096;
constexpr std::size_t kIdsPerSector = kSector / 4;
constexpr std::size_t kHeaderDifat = 109;
constexpr std::uint8_t kStorage = 1, kStream = 2, kRootStorage = 5;
constexpr std::uint8_t kRed = 0, kBlack = 1;

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void pad_to(std::string& out, std::size_t base, std::size_t unit, char fill = '\0') {
  std::size_t used = (out.size() - base) % unit;
  if (used) out.append(unit - used, fill);
}
std::uint64_t blocks(std::uint64_t bytes, std::uint64_t unit) { return (bytes + unit - 1) / unit; }

bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 31) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c >= 0x7f || c == '/' || c == '\\' || c == ':' || c == '!') return false;
  return true;
}

// Siblings are ordered by name length first, then by the upper-cased names.
bool name_less(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = (a[i] >= 'a' && a[i] <= 'z') ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
    char y = (b[i] >= 'a' && b[i] <= 'z') ? static_cast<char>(b[i] - 'a' + 'A') : b[i];
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return false;
}

struct Links {
  std::vector<std::uint32_t> left, right, child;
  std::vector<std::uint8_t> color;
  std::vector<int> depth;
};

// A size-balanced tree over sorted[lo, hi): its null links lie on two adjacent
// levels only, so with the deepest level red (when that level is not full)
// every path holds the same number of black nodes.
std::uint32_t build_tree(const std::vector<std::uint32_t>& sorted, std::size_t lo, std::size_t hi, int depth,
                         Links& links, int& max_depth) {
  if (lo >= hi) return kNoStream;
  std::size_t mid = lo + (hi - lo) / 2;
  std::uint32_t id = sorted[mid];
  links.depth[id] = depth;
  max_depth = std::max(max_depth, depth);
  links.left[id] = build_tree(sorted, lo, mid, depth + 1, links, max_depth);
  links.right[id] = build_tree(sorted, mid + 1, hi, depth + 1, links, max_depth);
  return id;
}

}  // namespace

CompoundFile::CompoundFile(const std::array<std::uint8_t, 16>& root_class) : root_class_(root_class) {
  Entry root;
  root.name = "Root Entry";
  root.type = kRootStorage;
  entries_.push_back(std::move(root));
}

CompoundFile::Id CompoundFile::add(Id parent, std::string_view name, std::uint8_t type) {
  if (parent >= entries_.size() || entries_[parent].type == kStream) {
    bad_parent_ = true;
    parent = kRoot;
  }
  Id id = static_cast<Id>(entries_.size());
  Entry e;
  e.name = std::string(name);
  e.type = type;
  entries_.push_back(std::move(e));
  entries_[parent].children.push_back(id);
  return id;
}

CompoundFile::Id CompoundFile::add_storage(Id parent, std::string_view name) { return add(parent, name, kStorage); }

void CompoundFile::add_stream(Id parent, std::string_view name, std::string_view bytes) {
  entries_[add(parent, name, kStream)].data = bytes;
}

void CompoundFile::add_stream(Id parent, std::string_view name, std::string&& bytes) {
  owned_.push_back(std::move(bytes));
  add_stream(parent, name, std::string_view(owned_.back()));
}

bool CompoundFile::write(std::string& out, std::string& error) const {
  const std::size_t n = entries_.size();
  if (bad_parent_) {
    error = "an entry without a storage";
    return false;
  }
  if (n >= kMaxSect / 4) {
    error = "too many entries for the format";
    return false;
  }

  // Each storage's children as a tree.
  Links links;
  links.left.assign(n, kNoStream);
  links.right.assign(n, kNoStream);
  links.child.assign(n, kNoStream);
  links.color.assign(n, kBlack);
  links.depth.assign(n, 0);
  for (std::size_t i = 1; i < n; ++i) {
    if (!valid_name(entries_[i].name)) {
      error = "a name that cannot be stored: " + entries_[i].name;
      return false;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::uint32_t> sorted(entries_[i].children.begin(), entries_[i].children.end());
    if (sorted.empty()) continue;
    auto less = [&](std::uint32_t a, std::uint32_t b) { return name_less(entries_[a].name, entries_[b].name); };
    std::sort(sorted.begin(), sorted.end(), less);
    for (std::size_t k = 1; k < sorted.size(); ++k)
      if (!less(sorted[k - 1], sorted[k])) {
        error = "two entries named " + entries_[sorted[k]].name;
        return false;
      }
    int max_depth = 0;
    links.child[i] = build_tree(sorted, 0, sorted.size(), 0, links, max_depth);
    const bool full = ((sorted.size() + 1) & sorted.size()) == 0;
    if (!full)
      for (std::uint32_t id : sorted)
        if (links.depth[id] == max_depth) links.color[id] = kRed;
  }

  // Where each stream goes: the mini stream below the cutoff, sectors of its own otherwise.
  std::vector<std::uint32_t> start(n, 0);
  std::uint64_t big_sectors = 0, mini_sectors = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const Entry& e = entries_[i];
    if (e.type != kStream) continue;
    if (e.data.size() >= 0x80000000u) {
      error = "a stream of more than 2 GiB";
      return false;
    }
    if (e.data.empty()) {
      start[i] = kEndOfChain;
    } else if (e.data.size() < kMiniCutoff) {
      start[i] = static_cast<std::uint32_t>(mini_sectors);
      mini_sectors += blocks(e.data.size(), kMiniSector);
    } else {
      start[i] = static_cast<std::uint32_t>(big_sectors);
      big_sectors += blocks(e.data.size(), kSector);
    }
  }
  const std::uint64_t mini_bytes = mini_sectors * kMiniSector;
  const std::uint64_t mini_stream_sectors = blocks(mini_bytes, kSector);
  const std::uint64_t dir_sectors = blocks(n, kSector / 128);
  const std::uint64_t minifat_sectors = blocks(mini_sectors, kIdsPerSector);
  const std::uint64_t content = big_sectors + mini_stream_sectors + dir_sectors + minifat_sectors;
  // The FAT maps itself and the DIFAT sectors too.
  std::uint64_t fat_sectors = 0, difat_sectors = 0;
  for (;;) {
    std::uint64_t total = content + fat_sectors + difat_sectors;
    std::uint64_t f = blocks(total, kIdsPerSector);
    std::uint64_t d = f > kHeaderDifat ? blocks(f - kHeaderDifat, kIdsPerSector - 1) : 0;
    if (f == fat_sectors && d == difat_sectors) break;
    fat_sectors = f;
    difat_sectors = d;
  }
  const std::uint64_t total = content + fat_sectors + difat_sectors;
  if (total >= kMaxSect) {
    error = "a file too large for the format";
    return false;
  }
  const auto mini_at = static_cast<std::uint32_t>(big_sectors);
  const auto dir_at = static_cast<std::uint32_t>(mini_at + mini_stream_sectors);
  const auto minifat_at = static_cast<std::uint32_t>(dir_at + dir_sectors);
  const auto fat_at = static_cast<std::uint32_t>(minifat_at + minifat_sectors);
  const auto difat_at = static_cast<std::uint32_t>(fat_at + fat_sectors);

  const std::size_t base = out.size();
  out.reserve(base + (total + 1) * kSector);

  // Header.
  out.append("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  out.append(16, '\0');
  put16(out, 0x003E);
  put16(out, 0x0003);
  put16(out, 0xFFFE);
  put16(out, 9);
  put16(out, 6);
  out.append(6, '\0');
  put32(out, 0);  // directory sectors: always 0 in version 3
  put32(out, static_cast<std::uint32_t>(fat_sectors));
  put32(out, dir_at);
  put32(out, 0);
  put32(out, kMiniCutoff);
  put32(out, minifat_sectors ? minifat_at : kEndOfChain);
  put32(out, static_cast<std::uint32_t>(minifat_sectors));
  put32(out, difat_sectors ? difat_at : kEndOfChain);
  put32(out, static_cast<std::uint32_t>(difat_sectors));
  for (std::size_t k = 0; k < kHeaderDifat; ++k)
    put32(out, k < fat_sectors ? static_cast<std::uint32_t>(fat_at + k) : kFreeSect);

  // Streams with sectors of their own, then the mini stream.
  const std::size_t body = out.size();
  for (std::size_t i = 1; i < n; ++i)
    if (entries_[i].type == kStream && entries_[i].data.size() >= kMiniCutoff) {
      out.append(entries_[i].data);
      pad_to(out, body, kSector);
    }
  for (std::size_t i = 1; i < n; ++i)
    if (entries_[i].type == kStream && !entries_[i].data.empty() && entries_[i].data.size() < kMiniCutoff) {
      out.append(entries_[i].data);
      pad_to(out, body, kMiniSector);
    }
  pad_to(out, body, kSector);

  // Directory.
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& e = entries_[i];
    std::size_t at = out.size();
    for (char c : e.name) put16(out, static_cast<unsigned char>(c));
    out.append(at + 64 - out.size(), '\0');
    put16(out, static_cast<std::uint16_t>((e.name.size() + 1) * 2));
    out += static_cast<char>(e.type);
    out += static_cast<char>(i == 0 ? kBlack : links.color[i]);
    put32(out, links.left[i]);
    put32(out, links.right[i]);
    put32(out, links.child[i]);
    if (i == 0)
      out.append(reinterpret_cast<const char*>(root_class_.data()), root_class_.size());
    else
      out.append(16, '\0');
    out.append(4 + 8 + 8, '\0');  // state bits, creation and modification times
    std::uint32_t first = 0;
    std::uint64_t size = 0;
    if (i == 0) {
      first = mini_sectors ? mini_at : kEndOfChain;
      size = mini_bytes;
    } else if (e.type == kStream) {
      first = start[i];
      size = e.data.size();
    }
    put32(out, first);
    put32(out, static_cast<std::uint32_t>(size));
    put32(out, 0);
  }
  for (std::size_t i = n; i % 4; ++i) {
    out.append(68, '\0');
    put32(out, kNoStream);
    put32(out, kNoStream);
    put32(out, kNoStream);
    out.append(48, '\0');
  }

  // MiniFAT: one run per stream in the mini stream.
  std::uint32_t next = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const Entry& e = entries_[i];
    if (e.type != kStream || e.data.empty() || e.data.size() >= kMiniCutoff) continue;
    std::uint64_t count = blocks(e.data.size(), kMiniSector);
    for (std::uint64_t k = 1; k < count; ++k) put32(out, ++next);
    put32(out, kEndOfChain);
    ++next;
  }
  pad_to(out, body, kSector, '\xFF');

  // FAT: every chain runs through consecutive sectors.
  std::uint32_t sector = 0;
  auto chain = [&](std::uint64_t count) {
    for (std::uint64_t k = 1; k < count; ++k) put32(out, ++sector);
    if (count) {
      put32(out, kEndOfChain);
      ++sector;
    }
  };
  for (std::size_t i = 1; i < n; ++i)
    if (entries_[i].type == kStream && entries_[i].data.size() >= kMiniCutoff)
      chain(blocks(entries_[i].data.size(), kSector));
  chain(mini_stream_sectors);
  chain(dir_sectors);
  chain(minifat_sectors);
  for (std::uint64_t k = 0; k < fat_sectors; ++k) put32(out, kFatSect);
  for (std::uint64_t k = 0; k < difat_sectors; ++k) put32(out, kDifSect);
  pad_to(out, body, kSector, '\xFF');

  // DIFAT sectors: the FAT sectors past the header's 109, each sector ending in the next one's number.
  for (std::uint64_t d = 0; d < difat_sectors; ++d) {
    for (std::size_t k = 0; k < kIdsPerSector - 1; ++k) {
      std::uint64_t f = kHeaderDifat + d * (kIdsPerSector - 1) + k;
      put32(out, f < fat_sectors ? static_cast<std::uint32_t>(fat_at + f) : kFreeSect);
    }
    put32(out, d + 1 < difat_sectors ? static_cast<std::uint32_t>(difat_at + d + 1) : kEndOfChain);
  }
  return true;
}

}  // namespace tamlo::convert

#include "convert/compound_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
constexpr std::size_t kEntry = 128;
constexpr std::size_t kIdsPerSector = kSector / 4;
constexpr std::size_t kHeaderDifat = 109;
constexpr std::uint64_t kMaxStream = 0x80000000u;
constexpr std::size_t kBufferLimit = 1u << 20;
constexpr std::uint8_t kStorage = 1, kStream = 2, kRootStorage = 5;
constexpr std::uint8_t kRed = 0, kBlack = 1;
// Where a directory record keeps its fields.
constexpr std::size_t kNameLength = 64, kType = 66, kColor = 67, kLeft = 68, kRight = 72, kChild = 76, kClass = 80,
                      kStart = 116, kSize = 120;

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void set32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
std::uint64_t blocks(std::uint64_t bytes, std::uint64_t unit) { return (bytes + unit - 1) / unit; }

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 31) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c >= 0x7f || c == '/' || c == '\\' || c == ':' || c == '!') return false;
  return true;
}

// The name of the record at `at` (stored as UTF-16LE of ASCII).
std::size_t name_size(const std::string& dir, std::size_t at) {
  const auto bytes = static_cast<unsigned char>(dir[at + kNameLength]) | static_cast<unsigned char>(dir[at + kNameLength + 1]) << 8;
  return bytes / 2 - 1;
}
std::string record_name(const std::string& dir, std::size_t at) {
  std::string name(name_size(dir, at), '\0');
  for (std::size_t i = 0; i < name.size(); ++i) name[i] = dir[at + 2 * i];
  return name;
}

// Siblings are ordered by name length first, then by the upper-cased names.
bool name_less(const std::string& dir, std::size_t a, std::size_t b) {
  const std::size_t na = name_size(dir, a), nb = name_size(dir, b);
  if (na != nb) return na < nb;
  for (std::size_t i = 0; i < na; ++i) {
    char x = dir[a + 2 * i], y = dir[b + 2 * i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return false;
}

// A size-balanced tree over sorted[lo, hi), links written into the records: its
// null links lie on two adjacent levels only, so with the deepest level red
// (when that level is not full) every path holds the same number of black nodes.
std::uint32_t build_tree(std::string& dir, const std::vector<std::uint32_t>& sorted, std::size_t lo, std::size_t hi,
                         int depth, std::vector<int>& depths, int& max_depth) {
  if (lo >= hi) return kNoStream;
  const std::size_t mid = lo + (hi - lo) / 2;
  const std::uint32_t id = sorted[mid];
  depths[mid] = depth;
  max_depth = std::max(max_depth, depth);
  set32(dir, id * kEntry + kLeft, build_tree(dir, sorted, lo, mid, depth + 1, depths, max_depth));
  set32(dir, id * kEntry + kRight, build_tree(dir, sorted, mid + 1, hi, depth + 1, depths, max_depth));
  return id;
}

}  // namespace

CompoundFile::CompoundFile(std::string& out, const std::array<std::uint8_t, 16>& root_class)
    : out_(&out), base_(out.size()) {
  start(root_class);
}

CompoundFile::CompoundFile(int fd, const std::array<std::uint8_t, 16>& root_class) : fd_(fd) { start(root_class); }

void CompoundFile::start(const std::array<std::uint8_t, 16>& root_class) {
  emit(std::string(kSector, '\0'));  // the header, written last
  children_[kRoot];
  add_entry(kRoot, "Root Entry", kRootStorage);
  dir_.replace(kClass, root_class.size(), reinterpret_cast<const char*>(root_class.data()), root_class.size());
}

void CompoundFile::fail(std::string why) {
  if (error_.empty()) error_ = std::move(why);
}

CompoundFile::Id CompoundFile::add_entry(Id parent, std::string_view name, std::uint8_t type) {
  end_stream();
  const Id id = static_cast<Id>(dir_.size() / kEntry);
  if (!error_.empty()) return id;
  if (!valid_name(name)) {
    fail("a name that cannot be stored: " + std::string(name));
    return id;
  }
  if (id >= kMaxSect / 4) {
    fail("too many entries for the format");
    return id;
  }
  if (id != kRoot) {
    auto it = children_.find(parent);
    if (it == children_.end()) {
      fail("an entry without a storage");
      return id;
    }
    it->second.push_back(id);
  }
  const std::size_t at = dir_.size();
  dir_.append(kEntry, '\0');
  for (std::size_t i = 0; i < name.size(); ++i) dir_[at + 2 * i] = name[i];
  dir_[at + kNameLength] = static_cast<char>((name.size() + 1) * 2);
  dir_[at + kType] = static_cast<char>(type);
  dir_[at + kColor] = static_cast<char>(kBlack);
  set32(dir_, at + kLeft, kNoStream);
  set32(dir_, at + kRight, kNoStream);
  set32(dir_, at + kChild, kNoStream);
  if (type == kStorage) children_[id];
  return id;
}

CompoundFile::Id CompoundFile::add_storage(Id parent, std::string_view name) {
  return add_entry(parent, name, kStorage);
}

void CompoundFile::add_stream(Id parent, std::string_view name, std::string_view bytes) {
  open_stream(parent, name);
  append(bytes);
  end_stream();
}

void CompoundFile::open_stream(Id parent, std::string_view name) {
  const Id id = add_entry(parent, name, kStream);
  size_ = 0;
  if (!error_.empty()) return;
  stream_ = id;
  open_ = true;
  big_ = false;
  pending_.clear();
  first_ = last_ = kEndOfChain;
}

void CompoundFile::append(std::string_view bytes) {
  if (!open_ || !error_.empty() || bytes.empty()) return;
  if (size_ + bytes.size() >= kMaxStream) {
    fail("a stream of more than 2 GiB");
    return;
  }
  size_ += bytes.size();
  if (!big_) {
    if (pending_.size() + bytes.size() < kMiniCutoff) {
      pending_.append(bytes);
      return;
    }
    big_ = true;
  }
  if (!pending_.empty()) {
    const std::size_t take = std::min(bytes.size(), (kSector - pending_.size() % kSector) % kSector);
    pending_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    const std::size_t whole = pending_.size() / kSector * kSector;
    put_sectors(std::string_view(pending_).substr(0, whole));
    pending_.erase(0, whole);
  }
  if (bytes.empty()) return;
  // pending_ is empty here: whole sectors go out without a copy.
  const std::size_t whole = bytes.size() / kSector * kSector;
  put_sectors(bytes.substr(0, whole));
  pending_.assign(bytes.substr(whole));
}

void CompoundFile::put_sectors(std::string_view data) {
  for (std::size_t k = 0; k < data.size() / kSector; ++k) {
    const auto s = static_cast<std::uint32_t>(fat_.size());
    fat_.push_back(kEndOfChain);
    if (last_ == kEndOfChain) first_ = s;
    else fat_[last_] = s;
    last_ = s;
  }
  if (fat_.size() >= kMaxSect) fail("a file too large for the format");
  emit(data);
}

void CompoundFile::put_mini_sector() {
  const auto s = static_cast<std::uint32_t>(fat_.size());
  fat_.push_back(kEndOfChain);
  if (mini_last_ == kEndOfChain) mini_first_ = s;
  else fat_[mini_last_] = s;
  mini_last_ = s;
  emit(mini_tail_);
  mini_tail_.clear();
}

std::uint32_t CompoundFile::put_chain(std::string_view data) {
  const auto first = static_cast<std::uint32_t>(fat_.size());
  const std::size_t count = data.size() / kSector;
  for (std::size_t k = 0; k < count; ++k)
    fat_.push_back(k + 1 < count ? static_cast<std::uint32_t>(first + k + 1) : kEndOfChain);
  emit(data);
  return first;
}

void CompoundFile::end_stream() {
  if (!open_) return;
  open_ = false;
  if (!error_.empty()) return;
  std::uint32_t start = kEndOfChain;
  if (big_) {
    if (!pending_.empty()) {
      pending_.resize(blocks(pending_.size(), kSector) * kSector, '\0');
      put_sectors(pending_);
    }
    start = first_;
  } else if (size_ > 0) {
    // One run of the mini stream, its MiniFAT entries consecutive.
    start = static_cast<std::uint32_t>(mini_sectors_);
    const std::uint64_t units = blocks(size_, kMiniSector);
    for (std::uint64_t k = 1; k <= units; ++k)
      minifat_.push_back(k < units ? static_cast<std::uint32_t>(mini_sectors_ + k) : kEndOfChain);
    mini_sectors_ += units;
    pending_.resize(units * kMiniSector, '\0');
    std::string_view rest = pending_;
    while (!rest.empty()) {
      const std::size_t take = std::min(rest.size(), kSector - mini_tail_.size());
      mini_tail_.append(rest.substr(0, take));
      rest.remove_prefix(take);
      if (mini_tail_.size() == kSector) put_mini_sector();
    }
  }
  pending_.clear();
  const std::size_t at = static_cast<std::size_t>(stream_) * kEntry;
  set32(dir_, at + kStart, start);
  set32(dir_, at + kSize, static_cast<std::uint32_t>(size_));
}

bool CompoundFile::order_children(Id storage, std::vector<Id>& children) {
  if (children.empty()) return true;
  auto less = [&](Id a, Id b) { return name_less(dir_, a * kEntry, b * kEntry); };
  std::sort(children.begin(), children.end(), less);
  for (std::size_t k = 1; k < children.size(); ++k)
    if (!less(children[k - 1], children[k])) {
      fail("two entries named " + record_name(dir_, children[k] * kEntry));
      return false;
    }
  std::vector<int> depths(children.size(), 0);
  int max_depth = 0;
  set32(dir_, storage * kEntry + kChild, build_tree(dir_, children, 0, children.size(), 0, depths, max_depth));
  const bool full = ((children.size() + 1) & children.size()) == 0;
  if (!full)
    for (std::size_t k = 0; k < children.size(); ++k)
      if (depths[k] == max_depth) dir_[children[k] * kEntry + kColor] = static_cast<char>(kRed);
  return true;
}

void CompoundFile::emit(std::string_view bytes) {
  if (!error_.empty()) return;
  if (out_) {
    out_->append(bytes);
    written_ += bytes.size();
    return;
  }
  if (buffer_.size() + bytes.size() > kBufferLimit) flush();
  if (bytes.size() >= kBufferLimit) {
    write_at(written_, bytes);
  } else {
    buffer_.append(bytes);
  }
  written_ += bytes.size();
}

void CompoundFile::flush() {
  if (buffer_.empty()) return;
  write_at(written_ - buffer_.size(), buffer_);
  buffer_.clear();
}

void CompoundFile::write_at(std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty() && error_.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail(std::strerror(n < 0 ? errno : ENOSPC));
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

void CompoundFile::put_ids(const std::vector<std::uint32_t>& ids, std::size_t count) {
  std::string block;
  block.reserve(64 * 1024);
  for (std::size_t k = 0; k < count; ++k) {
    put32(block, k < ids.size() ? ids[k] : kFreeSect);
    if (block.size() >= 64 * 1024) {
      emit(block);
      block.clear();
    }
  }
  emit(block);
}

bool CompoundFile::finish(std::string& error) {
  if (finished_) {
    error = "the file is written already";
    return false;
  }
  finished_ = true;
  end_stream();
  for (auto& [id, children] : children_)
    if (error_.empty()) order_children(id, children);
  children_.clear();
  if (!mini_tail_.empty()) {
    mini_tail_.resize(kSector, '\0');
    put_mini_sector();
  }
  const std::uint64_t mini_bytes = mini_sectors_ * kMiniSector;
  if (mini_bytes >= kMaxStream) fail("a file too large for the format");
  if (!error_.empty()) {
    error = error_;
    return false;
  }
  set32(dir_, kStart, mini_sectors_ ? mini_first_ : kEndOfChain);
  set32(dir_, kSize, static_cast<std::uint32_t>(mini_bytes));

  // Directory, padded with empty records to whole sectors.
  while (dir_.size() % kSector) {
    const std::size_t at = dir_.size();
    dir_.append(kEntry, '\0');
    set32(dir_, at + kLeft, kNoStream);
    set32(dir_, at + kRight, kNoStream);
    set32(dir_, at + kChild, kNoStream);
  }
  const std::uint32_t dir_at = put_chain(dir_);
  std::string().swap(dir_);

  const std::uint64_t minifat_sectors = blocks(minifat_.size(), kIdsPerSector);
  std::uint32_t minifat_at = kEndOfChain;
  if (minifat_sectors) {
    minifat_at = static_cast<std::uint32_t>(fat_.size());
    for (std::uint64_t k = 0; k < minifat_sectors; ++k)
      fat_.push_back(k + 1 < minifat_sectors ? static_cast<std::uint32_t>(minifat_at + k + 1) : kEndOfChain);
    put_ids(minifat_, minifat_sectors * kIdsPerSector);
  }

  // The FAT maps itself and the DIFAT sectors too.
  const std::uint64_t content = fat_.size();
  std::uint64_t fat_sectors = 0, difat_sectors = 0;
  for (;;) {
    const std::uint64_t total = content + fat_sectors + difat_sectors;
    const std::uint64_t f = blocks(total, kIdsPerSector);
    const std::uint64_t d = f > kHeaderDifat ? blocks(f - kHeaderDifat, kIdsPerSector - 1) : 0;
    if (f == fat_sectors && d == difat_sectors) break;
    fat_sectors = f;
    difat_sectors = d;
  }
  if (content + fat_sectors + difat_sectors >= kMaxSect) {
    error = "a file too large for the format";
    return false;
  }
  const auto fat_at = static_cast<std::uint32_t>(content);
  const auto difat_at = static_cast<std::uint32_t>(fat_at + fat_sectors);
  fat_.insert(fat_.end(), fat_sectors, kFatSect);
  fat_.insert(fat_.end(), difat_sectors, kDifSect);
  put_ids(fat_, fat_sectors * kIdsPerSector);

  // DIFAT sectors: the FAT sectors past the header's 109, each sector ending in the next one's number.
  std::string difat;
  for (std::uint64_t d = 0; d < difat_sectors; ++d) {
    for (std::size_t k = 0; k < kIdsPerSector - 1; ++k) {
      const std::uint64_t f = kHeaderDifat + d * (kIdsPerSector - 1) + k;
      put32(difat, f < fat_sectors ? static_cast<std::uint32_t>(fat_at + f) : kFreeSect);
    }
    put32(difat, d + 1 < difat_sectors ? static_cast<std::uint32_t>(difat_at + d + 1) : kEndOfChain);
  }
  emit(difat);
  flush();

  std::string header;
  header.append("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  header.append(16, '\0');
  put16(header, 0x003E);
  put16(header, 0x0003);
  put16(header, 0xFFFE);
  put16(header, 9);
  put16(header, 6);
  header.append(6, '\0');
  put32(header, 0);  // directory sectors: always 0 in version 3
  put32(header, static_cast<std::uint32_t>(fat_sectors));
  put32(header, dir_at);
  put32(header, 0);
  put32(header, kMiniCutoff);
  put32(header, minifat_at);
  put32(header, static_cast<std::uint32_t>(minifat_sectors));
  put32(header, difat_sectors ? difat_at : kEndOfChain);
  put32(header, static_cast<std::uint32_t>(difat_sectors));
  for (std::size_t k = 0; k < kHeaderDifat; ++k)
    put32(header, k < fat_sectors ? static_cast<std::uint32_t>(fat_at + k) : kFreeSect);
  if (out_) out_->replace(base_, kSector, header);
  else write_at(0, header);
  if (!error_.empty()) {
    error = error_;
    return false;
  }
  return true;
}

}  // namespace tamlo::convert

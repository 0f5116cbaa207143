/*
 * Writes an OLE compound file front to back, into a string or a file descriptor, with one stream
 * open at a time. A sector's number is its index in fat_, so each sector emitted needs exactly one
 * entry there, in the same order. Directory entries get their start, size and links later through
 * patch(), wherever they lie by then. finish() comes last: it orders the remaining children and
 * writes the allocation tables and then the header. The first error stays in error_, stops further
 * output and is reported by finish().
 */
#include "convert/compound_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fd_write.h"

namespace tamlo::convert {
namespace {

constexpr std::uint32_t kFreeSect = 0xFFFFFFFF;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFatSect = 0xFFFFFFFD;
constexpr std::uint32_t kDifSect = 0xFFFFFFFC;
// Sector numbers stay below this value, which keeps them apart from the markers above.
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
// Directory entries kept before their sectors are written.
constexpr std::size_t kDirWindow = 8192;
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
// Rounds up: 513 bytes in units of 512 take 2, and 0 bytes take none.
std::uint64_t blocks(std::uint64_t bytes, std::uint64_t unit) { return (bytes + unit - 1) / unit; }

// 31 characters and a closing NUL, at two bytes each, fill the 64-byte name field of an entry.
// Plain ASCII lets add_entry() widen a character with a zero byte and name_less() upper-case it by
// hand.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 31) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c >= 0x7f || c == '/' || c == '\\' || c == ':' || c == '!') return false;
  return true;
}

// Siblings are ordered by name length first, then by the upper-cased names.
bool name_less(const std::string& a, const std::string& b) {
  // "Z" therefore comes before "AA". "a" and "A" are equal, which order_children() treats as a
  // duplicate.
  if (a.size() != b.size()) return a.size() < b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = (a[i] >= 'a' && a[i] <= 'z') ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
    char y = (b[i] >= 'a' && b[i] <= 'z') ? static_cast<char>(b[i] - 'a' + 'A') : b[i];
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return false;
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// A size-balanced tree over the positions [lo, hi) of sorted siblings; gives its
// root. Its null links lie on two adjacent levels only, so with the deepest
// level red (when that level is not full) every path holds the same number of
// black nodes.
std::size_t build_tree(std::size_t lo, std::size_t hi, int depth, std::vector<std::size_t>& left,
                       std::vector<std::size_t>& right, std::vector<int>& depths, int& max_depth) {
  if (lo >= hi) return kNone;
  // With four siblings the root is 2, its children are 1 and 3, and 0 hangs below 1. Position 0
  // alone is on the deepest level, so it alone becomes red.
  const std::size_t mid = lo + (hi - lo) / 2;
  depths[mid] = depth;
  max_depth = std::max(max_depth, depth);
  left[mid] = build_tree(lo, mid, depth + 1, left, right, depths, max_depth);
  right[mid] = build_tree(mid + 1, hi, depth + 1, left, right, depths, max_depth);
  return mid;
}

}  // namespace

// The file begins where `out` ends now, and base_ keeps that place for later patches. Text before
// it is untouched. `out` is held by pointer and must outlive the writing; other code must not
// change its length before base_.
CompoundFile::CompoundFile(std::string& out, const std::array<std::uint8_t, 16>& root_class)
    : out_(&out), base_(out.size()) {
  start(root_class);
}

CompoundFile::CompoundFile(int fd, const std::array<std::uint8_t, 16>& root_class) : fd_(fd) { start(root_class); }

void CompoundFile::start(const std::array<std::uint8_t, 16>& root_class) {
  // These zeros hold the header's place, so sector n begins at byte (n + 1) * 512.
  emit(std::string(kSector, '\0'));  // the header, written last
  // add_entry() makes a list of children for entries of type kStorage only, so the root gets its
  // list here.
  children_[kRoot];
  add_entry(kRoot, "Root Entry", kRootStorage);
  // The root is the first record in dir_, so the field offset is also the offset in dir_.
  dir_.replace(kClass, root_class.size(), reinterpret_cast<const char*>(root_class.data()), root_class.size());
}

void CompoundFile::fail(std::string why) {
  if (error_.empty()) error_ = std::move(why);
}

CompoundFile::Id CompoundFile::add_entry(Id parent, std::string_view name, std::uint8_t type) {
  // The open stream must be finished first, because open_stream() clears pending_, where its last
  // bytes may still wait.
  end_stream();
  // The id is returned even after a failure, so a caller may go on and learn of the error from
  // finish().
  const Id id = static_cast<Id>(dir_base_ + dir_.size() / kEntry);
  if (!error_.empty()) return id;
  if (!valid_name(name)) {
    fail("a name that cannot be stored: " + std::string(name));
    return id;
  }
  // Four entries of 128 bytes share a sector, hence the quarter.
  if (id >= kMaxSect / 4) {
    fail("too many entries for the format");
    return id;
  }
  if (id != kRoot) {
    // Only the root and storages not yet closed have a list. The id of a stream or of a closed
    // storage ends in the error.
    auto it = children_.find(parent);
    if (it == children_.end()) {
      fail("an entry without a storage");
      return id;
    }
    it->second.push_back({id, std::string(name)});
  }
  // The window is a whole number of sectors (8192 / 4 = 2048), so the flush empties dir_.
  // dir_base_ grows by the same count, and the `id` worked out above stays right.
  if (dir_.size() >= kDirWindow * kEntry) flush_directory();
  const std::size_t at = dir_.size();
  dir_.append(kEntry, '\0');
  for (std::size_t i = 0; i < name.size(); ++i) dir_[at + 2 * i] = name[i];
  // The length is in bytes and includes the closing NUL: the 10 characters of "Root Entry" give
  // 22. It is at most 64, so the high byte stays zero.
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
  // After an error open_ stays false, which makes append() and end_stream() do nothing.
  if (!error_.empty()) return;
  stream_ = id;
  open_ = true;
  big_ = false;
  pending_.clear();
  first_ = last_ = kEndOfChain;
}

// Bytes wait in pending_ while the stream is below 4096, because its final size decides between
// the mini stream and sectors of its own. The call that reaches 4096 sets big_ for the rest of the
// stream, and from then on pending_ keeps less than one sector between calls.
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
    // Fills pending_ up to a sector border; the outer modulo gives 0 when it already ends on one.
    // With 1000 bytes pending and 5000 arriving, 24 are taken and two sectors go out. Of the other
    // 4976 bytes nine sectors follow and 368 wait.
    const std::size_t take = std::min(bytes.size(), (kSector - pending_.size() % kSector) % kSector);
    pending_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    const std::size_t whole = pending_.size() / kSector * kSector;
    put_sectors(std::string_view(pending_).substr(0, whole));
    pending_.erase(0, whole);
  }
  // When the bytes ran out first, pending_ may hold a part of a sector, which the assign() below
  // would overwrite.
  if (bytes.empty()) return;
  // pending_ is empty here: whole sectors go out without a copy.
  const std::size_t whole = bytes.size() / kSector * kSector;
  put_sectors(bytes.substr(0, whole));
  pending_.assign(bytes.substr(whole));
}

// `data` must be a whole number of sectors, or fat_ and the bytes written would drift apart. Each
// new sector ends the chain until the next one is linked behind it, and last_ at kEndOfChain means
// that the stream has no sector yet.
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

// mini_tail_ must be exactly one full sector here. The mini stream has its own chain, as its
// sectors go out between those of big streams and the directory: after sector 5 the next may be 9,
// and then fat_[5] is 9.
void CompoundFile::put_mini_sector() {
  const auto s = static_cast<std::uint32_t>(fat_.size());
  fat_.push_back(kEndOfChain);
  if (mini_last_ == kEndOfChain) mini_first_ = s;
  else fat_[mini_last_] = s;
  mini_last_ = s;
  emit(mini_tail_);
  mini_tail_.clear();
}

void CompoundFile::end_stream() {
  if (!open_) return;
  open_ = false;
  if (!error_.empty()) return;
  std::uint32_t start = kEndOfChain;
  if (big_) {
    if (!pending_.empty()) {
      // The padding only fills the sector; size_ keeps the true length for the entry.
      pending_.resize(blocks(pending_.size(), kSector) * kSector, '\0');
      put_sectors(pending_);
    }
    start = first_;
  } else if (size_ > 0) {
    // One run of the mini stream, its MiniFAT entries consecutive.
    start = static_cast<std::uint32_t>(mini_sectors_);
    // With 10 mini sectors in use, a stream of 150 bytes starts at 10, takes 3 units, adds the
    // entries 11, 12 and kEndOfChain, and is padded to 192 bytes.
    const std::uint64_t units = blocks(size_, kMiniSector);
    for (std::uint64_t k = 1; k <= units; ++k)
      minifat_.push_back(k < units ? static_cast<std::uint32_t>(mini_sectors_ + k) : kEndOfChain);
    mini_sectors_ += units;
    pending_.resize(units * kMiniSector, '\0');
    std::string_view rest = pending_;
    while (!rest.empty()) {
      // A run may cross a sector border, so it is cut where mini_tail_ becomes full.
      const std::size_t take = std::min(rest.size(), kSector - mini_tail_.size());
      mini_tail_.append(rest.substr(0, take));
      rest.remove_prefix(take);
      if (mini_tail_.size() == kSector) put_mini_sector();
    }
  }
  pending_.clear();
  // An empty stream gets here with kEndOfChain as its start and a size of 0.
  patch32(stream_, kStart, start);
  patch32(stream_, kSize, static_cast<std::uint32_t>(size_));
}

// Ordering the children now frees their list early; finish() does the same for storages left open.
// Afterwards the storage takes no more entries.
void CompoundFile::close_storage(Id storage) {
  end_stream();
  auto it = children_.find(storage);
  if (it == children_.end() || !error_.empty()) return;
  order_children(storage, it->second);
  children_.erase(it);
}

// The sector is left as the end of a chain; linking it is up to the caller.
std::uint32_t CompoundFile::put_sector(std::string_view sector) {
  const auto s = static_cast<std::uint32_t>(fat_.size());
  fat_.push_back(kEndOfChain);
  emit(sector);
  return s;
}

// dir_sectors_ keeps the sector of each group of four entries, which patch() needs to find an
// entry that has left dir_. Moving dir_base_ on keeps ids valid across the flush.
void CompoundFile::flush_directory() {
  const std::size_t whole = dir_.size() / kSector * kSector;
  for (std::size_t at = 0; at < whole; at += kSector) {
    const std::uint32_t s = put_sector(std::string_view(dir_).substr(at, kSector));
    if (!dir_sectors_.empty()) fat_[dir_sectors_.back()] = s;
    dir_sectors_.push_back(s);
  }
  dir_.erase(0, whole);
  dir_base_ += static_cast<Id>(whole / kEntry);
}

void CompoundFile::patch(Id id, std::size_t field, std::string_view bytes) {
  if (id >= dir_base_) {
    dir_.replace((id - dir_base_) * kEntry + field, bytes.size(), bytes.data(), bytes.size());
    return;
  }
  if (!error_.empty()) return;
  // For id 6 in directory sector 20 and field 120 this is 21 * 512 + 2 * 128 + 120 = 11128. The
  // added 1 stands for the header.
  const std::uint64_t offset = (1 + static_cast<std::uint64_t>(dir_sectors_[id / 4])) * kSector + (id % 4) * kEntry + field;
  if (out_) {
    out_->replace(base_ + offset, bytes.size(), bytes.data(), bytes.size());
    return;
  }
  // Written already, or still in buffer_ (which holds the bytes from `buffered` on).
  const std::uint64_t buffered = written_ - buffer_.size();
  if (offset >= buffered) {
    buffer_.replace(offset - buffered, bytes.size(), bytes.data(), bytes.size());
    return;
  }
  // The bytes before `buffered` go to the file, and what is left belongs at the start of buffer_.
  const auto before = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), buffered - offset));
  write_at(offset, bytes.substr(0, before));
  if (before < bytes.size()) buffer_.replace(0, bytes.size() - before, bytes.data() + before, bytes.size() - before);
}

void CompoundFile::patch32(Id id, std::size_t field, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
                     static_cast<char>(v >> 24)};
  patch(id, field, std::string_view(b, 4));
}

bool CompoundFile::order_children(Id storage, std::vector<Child>& children) {
  if (children.empty()) return true;
  std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return name_less(a.name, b.name); });
  // Equal names are neighbours after sorting, so comparing each with the one before finds every
  // duplicate, also one that differs only in case.
  for (std::size_t k = 1; k < children.size(); ++k)
    if (!name_less(children[k - 1].name, children[k].name)) {
      fail("two entries named " + children[k].name);
      return false;
    }
  const std::size_t n = children.size();
  std::vector<std::size_t> left(n, kNone), right(n, kNone);
  std::vector<int> depths(n, 0);
  int max_depth = 0;
  const std::size_t top = build_tree(0, n, 0, left, right, depths, max_depth);
  // A tree is full when n + 1 is a power of two: for 7, 8 & 7 is 0 and all nodes are black. For 4,
  // 5 & 4 is not 0, and the deepest level turns red.
  const bool full = ((n + 1) & n) == 0;
  auto id = [&](std::size_t k) { return k == kNone ? kNoStream : children[k].id; };
  for (std::size_t k = 0; k < n; ++k) {
    // Color, left and right lie side by side in an entry.
    std::string links;
    links += static_cast<char>(!full && depths[k] == max_depth ? kRed : kBlack);
    put32(links, id(left[k]));
    put32(links, id(right[k]));
    patch(children[k].id, kColor, links);
  }
  patch32(storage, kChild, children[top].id);
  return true;
}

void CompoundFile::emit(std::string_view bytes) {
  if (!error_.empty()) return;
  if (out_) {
    out_->append(bytes);
    written_ += bytes.size();
    return;
  }
  // The buffer goes out before it would pass its limit, so that bytes reach the file in order. A
  // block as large as the limit then finds the buffer empty and is written directly.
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
  // buffer_ holds the last bytes counted in written_, so its place in the file is that much before
  // written_.
  write_at(written_ - buffer_.size(), buffer_);
  buffer_.clear();
}

void CompoundFile::write_at(std::uint64_t offset, std::string_view bytes) {
  if (!error_.empty()) return;
  if (const int e = pwrite_fully(fd_, bytes, offset)) {
    // Tells an error of writing apart from one in the content or the limits of the format.
    write_failed_ = true;
    fail(std::strerror(e));
  }
}

// `count` may exceed the number of ids; kFreeSect then fills the last sector of the table.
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
  // Set before the work, so a second call is refused even when the first one failed.
  finished_ = true;
  end_stream();
  for (auto& [id, children] : children_)
    if (error_.empty()) order_children(id, children);
  children_.clear();
  // The last part of the mini stream must be out before the root is patched, as it may be the
  // sector that sets mini_first_. mini_bytes leaves its padding out.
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
  patch32(kRoot, kStart, mini_sectors_ ? mini_first_ : kEndOfChain);
  patch32(kRoot, kSize, static_cast<std::uint32_t>(mini_bytes));

  // Directory, padded with empty records to whole sectors.
  while (dir_.size() % kSector) {
    const std::size_t at = dir_.size();
    dir_.append(kEntry, '\0');
    set32(dir_, at + kLeft, kNoStream);
    set32(dir_, at + kRight, kNoStream);
    set32(dir_, at + kChild, kNoStream);
  }
  flush_directory();
  const std::uint32_t dir_at = dir_sectors_.front();

  const std::uint64_t minifat_sectors = blocks(minifat_.size(), kIdsPerSector);
  std::uint32_t minifat_at = kEndOfChain;
  if (minifat_sectors) {
    // The table's own sectors enter fat_ before its bytes go out, and they are consecutive because
    // nothing else is emitted between them.
    minifat_at = static_cast<std::uint32_t>(fat_.size());
    for (std::uint64_t k = 0; k < minifat_sectors; ++k)
      fat_.push_back(k + 1 < minifat_sectors ? static_cast<std::uint32_t>(minifat_at + k + 1) : kEndOfChain);
    put_ids(minifat_, minifat_sectors * kIdsPerSector);
  }

  // The FAT maps itself and the DIFAT sectors too.
  const std::uint64_t content = fat_.size();
  std::uint64_t fat_sectors = 0, difat_sectors = 0;
  // Each table sector needs an entry too, so the counts are raised until they no longer change.
  // For 20000 content sectors the passes give 157 and 1, then 158 and 1, and the third confirms
  // them, as 20159 entries fit in 158 * 128 = 20224.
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
  // fat_ must have its final length before put_ids() writes it. From here on no sector may be
  // added except those already counted.
  fat_.insert(fat_.end(), fat_sectors, kFatSect);
  fat_.insert(fat_.end(), difat_sectors, kDifSect);
  put_ids(fat_, fat_sectors * kIdsPerSector);

  // DIFAT sectors: the FAT sectors past the header's 109, each sector ending in the next one's number.
  std::string difat;
  for (std::uint64_t d = 0; d < difat_sectors; ++d) {
    for (std::size_t k = 0; k < kIdsPerSector - 1; ++k) {
      // The first of these sectors lists FAT sectors 109 to 235, and the second begins at 236.
      const std::uint64_t f = kHeaderDifat + d * (kIdsPerSector - 1) + k;
      put32(difat, f < fat_sectors ? static_cast<std::uint32_t>(fat_at + f) : kFreeSect);
    }
    put32(difat, d + 1 < difat_sectors ? static_cast<std::uint32_t>(difat_at + d + 1) : kEndOfChain);
  }
  emit(difat);
  // In a small file the zeros from start() are still in buffer_. Flushed after the header, they
  // would overwrite it.
  flush();

  std::string header;
  header.append("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  header.append(16, '\0');
  put16(header, 0x003E);
  put16(header, 0x0003);
  put16(header, 0xFFFE);
  // Sector sizes are stored as powers of two: 2^9 is kSector and 2^6 is kMiniSector, so they must
  // change together.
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
  // The fields above take 76 bytes and these 109 numbers 436, which makes exactly one sector of
  // 512.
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

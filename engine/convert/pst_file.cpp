/*
 * Writes a PST file as one growing stream: blocks and B-tree leaf pages are placed at eof_ as they
 * come, and close() adds the index pages, the last allocation map and the header. Blocks go
 * through write_block_bytes() and allocate() to write_at(), which gathers them in buffer_; a
 * failed write sets failed_, reported by the next flush_buffer(). For a checkpoint, flush_index()
 * and flush_buffer() must come before state(), and restore() cuts both files back to the lengths
 * recorded. NodeRecord records the same calls without a file; write_into() replays them into a
 * File and turns step numbers into block ids.
 */
#include "convert/pst_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "base/fd_write.h"
#include "base/text_util.h"

namespace tamlo::convert::pst {

using nlohmann::json;

namespace {

// A threshold, not a cap: write_at() flushes once the buffer has reached 4 MiB, so it may run past
// that by the piece just added.
constexpr std::uint64_t kWriteBuffer = 4u << 20;

std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
// Reads what hex() wrote, so lower-case digits are expected: "1f" gives 1 << 4 | 15 = 31. An odd
// last digit is ignored.
std::string unhex(std::string_view text) {
  std::string out;
  auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(v(text[i]) << 4 | v(text[i + 1]));
  return out;
}
// Writes all of `bytes` at `at` (moved past what was written); 0, or the errno of
// the failure (ENOSPC for a write that took nothing).
int pwrite_all(int fd, std::string_view bytes, std::uint64_t& at) { return pwrite_fully(fd, bytes, at); }

}  // namespace

// Base64, because the allocation map is raw bytes and a JSON string must be valid UTF-8.
std::string to_text(std::string_view bytes) {
  std::string out;
  append_base64(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

std::string from_text(const std::string& text) {
  std::string out;
  append_base64_decoded(out, text);
  return out;
}

// Uses the saved errno_, since write_at() cannot report a failure itself and errno may have
// changed by the time flush_buffer() does.
std::string File::write_error() const { return "Cannot write: " + final_.string() + ": " + std::strerror(errno_); }

// Closes the descriptors but leaves both files in place, so that a later run can restore() them;
// removing them is up to drop() and drop_index().
File::~File() {
  if (fd_ >= 0) ::close(fd_);
  if (index_fd_ >= 0) ::close(index_fd_);
}

// Appends the leaf page references made since the last call, as records of 25 bytes: a tag, then
// key, bid and ib of 8 bytes each. logged_bbt_ and logged_nbt_ mark how far each list has been
// written, and state() stores these counts for restore() to check.
bool File::flush_index(std::string& error) {
  std::string rec;
  auto add = [&](char tag, const std::vector<PageRef>& refs, std::size_t& logged) {
    for (; logged < refs.size(); ++logged) {
      rec += tag;
      put64(rec, refs[logged].key);
      put64(rec, refs[logged].bid);
      put64(rec, refs[logged].ib);
    }
  };
  add('B', bbt_pages_, logged_bbt_);
  add('N', nbt_pages_, logged_nbt_);
  if (int e = pwrite_all(index_fd_, rec, index_length_)) {
    failed_ = true;
    errno_ = e;
    error = write_error();
    return false;
  }
  return true;
}

bool File::open(OutputContext& out, const fs::path& final_path, std::string display_name, std::string& error) {
  final_ = final_path;
  display_name_ = std::move(display_name);
  fd_ = out.open_temp(final_path, temp_, error);
  if (fd_ < 0) return false;
  // B-tree page references grow with the file; checkpoints keep them in a side
  // file that only grows, so a checkpoint writes what is new since the last one.
  fs::path index_final = final_path;
  index_final += ".index";
  index_fd_ = out.open_temp(index_final, index_temp_, error);
  if (index_fd_ < 0) return false;
  // Sixteen random bytes appended to uid_; state() carries them along so that a resumed file keeps
  // its identity.
  std::random_device rd;
  for (int i = 0; i < 16; ++i) uid_ += static_cast<char>(rd() & 0xff);
  // The bytes before the first region stay zeros until close() writes the header. Data may start
  // once the region's own map pages are past, hence eof_ is set after them.
  start_region(0);
  eof_ = region_data_start(0);
  return true;
}

std::uint64_t BlockSink::write_data(std::string_view data) {
  if (data.size() <= kMaxBlockData) return write_block(data);  // no gathering for one block
  return write_data_pieces([data](const std::function<void(std::string_view)>& out) { out(data); });
}

// Cuts the pieces into blocks of kMaxBlockData, however the producer splits them. Were the limit
// 10, pieces of 4 and 13 bytes would give blocks of 10 (4 + 6) and 7. A piece need not outlive the
// call it is passed in.
std::uint64_t BlockSink::write_data_pieces(const Producer& produce) {
  std::vector<std::uint64_t> bids;
  std::vector<std::uint32_t> sizes;
  auto put = [&](std::string_view bytes) {
    bids.push_back(write_block(bytes));
    sizes.push_back(static_cast<std::uint32_t>(bytes.size()));
  };
  // Whole blocks go straight from the piece; only a block cut across pieces is gathered.
  std::string block;
  produce([&](std::string_view piece) {
    while (!piece.empty()) {
      if (block.empty() && piece.size() >= kMaxBlockData) {
        put(piece.substr(0, kMaxBlockData));
        piece.remove_prefix(kMaxBlockData);
        continue;
      }
      const std::size_t take = std::min(piece.size(), kMaxBlockData - block.size());
      block.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (block.size() == kMaxBlockData) {
        put(block);
        block.clear();
      }
    }
  });
  // The last, shorter block; data of no bytes still gets one empty block, so that there is an id
  // to return.
  if (!block.empty() || bids.empty()) put(block);
  return write_tree(bids, sizes);
}

// Block ids count up in steps of 4, with bit 1 set for internal blocks: with next_bid_ at 5, a
// data block gets 20 and an internal one 22. Ids therefore rise in writing order, which keeps
// bbt_pending_ and its leaves sorted by key without a sort. A caller that already has the checksum
// passes it in crc.
std::uint64_t File::write_block_bytes(std::string_view data, bool internal, const std::uint32_t* crc) {
  std::uint64_t bid = (next_bid_++) * 4 | (internal ? 2 : 0);
  std::uint64_t size = block_size(data.size());
  // A trial run hands out ids as a real one would but writes nothing and adds no B-tree entry;
  // end_measure() takes the ids back.
  if (measuring_) {
    // The block, its share of a B-tree leaf page and of the allocation maps.
    measured_ += size + kPageSize / kBbtLeafMax + size / 400;
    return bid;
  }
  std::uint64_t ib = allocate(size, 64);
  write_at(ib, make_block(data, bid, ib, crc ? *crc : crc32(data.data(), data.size())));
  bbt_pending_.push_back({bid, ib, static_cast<std::uint16_t>(data.size())});
  if (bbt_pending_.size() == kBbtLeafMax) flush_bbt_leaf();
  return bid;
}

// Returns one id that stands for all the blocks. A single block stands for itself; up to kPer go
// under one XBLOCK; more need a second level. Were kPer 1000, 2500 blocks would make XBLOCKs of
// 1000, 1000 and 500 ids, and an XXBLOCK listing those three with the total byte count. The two
// vectors run in parallel, sizes[i] belonging to bids[i].
std::uint64_t File::write_tree(const std::vector<std::uint64_t>& bids, const std::vector<std::uint32_t>& sizes) {
  if (bids.size() == 1) return bids[0];
  constexpr std::size_t kPer = (kMaxBlockData - 8) / 8;
  auto xblock = [&](std::uint8_t level, const std::vector<std::uint64_t>& ids, std::uint64_t bytes) {
    std::string b;
    b += '\x01';
    b += static_cast<char>(level);
    put16(b, static_cast<std::uint16_t>(ids.size()));
    put32(b, static_cast<std::uint32_t>(bytes));
    for (std::uint64_t id : ids) put64(b, id);
    return write_block_bytes(b, true);
  };
  std::uint64_t total = 0;
  for (std::uint32_t n : sizes) total += n;
  if (bids.size() <= kPer) return xblock(1, bids, total);
  // Groups of data blocks under XBLOCKs, under one XXBLOCK.
  std::vector<std::uint64_t> upper;
  for (std::size_t i = 0; i < bids.size(); i += kPer) {
    std::size_t end = std::min(bids.size(), i + kPer);
    std::vector<std::uint64_t> group(bids.begin() + i, bids.begin() + end);
    std::uint64_t bytes = 0;
    for (std::size_t j = i; j < end; ++j) bytes += sizes[j];
    upper.push_back(xblock(1, group, bytes));
  }
  return xblock(2, upper, total);
}

// Between this and end_measure() the same writing calls add up their size in measured_. There is
// one set of saved counters, so measurements cannot be nested.
void File::begin_measure() {
  measuring_ = true;
  measured_ = 0;
  saved_ = {next_bid_, next_sub_, next_message_};
}

// Puts the counters back, so that the real write afterwards hands out the same ids as the trial.
std::uint64_t File::end_measure() {
  measuring_ = false;
  next_bid_ = saved_[0];
  next_sub_ = static_cast<std::uint32_t>(saved_[1]);
  next_message_ = static_cast<std::uint32_t>(saved_[2]);
  return measured_;
}

// close() extends the file to the end of a whole region, so a size limit has to be rounded down to
// a region boundary: 3.5 spans past kFirstAMap gives the start of region 3. A limit that does not
// reach past region 0 gives the place where data begins, leaving no room for any.
std::uint64_t File::usable_end(std::uint64_t limit) {
  if (limit <= region_start(1)) return region_data_start(0);
  return region_start((limit - kFirstAMap) / kAMapSpan);
}

// Bytes to keep free for what is still to be written at the end. For 10 folders and 1000 open rows
// that is 49152 + 9000 + 40960 = 99112, plus the pages; both page divisions round down, and 8
// pages are added whatever the counts.
std::uint64_t File::closing_estimate(std::size_t folders, std::size_t open_rows) const {
  return 49152 + open_rows * 9 + folders * 4096 + (page_refs() / kIndexMax + nbt_low_.size() / kNbtLeafMax + 8) * kPageSize;
}

// Needs a list opened by begin_subnodes(), as it adds to the innermost one. The number comes from
// next_sub_, which goes on counting across lists.
std::uint32_t File::add_subnode(std::uint64_t bid_data, std::uint64_t bid_sub, std::uint32_t type) {
  std::uint32_t nid = make_nid(next_sub_++, type);
  subs_.back().push_back({nid, bid_data, bid_sub});
  return nid;
}

void File::add_fixed_subnode(std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub) {
  subs_.back().push_back({nid, bid_data, bid_sub});
}

// Closes the innermost list and writes it as leaf blocks, returning the id of the block to refer
// to, or 0 when the list is empty and no block is written.
std::uint64_t File::end_subnodes() {
  std::vector<Sub> list = std::move(subs_.back());
  subs_.pop_back();
  if (list.empty()) return 0;
  // Fixed ids may be added in any order among the counted ones, while readers look entries up by
  // ascending nid.
  std::sort(list.begin(), list.end(), [](const Sub& a, const Sub& b) { return a.nid < b.nid; });
  constexpr std::size_t kLeaf = (kMaxBlockData - 8) / 24, kIndex = (kMaxBlockData - 8) / 16;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> leaves;
  for (std::size_t i = 0; i < list.size(); i += kLeaf) {
    std::string b;
    std::size_t n = std::min(kLeaf, list.size() - i);
    b += '\x02';
    b += '\x00';
    put16(b, static_cast<std::uint16_t>(n));
    put32(b, 0);
    for (std::size_t j = i; j < i + n; ++j) {
      put64(b, list[j].nid);
      put64(b, list[j].bid_data);
      put64(b, list[j].bid_sub);
    }
    leaves.emplace_back(list[i].nid, write_block_bytes(b, true));
  }
  // One leaf serves as the whole tree; an index block, holding the first nid and the block id of
  // each leaf, is needed from two on.
  if (leaves.size() == 1) return leaves[0].second;
  std::string b;
  std::size_t n = std::min(kIndex, leaves.size());
  b += '\x02';
  b += '\x01';
  put16(b, static_cast<std::uint16_t>(n));
  put32(b, 0);
  for (std::size_t j = 0; j < n; ++j) {
    put64(b, leaves[j].first);
    put64(b, leaves[j].second);
  }
  return write_block_bytes(b, true);
}

// Node ids below the first message index, whatever their type bits, wait in memory and are sorted
// by close(). The others are written a leaf at a time in the order they arrive, so they must come
// in ascending nid order or the tree would not be sorted.
void File::add_node(std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub, std::uint32_t parent) {
  NbtEntry e{nid, parent, bid_data, bid_sub};
  if (nid < make_nid(kFirstMessageIndex, 0)) {
    nbt_low_.push_back(e);
    return;
  }
  nbt_pending_.push_back(e);
  if (nbt_pending_.size() == kNbtLeafMax) flush_nbt_leaf();
}

// Finishes the file under its temporary name and syncs it; the rename is left to the caller. The
// order matters: all pages must be allocated before the last map is written, and the header needs
// the roots, the end and the free count that result from this.
bool File::close(std::string& error) {
  // Node B-tree: folders and fixed nodes first, then the streamed message leaves.
  std::sort(nbt_low_.begin(), nbt_low_.end(), [](const NbtEntry& a, const NbtEntry& b) { return a.nid < b.nid; });
  if (!nbt_pending_.empty()) flush_nbt_leaf();
  std::vector<PageRef> nbt_refs;
  for (std::size_t i = 0; i < nbt_low_.size(); i += kNbtLeafMax) {
    std::vector<NbtEntry> chunk(nbt_low_.begin() + i, nbt_low_.begin() + std::min(nbt_low_.size(), i + kNbtLeafMax));
    nbt_refs.push_back(write_page(nbt_leaf_body(chunk), kPageNbt, chunk[0].nid));
  }
  // Low nids first, then the message leaves, so the keys rise across both groups as build_index()
  // needs.
  nbt_refs.insert(nbt_refs.end(), nbt_pages_.begin(), nbt_pages_.end());
  PageRef nbt_root = build_index(nbt_refs, kPageNbt);
  if (!bbt_pending_.empty()) flush_bbt_leaf();
  PageRef bbt_root = build_index(bbt_pages_, kPageBbt);
  // The file ends at the end of its last allocation region.
  std::uint64_t last = region_of(eof_ - 1);
  finish_region();
  std::uint64_t file_end = region_start(last + 1);
  // One zero byte at the very end stretches the file over the unused rest of the region.
  if (file_end > eof_) write_at(file_end - 1, std::string(1, '\0'));
  write_header(file_end, region_start(last), nbt_root, bbt_root);
  if (!flush_buffer(error)) return false;
  if (::fdatasync(fd_) != 0 || ::close(fd_) != 0) {
    fd_ = -1;
    error = "Cannot write: " + final_.string() + ": " + std::strerror(errno);
    return false;
  }
  fd_ = -1;
  return true;
}

// On failure the buffer and its position stay as they were. Even when this write succeeds the
// result is false if an earlier one failed, because write_at() and allocate() report nothing
// themselves.
bool File::flush_buffer(std::string& error) {
  std::uint64_t at = buffer_at_;
  if (int e = pwrite_all(fd_, buffer_, at)) {
    failed_ = true;
    errno_ = e;
    error = write_error();
    return false;
  }
  buffer_at_ = at;
  buffer_.clear();
  if (failed_) error = write_error();
  return !failed_;
}

// Changes the remembered names alone and touches no file: temp_ and index_temp_ are what state()
// saves and drop() removes, final_ appears in error messages.
void File::set_names(fs::path temp, fs::path final_path, fs::path index) {
  temp_ = std::move(temp);
  final_ = std::move(final_path);
  index_temp_ = std::move(index);
}

void File::drop(OutputContext& out) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  out.remove_file(temp_);
  drop_index(out);
}

// Can be called by itself after close(), when the finished PST no longer needs the side file. An
// empty name means that there is no index to remove.
void File::drop_index(OutputContext& out) {
  if (index_fd_ >= 0) ::close(index_fd_);
  index_fd_ = -1;
  if (!index_temp_.empty()) out.remove_file(index_temp_);
}

// Describes the file as it will be on disk once both flushes are done: Length counts buffered
// bytes too, and the page references are given as counts since the index file holds them. Open
// subnode lists and next_sub_ are not included, so a checkpoint belongs between messages, not
// inside one.
json File::state() const {
  json bbt = json::array(), nbt = json::array(), low = json::array();
  for (const BbtEntry& e : bbt_pending_) bbt.push_back({e.bid, e.ib, e.cb});
  for (const NbtEntry& e : nbt_pending_) nbt.push_back({e.nid, e.bid_data, e.bid_sub, e.parent});
  for (const NbtEntry& e : nbt_low_) low.push_back({e.nid, e.bid_data, e.bid_sub, e.parent});
  return {{"Temp", temp_.string()}, {"Final", final_.string()}, {"Name", display_name_}, {"Uid", hex(uid_)},
          {"Length", buffer_at_ + buffer_.size()}, {"Eof", eof_}, {"NextBid", next_bid_},
          {"NextPage", next_page_}, {"NextFolder", next_folder_}, {"NextMessage", next_message_},
          {"Region", region_}, {"AMap", to_text(amap_)}, {"FreeDone", free_done_}, {"BbtPending", bbt},
          {"NbtPending", nbt}, {"NbtLow", low}, {"Index", index_temp_.string()},
          {"IndexLength", index_length_}, {"BbtPages", logged_bbt_}, {"NbtPages", logged_nbt_}};
}

// Expects a fresh File, as the lists are appended to. The index is read back first, then the PST
// is cut to the recorded length, which discards whatever was written after the checkpoint.
bool File::restore(OutputContext& out, const json& s, std::string& error) {
  temp_ = s.at("Temp").get<std::string>();
  final_ = s.at("Final").get<std::string>();
  display_name_ = s.at("Name").get<std::string>();
  uid_ = unhex(s.at("Uid").get<std::string>());
  std::uint64_t length = s.at("Length").get<std::uint64_t>();
  eof_ = s.at("Eof").get<std::uint64_t>();
  next_bid_ = s.at("NextBid").get<std::uint64_t>();
  next_page_ = s.at("NextPage").get<std::uint64_t>();
  next_folder_ = s.at("NextFolder").get<std::uint32_t>();
  next_message_ = s.at("NextMessage").get<std::uint32_t>();
  region_ = s.at("Region").get<std::uint64_t>();
  amap_ = from_text(s.at("AMap").get<std::string>());
  free_done_ = s.at("FreeDone").get<std::uint64_t>();
  using U = std::uint64_t;
  using N = std::uint32_t;
  for (auto& e : s.at("BbtPending")) bbt_pending_.push_back({e[0].get<U>(), e[1].get<U>(), e[2].get<std::uint16_t>()});
  // The saved order is nid, data, subnodes, parent, while NbtEntry has the parent second, hence
  // index 3 before 1 and 2.
  for (auto& e : s.at("NbtPending")) nbt_pending_.push_back({e[0].get<N>(), e[3].get<N>(), e[1].get<U>(), e[2].get<U>()});
  for (auto& e : s.at("NbtLow")) nbt_low_.push_back({e[0].get<N>(), e[3].get<N>(), e[1].get<U>(), e[2].get<U>()});
  index_temp_ = s.at("Index").get<std::string>();
  index_length_ = s.at("IndexLength").get<std::uint64_t>();
  {
    index_fd_ = out.open_existing(index_temp_, O_RDWR);
    std::string rec(static_cast<std::size_t>(index_length_), '\0');
    std::size_t got = 0;
    while (index_fd_ >= 0 && got < rec.size()) {
      ssize_t n = ::pread(index_fd_, rec.data() + got, rec.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Records appended after the checkpoint are cut off; left in place, they would follow the ones
    // the resumed run appends from index_length_. A file that is too short sets no errno, so EIO
    // stands in when errno is 0.
    if (index_fd_ < 0 || got != rec.size() || ::ftruncate(index_fd_, static_cast<off_t>(index_length_)) != 0) {
      error = "Cannot continue " + out.absolute(index_temp_).string() + ": " + std::strerror(errno ? errno : EIO);
      return false;
    }
    auto r64 = [&](std::size_t at) {
      std::uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(rec[at + i]);
      return v;
    };
    for (std::size_t at = 0; at + 25 <= rec.size(); at += 25) {
      PageRef r{r64(at + 1), r64(at + 9), r64(at + 17)};
      (rec[at] == 'B' ? bbt_pages_ : nbt_pages_).push_back(r);
    }
    logged_bbt_ = bbt_pages_.size();
    logged_nbt_ = nbt_pages_.size();
    // Guards against an index that has the right length but a different mix of records than the
    // checkpoint counted.
    if (logged_bbt_ != s.at("BbtPages").get<std::size_t>() || logged_nbt_ != s.at("NbtPages").get<std::size_t>()) {
      error = "Cannot continue the PST: its index does not match the checkpoint";
      return false;
    }
  }
  fd_ = out.open_existing(temp_, O_WRONLY);
  if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    error = "Cannot continue " + out.absolute(temp_).string() + ": " + std::strerror(errno);
    return false;
  }
  buffer_at_ = length;
  // Bytes between the durable length and the logical end (alignment gaps) are zeros.
  return true;
}

// Takes any position. Bytes before buffer_at_ are already out of the buffer and are overwritten in
// the file directly, as happens with an allocation map or the header; the rest goes into the
// buffer, with zeros filling any gap.
void File::write_at(std::uint64_t pos, std::string_view bytes) {
  if (pos < buffer_at_) {
    std::size_t before = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), buffer_at_ - pos));
    std::uint64_t at = pos;
    if (int e = pwrite_all(fd_, bytes.substr(0, before), at)) {
      failed_ = true;
      errno_ = e;
      return;
    }
    bytes.remove_prefix(before);
    pos += before;
    if (bytes.empty()) return;
  }
  std::size_t off = static_cast<std::size_t>(pos - buffer_at_);
  if (buffer_.size() < off + bytes.size()) buffer_.resize(off + bytes.size(), '\0');
  std::memcpy(buffer_.data() + off, bytes.data(), bytes.size());
  if (buffer_.size() >= kWriteBuffer) {
    // The message is dropped here because failed_ and errno_ keep the failure for the next caller
    // that can report it.
    std::string ignored;
    flush_buffer(ignored);
  }
}

// place() may move past the end of the current region. Each region left behind is then finished
// before the next one starts, since amap_ holds the map of one region at a time and mark() works
// relative to region_. Space skipped for alignment stays unmarked and counts as free.
std::uint64_t File::allocate(std::uint64_t size, std::uint64_t align) {
  std::uint64_t pos = place(eof_, size, align);
  std::uint64_t k = region_of(pos);
  while (region_ < k) {
    finish_region();
    start_region(region_ + 1);
  }
  mark(pos, size);
  eof_ = pos + size;
  return pos;
}

// One bit per 64 bytes, highest bit first, with a part-used unit counted as used. For 100 bytes at
// offset 128 of the region, from is 2 and to is (228 + 63) / 64 = 4, so units 2 and 3 set 0x30 in
// byte 0.
void File::mark(std::uint64_t pos, std::uint64_t size) {
  std::uint64_t from = (pos - region_start(region_)) / 64, to = (pos + size - region_start(region_) + 63) / 64;
  for (std::uint64_t u = from; u < to; ++u) amap_[u / 8] = static_cast<char>(amap_[u / 8] | (0x80 >> (u % 8)));
}

void File::start_region(std::uint64_t k) {
  region_ = k;
  amap_.assign(496, '\0');
  std::vector<std::uint8_t> pages = region_map_pages(k);
  mark(region_start(k), pages.size() * kPageSize);
  // Starts at 1 because page 0 is the allocation map, whose bits keep changing until
  // finish_region() writes it; its space is marked above all the same.
  for (std::size_t i = 1; i < pages.size(); ++i) {
    std::uint64_t ib = region_start(k) + i * kPageSize;
    // Page and free maps are no longer used by readers: all pages allocated, no free runs recorded.
    std::string body(496, pages[i] == kPagePMap ? '\xff' : '\0');
    write_at(ib, make_page(body, pages[i], ib, ib));
  }
}

// Must run once per region, as it adds the region's free bytes to the total for the header. The
// map has 496 * 8 = 3968 units; with 3000 used, 968 * 64 = 61952 bytes are added.
void File::finish_region() {
  std::uint64_t ib = region_start(region_);
  write_at(ib, make_page(amap_, kPageAMap, ib, ib));
  std::uint64_t used = 0;
  for (unsigned char c : amap_) used += static_cast<std::uint64_t>(__builtin_popcount(c));
  free_done_ += (496 * 8 - used) * 64;
}

// B-tree pages take ids from their own counter and get no entry in the block B-tree, so
// flush_bbt_leaf() can write one without adding to the list it is flushing.
PageRef File::write_page(const std::string& body, std::uint8_t type, std::uint64_t key) {
  std::uint64_t bid = next_page_++ * 4;
  std::uint64_t ib = allocate(kPageSize, kPageSize);
  write_at(ib, make_page(body, type, bid, ib));
  return {key, bid, ib};
}

void File::flush_bbt_leaf() {
  bbt_pages_.push_back(write_page(bbt_leaf_body(bbt_pending_), kPageBbt, bbt_pending_[0].bid));
  bbt_pending_.clear();
}

void File::flush_nbt_leaf() {
  nbt_pages_.push_back(write_page(nbt_leaf_body(nbt_pending_), kPageNbt, nbt_pending_[0].nid));
  nbt_pending_.clear();
}

// Builds levels upwards until one page is left, the root; a single leaf is its own root. Were
// kIndexMax 20, 450 leaves would give 23, then 2, then 1 page. The references must be in key
// order, since the first key of a chunk becomes the key of its page.
PageRef File::build_index(std::vector<PageRef> refs, std::uint8_t type) {
  if (refs.empty()) {
    // An empty tree is one empty leaf.
    std::string body = type == kPageBbt ? bbt_leaf_body({}) : nbt_leaf_body({});
    return write_page(body, type, 0);
  }
  std::uint8_t level = 1;
  while (refs.size() > 1) {
    std::vector<PageRef> upper;
    for (std::size_t i = 0; i < refs.size(); i += kIndexMax) {
      std::vector<PageRef> chunk(refs.begin() + i, refs.begin() + std::min(refs.size(), i + kIndexMax));
      upper.push_back(write_page(index_body(chunk, level), type, chunk[0].key));
    }
    refs = std::move(upper);
    ++level;
  }
  return refs[0];
}

void File::write_header(std::uint64_t file_end, std::uint64_t amap_last, const PageRef& nbt, const PageRef& bbt) {
  std::string h;
  h += "!BDN";
  put32(h, 0);  // partial checksum, below
  h += "SM";
  put16(h, 23);  // Unicode
  put16(h, 19);
  h += '\x01';
  h += '\x01';
  put32(h, 0);
  put32(h, 0);
  put64(h, 0);  // bidUnused
  put64(h, next_page_ * 4);
  put32(h, 1);  // dwUnique
  // Next free index per node type.
  for (std::uint32_t t = 0; t < 32; ++t) {
    std::uint32_t index = 0x400;
    // The four node types of a folder share one index, so they share one counter here.
    if (t == kNidFolder || t == kNidHierarchy || t == kNidContents || t == kNidAssocContents) index = next_folder_;
    if (t == kNidMessage) index = next_message_;
    if (t == kNidInternal) index = 0x400;
    put32(h, index);
  }
  put64(h, 0);  // qwUnused
  // ROOT
  put32(h, 0);
  put64(h, file_end);
  put64(h, amap_last);
  put64(h, free_done_);
  put64(h, 0);  // page map free bytes
  put64(h, nbt.bid);
  put64(h, nbt.ib);
  put64(h, bbt.bid);
  put64(h, bbt.ib);
  h += '\x02';  // the allocation maps are valid
  h += '\0';
  put16(h, 0);
  put32(h, 0);  // dwAlign
  h.append(128, '\xff');  // rgbFM
  h.append(128, '\xff');  // rgbFP
  h += '\x80';
  h += '\0';  // no encoding
  put16(h, 0);
  put64(h, next_bid_ * 4);
  put32(h, 0);  // full checksum, below
  h.append(3, '\0');
  h += '\0';
  h.append(32, '\0');
  // Both checksums come last, once all fields are filled in. They start at byte 8, and the longer
  // range ends at 8 + 516 = 524, just before the full checksum, so neither covers a checksum
  // field.
  set32(h, 4, crc32(h.data() + 8, 471));
  set32(h, 524, crc32(h.data() + 8, 516));
  write_at(0, h);
}

// The id returned is the step's number counted from 1, which leaves 0 to mean no block, as it does
// in a File.
std::uint64_t NodeRecord::add(Step step) {
  steps_.push_back(std::move(step));
  return steps_.size();
}

std::uint64_t NodeRecord::write_block(std::string_view data) {
  // Copies the data and computes its checksum now, so the replay in write_into() need not go over
  // the bytes again for it.
  return add({Step::Block, std::string(data), crc32(data.data(), data.size()), {}, {}, 0});
}

std::uint64_t NodeRecord::write_tree(const std::vector<std::uint64_t>& bids, const std::vector<std::uint32_t>& sizes) {
  return add({Step::Tree, {}, 0, bids, sizes, 0});
}

std::uint32_t NodeRecord::add_subnode(std::uint64_t bid_data, std::uint64_t bid_sub, std::uint32_t type) {
  const std::uint32_t nid = make_nid(next_sub_++, type);
  add({Step::Subnode, {}, 0, {bid_data, bid_sub}, {}, nid});
  return nid;
}

void NodeRecord::begin_subnodes() { add({Step::Begin, {}, 0, {}, {}, 0}); }

void NodeRecord::add_fixed_subnode(std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub) {
  add({Step::FixedSubnode, {}, 0, {bid_data, bid_sub}, {}, nid});
}

std::uint64_t NodeRecord::end_subnodes() { return add({Step::End, {}, 0, {}, {}, 0}); }

// Replays the steps in order and returns the real id for each step number, so the caller can look
// up the ids it was given. With next_bid_ at 5, two blocks and a tree over them return {0, 20, 24,
// 30}. Steps that yield no block keep 0.
std::vector<std::uint64_t> NodeRecord::write_into(File& file) const {
  std::vector<std::uint64_t> real(steps_.size() + 1, 0);
  std::vector<std::uint64_t> ids;
  for (std::size_t k = 0; k < steps_.size(); ++k) {
    const Step& s = steps_[k];
    ids.clear();
    // An id refers to an earlier step, so its real value is already known; real[0] is 0, which
    // carries "none" through unchanged.
    for (std::uint64_t id : s.ids) ids.push_back(real[id]);
    switch (s.kind) {
      case Step::Block: real[k + 1] = file.write_block_bytes(s.data, false, &s.crc); break;
      case Step::Tree: real[k + 1] = file.write_tree(ids, s.sizes); break;
      case Step::Begin: file.begin_subnodes(); break;
      // The file counts its subnode ids as the record did.
      case Step::Subnode: file.add_subnode(ids[0], ids[1], s.nid & 0x1F); break;
      case Step::FixedSubnode: file.add_fixed_subnode(s.nid, ids[0], ids[1]); break;
      case Step::End: real[k + 1] = file.end_subnodes(); break;
    }
  }
  return real;
}

}  // namespace tamlo::convert::pst

// PST: one Unicode personal folders file per mailbox (or several parts with
// --split-resultant-pst true --max-pst-size <MB>), written front to back under
// a temporary name: blocks are appended as messages come, B-tree leaf pages as
// they fill, and only what the closing structures need stays in memory (page
// references, the current folder's row ids and its open heap page). Closing a
// part writes the folders, their tables, the upper B-tree levels, the
// allocation maps and the header, then renames the file.
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <random>

#include "convert/mapi_props.h"
#include "convert/pst_format.h"
#include "base/fd_write.h"
#include "convert/format_writer.h"
#include "mail/mime_summary.h"

namespace tamlo::convert {
namespace {

using namespace pst;
using nlohmann::json;

constexpr std::uint32_t kNidStore = 0x21, kNidNameMap = 0x61, kNidRoot = 0x122;
constexpr std::uint32_t kNidHierarchyTemplate = 0x60D, kNidContentsTemplate = 0x60E, kNidAssocTemplate = 0x60F;
constexpr std::uint32_t kNidAttachmentTable = 0x671, kNidRecipientTable = 0x692;
constexpr std::uint32_t kFirstFolderIndex = 0x400;   // folders and their tables
constexpr std::uint32_t kFirstMessageIndex = 0x100000;  // messages, above every folder id (a million folders)
constexpr std::size_t kMaxTableText = 255;            // UTF-16 units of text kept in contents rows
constexpr std::uint64_t kWriteBuffer = 4u << 20;

const std::vector<std::uint32_t> kHierarchyColumns = {0x3001001F, 0x36020003, 0x36030003, 0x360A000B,
                                                      0x3613001F, 0x67F20003, 0x67F30003};
const std::vector<std::uint32_t> kContentsColumns = {0x00170003, 0x001A001F, 0x0037001F, 0x00390040, 0x0042001F,
                                                     0x0E03001F, 0x0E04001F, 0x0E060040, 0x0E070003, 0x0E080003,
                                                     0x30080040, 0x67F20003, 0x67F30003};
const std::vector<std::uint32_t> kAssocColumns = {0x001A001F, 0x30080040, 0x67F20003, 0x67F30003};
const std::vector<std::uint32_t> kRecipientColumns = {0x0C150003, 0x0FFE0003, 0x30000003, 0x3001001F, 0x3002001F,
                                                      0x3003001F, 0x39000003, 0x39FE001F, 0x3A20001F, 0x5FF6001F,
                                                      0x67F20003, 0x67F30003};
const std::vector<std::uint32_t> kAttachmentColumns = {0x0E200003, 0x3704001F, 0x37050003, 0x3707001F,
                                                       0x370B0003, 0x67F20003, 0x67F30003};

Value text_value(std::uint32_t id, std::string_view utf8) {
  Value v;
  v.tag = id << 16 | 0x001F;
  v.data = mapi::utf16le(utf8);
  return v;
}
Value int_value(std::uint32_t id, std::uint32_t n) {
  Value v;
  v.tag = id << 16 | 0x0003;
  v.fixed = n;
  return v;
}
Value bool_value(std::uint32_t id, bool b) {
  Value v;
  v.tag = id << 16 | 0x000B;
  v.fixed = b ? 1 : 0;
  return v;
}
Value binary_value(std::uint32_t id, std::string bytes) {
  Value v;
  v.tag = id << 16 | 0x0102;
  v.data = std::move(bytes);
  return v;
}

// A list's values for writing, their bytes moved out of the list (bodies and attachments
// are held once); a long body left in its part is converted to UTF-16 as it is written.
std::vector<Value> take_values(mapi::PropertyList& list) {
  std::vector<Value> out;
  for (mapi::Property& p : list.release()) {
    Value v;
    v.tag = p.tag;
    v.fixed = p.value;
    if (!p.by_reference) {
      v.data = std::move(p.data);
    } else if (GMimePart* part = p.part) {
      v.produce = [part](const std::function<void(std::string_view)>& out) {
        mapi::Utf16Pieces text(out);
        read_part_text(part, [&text](std::string_view piece) {
          text.add(piece);
          return true;
        });
        text.finish();
      };
    } else if (p.type() == mapi::kUnicode) {
      v.data = mapi::utf16le(p.source);
    } else {
      v.data = std::string(p.source);
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
// Writes all of `bytes` at `at` (moved past what was written); 0, or the errno of
// the failure (ENOSPC for a write that took nothing).
int pwrite_all(int fd, std::string_view bytes, std::uint64_t& at) { return pwrite_fully(fd, bytes, at); }

std::string unhex(std::string_view text) {
  std::string out;
  auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(v(text[i]) << 4 | v(text[i + 1]));
  return out;
}
std::string b64(std::string_view bytes) {
  gchar* s = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(s);
  g_free(s);
  return out;
}
std::string unb64(const std::string& text) {
  gsize n = 0;
  guchar* d = g_base64_decode(text.c_str(), &n);
  std::string out(reinterpret_cast<const char*>(d), n);
  g_free(d);
  return out;
}

// Row ids as runs (first, step, count): a folder's messages have evenly spaced ids.
json id_runs(const std::vector<std::uint32_t>& ids) {
  json runs = json::array();
  std::size_t i = 0;
  while (i < ids.size()) {
    std::size_t j = i + 1;
    std::int64_t step = j < ids.size() ? static_cast<std::int64_t>(ids[j]) - ids[i] : 0;
    while (j < ids.size() && static_cast<std::int64_t>(ids[j]) - ids[j - 1] == step) ++j;
    runs.push_back({ids[i], step, j - i});
    i = j;
  }
  return runs;
}
std::vector<std::uint32_t> from_runs(const json& runs) {
  std::vector<std::uint32_t> ids;
  for (auto& r : runs) {
    std::int64_t first = r[0].get<std::int64_t>(), step = r[1].get<std::int64_t>();
    std::size_t count = r[2].get<std::size_t>();
    for (std::size_t k = 0; k < count; ++k) ids.push_back(static_cast<std::uint32_t>(first + step * static_cast<std::int64_t>(k)));
  }
  return ids;
}

// A folder as one part holds it.
struct PartFolder {
  std::string id, name;
  std::uint32_t nid = 0, parent = 0;
  std::uint32_t count = 0;
  std::vector<std::uint32_t> children;  // indexes into the part's folders
  bool contents_written = false;
};

// One PST file being written.
class PstPart : public NodeSink {
 public:
  ~PstPart() override {
    if (fd_ >= 0) ::close(fd_);
    if (index_fd_ >= 0) ::close(index_fd_);
  }

  // Appends the page references made since the last call to the side file.
  bool flush_index(std::string& error) {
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

  bool open(OutputContext& out, const fs::path& final_path, std::string display_name, std::string& error) {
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
    std::random_device rd;
    for (int i = 0; i < 16; ++i) uid_ += static_cast<char>(rd() & 0xff);
    start_region(0);
    eof_ = region_data_start(0);
    return true;
  }

  // ---- blocks and pages ----

  std::uint64_t write_block_bytes(std::string_view data, bool internal) {
    std::uint64_t bid = (next_bid_++) * 4 | (internal ? 2 : 0);
    std::uint64_t size = block_size(data.size());
    if (measuring_) {
      // The block, its share of a B-tree leaf page and of the allocation maps.
      measured_ += size + kPageSize / kBbtLeafMax + size / 400;
      return bid;
    }
    std::uint64_t ib = allocate(size, 64);
    write_at(ib, make_block(data, bid, ib));
    bbt_pending_.push_back({bid, ib, static_cast<std::uint16_t>(data.size())});
    if (bbt_pending_.size() == kBbtLeafMax) flush_bbt_leaf();
    return bid;
  }

  std::uint64_t write_block(std::string_view data) override { return write_block_bytes(data, false); }

  std::uint64_t write_data(std::string_view data) override {
    if (data.size() <= kMaxBlockData) return write_block_bytes(data, false);  // no gathering for one block
    return write_data_pieces([data](const std::function<void(std::string_view)>& out) { out(data); });
  }

  std::uint64_t write_data_pieces(const Producer& produce) override {
    std::vector<std::uint64_t> bids;
    std::vector<std::uint32_t> sizes;
    auto put = [&](std::string_view bytes) {
      bids.push_back(write_block_bytes(bytes, false));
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
    if (!block.empty() || bids.empty()) put(block);
    return write_tree(bids, sizes);
  }

  std::uint64_t write_tree(const std::vector<std::uint64_t>& bids, const std::vector<std::uint32_t>& sizes) override {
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

  // A dry run: blocks are counted, not written, and ids are given back after.
  void begin_measure() {
    measuring_ = true;
    measured_ = 0;
    saved_ = {next_bid_, next_sub_, next_message_};
  }
  std::uint64_t end_measure() {
    measuring_ = false;
    next_bid_ = saved_[0];
    next_sub_ = static_cast<std::uint32_t>(saved_[1]);
    next_message_ = static_cast<std::uint32_t>(saved_[2]);
    return measured_;
  }
  // The last byte a part may use below `limit` bytes: files end on an allocation region's end.
  static std::uint64_t usable_end(std::uint64_t limit) {
    if (limit <= region_start(1)) return region_data_start(0);
    return region_start((limit - kFirstAMap) / kAMapSpan);
  }
  // What closing the part adds: the open contents table, folders and their
  // tables, fixed nodes, the rest of the B-trees.
  std::uint64_t closing_estimate(std::size_t folders, std::size_t open_rows) const {
    return 49152 + open_rows * 9 + folders * 4096 + (page_refs() / kIndexMax + nbt_low_.size() / kNbtLeafMax + 8) * kPageSize;
  }

  // ---- subnodes ----

  void begin_subnodes() { subs_.emplace_back(); }
  std::uint32_t add_subnode(std::uint64_t bid_data, std::uint64_t bid_sub, std::uint32_t type) override {
    std::uint32_t nid = make_nid(next_sub_++, type);
    subs_.back().push_back({nid, bid_data, bid_sub});
    return nid;
  }
  void add_fixed_subnode(std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub) {
    subs_.back().push_back({nid, bid_data, bid_sub});
  }
  // Writes the innermost list of subnodes; gives its id, 0 for none.
  std::uint64_t end_subnodes() {
    std::vector<Sub> list = std::move(subs_.back());
    subs_.pop_back();
    if (list.empty()) return 0;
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
  void reset_subnode_ids() { next_sub_ = 1; }

  // ---- nodes ----

  void add_node(std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub, std::uint32_t parent) {
    NbtEntry e{nid, parent, bid_data, bid_sub};
    if (nid < make_nid(kFirstMessageIndex, 0)) {
      nbt_low_.push_back(e);
      return;
    }
    nbt_pending_.push_back(e);
    if (nbt_pending_.size() == kNbtLeafMax) flush_nbt_leaf();
  }

  // Folder ids stay below every message id: their node leaves are written last, before the messages' in order.
  std::uint32_t new_folder_nid() { return make_nid(next_folder_++, kNidFolder); }
  std::uint32_t new_message_nid() { return make_nid(next_message_++, kNidMessage); }

  // ---- closing ----

  bool close(std::string& error) {
    // Node B-tree: folders and fixed nodes first, then the streamed message leaves.
    std::sort(nbt_low_.begin(), nbt_low_.end(), [](const NbtEntry& a, const NbtEntry& b) { return a.nid < b.nid; });
    if (!nbt_pending_.empty()) flush_nbt_leaf();
    std::vector<PageRef> nbt_refs;
    for (std::size_t i = 0; i < nbt_low_.size(); i += kNbtLeafMax) {
      std::vector<NbtEntry> chunk(nbt_low_.begin() + i, nbt_low_.begin() + std::min(nbt_low_.size(), i + kNbtLeafMax));
      nbt_refs.push_back(write_page(nbt_leaf_body(chunk), kPageNbt, chunk[0].nid));
    }
    nbt_refs.insert(nbt_refs.end(), nbt_pages_.begin(), nbt_pages_.end());
    PageRef nbt_root = build_index(nbt_refs, kPageNbt);
    if (!bbt_pending_.empty()) flush_bbt_leaf();
    PageRef bbt_root = build_index(bbt_pages_, kPageBbt);
    // The file ends at the end of its last allocation region.
    std::uint64_t last = region_of(eof_ - 1);
    finish_region();
    std::uint64_t file_end = region_start(last + 1);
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

  bool flush_buffer(std::string& error) {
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

  // A closed part known only by its names (restored from a checkpoint, waiting for its rename).
  void set_names(fs::path temp, fs::path final_path, fs::path index) {
    temp_ = std::move(temp);
    final_ = std::move(final_path);
    index_temp_ = std::move(index);
  }
  const fs::path& index_temp() const { return index_temp_; }
  bool failed() const { return failed_; }
  std::string write_error() const { return "Cannot write: " + final_.string() + ": " + std::strerror(errno_); }
  std::uint64_t eof() const { return eof_; }
  const fs::path& temp() const { return temp_; }
  const fs::path& final_path() const { return final_; }
  const std::string& uid() const { return uid_; }
  const std::string& display_name() const { return display_name_; }
  std::size_t page_refs() const { return bbt_pages_.size() + nbt_pages_.size(); }
  void drop(OutputContext& out) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    out.remove_file(temp_);
    drop_index(out);
  }
  void drop_index(OutputContext& out) {
    if (index_fd_ >= 0) ::close(index_fd_);
    index_fd_ = -1;
    if (!index_temp_.empty()) out.remove_file(index_temp_);
  }

  json state() const {
    json bbt = json::array(), nbt = json::array(), low = json::array();
    for (const BbtEntry& e : bbt_pending_) bbt.push_back({e.bid, e.ib, e.cb});
    for (const NbtEntry& e : nbt_pending_) nbt.push_back({e.nid, e.bid_data, e.bid_sub, e.parent});
    for (const NbtEntry& e : nbt_low_) low.push_back({e.nid, e.bid_data, e.bid_sub, e.parent});
    return {{"Temp", temp_.string()}, {"Final", final_.string()}, {"Name", display_name_}, {"Uid", hex(uid_)},
            {"Length", buffer_at_ + buffer_.size()}, {"Eof", eof_}, {"NextBid", next_bid_},
            {"NextPage", next_page_}, {"NextFolder", next_folder_}, {"NextMessage", next_message_},
            {"Region", region_}, {"AMap", b64(amap_)}, {"FreeDone", free_done_}, {"BbtPending", bbt},
            {"NbtPending", nbt}, {"NbtLow", low}, {"Index", index_temp_.string()},
            {"IndexLength", index_length_}, {"BbtPages", logged_bbt_}, {"NbtPages", logged_nbt_}};
  }

  bool restore(OutputContext& out, const json& s, std::string& error) {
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
    amap_ = unb64(s.at("AMap").get<std::string>());
    free_done_ = s.at("FreeDone").get<std::uint64_t>();
    using U = std::uint64_t;
    using N = std::uint32_t;
    for (auto& e : s.at("BbtPending")) bbt_pending_.push_back({e[0].get<U>(), e[1].get<U>(), e[2].get<std::uint16_t>()});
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

 private:
  struct Sub {
    std::uint32_t nid;
    std::uint64_t bid_data, bid_sub;
  };

  void write_at(std::uint64_t pos, std::string_view bytes) {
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
      std::string ignored;
      flush_buffer(ignored);
    }
  }

  // Room for `size` bytes at the end, skipping map pages; marks it allocated.
  std::uint64_t allocate(std::uint64_t size, std::uint64_t align) {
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

  void mark(std::uint64_t pos, std::uint64_t size) {
    std::uint64_t from = (pos - region_start(region_)) / 64, to = (pos + size - region_start(region_) + 63) / 64;
    for (std::uint64_t u = from; u < to; ++u) amap_[u / 8] = static_cast<char>(amap_[u / 8] | (0x80 >> (u % 8)));
  }

  void start_region(std::uint64_t k) {
    region_ = k;
    amap_.assign(496, '\0');
    std::vector<std::uint8_t> pages = region_map_pages(k);
    mark(region_start(k), pages.size() * kPageSize);
    for (std::size_t i = 1; i < pages.size(); ++i) {
      std::uint64_t ib = region_start(k) + i * kPageSize;
      // Page and free maps are no longer used by readers: all pages allocated, no free runs recorded.
      std::string body(496, pages[i] == kPagePMap ? '\xff' : '\0');
      write_at(ib, make_page(body, pages[i], ib, ib));
    }
  }

  void finish_region() {
    std::uint64_t ib = region_start(region_);
    write_at(ib, make_page(amap_, kPageAMap, ib, ib));
    std::uint64_t used = 0;
    for (unsigned char c : amap_) used += static_cast<std::uint64_t>(__builtin_popcount(c));
    free_done_ += (496 * 8 - used) * 64;
  }

  PageRef write_page(const std::string& body, std::uint8_t type, std::uint64_t key) {
    std::uint64_t bid = next_page_++ * 4;
    std::uint64_t ib = allocate(kPageSize, kPageSize);
    write_at(ib, make_page(body, type, bid, ib));
    return {key, bid, ib};
  }

  void flush_bbt_leaf() {
    bbt_pages_.push_back(write_page(bbt_leaf_body(bbt_pending_), kPageBbt, bbt_pending_[0].bid));
    bbt_pending_.clear();
  }
  void flush_nbt_leaf() {
    nbt_pages_.push_back(write_page(nbt_leaf_body(nbt_pending_), kPageNbt, nbt_pending_[0].nid));
    nbt_pending_.clear();
  }

  PageRef build_index(std::vector<PageRef> refs, std::uint8_t type) {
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

  void write_header(std::uint64_t file_end, std::uint64_t amap_last, const PageRef& nbt, const PageRef& bbt) {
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
    set32(h, 4, crc32(h.data() + 8, 471));
    set32(h, 524, crc32(h.data() + 8, 516));
    write_at(0, h);
  }

  int fd_ = -1;
  fs::path temp_, final_;
  int index_fd_ = -1;
  fs::path index_temp_;
  std::uint64_t index_length_ = 0;
  std::size_t logged_bbt_ = 0, logged_nbt_ = 0;
  std::string display_name_, uid_;
  std::string buffer_;
  std::uint64_t buffer_at_ = 0;
  std::uint64_t eof_ = 0;
  bool failed_ = false;
  int errno_ = 0;
  std::uint64_t next_bid_ = 1, next_page_ = 1;
  std::uint32_t next_folder_ = kFirstFolderIndex, next_message_ = kFirstMessageIndex;
  std::uint64_t region_ = 0;
  std::string amap_;
  std::uint64_t free_done_ = 0;
  std::vector<BbtEntry> bbt_pending_;
  std::vector<PageRef> bbt_pages_;
  std::vector<NbtEntry> nbt_pending_, nbt_low_;
  std::vector<PageRef> nbt_pages_;
  std::vector<std::vector<Sub>> subs_;
  std::uint32_t next_sub_ = 1;
  bool measuring_ = false;
  std::uint64_t measured_ = 0;
  std::array<std::uint64_t, 3> saved_{};
};

std::string entry_id(const std::string& uid, std::uint32_t nid) {
  std::string e(4, '\0');
  e += uid;
  put32(e, nid);
  return e;
}

std::string truncated_utf16(const std::string& s) {
  return s.size() > kMaxTableText * 2 ? s.substr(0, kMaxTableText * 2) : s;
}

class PstWriter : public FormatWriter {
 public:
  std::string_view extension() const override { return ".pst"; }
  // A longer plain body is read from its part in blocks as it is written, never held whole.
  std::uint64_t long_text_limit() const override { return 1u << 20; }

  bool begin_folder(const FolderInfo& folder, OutputContext& out, std::string& error) override {
    known_[folder.id] = folder;
    current_ = folder.id;
    if (!part_ && !open_part(out, folder, error)) return false;
    return enter_folder(folder.id);
  }

  WriteOutcome write_message(const MessageView& m, const FolderInfo& folder, OutputContext& out) override {
    std::string error;
    if (!part_) {
      known_[folder.id] = folder;
      current_ = folder.id;
      if (!open_part(out, folder, error) || !enter_folder(folder.id)) return WriteOutcome::fatal(std::move(error));
    }
    bool oversize = false;
    if (limit_) {
      // A dry run of the message gives its size; a part that cannot take it and
      // still close under the limit is closed first.
      part_->begin_measure();
      write_one(m, true);
      std::uint64_t size = part_->end_measure();
      auto fits = [&] {
        std::uint64_t end = PstPart::usable_end(limit_);
        std::uint64_t need = part_->eof() + size + part_->closing_estimate(folders_.size(), contents_ ? contents_->rows() + 1 : 1);
        return need <= end;
      };
      if (messages_in_part_ > 0 && (force_roll_ || !fits())) {
        force_roll_ = false;
        if (!roll(out, error)) return WriteOutcome::fatal(std::move(error));
      }
      oversize = !fits();
    }
    write_one(m, false);
    if (part_->failed()) return WriteOutcome::fatal(part_->write_error());
    ++messages_in_part_;
    if (out.options().save_attachments_separately && !m.attachments.empty()) {
      // The message is in the PST either way: a file that cannot be saved is a warning.
      std::string why;
      out.save_attachments(m, folder.relative_dir, out.message_stem(m), why);
      if (!why.empty()) error = why;
    }
    if (oversize) {
      // Written all the same, alone in its part: counted, and named in Errors.
      error = "The message is larger than the PST size limit and was written alone into " +
              part_->final_path().string();
      force_roll_ = true;
    }
    return WriteOutcome::written(std::move(error));
  }

  bool end_folder(const FolderInfo& folder, OutputContext&, std::string&) override {
    if (part_ && contents_) close_contents();
    (void)folder;
    return true;
  }

  bool finish(OutputContext& out, std::string& error) override {
    if (!part_) return commit_pending(out, error);
    if (contents_) close_contents();
    if (!close_part(error)) return false;
    return commit_pending(out, error);
  }

  bool flush(std::string& error) override {
    if (!part_) return true;
    return part_->flush_buffer(error) && part_->flush_index(error);
  }

  json save_state() const override {
    if (!part_) return nullptr;
    json folders = json::array();
    for (const PartFolder& f : folders_)
      folders.push_back({{"Id", f.id}, {"Name", f.name}, {"Nid", f.nid}, {"Parent", f.parent}, {"Count", f.count},
                         {"Children", f.children}, {"Written", f.contents_written}});
    json known = json::object();
    for (auto& [id, f] : known_)
      known[id] = {{"Name", f.display_name}, {"Dir", f.relative_dir.string()}, {"Count", f.message_count}};
    json pending = json::array();
    for (const auto& p : pending_)
      pending.push_back({p->temp().string(), p->final_path().string(), p->index_temp().string()});
    json s = {{"Part", part_->state()}, {"Pending", pending}, {"PartNumber", part_number_}, {"Folders", folders}, {"Known", known},
              {"Current", current_}, {"InPart", messages_in_part_}, {"Limit", limit_}, {"Stem", stem_},
              {"ForceRoll", force_roll_}};
    if (contents_) {
      TableContext::State t = contents_->state();
      json pages = json::array();
      s["Contents"] = {{"Folder", contents_folder_},
                       {"First", b64(t.heap.first)},
                       {"FirstAllocs", t.heap.first_allocs},
                       {"Page", b64(t.heap.current)},
                       {"PageAllocs", t.heap.current_allocs},
                       {"PageIndex", t.heap.current_index},
                       {"Levels", t.heap.levels},
                       {"Rows", b64(t.row_buffer)},
                       {"RowBlocks", t.row_blocks},
                       {"HeapPages", t.heap_pages},
                       {"HeapSizes", t.heap_sizes},
                       {"RowSizes", t.row_sizes},
                       {"RowIds", id_runs(t.row_ids)}};
    }
    return s;
  }

  bool restore(const json& s, OutputContext& out, std::string& error) override {
    if (!s.is_object()) return true;
    try {
      part_ = std::make_unique<PstPart>();
      if (!part_->restore(out, s.at("Part"), error)) return false;
      part_number_ = s.at("PartNumber").get<int>();
      for (auto& p : s.at("Pending")) {
        pending_.push_back(std::make_unique<PstPart>());
        pending_.back()->set_names(p[0].get<std::string>(), p[1].get<std::string>(), p[2].get<std::string>());
      }
      limit_ = s.at("Limit").get<std::uint64_t>();
      stem_ = s.at("Stem").get<std::string>();
      current_ = s.at("Current").get<std::string>();
      messages_in_part_ = s.at("InPart").get<std::uint64_t>();
      force_roll_ = s.at("ForceRoll").get<bool>();
      for (auto& [id, f] : s.at("Known").items()) {
        FolderInfo info;
        info.id = id;
        info.display_name = f.at("Name").get<std::string>();
        info.relative_dir = f.at("Dir").get<std::string>();
        info.message_count = f.at("Count").get<std::int64_t>();
        known_[id] = info;
      }
      for (auto& f : s.at("Folders")) {
        PartFolder p;
        p.id = f.at("Id");
        p.name = f.at("Name");
        p.nid = f.at("Nid");
        p.parent = f.at("Parent");
        p.count = f.at("Count");
        p.children = f.at("Children").get<std::vector<std::uint32_t>>();
        p.contents_written = f.at("Written");
        folder_index_[p.id] = folders_.size();
        folders_.push_back(std::move(p));
      }
      if (s.contains("Contents")) {
        const json& c = s.at("Contents");
        contents_folder_ = c.at("Folder").get<std::size_t>();
        part_->reset_subnode_ids();
        contents_ = std::make_unique<TableContext>(kContentsColumns, *part_, true);
        TableContext::State t;
        t.heap.first = unb64(c.at("First"));
        t.heap.first_allocs = c.at("FirstAllocs").get<std::vector<std::uint16_t>>();
        t.heap.current = unb64(c.at("Page"));
        t.heap.current_allocs = c.at("PageAllocs").get<std::vector<std::uint16_t>>();
        t.heap.current_index = c.at("PageIndex").get<std::size_t>();
        t.heap.levels = c.at("Levels").get<std::vector<std::uint8_t>>();
        t.row_buffer = unb64(c.at("Rows"));
        t.row_blocks = c.at("RowBlocks").get<std::vector<std::uint64_t>>();
        t.heap_pages = c.at("HeapPages").get<std::vector<std::uint64_t>>();
        t.heap_sizes = c.at("HeapSizes").get<std::vector<std::uint32_t>>();
        t.row_ids = from_runs(c.at("RowIds"));
        t.row_sizes = c.at("RowSizes").get<std::vector<std::uint32_t>>();
        contents_->restore(t);
      }
    } catch (const std::exception& e) {
      error = std::string("Cannot continue the PST: ") + e.what();
      return false;
    }
    return true;
  }

  void abandon(OutputContext& out) override {
    if (part_) part_->drop(out);
    part_.reset();
    for (auto& p : pending_) p->drop(out);
    pending_.clear();
  }

 private:
  bool open_part(OutputContext& out, const FolderInfo& folder, std::string& error) {
    if (stem_.empty()) {
      auto first = folder.relative_dir.begin();
      stem_ = first == folder.relative_dir.end() ? std::string("Mailbox") : first->string();
      const json& raw = out.options().raw;
      if (raw.value("split-resultant-pst", "") == "true") {
        std::string mb = raw.value("max-pst-size", "");
        char* end = nullptr;
        unsigned long long n = std::strtoull(mb.c_str(), &end, 10);
        if (!mb.empty() && end && *end == '\0' && n > 0) limit_ = n * 1024ull * 1024ull;
      }
    }
    ++part_number_;
    fs::path path = out.unique_path(fs::path(), stem_, ".pst");
    std::string name = part_number_ == 1 ? stem_ : stem_ + " (" + std::to_string(part_number_) + ")";
    part_ = std::make_unique<PstPart>();
    if (!part_->open(out, path, name, error)) return false;
    folders_.clear();
    folder_index_.clear();
    messages_in_part_ = 0;
    // The IPM subtree is the part's first folder.
    PartFolder top;
    top.id = "";
    top.name = "Top of Personal Folders";
    top.nid = part_->new_folder_nid();
    top.parent = kNidRoot;
    folder_index_[top.id] = 0;
    folders_.push_back(top);
    return true;
  }

  // Creates the folder (and any folder above it that the part lacks) and starts its contents table.
  bool enter_folder(const std::string& id) {
    std::size_t index = ensure_folder(id);
    if (contents_ && contents_folder_ == index) return true;
    if (contents_) close_contents();
    part_->reset_subnode_ids();
    contents_ = std::make_unique<TableContext>(kContentsColumns, *part_, true);
    contents_folder_ = index;
    return true;
  }

  std::size_t ensure_folder(const std::string& id) {
    auto it = folder_index_.find(id);
    if (it != folder_index_.end()) return it->second;
    std::size_t slash = id.rfind('/');
    std::size_t parent = slash == std::string::npos ? 0 : ensure_folder(id.substr(0, slash));
    PartFolder f;
    f.id = id;
    auto k = known_.find(id);
    if (k != known_.end()) {
      f.name = k->second.display_name;
    } else {
      // A folder without messages of its own: its name from a known descendant's path.
      std::size_t depth = static_cast<std::size_t>(std::count(id.begin(), id.end(), '/'));
      for (auto& [kid, info] : known_) {
        if (kid.rfind(id + "/", 0) != 0) continue;
        auto c = info.relative_dir.begin();
        for (std::size_t i = 0; i < depth && c != info.relative_dir.end(); ++i) ++c;
        if (c != info.relative_dir.end()) f.name = c->string();
        break;
      }
      if (f.name.empty()) f.name = "Folder";
    }
    f.nid = part_->new_folder_nid();
    f.parent = folders_[parent].nid;
    std::size_t index = folders_.size();
    folders_[parent].children.push_back(static_cast<std::uint32_t>(index));
    folder_index_[id] = index;
    folders_.push_back(std::move(f));
    return index;
  }

  void close_contents() {
    PartFolder& f = folders_[contents_folder_];
    part_->begin_subnodes();
    std::uint64_t data = contents_->finish();
    std::uint64_t sub = part_->end_subnodes();
    part_->add_node((f.nid & ~0x1Fu) | kNidContents, data, sub, 0);
    f.contents_written = true;
    contents_.reset();
  }

  // Writes one message, or with `measure` only counts what it would write.
  void write_one(const MessageView& m, bool measure) {
    PstPart& p = *part_;
    PartFolder& folder = folders_[contents_folder_];
    std::uint32_t nid = p.new_message_nid();
    p.reset_subnode_ids();
    p.begin_subnodes();  // the message's subnodes

    // Attachments: one object each, and their table.
    std::vector<std::pair<std::uint32_t, std::vector<Value>>> attachment_rows;
    const std::vector<mapi::OutlookAttachment> parts = mapi::outlook_attachments(m);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      mapi::PropertyList props = mapi::attachment_properties(parts[i], static_cast<std::uint32_t>(i));
      std::vector<Value> values = take_values(props);
      std::vector<Value> row;
      for (const Value& v : values)
        if (v.tag != 0x37010102) row.push_back(v);
      p.begin_subnodes();
      std::uint64_t data = write_property_context(std::move(values), p);
      std::uint64_t sub = p.end_subnodes();
      std::uint32_t anid = p.add_subnode(data, sub, kNidAttachment);
      attachment_rows.emplace_back(anid, std::move(row));
    }
    if (!attachment_rows.empty()) {
      p.begin_subnodes();
      TableContext table(kAttachmentColumns, p, false);
      for (auto& [anid, row] : attachment_rows) table.add_row(anid, row);
      std::uint64_t data = table.finish();
      std::uint64_t sub = p.end_subnodes();
      p.add_fixed_subnode(kNidAttachmentTable, data, sub);
    }
    // Recipients live in their table's rows.
    {
      std::vector<mapi::PropertyList> recipients = mapi::recipient_properties(m);
      p.begin_subnodes();
      TableContext table(kRecipientColumns, p, false);
      for (std::size_t i = 0; i < recipients.size(); ++i) {
        std::optional<Value> display;
        if (const mapi::Property* name = recipients[i].find(0x3001001F)) {
          display.emplace();
          display->tag = 0x5FF6001F;
          display->data = name->data;
        }
        std::vector<Value> row = take_values(recipients[i]);
        if (display) row.push_back(std::move(*display));
        table.add_row(static_cast<std::uint32_t>(i), row);
      }
      std::uint64_t data = table.finish();
      std::uint64_t sub = p.end_subnodes();
      p.add_fixed_subnode(kNidRecipientTable, data, sub);
    }
    mapi::PropertyList props = mapi::message_properties(m, true);
    std::vector<Value> values = take_values(props);
    std::vector<Value> row;
    for (const Value& v : values) {
      if (!std::binary_search(kContentsColumns.begin(), kContentsColumns.end(), v.tag)) continue;
      Value c;
      c.tag = v.tag;
      c.fixed = v.fixed;
      if (is_variable_type(c.type())) c.data = truncated_utf16(v.data);
      row.push_back(std::move(c));
    }
    std::uint64_t data = write_property_context(std::move(values), p);
    std::uint64_t sub = p.end_subnodes();
    if (measure) return;
    p.add_node(nid, data, sub, folder.nid);

    contents_->add_row(nid, row);
    ++folder.count;
  }

  bool roll(OutputContext& out, std::string& error) {
    if (contents_) close_contents();
    if (!close_part(error)) return false;
    FolderInfo info = known_.count(current_) ? known_[current_] : FolderInfo{};
    info.id = current_;
    if (!open_part(out, info, error)) return false;
    return enter_folder(current_);
  }

  // Writes the folders and fixed nodes, closes the file and keeps it for renaming.
  bool close_part(std::string& error) {
    PstPart& p = *part_;
    const std::string& uid = p.uid();
    auto node = [&](std::uint32_t nid, std::uint64_t data, std::uint64_t sub, std::uint32_t parent) {
      p.add_node(nid, data, sub, parent);
    };
    auto table = [&](const std::vector<std::uint32_t>& columns,
                     const std::vector<std::pair<std::uint32_t, std::vector<Value>>>& rows, std::uint32_t nid) {
      p.reset_subnode_ids();
      p.begin_subnodes();
      TableContext t(columns, p, false);
      for (auto& [id, values] : rows) t.add_row(id, values);
      std::uint64_t data = t.finish();
      std::uint64_t sub = p.end_subnodes();
      node(nid, data, sub, 0);
    };
    auto pc = [&](std::vector<Value> values, std::uint32_t nid, std::uint32_t parent) {
      p.reset_subnode_ids();
      p.begin_subnodes();
      std::uint64_t data = write_property_context(std::move(values), p);
      std::uint64_t sub = p.end_subnodes();
      node(nid, data, sub, parent);
    };
    auto folder_values = [&](const PartFolder& f, bool with_class) {
      std::vector<Value> v{text_value(0x3001, f.name), int_value(0x3602, f.count), int_value(0x3603, 0),
                           bool_value(0x360A, !f.children.empty())};
      if (with_class) v.push_back(text_value(0x3613, "IPF.Note"));
      return v;
    };
    // The store.
    pc({binary_value(0x0FF9, uid), text_value(0x3001, p.display_name()), int_value(0x340D, 0x00040000),
        int_value(0x35DF, 0x1), binary_value(0x35E0, entry_id(uid, folders_[0].nid)), int_value(0x67FF, 0)},
       kNidStore, 0);
    // The named-property map, with the one name readers expect a map to hold
    // (the account name of the common property set).
    {
      static const unsigned char kCommon[16] = {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
      std::string guids(reinterpret_cast<const char*>(kCommon), 16);
      std::string entry;
      put32(entry, 0x8580);
      put16(entry, 3 << 1);  // the first GUID of the stream, a numeric name
      put16(entry, 0);       // property 0x8000
      std::uint32_t bucket = (0x8580u ^ (3u << 1)) % 251;
      pc({int_value(0x0001, 251), binary_value(0x0002, guids), binary_value(0x0003, entry),
          binary_value(0x0004, std::string(4, '\0')),
          binary_value(static_cast<std::uint16_t>(0x1000 + bucket), entry)},
         kNidNameMap, 0);
    }
    // The root folder holds the IPM subtree.
    pc({int_value(0x3602, 0), int_value(0x3603, 0), bool_value(0x360A, true)}, kNidRoot, kNidRoot);
    table(kHierarchyColumns, {{folders_[0].nid, folder_values(folders_[0], false)}}, kNidRoot + 0xB);
    table(kContentsColumns, {}, kNidRoot + 0xC);
    table(kAssocColumns, {}, kNidRoot + 0xD);
    // Templates of the tables.
    table(kHierarchyColumns, {}, kNidHierarchyTemplate);
    table(kContentsColumns, {}, kNidContentsTemplate);
    table(kAssocColumns, {}, kNidAssocTemplate);
    table(kAttachmentColumns, {}, kNidAttachmentTable);
    table(kRecipientColumns, {}, kNidRecipientTable);
    // The folders.
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      const PartFolder& f = folders_[i];
      pc(folder_values(f, i != 0), f.nid, f.parent);
      std::vector<std::pair<std::uint32_t, std::vector<Value>>> rows;
      for (std::uint32_t c : f.children) rows.emplace_back(folders_[c].nid, folder_values(folders_[c], true));
      std::uint32_t base = f.nid & ~0x1Fu;
      table(kHierarchyColumns, rows, base | kNidHierarchy);
      if (!f.contents_written) table(kContentsColumns, {}, base | kNidContents);
      table(kAssocColumns, {}, base | kNidAssocContents);
    }
    if (!p.close(error)) return false;
    pending_.push_back(std::move(part_));
    return true;
  }

  bool commit_pending(OutputContext& out, std::string& error) {
    for (auto& p : pending_) {
      if (!out.commit_temp(p->temp(), p->final_path(), error)) return false;
      p->drop_index(out);
    }
    pending_.clear();
    return true;
  }

  std::unique_ptr<PstPart> part_;
  std::vector<std::unique_ptr<PstPart>> pending_;  // closed parts not renamed yet
  int part_number_ = 0;
  std::uint64_t limit_ = 0;
  std::string stem_;
  std::map<std::string, FolderInfo> known_;
  std::string current_;
  std::vector<PartFolder> folders_;
  std::map<std::string, std::size_t> folder_index_;
  std::unique_ptr<TableContext> contents_;
  std::size_t contents_folder_ = 0;
  std::uint64_t messages_in_part_ = 0;
  bool force_roll_ = false;
};

const WriterRegistration registration("PST", [] { return std::make_unique<PstWriter>(); });

}  // namespace
}  // namespace tamlo::convert

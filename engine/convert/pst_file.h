// A Unicode PST file written front to back under a temporary name: the node
// and block layer over the building blocks of pst_format.h. Blocks are appended
// as they come and B-tree leaf pages as they fill; only what the closing
// structures need stays in memory (page references, pending leaf entries, the
// current allocation map). close() writes the upper B-tree levels, the last
// allocation map and the header. Checkpoints record the file's durable length
// and this state; page references go to a side file that only grows.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "convert/format_writer.h"
#include "convert/pst_format.h"

namespace tamlo::convert::pst {

inline constexpr std::uint32_t kFirstFolderIndex = 0x400;      // folders and their tables
inline constexpr std::uint32_t kFirstMessageIndex = 0x100000;  // messages, above every folder id (a million folders)

// Bytes in a checkpoint's text (Base64), and back.
std::string to_text(std::string_view bytes);
std::string from_text(const std::string& text);

// Data of any size as one block, or as blocks under a tree: the cutting every
// sink of a file shares, so data recorded away from the file is cut as the file
// would cut it.
class BlockSink : public NodeSink {
 public:
  std::uint64_t write_data(std::string_view data) final;
  std::uint64_t write_data_pieces(const Producer& produce) final;
};

class File : public BlockSink {
 public:
  File() = default;
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Appends the page references made since the last call to the side file.
  bool flush_index(std::string& error);

  bool open(OutputContext& out, const fs::path& final_path, std::string display_name, std::string& error);

  // ---- blocks and pages ----

  // `crc`: the checksum of `data` when it is known already.
  std::uint64_t write_block_bytes(std::string_view data, bool internal, const std::uint32_t* crc = nullptr);

  std::uint64_t write_block(std::string_view data) override { return write_block_bytes(data, false); }

  std::uint64_t write_tree(const std::vector<std::uint64_t>& bids, const std::vector<std::uint32_t>& sizes) override;

  // A dry run: blocks are counted, not written, and ids are given back after.
  void begin_measure();
  std::uint64_t end_measure();
  // The last byte a part may use below `limit` bytes: files end on an allocation region's end.
  static std::uint64_t usable_end(std::uint64_t limit);
  // What closing the part adds: the open contents table, folders and their
  // tables, fixed nodes, the rest of the B-trees.
  std::uint64_t closing_estimate(std::size_t folders, std::size_t open_rows) const;

  // ---- subnodes ----

  void begin_subnodes() { subs_.emplace_back(); }
  std::uint32_t add_subnode(std::uint64_t bid_data, std::uint64_t bid_sub, std::uint32_t type) override;
  void add_fixed_subnode(std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub);
  // Writes the innermost list of subnodes; gives its id, 0 for none.
  std::uint64_t end_subnodes();
  void reset_subnode_ids() { next_sub_ = 1; }

  // ---- nodes ----

  void add_node(std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub, std::uint32_t parent);

  // Folder ids stay below every message id: their node leaves are written last, before the messages' in order.
  std::uint32_t new_folder_nid() { return make_nid(next_folder_++, kNidFolder); }
  std::uint32_t new_message_nid() { return make_nid(next_message_++, kNidMessage); }

  // ---- closing ----

  bool close(std::string& error);

  bool flush_buffer(std::string& error);

  // A closed part known only by its names (restored from a checkpoint, waiting for its rename).
  void set_names(fs::path temp, fs::path final_path, fs::path index);
  const fs::path& index_temp() const { return index_temp_; }
  bool failed() const { return failed_; }
  std::string write_error() const;
  std::uint64_t eof() const { return eof_; }
  const fs::path& temp() const { return temp_; }
  const fs::path& final_path() const { return final_; }
  const std::string& uid() const { return uid_; }
  const std::string& display_name() const { return display_name_; }
  std::size_t page_refs() const { return bbt_pages_.size() + nbt_pages_.size(); }
  void drop(OutputContext& out);
  void drop_index(OutputContext& out);

  nlohmann::json state() const;

  bool restore(OutputContext& out, const nlohmann::json& s, std::string& error);

 private:
  struct Sub {
    std::uint32_t nid;
    std::uint64_t bid_data, bid_sub;
  };

  void write_at(std::uint64_t pos, std::string_view bytes);

  // Room for `size` bytes at the end, skipping map pages; marks it allocated.
  std::uint64_t allocate(std::uint64_t size, std::uint64_t align);

  void mark(std::uint64_t pos, std::uint64_t size);

  void start_region(std::uint64_t k);

  void finish_region();

  PageRef write_page(const std::string& body, std::uint8_t type, std::uint64_t key);

  void flush_bbt_leaf();
  void flush_nbt_leaf();

  PageRef build_index(std::vector<PageRef> refs, std::uint8_t type);

  void write_header(std::uint64_t file_end, std::uint64_t amap_last, const PageRef& nbt, const PageRef& bbt);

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

// The data of one node made away from its file (on a worker): its blocks, with
// their checksums, and the trees and subnode lists over them, recorded in the
// order they were made under stand-in ids. write_into() then makes them in a
// file in that order, which gives the file the bytes that making them there
// would have given. Subnode ids are the file's own: they count from 1 in a
// node, as after File::reset_subnode_ids().
class NodeRecord : public BlockSink {
 public:
  std::uint64_t write_block(std::string_view data) override;
  std::uint64_t write_tree(const std::vector<std::uint64_t>& bids, const std::vector<std::uint32_t>& sizes) override;
  std::uint32_t add_subnode(std::uint64_t bid_data, std::uint64_t bid_sub, std::uint32_t type) override;
  void begin_subnodes();
  void add_fixed_subnode(std::uint32_t nid, std::uint64_t bid_data, std::uint64_t bid_sub);
  std::uint64_t end_subnodes();

  // Makes what was recorded in `file`, whose subnode ids were just reset (in
  // its dry run too); gives the file's ids by stand-in id (0 stays 0).
  std::vector<std::uint64_t> write_into(File& file) const;

 private:
  struct Step {
    enum Kind : std::uint8_t { Block, Tree, Begin, Subnode, FixedSubnode, End } kind;
    std::string data;                 // Block
    std::uint32_t crc = 0;            // Block
    std::vector<std::uint64_t> ids;   // Tree: its blocks; (Fixed)Subnode: its data and subnodes
    std::vector<std::uint32_t> sizes;  // Tree
    std::uint32_t nid = 0;            // (Fixed)Subnode
  };
  // A step's stand-in id: its place in the record, from 1.
  std::uint64_t add(Step step);
  std::vector<Step> steps_;
  std::uint32_t next_sub_ = 1;
};

}  // namespace tamlo::convert::pst

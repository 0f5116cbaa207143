// The building blocks of a Unicode PST file, without any file I/O: checksums,
// where blocks and pages may go, block and page framing, the heap-on-node, its
// B-tree, and the property and table contexts built on it. pst_file.h puts
// them into a file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tamlo::convert::pst {

// ---- Node and block layer ----

inline constexpr std::uint64_t kFirstAMap = 0x4400;
inline constexpr std::uint64_t kAMapSpan = 253952;  // bytes one allocation map covers
inline constexpr std::size_t kPageSize = 512;
inline constexpr std::size_t kMaxBlockData = 8176;  // data bytes in one block
inline constexpr std::size_t kMaxHeapAlloc = 3580;  // largest heap allocation

// Page types.
inline constexpr std::uint8_t kPageBbt = 0x80, kPageNbt = 0x81, kPageFMap = 0x82, kPagePMap = 0x83,
                              kPageAMap = 0x84, kPageFPMap = 0x85;

// Node types (low 5 bits of a node id).
inline constexpr std::uint32_t kNidInternal = 0x01, kNidLtp = 0x1F, kNidFolder = 0x02, kNidMessage = 0x04,
                               kNidAttachment = 0x05, kNidHierarchy = 0x0D, kNidContents = 0x0E,
                               kNidAssocContents = 0x0F;
inline constexpr std::uint32_t make_nid(std::uint32_t index, std::uint32_t type) { return index << 5 | type; }

// The checksum of headers, pages and blocks (reflected CRC-32, starting at 0, no final inversion).
std::uint32_t crc32(const void* data, std::size_t size, std::uint32_t crc = 0);
// The signature of a block or B-tree page from its offset and id.
std::uint16_t block_signature(std::uint64_t ib, std::uint64_t bid);
// Size on disk of a block holding `data_size` bytes: data and trailer, in 64-byte units.
std::uint64_t block_size(std::size_t data_size);

// The map pages at the start of allocation region `k` (the AMap first, then the
// PMap, FMap and FPMap where the format places them), as page types in order.
std::vector<std::uint8_t> region_map_pages(std::uint64_t k);
// Region of an offset at or after the first AMap.
inline std::uint64_t region_of(std::uint64_t ib) { return (ib - kFirstAMap) / kAMapSpan; }
inline std::uint64_t region_start(std::uint64_t k) { return kFirstAMap + k * kAMapSpan; }
// First byte after a region's map pages.
std::uint64_t region_data_start(std::uint64_t k);
// Where `size` bytes aligned to `align` go when appended at `eof`: never over
// a region's map pages and never across a region's end.
std::uint64_t place(std::uint64_t eof, std::uint64_t size, std::uint64_t align);

// A block on disk: data, padding, trailer.
std::string make_block(std::string_view data, std::uint64_t bid, std::uint64_t ib);
// The same with the data's checksum known already.
std::string make_block(std::string_view data, std::uint64_t bid, std::uint64_t ib, std::uint32_t crc);
// A 512-byte page from its first 496 bytes.
std::string make_page(std::string_view body, std::uint8_t ptype, std::uint64_t bid, std::uint64_t ib);

// B-tree leaf and index entries.
struct BbtEntry {
  std::uint64_t bid = 0, ib = 0;
  std::uint16_t cb = 0;
};
struct NbtEntry {
  std::uint32_t nid = 0, parent = 0;
  std::uint64_t bid_data = 0, bid_sub = 0;
};
struct PageRef {
  std::uint64_t key = 0, bid = 0, ib = 0;  // first key of the page, its id and place
};
inline constexpr std::size_t kBbtLeafMax = 20, kNbtLeafMax = 15, kIndexMax = 20;
// The 496-byte bodies of B-tree pages (level 0 leaves, higher levels index pages).
std::string bbt_leaf_body(const std::vector<BbtEntry>& entries);
std::string nbt_leaf_body(const std::vector<NbtEntry>& entries);
std::string index_body(const std::vector<PageRef>& refs, std::uint8_t level);

// Little-endian appenders.
void put16(std::string& out, std::uint16_t v);
void put32(std::string& out, std::uint32_t v);
void put64(std::string& out, std::uint64_t v);
void set32(std::string& out, std::size_t at, std::uint32_t v);

// ---- Lists and heaps ----

// The HN's free-space nibble for a page with `free_bytes` unused.
std::uint8_t fill_level(std::size_t free_bytes);

// A heap-on-node built page by page. With a spill callback, every page but the
// first is handed over once the next one starts, so a large heap never sits in
// memory whole; the first page stays until the end (it holds the header).
class Heap {
 public:
  using Spill = std::function<void(std::size_t page_index, std::string page)>;
  explicit Heap(std::uint8_t client_signature, Spill spill = nullptr);
  // A new allocation (at most kMaxHeapAlloc bytes); gives its heap id.
  std::uint32_t alloc(std::string_view bytes);
  // Overwrites an allocation of the same size in the first page (placeholders).
  void patch(std::uint32_t hid, std::string_view bytes);
  void set_root(std::uint32_t hid) { root_ = hid; }
  // The pages not spilled yet, finished, in order, as (index, bytes).
  std::vector<std::pair<std::size_t, std::string>> finish();
  std::size_t page_count() const { return current_index_ + 1; }

  // Checkpoint form of what is not spilled.
  struct State {
    std::string first, current;  // raw data of the pages (without their maps)
    std::vector<std::uint16_t> first_allocs, current_allocs;
    std::size_t current_index = 0;
    std::vector<std::uint8_t> levels;
  };
  State state() const;
  void restore(const State& s);

 private:
  struct Page {
    std::string data;                    // header and allocations
    std::vector<std::uint16_t> offsets;  // start of each allocation
  };
  std::string finish_page(std::size_t index, Page& page, bool first);
  std::size_t header_size(std::size_t index) const;
  std::uint8_t client_;
  Spill spill_;
  Page first_, current_;
  std::vector<std::pair<std::size_t, std::string>> done_;  // finished pages, without a spill callback
  std::size_t current_index_ = 0;  // index of `current_` (0 while only the first page exists)
  std::vector<std::uint8_t> levels_;  // fill level of every page so far
  std::uint32_t root_ = 0;
};

// A B-tree on the heap over records (key then data, key_size + data_size bytes
// each, one after another), sorted by key. Gives the id of its header.
std::uint32_t build_bth(Heap& heap, std::uint8_t key_size, std::uint8_t data_size, std::string_view records);

// ---- Property and table contexts ----

// Writes nodes' data for the contexts: values too big for the heap go to subnodes.
class NodeSink {
 public:
  virtual ~NodeSink() = default;
  // Data of any size as one block or a tree of blocks; gives its id.
  virtual std::uint64_t write_data(std::string_view data) = 0;
  // One block that is a heap page or a row block.
  virtual std::uint64_t write_block(std::string_view data) = 0;
  // A tree over blocks already written, in order, with their data sizes.
  virtual std::uint64_t write_tree(const std::vector<std::uint64_t>& bids, const std::vector<std::uint32_t>& sizes) = 0;
  // A subnode of the node being built; gives its id.
  virtual std::uint32_t add_subnode(std::uint64_t bid_data, std::uint64_t bid_sub, std::uint32_t type) = 0;
  // Data that `produce` hands over in pieces, stored as write_data() stores it.
  using Producer = std::function<void(const std::function<void(std::string_view)>&)>;
  virtual std::uint64_t write_data_pieces(const Producer& produce) {
    std::string all;
    produce([&all](std::string_view piece) { all.append(piece); });
    return write_data(all);
  }
};

struct Value {
  std::uint32_t tag = 0;
  std::uint64_t fixed = 0;
  std::string data;  // strings (UTF-16LE) and binaries
  // Set instead of `data` for a long value made as it is written (a long body).
  NodeSink::Producer produce;
  std::uint16_t type() const { return static_cast<std::uint16_t>(tag & 0xffff); }
};

bool is_variable_type(std::uint16_t type);
// Bytes of a value kept in a table row (8 for times, 4 for variable ones).
std::size_t cell_size(std::uint16_t type);

// A property context: gives the id of its data.
std::uint64_t write_property_context(std::vector<Value> values, NodeSink& sink);

// A table context, rows added one by one. Rows are kept as row blocks and heap
// pages written out as they fill, so only the row ids stay in memory.
class TableContext {
 public:
  TableContext(std::vector<std::uint32_t> column_tags, NodeSink& sink, bool spill);
  // `values` may leave columns out; cells are matched by tag. row_id is the
  // row's node id (or its number). Past about three million rows with texts the
  // heap's 65,536 pages are full and further rows keep only their fixed cells.
  void add_row(std::uint32_t row_id, const std::vector<Value>& values);
  // Gives the id of the table's data (its heap).
  std::uint64_t finish();
  std::size_t rows() const { return row_ids_.size(); }

  struct State {
    Heap::State heap;
    std::string row_buffer;
    std::vector<std::uint64_t> row_blocks, heap_pages;
    std::vector<std::uint32_t> heap_sizes, row_sizes;
    std::vector<std::uint32_t> row_ids;
  };
  State state() const;
  void restore(const State& s);

 private:
  struct Column {
    std::uint32_t tag;
    std::uint16_t ib;
    std::uint8_t cb, bit;
  };
  NodeSink& sink_;
  bool spill_;
  Heap heap_;
  std::vector<Column> columns_;  // sorted by tag
  std::size_t row_size_ = 0, rows_per_block_ = 0;
  std::uint32_t info_hid_ = 0;
  std::string row_buffer_;
  std::vector<std::uint64_t> row_blocks_;
  std::vector<std::uint64_t> heap_pages_;  // ids of spilled pages, by index (0 for the first)
  std::vector<std::uint32_t> heap_sizes_, row_sizes_;
  std::vector<std::uint32_t> row_ids_;
  std::size_t info_size_ = 0;
};

}  // namespace tamlo::convert::pst

/*
 * Turns values into the byte images of a PST file: checksummed blocks and pages, B-tree page
 * bodies, and the heaps that hold property and table contexts. Property and table contexts pack
 * small values into a Heap and hand larger ones to a NodeSink as subnodes, keeping the returned
 * 4-byte id in the record or cell. A heap's pages then become blocks, joined by a tree when there
 * is more than one. Page 0 of a heap is completed last, because its root, its fill levels and a
 * table's references are known only at the end; the root must therefore be set before
 * Heap::finish(). Block and page images depend on their file offset, so place() comes before
 * make_block() and make_page().
 */
#include "convert/pst_format.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace tamlo::convert::pst {
namespace {

// Table 0 is the usual byte-at-a-time table. Entry i of table s is the checksum of byte i followed
// by s zero bytes, which lets crc32() combine eight input bytes in one step.
std::array<std::array<std::uint32_t, 256>, 8> make_crc_tables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (std::uint32_t i = 0; i < 256; ++i)
    for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
  return t;
}

// Filled during static initialization, so static initializers in other source files must not rely
// on crc32().
const auto kCrc = make_crc_tables();

// Works for any nonzero a, not just powers of two; a multiple of a stays as it is.
std::uint64_t align_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

}  // namespace

// Unlike zlib's crc32, neither the start value nor the result is inverted, so empty input gives
// back `crc` unchanged. Passing the result for one piece as `crc` for the next gives the checksum
// of both joined.
std::uint32_t crc32(const void* data, std::size_t size, std::uint32_t crc) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size >= 8) {
    // The word is put together byte by byte, so the result depends neither on the host's byte
    // order nor on the alignment of the data.
    std::uint32_t a = crc ^ (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                             std::uint32_t(p[3]) << 24);
    // The byte with seven more behind it in this group uses table 7, the last one table 0. The
    // running checksum reaches only the first four bytes, through a.
    crc = kCrc[7][a & 0xff] ^ kCrc[6][(a >> 8) & 0xff] ^ kCrc[5][(a >> 16) & 0xff] ^ kCrc[4][a >> 24] ^
          kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
    p += 8;
    size -= 8;
  }
  while (size--) crc = kCrc[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return crc;
}

// Folds the low 32 bits of offset XOR id into 16; higher bits drop out. Offset 0x14400 with id 4
// gives 0x14404, then 0x0001 ^ 0x4404 = 0x4405. The same data at another offset needs a new
// signature.
std::uint16_t block_signature(std::uint64_t ib, std::uint64_t bid) {
  ib ^= bid;
  return static_cast<std::uint16_t>((ib >> 16) ^ (ib & 0xffff));
}

// Size on disk: data, padding and the 16-byte trailer. 48 bytes of data take 64, 49 take 128, and
// empty data still takes 64.
std::uint64_t block_size(std::size_t data_size) { return align_up(data_size + 16, 64); }

// The map pages at the start of region k; their count decides where its data begins. The steps for
// FMap and FPMap pages are multiples of 8, so a region with either also has a PMap: region 128 has
// three pages.
std::vector<std::uint8_t> region_map_pages(std::uint64_t k) {
  std::vector<std::uint8_t> pages{kPageAMap};
  if (k % 8 == 0) pages.push_back(kPagePMap);
  // The header's own maps cover the first 128 regions (FMap) and 8192 regions (FPMap).
  if (k >= 128 && (k - 128) % 496 == 0) pages.push_back(kPageFMap);
  if (k >= 8192 && (k - 8192) % (496 * 8 * 8) == 0) pages.push_back(kPageFPMap);
  return pages;
}

std::uint64_t region_data_start(std::uint64_t k) { return region_start(k) + region_map_pages(k).size() * kPageSize; }

// Finds the first aligned position at or after eof where `size` bytes fit without touching map
// pages or crossing into the next region. The size must fit in a region behind its map pages, or
// the loop would not end.
std::uint64_t place(std::uint64_t eof, std::uint64_t size, std::uint64_t align) {
  // A file with nothing in it yet starts behind the maps of region 0.
  if (eof < region_data_start(0)) eof = region_data_start(0);
  std::uint64_t pos = align_up(eof, align);
  for (;;) {
    std::uint64_t k = region_of(pos);
    if (pos < region_data_start(k)) pos = align_up(region_data_start(k), align);
    if (pos + size <= region_start(k + 1)) return pos;
    // The next region's start is occupied by its maps; the next round moves the position behind
    // them.
    pos = region_start(k + 1);
  }
}

// The put functions append in little-endian order whatever the host's byte order.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
// Overwrites in place without a bounds check: at + 4 must not exceed the string's size.
void set32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string make_block(std::string_view data, std::uint64_t bid, std::uint64_t ib) {
  return make_block(data, bid, ib, crc32(data.data(), data.size()));
}

// `crc` must be the checksum of `data` alone: neither it nor the stored size counts the padding.
// The size field has 16 bits, so data must stay below 64 KiB. 100 bytes are padded to 112, and the
// trailer brings the block to 128.
std::string make_block(std::string_view data, std::uint64_t bid, std::uint64_t ib, std::uint32_t crc) {
  std::string out(data);
  // Padding goes before the trailer, so that the trailer ends exactly on the 64-byte boundary.
  out.resize(block_size(data.size()) - 16, '\0');
  put16(out, static_cast<std::uint16_t>(data.size()));
  put16(out, block_signature(ib, bid));
  put32(out, crc);
  put64(out, bid);
  return out;
}

// A body of up to 496 bytes plus a 16-byte trailer gives 512; a longer body would be cut. The type
// is stored twice, and only B-tree pages carry a position signature, others have 0 there.
std::string make_page(std::string_view body, std::uint8_t ptype, std::uint64_t bid, std::uint64_t ib) {
  std::string out(body);
  out.resize(496, '\0');
  out += static_cast<char>(ptype);
  out += static_cast<char>(ptype);
  bool btree = ptype == kPageBbt || ptype == kPageNbt;
  put16(out, btree ? block_signature(ib, bid) : 0);
  // The checksum covers the body only, not the type and signature already appended.
  put32(out, crc32(out.data(), 496));
  put64(out, bid);
  return out;
}

namespace {
// 488 bytes of entries and 8 of description make the 496 that make_page() expects. Callers must
// keep to `max` entries: whatever lies past 488 bytes is cut off, while the count would still
// include it.
std::string btree_body(std::string entries, std::size_t count, std::size_t max, std::size_t size, std::uint8_t level) {
  entries.resize(488, '\0');
  entries += static_cast<char>(count);
  entries += static_cast<char>(max);
  entries += static_cast<char>(size);
  entries += static_cast<char>(level);
  put32(entries, 0);
  return entries;
}
}  // namespace

// Each entry takes 24 bytes. Entries are written in the order given, so the caller must supply
// them in ascending id order for lookups to work.
std::string bbt_leaf_body(const std::vector<BbtEntry>& entries) {
  std::string e;
  for (const BbtEntry& x : entries) {
    put64(e, x.bid);
    put64(e, x.ib);
    put16(e, x.cb);
    put16(e, 2);  // references: the tree and the one node or list that points at it
    put32(e, 0);
  }
  return btree_body(std::move(e), entries.size(), kBbtLeafMax, 24, 0);
}

// Each entry takes 32 bytes, with the node id widened to 8. As with block leaves, the caller
// supplies the order.
std::string nbt_leaf_body(const std::vector<NbtEntry>& entries) {
  std::string e;
  for (const NbtEntry& x : entries) {
    put64(e, x.nid);
    put64(e, x.bid_data);
    put64(e, x.bid_sub);
    put32(e, x.parent);
    put32(e, 0);
  }
  return btree_body(std::move(e), entries.size(), kNbtLeafMax, 32, 0);
}

// One entry for each child page, 24 bytes long. `level` must be above 0, which marks a leaf.
std::string index_body(const std::vector<PageRef>& refs, std::uint8_t level) {
  std::string e;
  for (const PageRef& r : refs) {
    put64(e, r.key);
    put64(e, r.bid);
    put64(e, r.ib);
  }
  return btree_body(std::move(e), refs.size(), kIndexMax, 24, level);
}

// ---- Heap ----

std::uint8_t fill_level(std::size_t f) {
  // Falling limits of free bytes: the level is the place of the first one that f reaches. 3000
  // free bytes give level 1, and fewer than 8 give 15, the fullest.
  static const std::size_t kLimits[] = {3584, 2560, 2048, 1792, 1536, 1280, 1024, 768, 512, 256, 128, 64, 32, 16, 8};
  for (std::uint8_t i = 0; i < 15; ++i)
    if (f >= kLimits[i]) return i;
  return 15;
}

// Header space is reserved up front, so offsets handed out by alloc() are final. levels_ holds one
// entry per page, starting with page 0.
Heap::Heap(std::uint8_t client_signature, Spill spill) : client_(client_signature), spill_(std::move(spill)) {
  first_.data.assign(header_size(0), '\0');
  levels_.push_back(0);
}

// Every header begins with the 2-byte offset of the page's map. Page 0 adds signatures, the root
// and the levels of pages 0 to 7. Pages 8, 136, 264 and so on add 64 bytes with 128 levels, for
// themselves and the 127 pages after them.
std::size_t Heap::header_size(std::size_t index) const {
  if (index == 0) return 12;
  if (index >= 8 && (index - 8) % 128 == 0) return 66;
  return 2;
}

namespace {
// A count and a zero word, then one offset per allocation and a last one for the end: three
// allocations need 12 bytes.
std::size_t map_size(std::size_t allocs) { return 4 + 2 * (allocs + 1); }
}  // namespace

// Appends to the open page and returns the id: the page number in the high 16 bits, the
// allocation's number from 1 shifted left by 5. The second allocation on page 3 is 0x30040. Once a
// new page is begun, earlier ones get no more allocations.
std::uint32_t Heap::alloc(std::string_view bytes) {
  if (bytes.size() > kMaxHeapAlloc) throw std::length_error("heap allocation too large");
  Page* page = current_index_ == 0 ? &first_ : &current_;
  // Counts the map as it will be with this allocation, starting at an even offset. The limit of
  // 2047 comes from the 11 bits an id has for the allocation number.
  auto fits = [&](const Page& p) {
    std::size_t end = p.data.size() + bytes.size();
    end += end & 1;
    return p.offsets.size() < 2047 && end + map_size(p.offsets.size() + 1) <= kMaxBlockData;
  };
  if (!fits(*page)) {
    // Page 0 is left open because its header and patched allocations still change; other full
    // pages are final and can leave memory through the spill.
    if (current_index_ > 0) {
      std::string done = finish_page(current_index_, current_, false);
      if (spill_) spill_(current_index_, std::move(done));
      else done_.emplace_back(current_index_, std::move(done));
    }
    ++current_index_;
    current_ = Page{};
    current_.data.assign(header_size(current_index_), '\0');
    levels_.push_back(0);
    page = &current_;
  }
  page->offsets.push_back(static_cast<std::uint16_t>(page->data.size()));
  page->data.append(bytes);
  std::size_t used = page->data.size() + (page->data.size() & 1) + map_size(page->offsets.size());
  levels_[current_index_] = fill_level(kMaxBlockData - used);
  return static_cast<std::uint32_t>(current_index_) << 16 | static_cast<std::uint32_t>(page->offsets.size()) << 5;
}

// Only for allocations on page 0: the page number in `hid` is not looked at. The new bytes must be
// no longer than the allocation, or they would run into the next one.
void Heap::patch(std::uint32_t hid, std::string_view bytes) {
  std::size_t index = (hid >> 5 & 0x7ff) - 1;
  std::memcpy(first_.data.data() + first_.offsets.at(index), bytes.data(), bytes.size());
}

// Builds the page image in a copy, with the allocation map appended and the header filled in.
std::string Heap::finish_page(std::size_t index, Page& page, bool first) {
  std::string out = page.data;
  // Taken before the padding byte, so the last allocation keeps its true length: 15 bytes of data
  // end at 15, with the map at 16.
  std::uint16_t end = static_cast<std::uint16_t>(out.size());
  if (out.size() & 1) out += '\0';
  std::uint16_t map_at = static_cast<std::uint16_t>(out.size());
  put16(out, static_cast<std::uint16_t>(page.offsets.size()));
  put16(out, 0);
  for (std::uint16_t o : page.offsets) put16(out, o);
  put16(out, end);
  out[0] = static_cast<char>(map_at & 0xff);
  out[1] = static_cast<char>(map_at >> 8);
  // Writes two levels per byte, the even page in the low half.
  auto nibbles = [&](std::size_t at, std::size_t from, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t p = from + i;
      std::uint8_t level = p < levels_.size() ? levels_[p] : 15;
      // A map page written before its successors reports them as full, since their real levels are
      // not known then.
      if (p > current_index_ || (!first && p > index)) level = 15;  // pages not written yet
      char& b = out[at + i / 2];
      b = static_cast<char>(i % 2 == 0 ? (b & 0xf0) | level : (b & 0x0f) | level << 4);
    }
  };
  if (first) {
    out[2] = static_cast<char>(0xEC);
    out[3] = static_cast<char>(client_);
    set32(out, 4, root_);
    nibbles(8, 0, 8);
  } else if (header_size(index) == 66) {
    nibbles(2, index, 128);
  }
  return out;
}

// Returns pages in index order, page 0 first. With a spill, only page 0 and the last page are left
// to return.
std::vector<std::pair<std::size_t, std::string>> Heap::finish() {
  std::vector<std::pair<std::size_t, std::string>> pages = std::move(done_);
  done_.clear();
  if (current_index_ > 0) pages.emplace_back(current_index_, finish_page(current_index_, current_, false));
  pages.emplace(pages.begin(), 0, finish_page(0, first_, true));
  return pages;
}

// Full pages held in done_ are not part of the state, so a heap that is to be resumed needs a
// spill. The root is not saved either and must be set again.
Heap::State Heap::state() const {
  State s;
  s.first = first_.data;
  s.first_allocs = first_.offsets;
  s.current = current_.data;
  s.current_allocs = current_.offsets;
  s.current_index = current_index_;
  s.levels = levels_;
  return s;
}

// Expects a heap constructed with the same client signature and spill as the saved one.
void Heap::restore(const State& s) {
  first_.data = s.first;
  first_.offsets = s.first_allocs;
  current_.data = s.current;
  current_.offsets = s.current_allocs;
  current_index_ = s.current_index;
  levels_ = s.levels;
}

// Builds the tree from the bottom up and returns the id of its header. Records must be sorted by
// key, as they are stored unchanged. If an allocation holds 100 records, 250 records fill three;
// one allocation above them holds three key and id pairs, so the header says one level. No records
// give a header with root 0.
std::uint32_t build_bth(Heap& heap, std::uint8_t key_size, std::uint8_t data_size, std::string_view records) {
  std::uint32_t root = 0;
  std::uint8_t levels = 0;
  if (!records.empty()) {
    std::string kept;  // the level above the records, once there is one
    std::string_view level = records;
    std::size_t rec = static_cast<std::size_t>(key_size) + data_size;
    for (;;) {
      const std::size_t per = kMaxHeapAlloc / rec;
      const std::size_t count = level.size() / rec;
      std::string upper;
      for (std::size_t i = 0; i < count; i += per) {
        const std::size_t n = std::min(count - i, per);
        std::uint32_t hid = heap.alloc(level.substr(i * rec, n * rec));
        // A parent entry carries the first key of its child allocation.
        upper.append(level.substr(i * rec, key_size));
        put32(upper, hid);
      }
      // A single entry means that this whole level fitted in one allocation, which is the root.
      if (upper.size() == static_cast<std::size_t>(key_size) + 4) {
        for (int b = 0; b < 4; ++b)
          root |= static_cast<std::uint32_t>(static_cast<unsigned char>(upper[key_size + b])) << (8 * b);
        break;
      }
      // `level` is only a view, so the bytes must move to a string that outlives this round.
      kept = std::move(upper);
      level = kept;
      rec = static_cast<std::size_t>(key_size) + 4;
      ++levels;
    }
  }
  std::string header;
  header += static_cast<char>(0xB5);
  header += static_cast<char>(key_size);
  header += static_cast<char>(data_size);
  header += static_cast<char>(levels);
  put32(header, root);
  return heap.alloc(header);
}

// ---- Contexts ----

bool is_variable_type(std::uint16_t type) { return type == 0x001F || type == 0x0102 || type == 0x001E; }

// Variable-size types fall under the default: their cell holds a 4-byte heap or subnode id.
std::size_t cell_size(std::uint16_t type) {
  switch (type) {
    case 0x0002: return 2;
    case 0x000B: return 1;
    case 0x0014:
    case 0x0040:
    case 0x0005: return 8;
    default: return 4;
  }
}

namespace {

constexpr std::uint32_t kTagAttachData = 0x37010102;  // PR_ATTACH_DATA_BIN

// Either id fits the same 4-byte field. Heap ids have zeros in their low five bits, where a node
// id has its type, so readers can tell them apart.
std::uint32_t variable_ref(std::string_view data, Heap& heap, NodeSink& sink) {
  if (data.size() <= kMaxHeapAlloc) return heap.alloc(data);
  std::uint64_t bid = sink.write_data(data);
  return sink.add_subnode(bid, 0, kNidLtp);
}

}  // namespace

// Writes the values as one heap and returns the id of its block or tree. Each record is 8 bytes, a
// 2-byte property id as key and 6 bytes of type and value, matching the sizes given to
// build_bth().
std::uint64_t write_property_context(std::vector<Value> values, NodeSink& sink) {
  // The sort is stable, so of several values with one property id the first given is kept.
  std::stable_sort(values.begin(), values.end(), [](const Value& a, const Value& b) { return a.tag >> 16 < b.tag >> 16; });
  Heap heap(0xBC);
  std::string records;
  // Property ids have 16 bits, so this start value matches none of them.
  std::uint32_t last_id = 0xffffffff;
  for (const Value& v : values) {
    std::uint32_t id = v.tag >> 16;
    if (id == last_id) continue;
    // Empty texts and binaries are left out: readers take a property's absence
    // for an empty value, and some mishandle zero-length heap items. The data of
    // an empty attachment is the exception (without it readers drop the
    // attachment): a zero-length block of its own in a subnode.
    const bool empty_data = v.tag == kTagAttachData && v.data.empty() && !v.produce;
    if (is_variable_type(v.type()) && v.data.empty() && !v.produce && !empty_data) continue;
    // Set only after the empty check: an empty value that is left out does not hide a later one
    // with the same id.
    last_id = id;
    std::string r;
    put16(r, static_cast<std::uint16_t>(id));
    put16(r, v.type());
    if (v.produce) {
      // Produced data goes to a subnode whatever its size, which is not known beforehand.
      put32(r, sink.add_subnode(sink.write_data_pieces(v.produce), 0, kNidLtp));
    } else if (empty_data) {
      put32(r, sink.add_subnode(sink.write_data(v.data), 0, kNidLtp));
    } else if (is_variable_type(v.type())) {
      put32(r, variable_ref(v.data, heap, sink));
    } else if (cell_size(v.type()) == 8) {
      // A record has room for 4 bytes of value, so 8-byte values go to the heap and the record
      // keeps their id.
      std::string eight;
      put64(eight, v.fixed);
      put32(r, heap.alloc(eight));
    } else {
      put32(r, static_cast<std::uint32_t>(v.fixed));
    }
    records += r;
  }
  heap.set_root(build_bth(heap, 2, 6, records));
  auto pages = heap.finish();
  if (pages.size() == 1) return sink.write_block(pages[0].second);
  // Heap ids name a page by its position in the tree, so the blocks must be listed in page order.
  std::vector<std::uint64_t> bids;
  std::vector<std::uint32_t> sizes;
  for (auto& [index, page] : pages) {
    bids.push_back(sink.write_block(page));
    sizes.push_back(static_cast<std::uint32_t>(page.size()));
  }
  return sink.write_tree(bids, sizes);
}

// Lays out the row and allocates the table description. The spill callback holds `this`, so the
// object must stay at its address while the heap is in use.
TableContext::TableContext(std::vector<std::uint32_t> column_tags, NodeSink& sink, bool spill)
    : sink_(sink),
      spill_(spill),
      heap_(0x7C, spill ? Heap::Spill([this](std::size_t index, std::string page) {
        // Slots are filled by page number; slot 0 stays empty until finish(), when page 0 is
        // written.
        if (heap_pages_.size() <= index) heap_pages_.resize(index + 1, 0), heap_sizes_.resize(index + 1, 0);
        heap_pages_[index] = sink_.write_block(page);
        heap_sizes_[index] = static_cast<std::uint32_t>(page.size());
      })
                        : Heap::Spill(nullptr)) {
  // The description lists columns in tag order, and a repeated tag would give one cell twice.
  std::sort(column_tags.begin(), column_tags.end());
  column_tags.erase(std::unique(column_tags.begin(), column_tags.end()), column_tags.end());
  for (std::uint32_t t : column_tags) columns_.push_back({t, 0, static_cast<std::uint8_t>(cell_size(t & 0xffff)), 0});
  // Row layout: the row id and version first, then 8- and 4-byte cells, 2-byte, 1-byte, the existence bitmap.
  std::uint16_t at = 8;
  // Gives offsets from `at` onwards to the cells of one size range, in tag order. The row id and
  // version are skipped, as they have fixed places at 0 and 4.
  auto place_group = [&](std::size_t lo, std::size_t hi) {
    for (Column& c : columns_) {
      if (c.tag == 0x67F20003 || c.tag == 0x67F30003) continue;
      if (c.cb >= lo && c.cb <= hi) {
        c.ib = at;
        at = static_cast<std::uint16_t>(at + c.cb);
      }
    }
  };
  for (Column& c : columns_) {
    if (c.tag == 0x67F20003) c.ib = 0;
    if (c.tag == 0x67F30003) c.ib = 4;
  }
  place_group(4, 8);
  std::uint16_t end4 = at;
  place_group(2, 2);
  std::uint16_t end2 = at;
  place_group(1, 1);
  std::uint16_t end1 = at;
  // Existence bits follow the row layout, so the row id has bit 0.
  {
    // Sorts pointers, so columns_ itself keeps its tag order for the description.
    std::vector<Column*> by_place;
    for (Column& c : columns_) by_place.push_back(&c);
    std::stable_sort(by_place.begin(), by_place.end(), [](const Column* a, const Column* b) { return a->ib < b->ib; });
    for (std::size_t i = 0; i < by_place.size(); ++i) by_place[i]->bit = static_cast<std::uint8_t>(i);
  }
  // Example: row id, version and one cell each of 4, 2 and 1 bytes end at 15; five columns need
  // one bitmap byte, so a row takes 16.
  row_size_ = end1 + (columns_.size() + 7) / 8;
  rows_per_block_ = kMaxBlockData / row_size_;
  info_size_ = 22 + 8 * columns_.size();
  std::string info(info_size_, '\0');
  info[0] = static_cast<char>(0x7C);
  info[1] = static_cast<char>(columns_.size());
  auto set16 = [&](std::size_t o, std::uint16_t v) {
    info[o] = static_cast<char>(v & 0xff);
    info[o + 1] = static_cast<char>(v >> 8);
  };
  set16(2, end4);
  set16(4, end2);
  set16(6, end1);
  set16(8, static_cast<std::uint16_t>(row_size_));
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    std::size_t o = 22 + 8 * i;
    set32(info, o, columns_[i].tag);
    set16(o + 4, columns_[i].ib);
    info[o + 6] = static_cast<char>(columns_[i].cb);
    info[o + 7] = static_cast<char>(columns_[i].bit);
  }
  // Must be the heap's first allocation: finish() reads it back as allocation 0 of page 0 and
  // patches it there.
  info_hid_ = heap_.alloc(info);
  heap_.set_root(info_hid_);
}

// Adds one row. A value must match the column's whole tag, type included, and the first usable
// match counts. Columns without one keep a zero cell and a clear existence bit. Row ids may come
// in any order.
void TableContext::add_row(std::uint32_t row_id, const std::vector<Value>& values) {
  std::string row(row_size_, '\0');
  std::size_t ceb = row_size_ - (columns_.size() + 7) / 8;
  // Bits count from the high end of each byte: column bit 9 is 0x40 in the second bitmap byte.
  auto set_bit = [&](const Column& c) { row[ceb + c.bit / 8] |= static_cast<char>(0x80 >> (c.bit % 8)); };
  for (const Column& c : columns_) {
    std::uint64_t v = 0;
    bool have = false;
    if (c.tag == 0x67F20003) {
      v = row_id;
      have = true;
    } else if (c.tag == 0x67F30003) {
      v = 1;
      have = true;
    } else {
      for (const Value& x : values) {
        if (x.tag != c.tag || (is_variable_type(x.type()) && x.data.empty())) continue;
        // Heap ids number pages in 16 bits: a table of millions of rows keeps
        // the rest of its texts out rather than wrap (room stays for the row index).
        if (is_variable_type(x.type()) && heap_.page_count() + row_ids_.size() / 900 + 64 >= 0xFFFF) continue;
        if (is_variable_type(x.type())) v = variable_ref(x.data, heap_, sink_);
        else v = x.fixed;
        have = true;
        break;
      }
    }
    if (!have) continue;
    for (std::size_t i = 0; i < c.cb; ++i) row[c.ib + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    set_bit(c);
  }
  row_buffer_ += row;
  // The position in row_ids_ is the row's place in the table, which finish() writes to the row
  // index.
  row_ids_.push_back(row_id);
  if (spill_ && row_buffer_.size() >= rows_per_block_ * row_size_) {
    // Every row block but the last is a whole block; rows never straddle two.
    row_buffer_.resize(kMaxBlockData, '\0');
    row_blocks_.push_back(sink_.write_block(row_buffer_));
    row_sizes_.push_back(static_cast<std::uint32_t>(row_buffer_.size()));
    row_buffer_.clear();
  }
}

// Writes the remaining rows, the row index and the heap, in that order, as each supplies ids to
// the next. Returns the id of the table's block or tree.
std::uint64_t TableContext::finish() {
  std::uint32_t rows_ref = 0;
  // A small table keeps its rows in one heap allocation, and an empty one has reference 0. Once a
  // row block has been written, the rest must follow it into the subnode.
  if (row_blocks_.empty() && row_buffer_.size() <= kMaxHeapAlloc) {
    if (!row_buffer_.empty()) rows_ref = heap_.alloc(row_buffer_);
  } else {
    std::size_t per = rows_per_block_ * row_size_;
    for (std::size_t i = 0; i < row_buffer_.size(); i += per) {
      std::string chunk(std::string_view(row_buffer_).substr(i, per));
      // Full-size blocks let readers compute where a row is: row r lies in block r /
      // rows_per_block_, at r % rows_per_block_ rows from its start.
      if (i + per < row_buffer_.size()) chunk.resize(kMaxBlockData, '\0');
      row_blocks_.push_back(sink_.write_block(chunk));
      row_sizes_.push_back(static_cast<std::uint32_t>(chunk.size()));
    }
    std::uint64_t tree = sink_.write_tree(row_blocks_, row_sizes_);
    rows_ref = sink_.add_subnode(tree, 0, kNidLtp);
  }
  row_buffer_.clear();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> index;
  index.reserve(row_ids_.size());
  for (std::size_t i = 0; i < row_ids_.size(); ++i) index.emplace_back(row_ids_[i], static_cast<std::uint32_t>(i));
  // The tree needs its keys in ascending order, whatever order the rows were added in.
  std::sort(index.begin(), index.end());
  std::string records;
  records.reserve(index.size() * 8);
  for (auto& [id, at] : index) {
    put32(records, id);
    put32(records, at);
  }
  index = {};
  std::uint32_t row_index = build_bth(heap_, 4, 4, records);
  std::string info(info_size_, '\0');
  // Only the three references change; the rest was written at the start.
  Heap::State s = heap_.state();
  info.assign(s.first.data() + s.first_allocs[0], info_size_);
  set32(info, 10, row_index);
  set32(info, 14, rows_ref);
  set32(info, 18, 0);
  // Has to precede heap_.finish(), which builds the image of page 0.
  heap_.patch(info_hid_, info);
  auto pages = heap_.finish();
  for (auto& [i, page] : pages) {
    // Pages spilled earlier already have their slots; these fill the remaining ones, so the list
    // ends up complete and in page order.
    if (heap_pages_.size() <= i) heap_pages_.resize(i + 1, 0), heap_sizes_.resize(i + 1, 0);
    heap_pages_[i] = sink_.write_block(page);
    heap_sizes_[i] = static_cast<std::uint32_t>(page.size());
  }
  if (heap_pages_.size() == 1) return heap_pages_[0];
  return sink_.write_tree(heap_pages_, heap_sizes_);
}

// Holds only what grows with the rows; the column layout is not included.
TableContext::State TableContext::state() const {
  State s;
  s.heap = heap_.state();
  s.row_buffer = row_buffer_;
  s.row_blocks = row_blocks_;
  s.heap_pages = heap_pages_;
  s.heap_sizes = heap_sizes_;
  s.row_sizes = row_sizes_;
  s.row_ids = row_ids_;
  return s;
}

// Expects a table constructed with the same columns and spill setting, whose constructor has
// recomputed the layout and the description's id. The block ids in the state must still be valid
// in the sink.
void TableContext::restore(const State& s) {
  heap_.restore(s.heap);
  row_buffer_ = s.row_buffer;
  row_blocks_ = s.row_blocks;
  heap_pages_ = s.heap_pages;
  heap_sizes_ = s.heap_sizes;
  row_sizes_ = s.row_sizes;
  row_ids_ = s.row_ids;
}

}  // namespace tamlo::convert::pst

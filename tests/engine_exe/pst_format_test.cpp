// The PST building blocks checked against the format's own arithmetic: checksums,
// where blocks may go around the allocation maps, block and page framing, heap
// allocation across pages, B-tree levels on the heap and table row layout.
#include <gtest/gtest.h>
#include <glib.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>

#include "convert/mapi_props.h"
#include "convert/pst_format.h"

namespace pst = tamlo::convert::pst;

namespace {

std::uint16_t u16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
std::uint32_t u32(const std::string& s, std::size_t at) { return u16(s, at) | static_cast<std::uint32_t>(u16(s, at + 2)) << 16; }
std::uint64_t u64(const std::string& s, std::size_t at) { return u32(s, at) | static_cast<std::uint64_t>(u32(s, at + 4)) << 32; }

TEST(PstFormat, ChecksumMatchesTheReflectedCrcWithoutInversion) {
  // Values of the format's CRC (table of polynomial 0xEDB88320, start 0, no final inversion).
  EXPECT_EQ(pst::crc32("123456789", 9), 0x2dfd2d88u);
  EXPECT_EQ(pst::crc32("", 0), 0u);
  std::string ramp;
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 256; ++i) ramp += static_cast<char>(i);
  EXPECT_EQ(pst::crc32(ramp.data(), ramp.size()), 0x45602b3fu);
  // Split anywhere (the eight-byte loop and the byte tail), the running value continues.
  for (std::size_t cut = 0; cut <= 40; ++cut)
    EXPECT_EQ(pst::crc32(ramp.data() + cut, ramp.size() - cut, pst::crc32(ramp.data(), cut)), 0x45602b3fu) << cut;
}

TEST(PstFormat, BlocksAndPagesKeepClearOfTheAllocationMaps) {
  const std::uint64_t span = pst::kAMapSpan;
  // Region 0 holds its AMap and the first PMap; region 1 only its AMap; every
  // eighth a PMap; region 128 also the first FMap page.
  EXPECT_EQ(pst::region_data_start(0), 0x4800u);
  EXPECT_EQ(pst::region_data_start(1), 0x4400 + span + 512);
  EXPECT_EQ(pst::region_data_start(8), 0x4400 + 8 * span + 1024);
  EXPECT_EQ(pst::region_data_start(128), 0x4400 + 128 * span + 1536);
  EXPECT_EQ(pst::region_data_start(129), 0x4400 + 129 * span + 512);
  struct Case {
    std::uint64_t eof, size, align, expected;
  } cases[] = {
      {0, 64, 64, 0x4800},                                    // the header area is never used
      {0x4800, 8192, 64, 0x4800},
      {0x4801, 64, 64, 0x4840},                               // aligned up
      {0x4840, 512, 512, 0x4a00},                             // pages on 512-byte boundaries
      {0x4400 + span - 128, 128, 64, 0x4400 + span - 128},    // fills a region exactly
      {0x4400 + span - 64, 128, 64, 0x4400 + span + 512},     // would cross: next region, after its AMap
      {0x4400 + span, 64, 64, 0x4400 + span + 512},           // never over an AMap
      {0x4400 + 8 * span - 100, 8192, 64, 0x4400 + 8 * span + 1024},  // after AMap and PMap
      {0x4400ull + 9000 * span + 700, 512, 512, 0x4400ull + 9000 * span + 1024},  // past 2 GiB
  };
  for (const Case& c : cases) {
    std::uint64_t at = pst::place(c.eof, c.size, c.align);
    EXPECT_EQ(at, c.expected) << std::hex << c.eof << " " << c.size;
    EXPECT_EQ(at % c.align, 0u);
    EXPECT_EQ(pst::region_of(at), pst::region_of(at + c.size - 1)) << "crosses a region";
  }
}

TEST(PstFormat, BlockAndPageFraming) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{48}, std::size_t{49}, pst::kMaxBlockData}) {
    std::string data(size, 'x');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7);
    const std::uint64_t bid = 0x1234 * 4, ib = 0x123456789ull;  // an offset past 4 GiB
    std::string b = pst::make_block(data, bid, ib);
    ASSERT_EQ(b.size() % 64, 0u);
    ASSERT_EQ(b.size(), pst::block_size(size));
    EXPECT_LE(b.size(), 8192u);
    std::size_t t = b.size() - 16;
    EXPECT_EQ(b.substr(0, size), data);
    EXPECT_EQ(u16(b, t), size);
    EXPECT_EQ(u16(b, t + 2), pst::block_signature(ib, bid));
    EXPECT_EQ(u32(b, t + 4), pst::crc32(data.data(), size));
    EXPECT_EQ(u64(b, t + 8), bid);
  }
  EXPECT_EQ(pst::block_size(pst::kMaxBlockData), 8192u);
  // Signature: the two halves of the low 32 bits of ib ^ bid.
  EXPECT_EQ(pst::block_signature(0x00010002, 0), 0x0003);
  EXPECT_EQ(pst::block_signature(0xABCD0000ull, 0xABCD1234ull), 0x1234);

  std::vector<pst::BbtEntry> entries;
  for (std::uint64_t i = 0; i < pst::kBbtLeafMax; ++i) entries.push_back({(i + 1) * 4, 0x4800 + i * 64, 100});
  std::string body = pst::bbt_leaf_body(entries);
  ASSERT_EQ(body.size(), 496u);
  EXPECT_EQ(static_cast<unsigned char>(body[488]), 20);  // entries
  EXPECT_EQ(static_cast<unsigned char>(body[489]), 20);  // at most
  EXPECT_EQ(static_cast<unsigned char>(body[490]), 24);  // bytes each
  EXPECT_EQ(static_cast<unsigned char>(body[491]), 0);   // leaf
  EXPECT_EQ(u64(body, 24 * 19), 80u);
  EXPECT_EQ(u64(body, 24 * 19 + 8), 0x4800u + 19 * 64);
  EXPECT_EQ(u16(body, 24 * 19 + 16), 100);
  std::string page = pst::make_page(body, pst::kPageBbt, 8, 0x5000);
  ASSERT_EQ(page.size(), 512u);
  EXPECT_EQ(static_cast<unsigned char>(page[496]), pst::kPageBbt);
  EXPECT_EQ(static_cast<unsigned char>(page[497]), pst::kPageBbt);
  EXPECT_EQ(u16(page, 498), pst::block_signature(0x5000, 8));
  EXPECT_EQ(u32(page, 500), pst::crc32(page.data(), 496));
  EXPECT_EQ(u64(page, 504), 8u);
  std::string nbt = pst::nbt_leaf_body({{0x21, 0, 4, 0}, {0x200004, 0x8022, 8, 12}});
  EXPECT_EQ(static_cast<unsigned char>(nbt[489]), 15);
  EXPECT_EQ(static_cast<unsigned char>(nbt[490]), 32);
  EXPECT_EQ(u64(nbt, 32), 0x200004u);
  EXPECT_EQ(u64(nbt, 40), 8u);
  EXPECT_EQ(u64(nbt, 48), 12u);
  EXPECT_EQ(u32(nbt, 56), 0x8022u);
  // Allocation maps carry no signature.
  EXPECT_EQ(u16(pst::make_page(std::string(496, '\xff'), pst::kPageAMap, 0x4400, 0x4400), 498), 0);
}

// What a reader does with a heap: the allocation behind a heap id.
std::string heap_item(const std::vector<std::pair<std::size_t, std::string>>& pages, std::uint32_t hid) {
  std::size_t page = hid >> 16, index = (hid >> 5) & 0x7ff;
  for (auto& [i, p] : pages) {
    if (i != page) continue;
    std::uint16_t map = u16(p, 0);
    std::uint16_t count = u16(p, map);
    EXPECT_GE(count, index);
    std::uint16_t from = u16(p, map + 4 + 2 * (index - 1)), to = u16(p, map + 4 + 2 * index);
    return p.substr(from, to - from);
  }
  ADD_FAILURE() << "no page " << page;
  return {};
}

TEST(PstFormat, HeapAllocationsSpanPagesAndComeBackWhole) {
  std::vector<std::pair<std::size_t, std::string>> spilled;
  pst::Heap heap(0xBC, [&](std::size_t index, std::string page) { spilled.emplace_back(index, std::move(page)); });
  std::map<std::uint32_t, std::string> made;
  std::mt19937 rng(7);
  for (int i = 0; i < 400; ++i) {
    std::string bytes(rng() % 3581, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    std::uint32_t hid = heap.alloc(bytes);
    EXPECT_EQ(hid & 0x1f, 0u);  // a heap id, not a node id
    EXPECT_TRUE(made.emplace(hid, bytes).second);
  }
  EXPECT_THROW(heap.alloc(std::string(3581, 'x')), std::length_error);
  heap.set_root(made.begin()->first);
  auto pages = heap.finish();
  pages.insert(pages.end(), spilled.begin(), spilled.end());
  ASSERT_GT(pages.size(), 100u);
  for (auto& [i, p] : pages) {
    EXPECT_LE(p.size(), pst::kMaxBlockData) << i;
    EXPECT_EQ(u16(p, 0) % 2, 0) << i;
  }
  for (auto& [hid, bytes] : made) EXPECT_EQ(heap_item(pages, hid), bytes) << std::hex << hid;
  const std::string& first = pages[0].second;
  EXPECT_EQ(static_cast<unsigned char>(first[2]), 0xEC);
  EXPECT_EQ(static_cast<unsigned char>(first[3]), 0xBC);
  EXPECT_EQ(u32(first, 4), made.begin()->first);
  // Pages 8, 136, 264... start with a 66-byte header holding fill levels.
  // Allocations start after the page header: 2 bytes, or 66 (with fill levels) on pages 8, 136, 264...
  for (auto& [i, p] : pages) {
    if (i == 0) continue;
    std::uint16_t first_alloc = u16(p, u16(p, 0) + 4);
    EXPECT_EQ(first_alloc, (i == 8 || i == 136 || i == 264) ? 66 : 2) << i;
  }
}

TEST(PstFormat, BTreeOnTheHeapGrowsIndexLevels) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{447}, std::size_t{448}, std::size_t{250000}}) {
    pst::Heap heap(0xB5);
    std::string records;
    for (std::uint32_t i = 0; i < n; ++i) {
      pst::put32(records, i * 3);
      pst::put32(records, i);
    }
    std::uint32_t header_hid = heap.alloc("");  // placeholder so the header is not the only allocation
    (void)header_hid;
    std::uint32_t hid = pst::build_bth(heap, 4, 4, records);
    auto pages = heap.finish();
    std::string header = heap_item(pages, hid);
    ASSERT_EQ(header.size(), 8u);
    EXPECT_EQ(static_cast<unsigned char>(header[0]), 0xB5);
    EXPECT_EQ(header[1], 4);
    EXPECT_EQ(header[2], 4);
    int levels = header[3];
    std::uint32_t root = u32(header, 4);
    if (n == 0) {
      EXPECT_EQ(root, 0u);
      continue;
    }
    EXPECT_EQ(levels, n <= 447 ? 0 : n <= 447 * 447 ? 1 : 2) << n;
    // Walk down the first and last edges; every record is found in order.
    std::vector<std::uint32_t> keys;
    std::function<void(std::uint32_t, int)> walk = [&](std::uint32_t at, int level) {
      std::string item = heap_item(pages, at);
      for (std::size_t o = 0; o + 8 <= item.size(); o += 8) {
        if (level) walk(u32(item, o + 4), level - 1);
        else keys.push_back(u32(item, o));
      }
    };
    walk(root, levels);
    ASSERT_EQ(keys.size(), n);
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(keys[i], i * 3);
  }
}

class CollectingSink : public pst::NodeSink {
 public:
  std::map<std::uint64_t, std::string> blocks;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> subnodes;
  std::uint64_t next = 4;
  std::uint64_t write_data(std::string_view data) override { return write_block(data); }
  std::uint64_t write_block(std::string_view data) override {
    blocks[next] = std::string(data);
    next += 4;
    return next - 4;
  }
  // Trees are kept apart from blocks: the joined data of the blocks they list.
  std::map<std::uint64_t, std::string> trees;
  std::uint64_t write_tree(const std::vector<std::uint64_t>& bids, const std::vector<std::uint32_t>&) override {
    std::string joined;
    for (std::uint64_t b : bids) joined += blocks.at(b);
    trees[next] = joined;
    next += 4;
    return next - 4;
  }
  std::uint32_t add_subnode(std::uint64_t bid, std::uint64_t, std::uint32_t type) override {
    std::uint32_t nid = pst::make_nid(static_cast<std::uint32_t>(subnodes.size() + 1), type);
    subnodes.emplace_back(nid, bid);
    return nid;
  }
};

TEST(PstFormat, TableRowsFollowTheColumnGroups) {
  CollectingSink sink;
  // A time (8 bytes), a number, a text, a 16-bit and a boolean column, plus the row id and version.
  pst::TableContext table({0x0E060040, 0x0E070003, 0x0037001F, 0x00170002, 0x0E1B000B, 0x67F20003, 0x67F30003},
                          sink, false);
  std::vector<pst::Value> row(3);
  row[0].tag = 0x0E060040;
  row[0].fixed = 0x0102030405060708ull;
  row[1].tag = 0x0037001F;
  row[1].data = tamlo::convert::mapi::utf16le("Hi");
  row[2].tag = 0x0E1B000B;
  row[2].fixed = 1;
  table.add_row(0x200004, row);
  table.add_row(0x200024, {});
  std::uint64_t bid = table.finish();
  std::string hn = sink.blocks.at(bid);
  std::vector<std::pair<std::size_t, std::string>> pages{{0, hn}};
  std::string info = heap_item(pages, u32(hn, 4));
  ASSERT_EQ(static_cast<unsigned char>(info[0]), 0x7C);
  ASSERT_EQ(info[1], 7);
  // 4/8-byte group: id, version, then time (8), text ref (4), number (4) = 24; 2-byte: 26; 1-byte: 27; bitmap: 28.
  EXPECT_EQ(u16(info, 2), 24);
  EXPECT_EQ(u16(info, 4), 26);
  EXPECT_EQ(u16(info, 6), 27);
  EXPECT_EQ(u16(info, 8), 28);
  std::map<std::uint32_t, std::pair<std::uint16_t, std::uint8_t>> cols;  // tag -> ib, bit
  for (int i = 0; i < 7; ++i) cols[u32(info, 22 + 8 * i)] = {u16(info, 26 + 8 * i), info[29 + 8 * i]};
  EXPECT_EQ(cols[0x67F20003].first, 0);
  EXPECT_EQ(cols[0x67F20003].second, 0);
  EXPECT_EQ(cols[0x67F30003].first, 4);
  std::string rows = heap_item(pages, u32(info, 14));
  ASSERT_EQ(rows.size(), 56u);
  EXPECT_EQ(u32(rows, 0), 0x200004u);
  EXPECT_EQ(u64(rows, cols[0x0E060040].first), 0x0102030405060708ull);
  EXPECT_EQ(heap_item(pages, u32(rows, cols[0x0037001F].first)), tamlo::convert::mapi::utf16le("Hi"));
  EXPECT_EQ(rows[cols[0x0E1B000B].first], 1);
  auto has = [&](std::size_t row_at, std::uint32_t tag) {
    std::uint8_t bit = cols[tag].second;
    return (static_cast<unsigned char>(rows[row_at + 27 + bit / 8]) >> (7 - bit % 8)) & 1;
  };
  EXPECT_TRUE(has(0, 0x0E060040));
  EXPECT_TRUE(has(0, 0x0037001F));
  EXPECT_FALSE(has(0, 0x00170002));
  EXPECT_FALSE(has(0, 0x0E070003));
  EXPECT_TRUE(has(28, 0x67F20003));
  EXPECT_FALSE(has(28, 0x0037001F));
  // The row index maps row ids to their places.
  std::string bth = heap_item(pages, u32(info, 10));
  std::string leaf = heap_item(pages, u32(bth, 4));
  ASSERT_EQ(leaf.size(), 16u);
  EXPECT_EQ(u32(leaf, 0), 0x200004u);
  EXPECT_EQ(u32(leaf, 4), 0u);
  EXPECT_EQ(u32(leaf, 8), 0x200024u);
  EXPECT_EQ(u32(leaf, 12), 1u);
}

TEST(PstFormat, ManyRowsGoToRowBlocksThatNeverSplitARow) {
  CollectingSink sink;
  pst::TableContext table({0x0037001F, 0x67F20003, 0x67F30003}, sink, true);
  for (std::uint32_t i = 0; i < 5000; ++i) {
    pst::Value v;
    v.tag = 0x0037001F;
    v.data = tamlo::convert::mapi::utf16le("Subject " + std::to_string(i));
    table.add_row(pst::make_nid(0x10000 + i, 4), {v});
  }
  table.finish();
  ASSERT_EQ(sink.subnodes.size(), 1u);  // the row matrix
  EXPECT_EQ(sink.subnodes[0].first & 0x1f, pst::kNidLtp);
  const std::size_t row = 8 + 4 + 1;  // id, version, text ref, bitmap
  std::size_t full = 0;
  for (auto& [bid, data] : sink.blocks) {
    EXPECT_LE(data.size(), pst::kMaxBlockData);
    if (data.size() == pst::kMaxBlockData) {
      ++full;
      // Rows fill the block from the start; what no row fits in stays zero.
      std::size_t rows = pst::kMaxBlockData / row;
      EXPECT_EQ(data.find_first_not_of('\0', rows * row), std::string::npos);
      EXPECT_EQ(u32(data, 0) & 0x1f, pst::kNidMessage);
      EXPECT_EQ(u32(data, (rows - 1) * row) & 0x1f, pst::kNidMessage);
    }
  }
  EXPECT_EQ(full, 5000 / (pst::kMaxBlockData / row));
}

TEST(PstFormat, Utf16MatchesGlibOnHostileText) {
  const char* cases[] = {"", "plain", "Grüße 日本語 😀", "\xff\xfe", "a\0b", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                         "\xf4\x90\x80\x80", "\xf0\x9f\x98", "\xe2\x82", "x\x80y", "\xc3", "\xf8\x88\x80\x80\x80"};
  std::size_t lengths[] = {0, 5, 0, 2, 3, 2, 3, 3, 4, 3, 2, 3, 1, 5};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string_view in(cases[i], lengths[i] ? lengths[i] : std::strlen(cases[i]));
    gchar* valid = g_utf8_make_valid(in.data(), static_cast<gssize>(in.size()));
    glong n = 0;
    gunichar2* w = g_utf8_to_utf16(valid, -1, nullptr, &n, nullptr);
    std::string expected(reinterpret_cast<const char*>(w), static_cast<std::size_t>(n) * 2);
    g_free(w);
    g_free(valid);
    EXPECT_EQ(tamlo::convert::mapi::utf16le(in), expected) << i;
  }
}

// A text converted in blocks or fed in pieces gives the bytes of the whole,
// whatever the cuts fall on: sequences whole, cut, invalid, and runs of
// continuation bytes.
TEST(PstFormat, Utf16InBlocksMatchesTheWhole) {
  std::string text = std::string("Grüße 日本語 😀 \xff\xfe a") + '\0' + "b \xc0\xaf \xe0\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80"
                     " \xf0\x9f\x98 \xe2\x82 x\x80\x80\x80\x80\x80y \xc3 \xf8\x88\x80\x80\x80 \xe2\x82\xac\x80\x80\x80\x80";
  std::mt19937 random(7);
  std::string noise(20000, '\0');
  const unsigned char pick[] = {'a', 0x80, 0xbf, 0xc3, 0xe2, 0xf0, 0x9f, 0xff};
  for (char& c : noise) c = static_cast<char>(pick[random() % std::size(pick)]);
  for (const std::string& in : {text, noise}) {
    const std::string whole = tamlo::convert::mapi::utf16le(in);
    for (std::size_t block : {1, 4, 5, 6, 7, 8, 13, 64, 1000}) {
      std::string pieces;
      std::size_t calls = 0;
      tamlo::convert::mapi::utf16le_blocks(in, block, [&](std::string_view p) {
        pieces.append(p);
        ++calls;
      });
      EXPECT_TRUE(pieces == whole) << "block " << block << " of " << in.size() << " bytes";
      EXPECT_GE(calls, in.size() / std::max<std::size_t>(block, 4));
    }
    // Pieces cut anywhere, as a decoder hands them.
    for (std::size_t most : {1, 2, 3, 7, 4096}) {
      std::string pieces;
      tamlo::convert::mapi::Utf16Pieces text([&](std::string_view p) { pieces.append(p); });
      for (std::size_t at = 0, k = 0; at < in.size(); ++k) {
        const std::size_t n = std::min(in.size() - at, 1 + (k * 5 + 3) % most);
        text.add(std::string_view(in).substr(at, n));
        at += n;
      }
      text.finish();
      EXPECT_TRUE(pieces == whole) << "pieces of at most " << most << " bytes of " << in.size();
    }
  }
}

}  // namespace

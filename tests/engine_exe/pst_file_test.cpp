// PST files written by the engine, checked at the node and block level: what
// the two readers do not verify (header and page checksums, signatures, key
// order in the B-trees, block trailers, allocation maps that match what is
// allocated) but a mail program that opens the file does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "convert/pst_format.h"
#include "engine_runner.h"
#include "mbox_gen.h"

namespace td = radevodad::testdata;
namespace fs = std::filesystem;
namespace pst = tamlo::convert::pst;
using namespace engine_test;

namespace {

// Points APPDATA at a test folder for the object's lifetime. The destructor puts the earlier value
// back, and a variable that was unset before is unset again rather than left empty. Declared after
// the TempDir in a test, it is destroyed first, so the environment is restored before the folder
// object goes.
class AppData {
 public:
  explicit AppData(const fs::path& dir) {
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("APPDATA")) old_ = old;
    setenv("APPDATA", dir.c_str(), 1);
  }
  ~AppData() {
    if (old_) setenv("APPDATA", old_->c_str(), 1);
    else unsetenv("APPDATA");
  }

 private:
  std::optional<std::string> old_;
};

// Reads little-endian, low byte first. The casts matter where char is signed: a byte 0x80 would
// widen to 0xFFFFFF80 and its set bits would spoil the upper byte. The caller keeps at + 1 inside
// the string.
std::uint16_t u16(const std::string& s, std::uint64_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
std::uint32_t u32(const std::string& s, std::uint64_t at) { return u16(s, at) | static_cast<std::uint32_t>(u16(s, at + 2)) << 16; }
// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
std::uint64_t u64(const std::string& s, std::uint64_t at) { return u32(s, at) | static_cast<std::uint64_t>(u32(s, at + 4)) << 32; }

// What the walk counted, so that a test can tell its mailbox really was large enough to reach the
// case it is meant for.
struct Summary {
  std::size_t blocks = 0, pages = 0, nodes = 0, messages = 0;
  int bbt_levels = 0, nbt_levels = 0;  // levels above the leaves
};

// Checks the whole file; failures are reported through gtest.
Summary check_file(const std::string& f) {
  Summary sum;
  EXPECT_EQ(f.substr(0, 4), "!BDN");
  EXPECT_EQ(u16(f, 10), 23);  // Unicode
  // Both checksums start at byte 8, after the signature and the first checksum itself. The first
  // covers bytes 8 to 478, the second 8 to 523, ending just before its own field at 524.
  EXPECT_EQ(u32(f, 4), pst::crc32(f.data() + 8, 471));
  EXPECT_EQ(u32(f, 524), pst::crc32(f.data() + 8, 516));
  EXPECT_EQ(static_cast<unsigned char>(f[512]), 0x80);
  EXPECT_EQ(f[513], 0);  // no encoding
  const std::uint64_t eof = u64(f, 184), amap_last = u64(f, 192), free_bytes = u64(f, 200);
  EXPECT_EQ(eof, f.size());
  EXPECT_EQ((eof - pst::kFirstAMap) % pst::kAMapSpan, 0u) << "the file ends on a region's end";
  EXPECT_EQ(amap_last, eof - pst::kAMapSpan);
  EXPECT_EQ(static_cast<unsigned char>(f[248]), 0x02);  // maps valid

  std::set<std::uint64_t> used_units;  // 64-byte units in use
  // Claims the units of a range and fails on one already claimed. A 512-byte page at 0x4a00 takes
  // units 296 to 303.
  auto use = [&](std::uint64_t ib, std::uint64_t size) {
    for (std::uint64_t u = ib / 64; u < (ib + size) / 64; ++u) EXPECT_TRUE(used_units.insert(u).second) << "overlap at " << ib;
  };
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint16_t>> blocks;  // bid -> ib, cb
  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> nodes;    // nid -> data, sub
  // Walks a B-tree: page checksums and signatures, levels, key order; gives the page's first key.
  std::uint64_t last_key = 0;
  // Shared by all leaves of a tree, so the order is checked across page borders too. The flag lets
  // the first key pass whatever its value.
  bool any_key = false;
  // A std::function because the lambda calls itself. Level -1 accepts whatever level the root
  // states; below it, a page must be exactly one level under its parent.
  std::function<std::uint64_t(std::uint64_t, std::uint64_t, std::uint8_t, int)> walk =
      [&](std::uint64_t bid, std::uint64_t ib, std::uint8_t type, int level) -> std::uint64_t {
    // Checked before the page is read, so a wrong reference is reported instead of read past the
    // end.
    if (ib + 512 > f.size() || ib % 512 != 0) {
      ADD_FAILURE() << "page out of place at " << ib;
      return 0;
    }
    ++sum.pages;
    use(ib, 512);
    EXPECT_EQ(static_cast<unsigned char>(f[ib + 496]), type);
    EXPECT_EQ(static_cast<unsigned char>(f[ib + 497]), type);
    EXPECT_EQ(u16(f, ib + 498), pst::block_signature(ib, bid));
    EXPECT_EQ(u32(f, ib + 500), pst::crc32(f.data() + ib, 496));
    EXPECT_EQ(u64(f, ib + 504), bid);
    // The entry size comes from the page, as block and node leaves differ: 24 and 32 bytes.
    unsigned count = static_cast<unsigned char>(f[ib + 488]), size = static_cast<unsigned char>(f[ib + 490]);
    int page_level = static_cast<unsigned char>(f[ib + 491]);
    if (level >= 0) EXPECT_EQ(page_level, level);
    std::uint64_t first = count ? u64(f, ib) : 0;
    for (unsigned i = 0; i < count; ++i) {
      std::uint64_t at = ib + i * size, key = u64(f, at);
      if (page_level > 0) {
        // An index entry holds the child's first key, its id and its offset. Children are walked
        // in entry order, which is what makes the leaf keys arrive ascending.
        EXPECT_EQ(walk(u64(f, at + 8), u64(f, at + 16), type, page_level - 1), key) << "index key at " << ib;
        continue;
      }
      EXPECT_TRUE(!any_key || key > last_key) << "keys out of order at page " << ib;
      any_key = true;
      last_key = key;
      if (type == pst::kPageBbt) blocks[key] = {u64(f, at + 8), u16(f, at + 16)};
      else nodes[static_cast<std::uint32_t>(key)] = {u64(f, at + 8), u64(f, at + 16)};
    }
    return first;
  };
  sum.nbt_levels = static_cast<unsigned char>(f[u64(f, 224) + 491]);
  sum.bbt_levels = static_cast<unsigned char>(f[u64(f, 240) + 491]);
  walk(u64(f, 216), u64(f, 224), pst::kPageNbt, -1);
  // The block tree's keys start afresh; without this its first key would be compared with the last
  // node id.
  any_key = false;
  walk(u64(f, 232), u64(f, 240), pst::kPageBbt, -1);
  for (auto& [bid, place] : blocks) {
    auto [ib, cb] = place;
    std::uint64_t size = pst::block_size(cb);
    EXPECT_EQ(ib % 64, 0u);
    // Tests the block's last byte, because ib + size may rightly be the start of the next region.
    EXPECT_EQ(pst::region_of(ib), pst::region_of(ib + size - 1)) << "block across a region";
    use(ib, size);
    // The trailer closes the last unit, after any padding, while the checksum below covers just
    // the cb data bytes.
    std::uint64_t t = ib + size - 16;
    EXPECT_EQ(u16(f, t), cb);
    EXPECT_EQ(u16(f, t + 2), pst::block_signature(ib, bid));
    EXPECT_EQ(u32(f, t + 4), pst::crc32(f.data() + ib, cb));
    EXPECT_EQ(u64(f, t + 8), bid);
  }
  sum.blocks = blocks.size();
  sum.nodes = nodes.size();
  for (auto& [nid, refs] : nodes) {
    EXPECT_TRUE(blocks.count(refs.first)) << std::hex << nid;
    EXPECT_TRUE(refs.second == 0 || blocks.count(refs.second)) << std::hex << nid;
    // The low five bits of a node id are its type: 0x200004 and 0x200024 both give 4.
    if ((nid & 0x1f) == pst::kNidMessage) ++sum.messages;
  }
  for (std::uint32_t fixed : {0x21u, 0x61u, 0x122u, 0x12Du, 0x12Eu, 0x12Fu}) EXPECT_TRUE(nodes.count(fixed)) << fixed;

  // Each region's map: its own pages, and exactly the units of blocks and pages.
  std::uint64_t free_units = 0;
  for (std::uint64_t k = 0; pst::region_start(k) < eof; ++k) {
    std::uint64_t base = pst::region_start(k);
    std::vector<std::uint8_t> maps = pst::region_map_pages(k);
    for (std::size_t p = 0; p < maps.size(); ++p) {
      std::uint64_t ib = base + p * 512;
      EXPECT_EQ(static_cast<unsigned char>(f[ib + 496]), maps[p]);
      EXPECT_EQ(u32(f, ib + 500), pst::crc32(f.data() + ib, 496));
      EXPECT_EQ(u64(f, ib + 504), ib);
      // A map marks its own pages as used, so they are claimed before the bits are compared.
      use(ib, 512);
    }
    for (std::uint64_t u = 0; u < 496 * 8; ++u) {
      // One bit for 64 bytes, high bit first: unit 10 is bit 5 of byte 1.
      bool bit = (static_cast<unsigned char>(f[base + u / 8]) >> (7 - u % 8)) & 1;
      bool in_use = used_units.count(base / 64 + u) > 0;
      if (bit != in_use) {
        ADD_FAILURE() << "region " << k << " unit " << u << " marked " << bit;
        // One wrong bit tends to bring many more, so the first ends the check. The counts in sum
        // are complete by now.
        return sum;
      }
      free_units += !bit;
    }
  }
  EXPECT_EQ(free_bytes, free_units * 64);
  return sum;
}

TEST(PstFile, NodesBlocksPagesAndMapsAreConsistent) {
  TempDir dir;
  AppData app(dir / "appdata");
  td::BulkOptions bulk;
  bulk.count = 1200;  // several regions, B-trees of three levels, contents rows in blocks
  bulk.message_size = 1500;
  bulk.attachment_every = 5;
  td::write_bulk(dir / "box.mbox", bulk);
  {
    // A large attachment: a data tree of hundreds of blocks that must skip the maps.
    td::MboxWriter w(dir / "big.mbox");
    td::Message m;
    m.subject = "Big";
    m.text_body = std::string(20000, 'x');
    m.attachments = {{"big.bin", "application/octet-stream", td::known_bytes(3'000'000, 3)}};
    w.add(m);
  }
  for (const char* box : {"box", "big"}) {
    fs::path out = dir / (std::string("out-") + box);
    EngineRun run = run_engine({"convert", (dir / (std::string(box) + ".mbox")).string(), "PST", out.string(), "all",
                                "--pause-file", (dir / "nopause").string()});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    fs::path file = out / (std::string(box) + ".pst");
    ASSERT_TRUE(fs::exists(file)) << run.out;
    Summary s = check_file(read_file(file));
    EXPECT_EQ(s.messages, std::string(box) == "box" ? 1200u : 1u);
    if (std::string(box) == "box") {
      // Levels above the leaves, so 2 means a tree of three levels.
      EXPECT_GE(s.bbt_levels, 2);
      EXPECT_GE(s.nbt_levels, 1);
    }
    // A block of 8192 bytes less its 16-byte trailer holds 8176, so 3,000,000 bytes need 367 data
    // blocks before anything else is stored.
    if (std::string(box) == "big") EXPECT_GT(s.blocks, 367u);
    // Nothing else is left in the output folder (no temporary or index files).
    std::size_t files = 0;
    for (auto& e : fs::directory_iterator(out)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
  }
}

// Parts are cut where the messages before them leave off: with many workers
// the parts, their sizes and their messages are those of one.
TEST(PstFile, SplitPartsStayUnderTheLimitAndEachIsWhole) {
  TempDir dir;
  AppData app(dir / "appdata");
  td::BulkOptions bulk;
  bulk.count = 600;
  bulk.message_size = 6000;
  bulk.attachment_every = 2;
  td::write_bulk(dir / "box.mbox", bulk);
  std::map<std::string, std::vector<std::pair<std::uintmax_t, std::size_t>>> parts_of;  // workers -> (size, messages)
  for (const char* workers : {"1", "6"}) {
    SCOPED_TRACE(std::string("workers ") + workers);
    ::setenv("TAMLO_WORKERS", workers, 1);
    fs::path out = dir / (std::string("out-") + workers);
    EngineRun run = run_engine({"convert", (dir / "box.mbox").string(), "PST", out.string(), "all", "--pause-file",
                                (dir / "nopause").string(), "--split-resultant-pst", "true", "--max-pst-size", "1"});
    ::unsetenv("TAMLO_WORKERS");
    // Asserted after TAMLO_WORKERS is unset, so a failure here does not leave it set for later
    // tests.
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    auto reply = run.reply();
    EXPECT_EQ(reply["TotalConverted"], 600);
    EXPECT_EQ(reply["Errors"].size(), 0u) << reply;
    std::size_t parts = reply["ConvertedFiles"].size(), messages = 0;
    EXPECT_GE(parts, 3u);
    for (std::size_t i = 0; i < parts; ++i) {
      fs::path file = reply["ConvertedFiles"][i].get<std::string>();
      EXPECT_EQ(file.filename().string(), i == 0 ? "box.pst" : "box (" + std::to_string(i + 1) + ").pst");
      EXPECT_LE(fs::file_size(file), 1024u * 1024u) << file;
      // A part is walked as a file of its own, with its own trees and maps.
      const std::size_t in_part = check_file(read_file(file)).messages;
      messages += in_part;
      parts_of[workers].emplace_back(fs::file_size(file), in_part);
    }
    EXPECT_EQ(messages, 600u);
  }
  // Compares sizes and message counts part by part, in order, not the bytes of the files.
  EXPECT_EQ(parts_of["6"], parts_of["1"]);
}

}  // namespace

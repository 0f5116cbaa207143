// Compound files read back by a strict reader of the test's own: the header,
// the FAT through the header and DIFAT sectors, every chain, the directory as a
// red-black tree per storage in the format's name order, and every stream;
// made in memory and written to a file, streams in one piece and in pieces.
#include "convert/compound_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>

using tamlo::convert::CompoundFile;

namespace {

// Reserved table values of the format; real sector numbers lie below them. kEnd closes a chain,
// kFatSect and kDifSect mark the sectors the FAT and DIFAT occupy themselves, and kNone serves
// both as an unused table slot and as a missing tree link.
constexpr std::uint32_t kEnd = 0xFFFFFFFE, kFatSect = 0xFFFFFFFD, kDifSect = 0xFFFFFFFC, kNone = 0xFFFFFFFF;

// Little-endian, assembled from the highest byte down: 00 10 00 00 gives 0x1000 = 4096. The
// checked at() throws on a read past the end, so a truncated table cannot yield a made-up number.
std::uint32_t u32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s.at(at + i));
  return v;
}
std::uint16_t u16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s.at(at)) | static_cast<unsigned char>(s.at(at + 1)) << 8);
}

// The i / 251 term breaks the 256-byte period that i * 31 alone would have, so swapped sectors
// show up: byte 0 and byte 512 differ by 512 / 251 = 2. The seed sets streams of equal size apart.
std::string pattern(std::size_t size, std::size_t seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) & 0xff);
  return s;
}

// One directory entry as read. Type 5 is the root, 2 a stream, 1 a storage; colour 0 is red and
// anything else counts as black. The links are indexes into the directory, kNone where there is no
// neighbour.
struct Entry {
  std::string name;
  std::uint8_t type = 0, color = 0;
  std::uint32_t left = kNone, right = kNone, child = kNone, start = 0;
  std::uint64_t size = 0;
};

class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  // Fills the tables; false (with failures recorded) when the file is malformed.
  bool load() {
    // The length test comes first, so that the header reads below stay inside the file.
    if (file_.size() < 512 || file_.compare(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") != 0) return fail("signature");
    // The shifts 9 and 6 mean sectors of 1 << 9 = 512 bytes and mini sectors of 1 << 6 = 64; the
    // rest of the reader has both sizes written in.
    if (u16(file_, 26) != 3 || u16(file_, 28) != 0xFFFE || u16(file_, 30) != 9 || u16(file_, 32) != 6)
      return fail("version, byte order or sector sizes");
    // Version 3 files leave the directory sector count at zero. The cutoff of 4096 is the one
    // stream() uses to choose between the two kinds of chain.
    if (u32(file_, 40) != 0 || u32(file_, 56) != 4096) return fail("directory sector count or cutoff");
    if ((file_.size() - 512) % 512 != 0) return fail("partial sector");
    sectors_ = (file_.size() - 512) / 512;
    const std::uint32_t fat_count = u32(file_, 44);
    std::vector<std::uint32_t> fat_sectors;
    // The header itself lists the first 109 FAT sectors from offset 76; further ones come from the
    // DIFAT chain below.
    for (std::uint32_t k = 0; k < 109 && k < fat_count; ++k) fat_sectors.push_back(u32(file_, 76 + 4 * k));
    for (std::uint32_t k = fat_count; k < 109; ++k)
      if (u32(file_, 76 + 4 * k) != kNone) return fail("header DIFAT past the FAT");
    std::vector<std::uint32_t> difat_sectors;
    std::uint32_t d = u32(file_, 68);
    // The header's own count bounds the walk, so a chain that loops back ends as a failure and not
    // as a hang.
    for (std::uint32_t k = 0; k < u32(file_, 72); ++k) {
      if (d >= sectors_) return fail("DIFAT chain");
      difat_sectors.push_back(d);
      // A DIFAT sector holds 127 FAT sector numbers, 127 * 4 = 508 bytes, and then the number of
      // the next DIFAT sector. Slots left over once all FAT sectors are known must be kNone.
      for (std::size_t i = 0; i < 127; ++i) {
        std::uint32_t f = u32(file_, at(d) + 4 * i);
        if (fat_sectors.size() < fat_count) fat_sectors.push_back(f);
        else if (f != kNone) return fail("DIFAT entry past the FAT");
      }
      d = u32(file_, at(d) + 508);
    }
    // With no DIFAT sectors the loop is skipped and this checks the header field itself, which
    // must then be kEnd.
    if (d != kEnd || fat_sectors.size() != fat_count) return fail("DIFAT end");
    // The FAT sectors are joined in listed order, 128 entries each, so that fat_[n] is the
    // successor of sector n.
    for (std::uint32_t f : fat_sectors) {
      if (f >= sectors_) return fail("FAT sector out of the file");
      for (std::size_t i = 0; i < 128; ++i) fat_.push_back(u32(file_, at(f) + 4 * i));
    }
    // chain() and the two marks below index fat_ with any sector number under sectors_, so the
    // table must reach that far.
    if (fat_.size() < sectors_) return fail("FAT shorter than the file");
    for (std::uint32_t f : fat_sectors)
      if (fat_[f] != kFatSect) return fail("FAT sector not marked");
    for (std::uint32_t f : difat_sectors)
      if (fat_[f] != kDifSect) return fail("DIFAT sector not marked");

    std::string dir;
    if (!chain(u32(file_, 48), dir)) return false;
    for (std::size_t e = 0; e + 128 <= dir.size(); e += 128) {
      Entry x;
      std::uint16_t len = u16(dir, e + 64);
      // The length is in bytes and counts the closing zero: at most 64, which is 31 characters and
      // the terminator. "s0" has length 6, and the loop below takes the units at 0 and 2. An
      // unused entry with length 0 gets an empty name.
      if (len > 64 || len % 2) return fail("name length");
      for (std::size_t i = 0; i + 2 < len; i += 2) x.name += static_cast<char>(u16(dir, e + i));
      x.type = static_cast<std::uint8_t>(dir[e + 66]);
      x.color = static_cast<std::uint8_t>(dir[e + 67]);
      x.left = u32(dir, e + 68);
      x.right = u32(dir, e + 72);
      x.child = u32(dir, e + 76);
      x.start = u32(dir, e + 116);
      x.size = u32(dir, e + 120) | static_cast<std::uint64_t>(u32(dir, e + 124)) << 32;
      entries_.push_back(x);
    }
    // The root is entry 0, and its start and size describe the mini stream, so the directory has
    // to be read before the mini stream can be.
    if (entries_.empty() || entries_[0].type != 5) return fail("root entry");
    std::string minifat;
    // The MiniFAT chain is followed only when the header counts at least one sector for it.
    if (u32(file_, 64) && !chain(u32(file_, 60), minifat)) return false;
    for (std::size_t i = 0; i + 4 <= minifat.size(); i += 4) minifat_.push_back(u32(minifat, i));
    // The mini stream lies in ordinary sectors whatever its size; the 4096 cutoff does not apply
    // to it.
    if (entries_[0].size && !chain(entries_[0].start, mini_stream_)) return false;
    if (mini_stream_.size() < entries_[0].size) return fail("mini stream");
    return true;
  }

  const std::vector<Entry>& entries() const { return entries_; }

  // Streams of 4096 bytes or more are chained through the FAT, smaller ones through the MiniFAT in
  // 64-byte pieces of the mini stream. An empty stream succeeds without a look at its start.
  bool stream(const Entry& e, std::string& out) {
    out.clear();
    if (e.size == 0) return true;
    if (e.size >= 4096) {
      if (!chain(e.start, out)) return false;
    } else {
      std::uint32_t s = e.start;
      for (std::size_t n = 0; s != kEnd; ++n) {
        // The count n stops a chain that loops, and the last test keeps the whole 64-byte piece
        // inside the mini stream.
        if (s >= minifat_.size() || n > minifat_.size() || (s + 1) * 64 > mini_stream_.size())
          return fail("mini chain");
        out.append(mini_stream_, s * 64, 64);
        s = minifat_[s];
      }
    }
    // A chain may be neither short nor one sector too long. For 4097 bytes, 9 sectors give 4608
    // with 511 spare, which passes; a tenth would leave 1023 and fail.
    if (out.size() < e.size || out.size() - e.size >= (e.size >= 4096 ? 512u : 64u)) return fail("stream length");
    out.resize(e.size);
    return true;
  }

  // Checks the tree below a storage: name order, no red node with a red child,
  // the same number of black nodes on every path. Gives the children by name.
  std::map<std::string, std::uint32_t> children(std::uint32_t storage) {
    std::map<std::string, std::uint32_t> out;
    std::vector<std::string> order;
    // Visits the tree in order, so that order ends up as the names from left to right, and returns
    // the number of black nodes on the way down, an absent child counting as one. Both sides must
    // agree at each node.
    std::function<int(std::uint32_t, bool)> walk = [&](std::uint32_t id, bool parent_red) -> int {
      if (id == kNone) return 1;
      if (id >= entries_.size() || out.size() > entries_.size()) return fail("tree link"), -1;
      const Entry& e = entries_[id];
      bool red = e.color == 0;
      if (red && parent_red) fail("red node with a red parent");
      int l = walk(e.left, red);
      order.push_back(e.name);
      out[e.name] = id;
      int r = walk(e.right, red);
      if (l != r) fail("black heights differ");
      return l + (red ? 0 : 1);
    };
    // Passing true for the parent makes a red node at the top of the tree a failure too.
    walk(entries_[storage].child, true);
    for (std::size_t i = 1; i < order.size(); ++i) {
      const std::string &a = order[i - 1], &b = order[i];
      auto upper = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
      };
      // The format sorts by length first and only then by upper-cased text, so "s9" comes before
      // "s10". Equality also fails, since names that differ only in case count as the same.
      if (a.size() > b.size() || (a.size() == b.size() && upper(a) >= upper(b))) fail("siblings out of order: " + a + ", " + b);
    }
    return out;
  }

  const std::vector<std::string>& failures() const { return failures_; }

 private:
  std::size_t at(std::uint32_t sector) const { return 512 + static_cast<std::size_t>(sector) * 512; }
  // Returns false so that callers can record and leave in one statement. children() goes on after
  // a failure, so its caller has to look at failures() afterwards.
  bool fail(const std::string& what) {
    failures_.push_back(what);
    return false;
  }
  // Appends whole sectors, padding included; cutting to the real size is left to the caller. The
  // range test also catches the reserved values other than kEnd, and n catches loops, as no sound
  // chain has more links than the file has sectors.
  bool chain(std::uint32_t s, std::string& out) {
    for (std::size_t n = 0; s != kEnd; ++n) {
      if (s >= sectors_ || n > sectors_) return fail("chain");
      out.append(file_, at(s), 512);
      s = fat_[s];
    }
    return true;
  }

  std::string file_;
  std::size_t sectors_ = 0;
  std::vector<std::uint32_t> fat_, minifat_;
  std::vector<Entry> entries_;
  std::string mini_stream_;
  std::vector<std::string> failures_;
};

// One layout to build. sizes is used in rotation, so it must not be empty when streams is above
// zero.
struct Case {
  const char* what;
  std::size_t streams;        // in the root, named "s0", "s1"...
  std::vector<std::size_t> sizes;  // their sizes, in turn
  std::size_t nested = 0;     // streams in a storage "sub" of the root
  std::size_t storages = 0;   // storages "t0", "t1"... of the root, streams "x0", "x1"... of 100 bytes each
  std::size_t per_storage = 1;
};

// Pieces of a stream's bytes as a writer may hand them, either side of the sector sizes.
void append_in_pieces(CompoundFile& file, std::string_view bytes) {
  static const std::size_t sizes[] = {1, 63, 511, 513, 4095, 1, 9000, 512};
  for (std::size_t k = 0; !bytes.empty(); ++k) {
    const std::size_t n = std::min(bytes.size(), sizes[k % std::size(sizes)]);
    file.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
}

// The file of a case: in memory, streams whole; or through a file, streams in pieces.
struct Made {
  std::string bytes;
  bool ok = false;
  std::string error;
};
// Fills root and sub with the bytes each stream should read back as. The contents of the "t"
// storages are not recorded; the test computes them again from the same pattern.
Made make(const Case& c, bool to_file, std::map<std::string, std::string>& root, std::map<std::string, std::string>& sub) {
  Made made;
  std::FILE* tmp = to_file ? std::tmpfile() : nullptr;
  if (to_file && !tmp) {
    made.error = "no temporary file";
    return made;
  }
  {
    // Declared before the CompoundFile that writes into it, so that it outlives it. The inner
    // scope ends the writer before the temporary file is read back.
    std::string memory;
    const std::array<std::uint8_t, 16> cls = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    CompoundFile file = to_file ? CompoundFile(fileno(tmp), cls) : CompoundFile(memory, cls);
    auto add = [&](CompoundFile::Id parent, const std::string& name, const std::string& data) {
      if (!to_file) return file.add_stream(parent, name, data);
      file.open_stream(parent, name);
      append_in_pieces(file, data);
      EXPECT_EQ(file.stream_size(), data.size());
    };
    for (std::size_t i = 0; i < c.streams; ++i) {
      std::string name = "s" + std::to_string(i);
      // The index serves as the seed, so two streams of one size still differ and a mix-up between
      // them is noticed.
      root[name] = pattern(c.sizes[i % c.sizes.size()], i);
      add(CompoundFile::kRoot, name, root[name]);
    }
    if (c.nested) {
      CompoundFile::Id s = file.add_storage(CompoundFile::kRoot, "sub");
      for (std::size_t i = 0; i < c.nested; ++i) {
        std::string name = std::string("Stream_") + static_cast<char>('a' + i);
        // Sizes run 0, 1000, 2000 and so on: with 13 streams the first five stay below the 4096
        // cutoff and the rest lie in full sectors.
        sub[name] = pattern(i * 1000, i + 99);
        add(s, name, sub[name]);
      }
    }
    for (std::size_t i = 0; i < c.storages; ++i) {
      const CompoundFile::Id t = file.add_storage(CompoundFile::kRoot, "t" + std::to_string(i));
      for (std::size_t k = 0; k < c.per_storage; ++k) add(t, "x" + std::to_string(k), pattern(100, i + k));
      // Every other one closed once whole; the rest by finish().
      if (i % 2) file.close_storage(t);
    }
    // finish() has to come before the bytes are taken. For a file, memory stays empty and the loop
    // below fills made.bytes.
    made.ok = file.finish(made.error);
    made.bytes = std::move(memory);
  }
  if (tmp) {
    // The writer used the descriptor beneath this stdio stream, so the position is set back to the
    // start before reading. fclose() also deletes the temporary file.
    std::fseek(tmp, 0, SEEK_SET);
    char block[65536];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, tmp)) > 0;) made.bytes.append(block, n);
    std::fclose(tmp);
  }
  return made;
}

TEST(CompoundFile, ReadsBackWholeByAStrictReader) {
  // Counts are picked to cross table limits. 4,000,000 and 3,500,000 bytes take 7813 + 6836 =
  // 14649 sectors, hence 115 FAT sectors against the header's 109. Twice 8,000,000 takes 31250
  // sectors, so at least 245 FAT sectors, more than the 109 + 127 = 236 that one DIFAT sector
  // allows. 300 streams of 200 bytes take 4 mini sectors each, 1200 entries where a MiniFAT sector
  // holds 128.
  const std::vector<Case> cases = {
      {"no entries", 0, {0}},
      {"one stream", 1, {10}},
      {"two", 2, {0, 1}},
      {"a full tree", 7, {63, 64, 65}},
      {"one past a full tree", 8, {4095, 4096, 4097}},
      {"many mixed sizes", 1000, {0, 1, 100, 4095, 4096, 5000, 64}, 13},
      {"mini stream beyond one MiniFAT sector", 300, {200}},
      {"mini stream sectors between those of large streams", 200, {100, 5000, 30, 9000, 700}},
      {"more FAT sectors than the header holds", 3, {4'000'000, 10, 3'500'000}},
      {"two DIFAT sectors", 2, {8'000'000, 8'000'000}, 5},
      {"DIFAT sectors from many small storages", 2, {10}, 0, 30'000},
      {"storages whose children span many directory sectors", 3, {5000}, 0, 3, 12'000},
  };
  for (const Case& c : cases) {
    std::string in_memory;
    // The in-memory run must come first, as it supplies in_memory for the comparison in the
    // second.
    for (bool to_file : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (to_file ? ", through a file" : ", in memory"));
      std::map<std::string, std::string> root, sub;
      Made made = make(c, to_file, root, sub);
      ASSERT_TRUE(made.ok) << made.error;
      const std::string& bytes = made.bytes;
      // The layout does not depend on where the bytes go or how streams come.
      if (to_file) EXPECT_TRUE(bytes == in_memory);
      else in_memory = bytes;
      Reader r(bytes);
      ASSERT_TRUE(r.load()) << testing::PrintToString(r.failures());
      if (c.storages) EXPECT_GT(u32(bytes, 72), 0u) << "DIFAT sectors";
      // The root entry is the first in the directory, and its class id lies at offset 80. The
      // escapes are octal: \10 is 8 and \20 is 16, the last byte given in make().
      EXPECT_EQ(bytes.substr(512 + u32(bytes, 48) * 512 + 80, 16), std::string("\1\2\3\4\5\6\7\10\11\12\13\14\15\16\17\20"));
      // Compares the streams of one storage with what was written. extra is the number of child
      // storages, which count as children but are not in want.
      auto check = [&](std::uint32_t storage, const std::map<std::string, std::string>& want,
                       std::size_t extra) -> std::map<std::string, std::uint32_t> {
        auto got = r.children(storage);
        EXPECT_EQ(got.size(), want.size() + extra);
        for (const auto& [name, data] : want) {
          if (!got.count(name)) {
            ADD_FAILURE() << "missing " << name;
            continue;
          }
          const Entry& e = r.entries()[got[name]];
          EXPECT_EQ(e.type, 2);
          std::string back;
          EXPECT_TRUE(r.stream(e, back)) << name;
          EXPECT_TRUE(back == data) << name << " of " << data.size() << " bytes";
        }
        return got;
      };
      auto top = check(CompoundFile::kRoot, root, (c.nested ? 1 : 0) + c.storages);
      if (c.nested) {
        ASSERT_TRUE(top.count("sub"));
        EXPECT_EQ(r.entries()[top["sub"]].type, 1);
        check(top["sub"], sub, 0);
      }
      for (std::size_t i = 0; i < c.storages; ++i) {
        const std::string name = "t" + std::to_string(i);
        ASSERT_TRUE(top.count(name)) << name;
        std::map<std::string, std::string> want;
        for (std::size_t k = 0; k < c.per_storage; ++k) want["x" + std::to_string(k)] = pattern(100, i + k);
        check(top[name], want, 0);
      }
      // children() only records what it finds wrong with a tree, so a successful load() is not
      // enough; this is where such failures surface.
      EXPECT_TRUE(r.failures().empty()) << testing::PrintToString(r.failures());
    }
  }
}

TEST(CompoundFile, RefusesNamesItCannotStore) {
  // Each inner list goes into one file. "same" and "SAME" collide because names compare without
  // case, and 32 characters leave no room for the terminator in the 64 bytes.
  const std::vector<std::vector<std::string>> cases = {
      {"same", "SAME"}, {""}, {std::string(32, 'x')}, {"a/b"}, {"a\\b"}, {"a:b"}, {"a!b"}, {"caf\xC3\xA9"}, {"tab\t"},
  };
  for (const auto& names : cases) {
    SCOPED_TRACE(names.front());
    std::string bytes, error;
    CompoundFile file(bytes);
    for (const std::string& n : names) file.add_stream(CompoundFile::kRoot, n, std::string_view("x"));
    // The adding calls are not checked here; the refusal has to arrive through finish().
    EXPECT_FALSE(file.finish(error));
    EXPECT_FALSE(error.empty());
  }
  std::string bytes, error;
  CompoundFile longest(bytes);
  // 31 characters is the longest name that fits, so the limit is tested from both sides.
  longest.add_stream(CompoundFile::kRoot, std::string(31, 'x'), std::string_view("x"));
  EXPECT_TRUE(longest.finish(error)) << error;
}

TEST(CompoundFile, RefusesAnEntryBelowAStream) {
  std::string bytes, error;
  CompoundFile file(bytes);
  file.add_stream(CompoundFile::kRoot, "a", std::string_view("x"));
  // The bare 1 relies on the first entry added after the root having id 1, which makes "a" the
  // parent.
  file.add_stream(1, "b", std::string_view("y"));
  EXPECT_FALSE(file.finish(error));
  EXPECT_FALSE(error.empty());
}

// A write that fails (a full disk, a descriptor not open for writing) fails finish().
TEST(CompoundFile, ReportsAFailedWrite) {
  // /dev/full fails each write with "no space left", and a descriptor opened read-only refuses
  // writing altogether.
  const std::vector<std::pair<const char*, int>> cases = {{"/dev/full", O_WRONLY}, {"/dev/null", O_RDONLY}};
  for (const auto& [path, flags] : cases) {
    SCOPED_TRACE(path);
    const int fd = ::open(path, flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string error;
    {
      // The inner scope destroys the writer while its descriptor is still open.
      CompoundFile file(fd);
      file.add_stream(CompoundFile::kRoot, "big", pattern(3'000'000, 1));
      file.add_stream(CompoundFile::kRoot, "small", pattern(10, 2));
      EXPECT_FALSE(file.finish(error));
    }
    EXPECT_FALSE(error.empty());
    ::close(fd);
  }
}

}  // namespace

/*
 * Checks the table of interface files built into the program, the rules for serving requests from
 * it, and the perfect hash and Brotli code beneath. The EmbeddedAssets tests compare the built-in
 * table with the interface's build directory, read fresh from disk, and skip themselves when the
 * table is empty. The other tests build small tables through FixtureTable, which compresses its
 * own files, hashes their keys and puts each record in its computed slot. Expected values are
 * worked out here with the Brotli and OpenSSL libraries directly, so the code under test does not
 * vouch for itself.
 */
#include "config/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using config::AssetRecord;
using config::AssetTable;
using config::serve_asset;

const fs::path kDist = RADEVODAD_UI_DIST;

// Binary mode keeps the bytes as they are on disk, which the byte-for-byte comparisons need. A
// file that cannot be opened comes back as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// key -> bytes of every file in the interface's build output.
std::map<std::string, std::string> dist_files() {
  // Sorted by key, an order that the script hash test relies on.
  std::map<std::string, std::string> files;
  // The directory iterator throws on a missing path, so a build without the interface has to leave
  // here with an empty map.
  if (!fs::is_directory(kDist)) return files;
  for (const auto& e : fs::recursive_directory_iterator(kDist))
    if (e.is_regular_file())
      files["/" + e.path().lexically_relative(kDist).generic_string()] = read_file(e.path());
  return files;
}

// Returns one complete Brotli stream. `size` goes in as the capacity of `out` and comes back as
// the number of bytes written, hence the resize afterwards.
std::string brotli(const std::string& bytes) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Gives the quoted form that a Content-Security-Policy header uses for a script. EVP_EncodeBlock
// turns the 32 digest bytes into 44 characters and a closing NUL, so the string constructor finds
// its end.
std::string sha256_hash_text(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// A table of our own files, laid out as the generator lays out the embedded one.
class FixtureTable {
 public:
  // Keys in `damaged` get data that is no Brotli stream.
  explicit FixtureTable(const std::map<std::string, std::string>& files,
                        const std::set<std::string>& damaged = {}) {
    for (const auto& [key, bytes] : files) {
      keys_.push_back(key);
      data_.push_back(damaged.count(key) ? std::string("\x01\x02\x03") : brotli(bytes));
    }
    // The views point into the strings of `keys_`, so they may be taken only once that vector has
    // stopped growing. Growth can move short strings and leave the views dangling.
    std::vector<std::string_view> views(keys_.begin(), keys_.end());
    auto phf = config::build_perfect_hash(views);
    EXPECT_TRUE(phf.has_value());
    pairs_ = phf->pairs;
    records_.resize(keys_.size());
    // `slots[i]` is the place of key i, so the records end up in slot order, not in key order. A
    // lookup goes straight to one slot and would miss if they stayed in input order.
    for (size_t i = 0; i < keys_.size(); ++i) records_[phf->slots[i]] = {keys_[i], data_[i]};
    // The list left empty at the end is for script hashes, which no test using this fixture asks
    // for.
    table_ = AssetTable(records_, phf->seed, pairs_, {});
  }
  const AssetTable& table() const { return table_; }

 private:
  // Declared before `table_` and so destroyed after it. Keys, compressed bytes, records and
  // displacements stay alive for as long as the table does.
  std::vector<std::string> keys_, data_;
  std::vector<AssetRecord> records_;
  std::vector<config::Displacement> pairs_;
  AssetTable table_;
};

class EmbeddedAssets : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies may dereference the lookup
    // of "/index.html" without a check of their own.
    if (AssetTable::embedded().size() == 0) GTEST_SKIP() << "built without the interface";
  }
  const AssetTable& table = AssetTable::embedded();
};

// Equal sizes plus a hit for every file on disk prove that both sets of keys are the same. The
// size check alone would miss a renamed file, and the loop alone would miss a surplus record.
TEST_F(EmbeddedAssets, HoldsExactlyTheDistFiles) {
  const auto files = dist_files();
  ASSERT_EQ(table.size(), files.size());
  for (const auto& [key, bytes] : files) {
    const auto got = table.get(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, bytes) << key;
  }
  // The loop only compares table and directory, and both could lack a page. These three names must
  // be there whatever the build produced.
  EXPECT_TRUE(files.count("/index.html"));
  EXPECT_TRUE(files.count("/splashscreen.html"));
  EXPECT_TRUE(files.count("/splash.svg"));
}

TEST_F(EmbeddedAssets, KeysAreCaseSensitiveAndExact) {
  EXPECT_TRUE(table.get("/index.html"));
  for (const char* miss : {"/INDEX.html", "index.html", "/index.htm", "/index.html/", "",
                           "/", "//index.html"})
    EXPECT_FALSE(table.get(miss)) << miss;
  // The length of 12 takes in the NUL after the 11 characters of the key. Without it the view
  // would end at the NUL and name a key that exists.
  EXPECT_FALSE(table.get(std::string_view("/index.html\0", 12)));
}

TEST_F(EmbeddedAssets, ScriptHashesCoverEveryScriptInKeyOrder) {
  std::vector<std::string> expected;
  for (const auto& [key, bytes] : dist_files())  // std::map: key order
    if (key.ends_with(".js")) expected.push_back(sha256_hash_text(*table.get(key)));
  // Without this check, a build with no scripts would compare two empty lists and pass.
  ASSERT_FALSE(expected.empty());
  for (const char* page : {"/index.html", "/splashscreen.html"}) {
    const auto hashes = table.script_hashes(page);
    EXPECT_EQ(hashes, expected);
    // The length is 8 for the opening quote and "sha256-", 44 for the base64 digest and 1 for the
    // closing quote, 53 together.
    for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u) << h;
  }
}

struct ServeCase {
  const char* request;
  const char* key;
  const char* mime;
};

// A request with no match gets the index page and still counts as served. Percent codes are
// decoded first, so "%73" becomes "s" and finds the splash screen, and a query after "?" is
// dropped. Dot segments are not resolved: "/assets/../splash.svg" is looked up as no key and falls
// back to the index.
TEST_F(EmbeddedAssets, ServingRules) {
  const ServeCase cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/splashscreen.html", "/splashscreen.html", "text/html"},
      {"/splashscreen", "/splashscreen.html", "text/html"},
      {"/splashscreen/", "/splashscreen.html", "text/html"},
      {"/%73plash%73creen.html", "/splashscreen.html", "text/html"},
      {"/splash.svg", "/splash.svg", "image/svg+xml"},
      {"/favicon.ico", "/index.html", "text/html"},
      {"/no/such/file.js", "/index.html", "text/html"},
      // Traversal can only ever reach table keys, never the disk.
      {"/../../../etc/passwd", "/index.html", "text/html"},
      {"/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html"},
      {"/assets/../splash.svg", "/index.html", "text/html"},
      {"/splash.svg?v=1", "/splash.svg", "image/svg+xml"},
      {"/SPLASH.SVG", "/index.html", "text/html"},
  };
  const std::string index = *table.get("/index.html");
  for (const auto& c : cases) {
    const auto served = serve_asset(table, c.request);
    ASSERT_TRUE(served.has_value()) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(served->mime_type, c.mime) << c.request;
    EXPECT_EQ(served->bytes, *table.get(c.key)) << c.request;
  }
  EXPECT_EQ(serve_asset(table, "/nothing-here")->bytes, index);
}

TEST_F(EmbeddedAssets, ScriptsAndStyleSheetsServedWithTheirTypes) {
  int scripts = 0, sheets = 0;
  for (const auto& [key, bytes] : dist_files()) {
    const auto served = serve_asset(table, key);
    ASSERT_TRUE(served.has_value()) << key;
    EXPECT_EQ(served->key, key);
    EXPECT_EQ(served->bytes, bytes);
    if (key.ends_with(".js")) {
      EXPECT_EQ(served->mime_type, "text/javascript");
      ++scripts;
    } else if (key.ends_with(".css")) {
      EXPECT_EQ(served->mime_type, "text/css");
      ++sheets;
    }
  }
  // The loop checks types only for the files it meets, so at least one script and one style sheet
  // must have been among them.
  EXPECT_GE(scripts, 1);
  EXPECT_GE(sheets, 1);
}

TEST(AssetServing, FolderIndexAndHtmlFallbacksInOrder) {
  // The picture's length is given as 10 because its bytes end in two NULs, where a plain literal
  // would stop early. The size check at the end of the test shows that they survive.
  FixtureTable fx({{"/index.html", "<root>"},
                   {"/guide.html", "<guide page>"},
                   {"/guide/index.html", "<guide folder>"},
                   {"/docs/index.html", "<docs>"},
                   {"/a b.txt", "spaced"},
                   {"/100%.txt", "percent"},
                   {"/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)}});
  const auto& t = fx.table();
  const ServeCase cases[] = {
      {"/guide", "/guide.html", "text/html"},  // ".html" is tried before "/index.html"
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/a%20b.txt", "/a b.txt", "text/plain"},
      {"/100%.txt", "/100%.txt", "text/plain"},  // a lone "%" stays as it is
      {"/100%25.txt", "/100%.txt", "text/plain"},
      {"/logo.png", "/logo.png", "image/png"},
      {"/x", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    const auto served = serve_asset(t, c.request);
    ASSERT_TRUE(served.has_value()) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(served->mime_type, c.mime) << c.request;
  }
  EXPECT_EQ(serve_asset(t, "/logo.png")->bytes.size(), 10u);
}

TEST(AssetServing, EmptyTableServesNothing) {
  const AssetTable empty;
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_FALSE(empty.get("/index.html"));
  EXPECT_FALSE(serve_asset(empty, "/"));
  EXPECT_TRUE(empty.script_hashes("/index.html").empty());
}

// The ending is compared without regard to case and counts only after the last slash, so the dot
// in "/dir.v2/file" does not make "v2/file" a type. Unknown endings get the general binary type.
TEST(AssetServing, ContentTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},      {"/a/b.js", "text/javascript"},
      {"/x.mjs", "text/javascript"},     {"/s.css", "text/css"},
      {"/p.svg", "image/svg+xml"},       {"/l.png", "image/png"},
      {"/m.json", "application/json"},   {"/f.woff2", "font/woff2"},
      {"/i.ico", "image/x-icon"},        {"/UPPER.PNG", "image/png"},
      {"/.DS_Store", "application/octet-stream"},
      {"/dir.v2/file", "application/octet-stream"},
  };
  for (const auto& [key, mime] : cases) EXPECT_EQ(config::mime_type_for(key), mime) << key;
}

// Each file holds its own number, so a lookup that landed on a neighbour's record would return
// wrong bytes. The two misses also hash to some slot, which shows that the stored key is compared
// before a hit is reported.
TEST(AssetTableIndex, EveryKeyFindsItselfAmongMany) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 300; ++i) files["/icon/file-" + std::to_string(i) + ".svg"] = std::to_string(i);
  FixtureTable fx(files);
  for (const auto& [key, bytes] : files) EXPECT_EQ(fx.table().get(key), bytes) << key;
  EXPECT_FALSE(fx.table().get("/icon/file-300.svg"));
  EXPECT_FALSE(fx.table().get("/icon/file-1.sv"));
}

TEST(AssetTableIndex, PerfectHashGivesDistinctSlots) {
  for (size_t n : {1u, 2u, 5u, 37u, 1000u}) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; ++i) keys.push_back("/k" + std::to_string(i * 7919));
    std::vector<std::string_view> views(keys.begin(), keys.end());
    const auto phf = config::build_perfect_hash(views);
    ASSERT_TRUE(phf.has_value()) << n;
    std::set<uint32_t> slots(phf->slots.begin(), phf->slots.end());
    EXPECT_EQ(slots.size(), n);
    // n distinct slots that all lie below n are exactly 0 to n-1, so the table has neither gaps
    // nor collisions.
    EXPECT_LT(*slots.rbegin(), n);
    for (size_t i = 0; i < n; ++i) {
      const auto h = config::hash_key(keys[i], phf->seed);
      // Lookup computes the slot again from the seed and the displacements. It has to agree with
      // the slot chosen when the hash was built, or records would be stored where no lookup goes.
      EXPECT_EQ(config::slot_of(h, phf->pairs.data(), phf->pairs.size(), n), phf->slots[i]);
    }
  }
}

TEST(BrotliDecompress, RoundTripsAndRejectsDamage) {
  std::mt19937 rng(7);
  std::string random(100000, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  const std::string text(50000, 'a');
  // Covers the empty text, a single byte, a text that shrinks greatly and one that hardly shrinks
  // at all. The fixed seed makes the random bytes the same on each run.
  for (const std::string& original : {std::string(), std::string("x"), text, random}) {
    const std::string stream = brotli(original);
    EXPECT_EQ(config::brotli_decompress(stream), original);
    if (original.size() > 1) {
      EXPECT_FALSE(config::brotli_decompress(stream.substr(0, stream.size() / 2)));
    }
    // A valid stream followed by more bytes is refused as a whole, not cut at its end.
    EXPECT_FALSE(config::brotli_decompress(stream + "trailing"));
  }
  EXPECT_FALSE(config::brotli_decompress(""));
  EXPECT_FALSE(config::brotli_decompress("\xff\xff\xff\xff garbage"));
}

// A record that fails to decompress behaves like a key that is not there, so the request falls
// through to the index page.
TEST(AssetServing, DamagedRecordCountsAsMissing) {
  FixtureTable fx({{"/index.html", "<root>"}, {"/a.js", "1"}}, {"/a.js"});
  EXPECT_FALSE(fx.table().get("/a.js"));
  const auto served = serve_asset(fx.table(), "/a.js");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->key, "/index.html");
  EXPECT_EQ(served->bytes, "<root>");
}

}  // namespace

// The build-time generators, run on small inputs of our own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives the tool's exit code, or -1 when it did not end by itself, for instance after a signal.
// The quotes keep paths with blanks in one piece. Error output is dropped because some tests
// expect the tool to complain.
int run_tool(const char* tool, const fs::path& in, const fs::path& out) {
  const std::string cmd = std::string("'") + tool + "' '" + in.string() + "' '" + out.string() +
                          "' 2>/dev/null";
  const int status = std::system(cmd.c_str());
  // std::system returns a wait status, in which the exit code is packed. Compared directly, a tool
  // that exits with 1 would not show up as 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("radevodad-tools-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Low byte first, the order that ICO and BMP files use: 0x1234 is written as 34 12.
void put16(std::string& b, uint32_t v) {
  b += char(v & 0xff);
  b += char(v >> 8);
}
void put32(std::string& b, uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

// A pixel that differs by position, so a flipped or mirrored copy cannot pass.
uint8_t expected(int x, int y, int channel) {
  switch (channel) {
    case 0: return uint8_t(x * 16);
    case 1: return uint8_t(y * 16);
    case 2: return 0x80;
    default: return (x == 0 && y == 0) ? 0x40 : 0xff;
  }
}

// An .ico with a 32 x 32 entry first and then the 16 x 16 one, as 32-bit BMPs.
std::string make_ico() {
  // An icon stores its bitmap without the usual file header, beginning at the 40-byte info header.
  auto bmp = [](int size, bool pattern) {
    std::string b;
    put32(b, 40);
    put32(b, size);
    // The height counts the colour rows and the mask rows together, so it is twice the visible
    // height.
    put32(b, size * 2);
    put16(b, 1);
    put16(b, 32);
    put32(b, 0);
    put32(b, size * size * 4);
    for (int i = 0; i < 4; ++i) put32(b, 0);
    for (int row = size - 1; row >= 0; --row)  // bottom row first
      for (int x = 0; x < size; ++x) {
        if (pattern) {
          // The file stores blue, green, red, alpha, while `expected` numbers its channels red,
          // green, blue, alpha. A tool that does not swap them fails the comparison.
          b += char(expected(x, row, 2));
          b += char(expected(x, row, 1));
          b += char(expected(x, row, 0));
          b += char(expected(x, row, 3));
        } else {
          b += std::string("\x01\x02\x03\x04", 4);
        }
      }
    // The mask has one bit per pixel, with rows padded to 4 bytes. For 16 pixels that is 2 bytes
    // padded to 4, for 32 pixels exactly 4.
    b += std::string(size_t(size) * ((size / 8 + 3) / 4 * 4), '\0');  // AND mask
    return b;
  };
  const std::string big = bmp(32, false), small = bmp(16, true);
  std::string ico;
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, 2);
  // The image data starts after the 6-byte header and two 16-byte entries, at byte 38. The second
  // image follows the first without a gap.
  const uint32_t first = 6 + 2 * 16;
  for (auto [size, image, offset] :
       {std::tuple{32, &big, first}, std::tuple{16, &small, first + uint32_t(big.size())}}) {
    ico += char(size);
    ico += char(size);
    ico += '\0';
    ico += '\0';
    put16(ico, 1);
    put16(ico, 32);
    put32(ico, uint32_t(image->size()));
    put32(ico, offset);
  }
  return ico + big + small;
}

TEST_F(Tools, WindowIconIsTheFirst16x16ImageAsRgbaFromTheTop) {
  std::ofstream(dir_ / "icon.ico", std::ios::binary) << make_ico();
  ASSERT_EQ(run_tool(MAKE_WINDOW_ICON, dir_ / "icon.ico", dir_ / "icon.cpp"), 0);
  const std::string text = slurp(dir_ / "icon.cpp");
  // Starting at the array's opening brace keeps digits earlier in the source, such as those in an
  // array size, out of the numbers collected below.
  const std::string body = text.substr(text.find("= {"));
  std::vector<int> bytes;
  const std::regex number("\\d+");
  for (std::sregex_iterator it(body.begin(), body.end(), number), end; it != end; ++it)
    bytes.push_back(std::stoi(it->str()));
  // 16 times 16 pixels with 4 bytes each.
  ASSERT_EQ(bytes.size(), 1024u);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      for (int c = 0; c < 4; ++c)
        ASSERT_EQ(bytes[(y * 16 + x) * 4 + c], expected(x, y, c)) << x << "," << y << " " << c;
}

TEST_F(Tools, WindowIconRefusesFilesWithout16x16Image) {
  std::string ico = make_ico();
  // The second directory entry starts at 6 + 16, with its width first and its height next. The 32
  // x 32 entry stays valid, so a tool that settled for another size would wrongly succeed.
  ico[6 + 16] = 24;  // the 16 x 16 entry now claims 24 x 24
  ico[6 + 17] = 24;
  std::ofstream(dir_ / "bad.ico", std::ios::binary) << ico;
  EXPECT_NE(run_tool(MAKE_WINDOW_ICON, dir_ / "bad.ico", dir_ / "bad.cpp"), 0);
  // A refused icon must leave no output behind, since a build could take a partial file for a
  // finished one.
  EXPECT_FALSE(fs::exists(dir_ / "bad.cpp"));
  // 30 bytes end inside the second directory entry, which runs from byte 22 to 38.
  std::ofstream(dir_ / "short.ico", std::ios::binary) << ico.substr(0, 30);
  EXPECT_NE(run_tool(MAKE_WINDOW_ICON, dir_ / "short.ico", dir_ / "short.cpp"), 0);
}

TEST_F(Tools, AssetTableSourceListsEveryFileAndScriptHash) {
  fs::create_directories(dir_ / "dist/assets");
  std::ofstream(dir_ / "dist/index.html") << "<html></html>";
  std::ofstream(dir_ / "dist/assets/a.js") << "console.log(1)";
  std::ofstream(dir_ / "dist/assets/b.css") << "body{}";
  std::ofstream(dir_ / "dist/.hidden") << "x";
  ASSERT_EQ(run_tool(MAKE_ASSET_TABLE, dir_ / "dist", dir_ / "table.cpp"), 0);
  const std::string text = slurp(dir_ / "table.cpp");
  // The keys are searched with their quotes and the "sv" suffix, as they stand in the generated
  // C++ source. The hidden file has to be listed too.
  for (const char* key : {"\"/index.html\"sv", "\"/assets/a.js\"sv", "\"/assets/b.css\"sv",
                          "\"/.hidden\"sv"})
    EXPECT_NE(text.find(key), std::string::npos) << key;
  unsigned char digest[32], b64[64] = {};
  unsigned int len = 0;
  const std::string js = "console.log(1)";
  EVP_Digest(js.data(), js.size(), digest, &len, EVP_sha256(), nullptr);
  EVP_EncodeBlock(b64, digest, 32);
  const std::string hash = "\"'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'\"sv";
  EXPECT_NE(text.find(hash), std::string::npos) << hash;
  // The search starts just after the first hash and must find no second one, so neither the page
  // nor the style sheet got a hash.
  EXPECT_EQ(text.find("sha256-", text.find("sha256-") + 1), std::string::npos);  // .js only
}

// A missing directory is no error: the tool still writes a source file that defines the table,
// only without records.
TEST_F(Tools, MissingDistGivesAnEmptyTable) {
  ASSERT_EQ(run_tool(MAKE_ASSET_TABLE, dir_ / "absent", dir_ / "empty.cpp"), 0);
  const std::string text = slurp(dir_ / "empty.cpp");
  EXPECT_NE(text.find("kRecords{}"), std::string::npos);
  EXPECT_NE(text.find("AssetTable::embedded()"), std::string::npos);
}

}  // namespace

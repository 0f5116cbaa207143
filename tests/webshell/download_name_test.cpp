/*
 * Checks the two steps that turn a suggested download name into a file on disk: safe_download_name
 * reduces a string to a single plain path component, and claim_download_path finds a free name for
 * it in a folder. The first two tests compare strings only, while the last works in a real
 * temporary folder and relies on the order of its calls.
 */
#include "webshell/download_name.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Each ".." and each separator becomes one underscore, so "../../x" gives four of them before the
// x.
TEST(DownloadName, HostileNamesStayInsideTheFolder) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../x", "____x"},
      {"/etc/passwd", "_etc_passwd"},
      {"..", "_"},
      {".hidden", "hidden"},
      {"-rf", "rf"},
      {"a\nb\x01.txt", "a_b_.txt"},
      {"a\\b", "a_b"},
      {"", "download"},
      {"trailing. ", "trailing"},
  };
  for (const auto& c : cases) EXPECT_EQ(webshell::safe_download_name(c.in), c.out) << c.in;
}

TEST(DownloadName, LongNamesAreCutOnACharacterBoundary) {
  std::string name;
  for (int i = 0; i < 150; ++i) name += "\xc3\xa9";  // é, two bytes each
  const std::string safe = webshell::safe_download_name(name);
  EXPECT_LE(safe.size(), 200u);
  // The input is 300 bytes of two-byte characters, so an odd length would mean the cut had split
  // one.
  EXPECT_EQ(safe.size() % 2, 0u);
}

TEST(DownloadName, AnExistingFileIsNeverTaken) {
  const fs::path dir = fs::temp_directory_path() / ("dl-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  { std::ofstream(dir / "a.txt") << "mine"; }
  const auto first = webshell::claim_download_path(dir, "a.txt");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename(), "a (1).txt");
  // Nothing here creates "a (1).txt", so this passes only if the first claim already occupied that
  // name.
  const auto second = webshell::claim_download_path(dir, "a.txt");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "a (2).txt");
  std::ifstream in(dir / "a.txt");
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "mine");
  const auto plain = webshell::claim_download_path(dir, "README");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->filename(), "README");
  // A link in the folder's place of the name is not followed.
  fs::create_symlink("/nonexistent-target", dir / "link.txt");
  // The link's target does not exist, so a check that followed links would take the name for free.
  const auto beside = webshell::claim_download_path(dir, "link.txt");
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->filename(), "link (1).txt");
  fs::remove_all(dir);
}

}  // namespace

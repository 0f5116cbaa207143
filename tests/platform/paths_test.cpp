/*
 * Checks that the private temp folder is created under TMPDIR for its owner alone, and that a
 * second call returns the same one. An open folder or a link already in its place must be refused.
 * The fixture works out the expected path beforehand, so a test can compare with it or occupy it.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// Points TMPDIR at a fresh folder for one test and puts it back afterwards.
class PrivateTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/radevodad-paths-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", root_.c_str(), 1);
    expected_ = root_ / ("radevodad-mbox-" + std::to_string(getuid()));
  }
  void TearDown() override {
    // A TMPDIR that was empty before is treated like one that was not set.
    if (old_.empty()) unsetenv("TMPDIR"); else setenv("TMPDIR", old_.c_str(), 1);
    fs::remove_all(root_);
  }
  fs::path root_, expected_;
  std::string old_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // lstat looks at the entry itself and does not follow a link.
  lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST_F(PrivateTempDir, IsCreatedPrivateWithTheUserIdInItsName) {
  auto dir = platform::private_system_temp_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, expected_);
  EXPECT_EQ(mode_of(*dir), 0700u);
  auto again = platform::private_system_temp_dir();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, expected_);
}

TEST_F(PrivateTempDir, RefusesAFolderOthersCanReachAndALink) {
  ASSERT_EQ(mkdir(expected_.c_str(), 0777), 0);
  // The umask trims the mode given to mkdir, for example 0777 to 0755 under 022; chmod sets it in
  // full.
  chmod(expected_.c_str(), 0777);
  EXPECT_FALSE(platform::private_system_temp_dir().ok());
  fs::remove(expected_);

  const fs::path elsewhere = root_ / "elsewhere";
  // The target is private itself, so the link is the only reason to refuse.
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  fs::create_directory_symlink(elsewhere, expected_);
  auto dir = platform::private_system_temp_dir();
  EXPECT_FALSE(dir.ok());
  EXPECT_NE(dir.error().find("not a private folder"), std::string::npos);
}

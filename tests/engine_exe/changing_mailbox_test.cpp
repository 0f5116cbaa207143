// A mailbox that changes while it is read: a region read for a large message
// stays readable when the file is cut under it, and a conversion whose mailbox
// was cut, grown or rewritten during the run says so and is no plain success.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "engine_runner.h"
#include "mail/mailbox_file.h"
#include "mbox_gen.h"

namespace td = radevodad::testdata;
namespace fs = std::filesystem;
using namespace engine_test;
using nlohmann::json;

namespace {

constexpr const char* kChanged = "The mailbox changed while it was read";

// Checkpoints of this test's runs go to its own folder.
class ScopedAppData {
 public:
  explicit ScopedAppData(const fs::path& dir) {
    if (const char* old = std::getenv("APPDATA")) old_ = old;
    setenv("APPDATA", dir.c_str(), 1);
  }
  ~ScopedAppData() {
    if (old_) setenv("APPDATA", old_->c_str(), 1);
    else unsetenv("APPDATA");
  }

 private:
  std::optional<std::string> old_;
};

bool mentions_change(const json& reply) {
  for (const auto& e : reply.value("Errors", json::array()))
    if (e.is_string() && e.get<std::string>().find(kChanged) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(ChangingMailbox, ARegionReadStaysWholeWhenTheFileIsCutAndAReadPastTheEndFails) {
  TempDir dir;
  const fs::path file = dir / "box.mbox";
  const std::string bytes = td::known_bytes(5 * 4096 + 123, 7);
  write_file(file, bytes);
  tamlo::MailboxFile box;
  std::string error;
  ASSERT_TRUE(box.open(file.string(), error)) << error;
  EXPECT_FALSE(box.changed());

  tamlo::MappedRegion region;
  ASSERT_TRUE(region.map(box.fd(), 100, bytes.size() - 100, error)) << error;
  ASSERT_EQ(::truncate(file.c_str(), 0), 0);
  EXPECT_TRUE(box.changed());
  // Every byte is still there to read and change (a file mapping would end the process here).
  EXPECT_EQ(std::string_view(region.data(), region.size()), std::string_view(bytes).substr(100));
  region.data()[0] = 'X';

  tamlo::MappedRegion past;
  EXPECT_FALSE(past.map(box.fd(), 0, 4096, error));
  EXPECT_EQ(past.data(), nullptr);
  EXPECT_NE(error.find(kChanged), std::string::npos) << error;
}

TEST(ChangingMailbox, AConversionWhoseMailboxChangesMidRunSaysSoAndIsNoPlainSuccess) {
  struct Change {
    const char* name;
    void (*apply)(const fs::path& file);
  };
  const Change changes[] = {
      {"cut to zero", [](const fs::path& f) { ASSERT_EQ(::truncate(f.c_str(), 0), 0); }},
      {"cut to half",
       [](const fs::path& f) { ASSERT_EQ(::truncate(f.c_str(), static_cast<off_t>(fs::file_size(f) / 2)), 0); }},
      {"grown",
       [](const fs::path& f) {
         td::Message m;
         m.subject = "Arrived during the run";
         std::string more = "\nFrom sender@example.com Mon Jan  2 10:00:00 2023\n" + td::render_message(m);
         int fd = ::open(f.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
         ::close(fd);
       }},
      {"rewritten in place",
       [](const fs::path& f) {
         int fd = ::open(f.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "X", 1, 200), 1);
         // A modification time that differs from the old one on any file system.
         struct stat st {};
         ::fstat(fd, &st);
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         times[1].tv_sec += 10;
         ::futimens(fd, times);
         ::close(fd);
       }},
  };
  for (const char* format : {"EML", "PST"}) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(format) + ", " + change.name);
      TempDir dir;
      ScopedAppData app(dir / "appdata");
      const fs::path box = dir / "box.mbox";
      td::BulkOptions bulk;
      bulk.count = 60;
      td::write_bulk(box, bulk);
      const fs::path pause = dir / "pause";
      write_file(pause, "");
      LiveEngine engine({"convert", box.string(), format, (dir / "out").string(), "all", "--pause-file",
                         pause.string()});
      // Held before its first message: the change comes while the run is under way.
      ASSERT_TRUE(engine.wait_progress(0, 1, true));
      change.apply(box);
      fs::remove(pause);
      std::string text = engine.out();
      ASSERT_EQ(engine.wait(), 0) << text;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      json reply = json::parse(text.substr(text.rfind('\n') + 1), nullptr, false);
      ASSERT_TRUE(reply.is_object()) << text;
      EXPECT_TRUE(mentions_change(reply)) << reply.dump();
      EXPECT_EQ(reply["Success"], false) << reply.dump();
      EXPECT_EQ(reply["HasErrors"], true);
      const std::int64_t converted = reply["TotalConverted"].get<std::int64_t>();
      EXPECT_EQ(reply["PartialSuccess"], converted > 0) << reply.dump();
      // The note is no failed message of its own.
      EXPECT_EQ(reply["Message"].get<std::string>().find("failed"), std::string::npos) << reply.dump();
      for (const auto& f : reply["ConvertedFiles"]) EXPECT_TRUE(fs::exists(f.get<std::string>())) << f;
    }
  }
}

// A message the MSG format cannot hold: an attachment whose decoded bytes reach the
// format's 2 GiB stream limit, met only while the message's file is written. That
// message fails alone, leaving no file; the run goes on with the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine_runner.h"

namespace fs = std::filesystem;
using namespace engine_test;

namespace {

// Writes a message whose attachment is `lines` lines of Base64 (57 bytes each decoded),
// without holding it: the mailbox is larger than the test should keep in memory.
void write_huge_message(std::FILE* f, std::uint64_t lines) {
  std::fputs("From a@example.com Mon Jan  2 10:00:00 2023\n"
             "From: A <a@example.com>\nTo: b@example.com\nSubject: Huge attachment\n"
             "Date: Mon, 2 Jan 2023 10:00:00 +0000\nMessage-ID: <huge@example.com>\n"
             "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
             "--b\nContent-Type: text/plain\n\nsee the attachment\n"
             "--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"huge.bin\"\n"
             "Content-Transfer-Encoding: base64\n\n",
             f);
  const std::string line = std::string(76, 'Q') + "\n";  // 57 bytes once decoded
  std::string block;
  for (int i = 0; i < 4096; ++i) block += line;
  for (std::uint64_t done = 0; done < lines; done += 4096) {
    const std::uint64_t n = std::min<std::uint64_t>(4096, lines - done);
    std::fwrite(block.data(), 1, n * line.size(), f);
  }
  std::fputs("--b--\n\n", f);
}

}  // namespace

TEST(MsgLarge, AnAttachmentPastTheStreamLimitFailsItsMessageAlone) {
  TempDir dir;
  ::setenv("APPDATA", (dir / "appdata").c_str(), 1);  // this run's checkpoints
  const fs::path box = dir / "box.mbox";
  {
    std::FILE* f = std::fopen(box.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    write_huge_message(f, ((2ull << 30) + 57 * 1000) / 57);  // just past 2 GiB decoded
    std::fputs("From b@example.com Tue Jan  3 10:00:00 2023\n"
               "From: B <b@example.com>\nSubject: Small after\nDate: Tue, 3 Jan 2023 10:00:00 +0000\n\nsmall\n\n",
               f);
    ASSERT_EQ(std::fclose(f), 0);
  }
  EngineRun run = run_engine({"convert", box.string(), "MSG", (dir / "out").string(), "all", "--pause-file",
                              (dir / "no-pause").string()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const auto reply = run.reply();
  EXPECT_EQ(reply["TotalConverted"], 1) << reply;
  EXPECT_EQ(reply["HasErrors"], true) << reply;
  EXPECT_NE(reply.dump().find("a stream of more than 2 GiB"), std::string::npos) << reply;
  std::vector<std::string> files;
  for (auto& e : fs::recursive_directory_iterator(dir / "out"))
    if (e.is_regular_file()) files.push_back(e.path().filename().string());
  ASSERT_EQ(files.size(), 1u) << reply;
  EXPECT_NE(files[0].find("Small after"), std::string::npos) << files[0];
}

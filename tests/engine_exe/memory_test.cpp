// Memory of extract follows the largest message, not the mailbox size.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine_runner.h"
#include "mbox_gen.h"

namespace td = radevodad::testdata;
using namespace engine_test;

namespace {

TEST(Memory, ExtractOfA200MegabyteMailboxStaysFarBelowItsSize) {
  TempDir dir;
  td::BulkOptions o;
  o.count = 52000;
  o.message_size = 4096;
  o.attachment_every = 25;
  std::uint64_t bytes = td::write_bulk(dir / "big.mbox", o);
  ASSERT_GT(bytes, 200ull << 20);
  // stdout and stderr are drained as they come, and the reply is not kept here.
  EngineRun run = run_engine({"extract", (dir / "big.mbox").string(), "root"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.reply()["TotalMessages"], 52000);
  long file_kb = static_cast<long>(bytes / 1024);
  EXPECT_LT(run.peak_rss_kb, file_kb / 4) << "peak " << run.peak_rss_kb << " KiB for a " << file_kb << " KiB file";

  EngineRun explore = run_engine({"explore", (dir / "big.mbox").string()});
  EXPECT_EQ(explore.reply()["Folders"][0]["ContentCount"], 52000);
  EXPECT_LT(explore.peak_rss_kb, 32 * 1024);
}

TEST(Memory, OneMessageLargerThanAnyBufferIsReadWhole) {
  TempDir dir;
  td::MboxWriter w(dir / "box");
  td::Message small;
  w.add(small);
  td::Message huge;
  huge.attachments = {{"huge.bin", "application/octet-stream", td::known_bytes(40 << 20, 77)}};
  w.add(huge);
  w.add(small);
  w.close();
  EngineRun run = run_engine({"extract", (dir / "box").string(), "root"});
  ASSERT_EQ(run.exit_code, 0);
  nlohmann::json messages = run.reply()["Messages"];
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1]["Attachments"][0]["Size"], 40 << 20);
  EngineRun a = run_engine({"extract-attachment", (dir / "box").string(), messages[1]["Id"], "0"});
  EXPECT_EQ(a.reply()["Content"], td::base64(td::known_bytes(40 << 20, 77)));
  // Read in place and decoded block by block: about the message's size, not the
  // stored, decoded and Base64 copies of it side by side.
  const long box_kb = static_cast<long>(std::filesystem::file_size(dir / "box") / 1024);
  EXPECT_LT(run.peak_rss_kb, box_kb * 3 / 2) << "extract peak " << run.peak_rss_kb << " KiB, mailbox " << box_kb;
  EXPECT_LT(a.peak_rss_kb, box_kb * 3 / 2) << "extract-attachment peak " << a.peak_rss_kb << " KiB, mailbox " << box_kb;
  EngineRun m = run_engine({"extract-message", (dir / "box").string(), messages[1]["Id"]});
  EXPECT_EQ(m.reply()["Message"]["Attachments"][0]["Size"], 40 << 20);
  EXPECT_LT(m.peak_rss_kb, box_kb * 3 / 2) << "extract-message peak " << m.peak_rss_kb << " KiB, mailbox " << box_kb;
}

}  // namespace

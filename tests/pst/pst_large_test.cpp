// A PST that passes 2 GiB: what lies beyond 2^31 bytes must read back through
// both readers, so the writer's 64-bit offsets and sizes are right.
#include <chrono>
#include <cstdio>

#include "mbox_gen.h"
#include "pst_common.h"

namespace td = radevodad::testdata;
namespace fs = std::filesystem;
using namespace engine_test;
using namespace pst_test;

TEST(PstLarge, MessagesStoredPastTwoGibibytesReadBack) {
  init();
  TempDir dir;
  AppData app(dir / "appdata");
  {
    // A quick probe first, so a missing writer costs no 3 GiB mailbox.
    td::MboxWriter w(dir / "probe.mbox");
    w.add(td::Message{});
    w.close();
    EngineRun probe = run_engine(pst_args(dir / "probe.mbox", dir / "probe"));
    SKIP_WITHOUT_PST_WRITER(probe);
    ASSERT_EQ(probe.exit_code, 0) << probe.out;
  }

  const std::size_t big = 20u << 20;
  const int big_count = 108;  // 2160 MiB of attachments
  const auto started = std::chrono::steady_clock::now();
  Tree want;
  std::vector<Item>& items = want["Huge"];
  {
    td::MboxWriter w(dir / "Huge.mbox");
    auto add = [&](td::Message m, const std::string& payload_name, std::size_t payload_size, std::uint32_t seed) {
      // The source view is taken without the payload, then the payload's digest is
      // added: parsing 27 MiB of Base64 a hundred times would only slow the test.
      Item item = from_mime(td::render_message(m));
      if (payload_size) {
        std::string bytes = td::known_bytes(payload_size, seed);
        Attached a;
        a.name = payload_name;
        a.size = bytes.size();
        a.hash = std::hash<std::string_view>{}(bytes);
        m.attachments.insert(m.attachments.begin(), attachment(payload_name, "application/octet-stream", std::move(bytes)));
        item.attachments.insert(item.attachments.begin(), a);
      }
      w.add(m);
      items.push_back(std::move(item));
    };
    for (int i = 0; i < big_count; ++i) {
      td::Message m;
      m.subject = "Big message " + std::to_string(i);
      m.text_body = "carries " + std::to_string(big) + " bytes\n";
      add(m, "payload" + std::to_string(i) + ".bin", big, 1000 + i);
    }
    // Small messages after the big ones: their properties, bodies and attachments
    // lie past 2 GiB in a PST written in mailbox order.
    for (int i = 0; i < 5; ++i) {
      td::Message m;
      m.subject = td::encoded_word_b("utf-8", "Nach 2 GiB Nr. " + std::to_string(i) + " – 終わり");
      m.from = "Late Sender <late" + std::to_string(i) + "@example.com>";
      m.to = "Bob <bob@example.com>";
      m.extra_headers = {{"Cc", "Carol <carol@example.com>"}};
      m.date = "Thu, 0" + std::to_string(i + 1) + " Feb 2024 08:00:00 +0000";
      m.text_body = "late plain " + std::to_string(i) + "\n";
      m.html_body = "<p>late <b>html</b> " + std::to_string(i) + "</p>";
      m.attachments.push_back(attachment("late" + std::to_string(i) + ".txt", "text/plain", "late bytes\n"));
      add(m, "late" + std::to_string(i) + ".bin", 300000 + i, 5000 + i);
    }
  }
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  auto say = [](const char* format, auto... values) {
    std::printf(format, values...);
    std::fflush(stdout);
  };
  say("mailbox written: %.1f s, %.0f MiB\n", seconds(), fs::file_size(dir / "Huge.mbox") / 1048576.0);

  EngineRun run = run_engine(pst_args(dir / "Huge.mbox", dir / "out"));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.reply()["TotalConverted"], big_count + 5);
  say("converted: %.1f s, engine peak %ld MiB\n", seconds(), run.peak_rss_kb / 1024);
  // The PST is written as it goes, not built in memory.
  EXPECT_LT(run.peak_rss_kb, 1024L * 1024) << "peak resident set in KiB";
  fs::remove(dir / "Huge.mbox");
  std::vector<fs::path> psts = pst_files(dir / "out");
  ASSERT_EQ(psts.size(), 1u);
  ASSERT_GT(fs::file_size(psts[0]), (std::uintmax_t{1} << 31) + (64u << 20));

  expect_reads_back(psts[0], want, dir / "read");
  say("read back by both readers: %.1f s\n", seconds());
}

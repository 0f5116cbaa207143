// Progress lines, the three readers and the send log.
#include "operations/progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "../bridge/standin.h"
#include "platform/clock.h"
#include "operations/send_log.h"
#include "support/recording_shell.h"

namespace fs = std::filesystem;
using support::json;

namespace {

// A fresh recording shell for readers that run in the test's own thread.
struct Shell {
  support::RecordingApp app;
};

// Runs `reader` over a pipe that another thread fills with `data`; true when the writer
// could write everything (a reader that closed early would make it fail).
template <typename Reader>
bool feed(const std::string& data, Reader reader) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::atomic<bool> wrote_all{false};
  std::thread writer([&] {
    wrote_all = platform::write_all(fds[1], data).ok();
    close(fds[1]);
  });
  platform::LineReader lines(platform::UniqueFd(fds[0]), 8192);
  reader(lines);
  writer.join();
  return wrote_all;
}

// A recording shell that keeps each row and its shape, and records the payload the
// shape and the row stand for.
struct RowApp : support::RecordingApp {
  std::vector<std::pair<std::shared_ptr<const webshell::RowShape>, std::string>> rows;
  webshell::Result<void> emit_row(const std::string& event, const std::shared_ptr<const webshell::RowShape>& shape,
                                  std::string row_json) override {
    rows.emplace_back(shape, row_json);
    return webshell::App::emit_row(event, shape, std::move(row_json));
  }
};

// Feeds the records to the reader as item lines; every event is the record's payload.
void read_records(RowApp& app, const std::vector<std::string>& records) {
  std::string data;
  for (const auto& r : records) data += "ITEM:" + r + "\n";
  ASSERT_TRUE(feed(data, [&](platform::LineReader& r) { operations::read_extract_progress(app, r, "extract_9"); }));
  const auto events = app.events();
  ASSERT_EQ(events.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i)
    EXPECT_EQ(events[i].text, R"({"extractionId":"extract_9","item":)" + records[i] + "}") << i;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(ParseProgressLine, Cases) {
  struct Case {
    std::string line;
    bool some;
    int32_t current = 0, total = 0;
    std::string message = "";
  } cases[] = {
      {"PROGRESS:5:10:Converting", true, 5, 10, "Converting"},
      {"PROGRESS:5:10", true, 5, 10, ""},
      {"PROGRESS:5:10:", true, 5, 10, ""},
      {"PROGRESS:5:10:Folder: Inbox", true, 5, 10, "Folder"},
      {"PROGRESS:1:2:3:4", true, 1, 2, "3"},
      {"PROGRESS:1:2: x", true, 1, 2, " x"},
      {"PROGRESS:5", false},
      {"PROGRESS:", false},
      {"PROGRESS", false},
      {"PROGRESS:abc:10", true, 0, 10, ""},
      {"PROGRESS: 5:10", true, 0, 10, ""},
      {"PROGRESS:+5:-1", true, 5, -1, ""},
      {"PROGRESS:2147483648:1", true, 0, 1, ""},
      {"PROGRESS:2147483647:-2147483649", true, 2147483647, 0, ""},
      {"PROGRESS:-2147483648:1", true, -2147483648, 1, ""},
      {"PROGRESS:007:1", true, 7, 1, ""},
      {"PROGRESS:+:-", true, 0, 0, ""},
      {"PROGRESS:::", true, 0, 0, ""},
      {"PROGRESS:1:2\r", true, 1, 0, ""},
      {"PROGRESS:99999999999999999999:1", true, 0, 1, ""},
      {"progress:1:2", false},
      {"  PROGRESS:1:2", false},
      {"ITEM:{}", false},
  };
  for (const auto& c : cases) {
    auto p = operations::parse_progress_line(c.line);
    ASSERT_EQ(p.has_value(), c.some) << c.line;
    if (!p) continue;
    EXPECT_EQ(p->current, c.current) << c.line;
    EXPECT_EQ(p->total, c.total) << c.line;
    EXPECT_EQ(p->message, c.message) << c.line;
  }
}

TEST(ExtractReader, ProgressBeforeItemsAndBadItemsDropped) {
  Shell s;
  const std::string data =
      "starting\n"
      "PROGRESS:1:3:Reading\r\n"
      "ITEM:{\"Id\":\"m1\",\"b\":1,\"a\":2,\"b\":3}\n"
      "ITEM:   {\"Id\":\"m2\"}   \n"
      "ITEM:\n"
      "ITEM:not json\n"
      "ITEM:{\"Id\":\"m3\"} trailing\n"
      "ITEM:{\"Size\":1e400}\n"
      "ITEM:" + std::string(128, '[') + std::string(128, ']') + "\n"
      "PROGRESS:ITEM:{\"Id\":\"x\"}\n"
      "PROGRESS:7\n"
      "item:{\"Id\":\"lower\"}\n"
      "ITEM:[1,2]\n"
      "PROGRESS:3:3";
  ASSERT_TRUE(feed(data, [&](platform::LineReader& r) {
    operations::read_extract_progress(s.app, r, "extract_1");
  }));
  const auto events = s.app.events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].name, "extract-progress");
  EXPECT_EQ(events[0].payload, (json{{"extractionId", "extract_1"}, {"current", 1}, {"total", 3},
                                     {"message", "Reading"}}));
  EXPECT_EQ(events[1].name, "extract-item");
  EXPECT_EQ(common::dump_json(events[1].payload),
            R"({"extractionId":"extract_1","item":{"Id":"m1","a":2,"b":3}})");
  EXPECT_EQ(events[2].payload["item"], (json{{"Id", "m2"}}));
  // "PROGRESS:ITEM:..." is a progress line with a non-numeric count, never an item.
  EXPECT_EQ(events[3].name, "extract-progress");
  EXPECT_EQ(events[3].payload["current"], 0);
  EXPECT_EQ(events[3].payload["message"], "\"x\"}");
  EXPECT_EQ(events[4].payload["item"], json::parse("[1,2]"));
  EXPECT_EQ(events[5].payload["current"], 3);
}

// Records in the writer's form go as rows of their shape; the shell without rows makes
// each payload whole, as the page does.
TEST(ExtractReader, RecordsGoAsRowsOfOneShapeWhileTheirKeysStayTheSame) {
  RowApp app;
  const std::vector<std::string> records = {
      R"({"A":[],"B":"one"})",
      R"({"A":[{"x":1}],"B":"two \"q\" ],["})",
      R"({"A":[],"B":"three"})",
      R"({"A":[],"B":"four","C":true})",
      R"({"A":[],"__proto__":{"polluted":true}})",
      R"({})",
      R"({"A":[],"B":"seven"})",
  };
  read_records(app, records);
  if (HasFatalFailure()) return;
  // The prototype key and the empty record went as plain payloads.
  ASSERT_EQ(app.rows.size(), 5u);
  EXPECT_EQ(app.rows[1].second, R"([[{"x":1}],"two \"q\" ],["])");
  EXPECT_EQ(app.rows[0].first, app.rows[1].first);
  EXPECT_EQ(app.rows[0].first, app.rows[2].first);
  EXPECT_NE(app.rows[2].first, app.rows[3].first);
  EXPECT_NE(app.rows[3].first, app.rows[4].first);
  const webshell::RowShape& shape = *app.rows[3].first;
  EXPECT_EQ(shape.base, R"({"extractionId":"extract_9"})");
  EXPECT_EQ(shape.key, R"("item")");
  EXPECT_EQ(shape.record_keys, (std::vector<std::string>{R"("A")", R"("B")", R"("C")"}));
  EXPECT_EQ(app.rows[3].second, R"([[],"four",true])");
}

TEST(ExtractReader, MembersThatStayTheSameGoInTheShapeAndComeBackWhenTheyChange) {
  RowApp app;
  // A counts; B never changes; C is true every 20th record; D changes once, at 70; E is
  // the same list each time, which is never fixed.
  std::vector<std::string> records;
  for (int i = 0; i < 100; ++i)
    records.push_back(R"({"A":)" + std::to_string(i) + R"(,"B":"same \"q\"","C":)" + (i % 20 == 0 ? "true" : "false") +
                      R"(,"D":)" + (i < 70 ? "null" : "\"later\"") + R"(,"E":[1]})");
  read_records(app, records);
  if (HasFatalFailure()) return;
  ASSERT_EQ(app.rows.size(), records.size());
  // A new shape when B and D have stayed the same for 32 records, and when D changes;
  // D's second value would need twice as long.
  std::vector<size_t> changes;
  for (size_t i = 1; i < app.rows.size(); ++i)
    if (app.rows[i].first != app.rows[i - 1].first) changes.push_back(i);
  EXPECT_EQ(changes, (std::vector<size_t>{31, 70}));
  EXPECT_EQ(app.rows[30].second, R"([30,"same \"q\"",false,null,[1]])");
  const webshell::RowShape& fixed = *app.rows[31].first;
  EXPECT_EQ(fixed.fixed_at, (std::vector<size_t>{1, 3}));
  EXPECT_EQ(fixed.fixed_values, (std::vector<std::string>{R"("same \"q\"")", "null"}));
  EXPECT_EQ(app.rows[40].second, R"([40,true,[1]])");
  EXPECT_EQ(app.rows[70].first->fixed_at, (std::vector<size_t>{1}));
  EXPECT_EQ(app.rows[99].second, R"([99,false,"later",[1]])");
}

TEST(ConvertReader, OnlyProgressLinesAndSurvivesInvalidUtf8) {
  Shell s;
  std::string data = "PROGRESS:1:4:a\n"
                     "bad \xFF\xFE bytes\n"
                     "PROGRESS:2:4:caf\xC3\n"
                     "ITEM:{\"Id\":\"m\"}\n";
  // Much more after the bad line: a reader that stopped there would break the writer.
  for (int i = 0; i < 20000; ++i) data += "log line " + std::to_string(i) + "\n";
  data += "PROGRESS:4:4:done\n";
  ASSERT_TRUE(feed(data, [&](platform::LineReader& r) {
    operations::read_convert_progress(s.app, r, "conv_9");
  }));
  const auto events = s.app.events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.name, "convert-progress");
  EXPECT_EQ(events[1].payload["message"], "caf\xEF\xBF\xBD");
  EXPECT_EQ(events[2].payload, (json{{"conversionId", "conv_9"}, {"current", 4}, {"total", 4},
                                     {"message", "done"}}));
}

class SendLog : public testing::Test {
 protected:
  standin::TempDir dir_;
  fs::path log_ = dir_.path() / "pst_send_log_send_1.json";
};

TEST_F(SendLog, HoldsOnlyTheNewestRecord) {
  Shell s;
  const uint64_t before = platform::unix_millis();
  ASSERT_TRUE(feed("PROGRESS:1:3:a\nnoise\nPROGRESS:2:3:b\nITEM:{}\nPROGRESS:3:3:last: part\n",
                   [&](platform::LineReader& r) {
                     operations::read_send_progress(s.app, r, "send_1", log_);
                   }));
  const auto events = s.app.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].payload, (json{{"sendId", "send_1"}, {"current", 3}, {"total", 3},
                                     {"message", "last"}}));
  const std::string text = slurp(log_);
  const json record = json::parse(text);
  const uint64_t ts = record["timestamp"];
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, platform::unix_millis());
  EXPECT_EQ(text, R"({"current":3,"message":"last","sendId":"send_1","timestamp":)" +
                      std::to_string(ts) + R"(,"total":3})");
  struct stat st {};
  ASSERT_EQ(stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(SendLog, NoProgressLeavesNoLog) {
  Shell s;
  ASSERT_TRUE(feed("hello\nITEM:{}\nPROGRESS:1\n", [&](platform::LineReader& r) {
    operations::read_send_progress(s.app, r, "send_1", log_);
  }));
  EXPECT_TRUE(s.app.events().empty());
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(SendLog, UnwritableLogIsSkippedAndEventsGoOn) {
  Shell s;
  const fs::path nowhere = dir_.path() / "missing-folder" / "log.json";
  ASSERT_TRUE(feed("PROGRESS:1:2\nPROGRESS:2:2\n", [&](platform::LineReader& r) {
    operations::read_send_progress(s.app, r, "send_1", nowhere);
  }));
  EXPECT_EQ(s.app.events().size(), 2u);
}

TEST_F(SendLog, ReplacedAtomically) {
  // A reader beside the writer only ever sees a whole record, old or new.
  std::atomic<bool> stop{false};
  std::atomic<int> partial{0}, seen{0};
  ASSERT_TRUE(operations::write_send_log(log_, {0, "start", "send_1", 1, 1}).ok());
  std::thread reader([&] {
    while (!stop) {
      const std::string text = slurp(log_);
      ++seen;
      auto parsed = common::parse_json(text);
      if (!parsed || !parsed->contains("total")) ++partial;
    }
  });
  for (int i = 0; i < 3000; ++i) {
    const std::string message(static_cast<size_t>(i % 7) * 500, 'm');
    ASSERT_TRUE(operations::write_send_log(log_, {i, message, "send_1", 1, 3000}).ok());
  }
  stop = true;
  reader.join();
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(partial.load(), 0);
  EXPECT_EQ(json::parse(slurp(log_))["current"], 2999);
}

// A new home: the configuration folder named by APPDATA, XDG_CONFIG_HOME or HOME is not
// made yet. Every missing folder of the log's path is made, each the user's alone.
TEST(SendLogPath, MakesEveryMissingFolderOfANewHome) {
  struct Case {
    const char* variable;  // set to the temp folder joined with `value`; the others unset
    const char* value;
    const char* base;  // the configuration folder under the temp folder
  } cases[] = {
      {"APPDATA", "not/made/yet", "not/made/yet"},
      {"XDG_CONFIG_HOME", "cfg/new", "cfg/new"},
      {"HOME", "home/u", "home/u/.config"},
  };
  const char* names[] = {"APPDATA", "XDG_CONFIG_HOME", "HOME"};
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* n : names) saved[n] = std::getenv(n) ? std::optional<std::string>(std::getenv(n)) : std::nullopt;
  for (const auto& c : cases) {
    standin::TempDir temp;
    for (const char* n : names) unsetenv(n);
    setenv(c.variable, (temp.path() / c.value).c_str(), 1);
    if (std::string(c.variable) == "HOME") fs::create_directories(temp.path() / c.value);
    auto p = operations::send_log_path("send_1700000000002");
    ASSERT_TRUE(p.ok()) << c.variable << ": " << p.error();
    const fs::path base = temp.path() / c.base;
    EXPECT_EQ(*p, base / "Ferrowind" / "checkpoints" / "pst_send_log_send_1700000000002.json") << c.variable;
    ASSERT_TRUE(operations::write_send_log(*p, {1, "Sending messages", "send_1700000000002", 1, 2}).ok()) << c.variable;
    // From the first folder that was missing down to the log's own.
    fs::path first = std::string(c.variable) == "HOME" ? temp.path() / c.value / ".config" : temp.path() / fs::path(c.value).begin()->string();
    for (fs::path dir = base / "Ferrowind" / "checkpoints";; dir = dir.parent_path()) {
      EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
      if (dir == first) break;
    }
  }
  for (const auto& [n, v] : saved) {
    if (v) setenv(n.c_str(), v->c_str(), 1);
    else unsetenv(n.c_str());
  }
}

// Beside the checkpoints, which outlive a logout (the runtime folder does not), the
// folders made private and the log itself the user's alone.
TEST(SendLogPath, BesideTheCheckpointsInTheApplicationDataFolder) {
  standin::TempDir temp;
  const char* saved = std::getenv("APPDATA");
  const std::string old = saved ? saved : "";
  setenv("APPDATA", temp.path().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (temp.path() / "runtime").c_str(), 1);
  auto p = operations::send_log_path("send_1700000000000");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(*p, temp.path() / "Ferrowind" / "checkpoints" / "pst_send_log_send_1700000000000.json");
  for (const fs::path& dir : {temp.path() / "Ferrowind", temp.path() / "Ferrowind" / "checkpoints"})
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  ASSERT_TRUE(operations::write_send_log(*p, {7, "Sending messages", "send_1700000000000", 1, 9}).ok());
  EXPECT_EQ(fs::status(*p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A second send finds the folders as they are.
  EXPECT_TRUE(operations::send_log_path("send_1700000000001").ok());
  if (saved)
    setenv("APPDATA", old.c_str(), 1);
  else
    unsetenv("APPDATA");
}

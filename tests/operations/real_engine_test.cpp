// The mailbox commands through the dispatcher with the real engine beside this test.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "../bridge/standin.h"
#include "mbox_gen.h"
#include "operations/registry.h"
#include "support/recording_shell.h"

namespace fs = std::filesystem;
namespace td = radevodad::testdata;
using support::json;

namespace {

// Filters the shared recording, which holds the events of every command so far, down to one
// extraction and keeps their order. An event without an extractionId reads as "" and so drops out
// for a non-empty id.
std::vector<support::Event> events_of(const std::string& id) {
  std::vector<support::Event> out;
  for (const auto& e : support::app().events())
    if (e.payload.value("extractionId", "") == id) out.push_back(e);
  return out;
}

// The id is made inside the command, so a test learns it from the extract-started event that names
// its mailbox. The first match wins, which is why each test puts its mailbox in a temporary folder
// of its own. Returns "" while no such event has arrived, so it can be polled.
std::string started_id(const std::string& path) {
  for (const auto& e : support::of_kind(support::app().events(), "extract-started"))
    if (e.payload["pstFilePath"] == path) return e.payload["extractionId"];
  return "";
}

// The index goes into both subject and body, so a message that is lost, repeated or out of order
// shows up in a comparison.
td::Message numbered(int i) {
  td::Message m;
  m.subject = "Message number " + std::to_string(i);
  m.text_body = "Body of message " + std::to_string(i) + "\n";
  return m;
}

}  // namespace

TEST(RealEngine, ExploreAnswersTheTreeWithExactCounts) {
  standin::TempDir dir;
  const fs::path root = dir.path() / "Inbox";
  // Work holds 4 messages itself and Projects, below it, 2 more. The expected count for Work is 4,
  // not 6, so a folder counts only its own messages, and the empty Bills must still be listed.
  td::write_tree(root, 7, {{"Work", 4, {{"Projects", 2, {}}}}, {"Bills", 0, {}}});
  auto r = support::call("pst_explore", {{"pstFilePath", root.string()}});
  ASSERT_TRUE(r.ok) << r.value;
  const json& folders = r.value["Folders"];
  ASSERT_EQ(folders.size(), 1u) << r.value;
  EXPECT_EQ(folders[0]["DisplayName"], "Inbox");
  EXPECT_EQ(folders[0]["ContentCount"], 7);
  // Collected by name into a map, so the order in which the engine lists the subfolders does not
  // matter.
  std::map<std::string, int64_t> counts;
  for (const auto& sub : folders[0]["SubFolders"]) counts[sub["DisplayName"]] = sub["ContentCount"];
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"Bills", 0}, {"Work", 4}}));

  // A file that is no mailbox is still an answer, never a rejection.
  auto missing = support::call("pst_explore", {{"pstFilePath", (dir.path() / "none.mbox").string()}});
  EXPECT_TRUE(missing.ok);
  // Either spelling of the key counts as an error answer.
  EXPECT_TRUE(missing.value.contains("error") || missing.value.contains("Error")) << missing.value;
}

// The locale is set for this whole process, the command runs under it, and the seconds are then
// cut out of the timing line it writes to stderr. They must keep a point and two decimals.
TEST(RealEngine, ExploreDiagnosticReadsTheSameUnderEveryLocale) {
  // A locale of the test's own whose decimal point is a comma, as the window toolkit
  // would set from a German or French environment.
  standin::TempDir dir;
  const fs::path source = dir.path() / "comma";
  {
    // Only LC_NUMERIC is defined. The other categories are missing, which localedef complains
    // about, so it runs with -c to write its output anyway. Its exit status is ignored and
    // setlocale below decides whether the locale is usable.
    std::ofstream out(source);
    out << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3\nEND LC_NUMERIC\n";
  }
  const fs::path locales = dir.path() / "locales";
  fs::create_directories(locales);
  const std::string make = "localedef -c -f UTF-8 -i '" + source.string() + "' '" +
                           (locales / "comma.UTF-8").string() + "' >/dev/null 2>&1";
  (void)std::system(make.c_str());
  ::setenv("LOCPATH", locales.c_str(), 1);
  // LOCPATH is needed only while setlocale loads the locale, so it can be unset straight after.
  const bool comma = std::setlocale(LC_NUMERIC, "comma.UTF-8") != nullptr;
  ::unsetenv("LOCPATH");
  if (!comma) GTEST_SKIP() << "localedef could not make a test locale";
  char probe[16];
  // Proves that the comma is really in force; without this the checks on the timing line could
  // pass under an ordinary locale.
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  EXPECT_STREQ(probe, "1,5");

  const fs::path box = dir.path() / "box.mbox";
  // The writer is a temporary that is gone at the end of this statement, before the command opens
  // the mailbox.
  td::MboxWriter(box).add(numbered(1));
  testing::internal::CaptureStderr();
  auto r = support::call("pst_explore", {{"pstFilePath", box.string()}});
  const std::string err = testing::internal::GetCapturedStderr();
  // Set back before the assertions, since a failing ASSERT returns at once and would leave the
  // comma to the tests that follow.
  std::setlocale(LC_NUMERIC, "C");
  ASSERT_TRUE(r.ok) << r.value;
  const std::string took = "pst_explore took: ";
  const size_t at = err.find(took);
  ASSERT_NE(at, std::string::npos) << err;
  // Takes what stands between the label and the next 's': "pst_explore took: 0.01s" gives "0.01".
  const std::string seconds = err.substr(at + took.size(), err.find('s', at + took.size()) - at - took.size());
  EXPECT_EQ(seconds.find(','), std::string::npos) << seconds;
  // Four characters are the shortest form with two decimals, such as "0.01". The check also keeps
  // the index below, size minus 3, from wrapping around on a shorter text.
  ASSERT_GE(seconds.size(), 4u) << seconds;
  EXPECT_EQ(seconds[seconds.size() - 3], '.') << seconds;
}

TEST(RealEngine, ExtractFolderEmitsOneItemPerMessageAndAnswersThemAll) {
  standin::TempDir dir;
  const fs::path box = dir.path() / "folder.mbox";
  constexpr int kCount = 40;
  {
    // The block ends the writer's life before the engine reads the mailbox.
    td::MboxWriter w(box);
    for (int i = 0; i < kCount; ++i) w.add(numbered(i));
  }
  auto r = support::call("pst_extract_folder", {{"pstFilePath", box.string()}, {"folderId", "root"}});
  ASSERT_TRUE(r.ok) << r.value;
  const json& messages = r.value["Messages"];
  ASSERT_EQ(messages.size(), size_t{kCount}) << r.value.dump().substr(0, 500);
  // Messages must come back in the order they were written, so index i carries subject number i.
  for (int i = 0; i < kCount; ++i)
    EXPECT_EQ(messages[i]["Subject"], "Message number " + std::to_string(i));

  const std::string id = started_id(box.string());
  ASSERT_FALSE(id.empty());
  // Events go out on their own queue and may still arrive after the answer.
  ASSERT_TRUE(support::app().wait_for([&] {
    // Takes a fresh snapshot on each try. Both conditions are needed, because the 40th item alone
    // does not show that the closing progress event has arrived too.
    const auto all = events_of(id);
    const auto progress = support::of_kind(all, "extract-progress");
    return support::of_kind(all, "extract-item").size() == kCount && !progress.empty() &&
           progress.back().payload["current"] == kCount;
  }));
  const auto events = events_of(id);
  EXPECT_EQ(events.front().name, "extract-started");
  std::vector<std::string> item_ids, reply_ids;
  for (const auto& e : support::of_kind(events, "extract-item")) item_ids.push_back(e.payload["item"]["Id"]);
  for (const auto& m : messages) reply_ids.push_back(m["Id"]);
  // The set drops repeats, so a size of 40 proves the item ids distinct. The multisets below then
  // compare events and answer without regard to order, yet would still notice an id that occurs
  // twice.
  EXPECT_EQ(std::set<std::string>(item_ids.begin(), item_ids.end()).size(), size_t{kCount});
  EXPECT_EQ(std::multiset<std::string>(item_ids.begin(), item_ids.end()),
            std::multiset<std::string>(reply_ids.begin(), reply_ids.end()));
  const auto progress = support::of_kind(events, "extract-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().payload["current"], kCount);
  EXPECT_EQ(progress.back().payload["total"], kCount);
}

TEST(RealEngine, ExtractAttachmentReturnsTheExactBytes) {
  standin::TempDir dir;
  const fs::path box = dir.path() / "attach.mbox";
  const std::string bytes = td::known_bytes(70000, 42);
  {
    td::MboxWriter w(box);
    // A message without attachments comes first, so the right answer depends on the message id and
    // not on taking the first message in the mailbox.
    w.add(numbered(0));
    td::Message m = numbered(1);
    m.attachments.push_back({"data.bin", "application/octet-stream", bytes});
    m.attachments.push_back({"note.txt", "text/plain", "hello\n"});
    w.add(m);
  }
  auto folder = support::call("pst_extract_folder", {{"pstFilePath", box.string()}, {"folderId", "root"}});
  ASSERT_TRUE(folder.ok);
  const json& with = folder.value["Messages"][1];
  ASSERT_EQ(with["Attachments"].size(), 2u) << with;
  // The id from the folder's answer is what the attachment command takes, so the two commands must
  // agree on how a message is named.
  const std::string message_id = with["Id"];

  auto r = support::call("pst_extract_attachment", {{"pstFilePath", box.string()},
                                                    {"messageId", message_id},
                                                    {"attachmentIndex", 0}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["FileName"], "data.bin");
  EXPECT_EQ(td::base64_decode(r.value["Content"].get<std::string>()), bytes);

  auto second = support::call("pst_extract_attachment", {{"pstFilePath", box.string()},
                                                         {"messageId", message_id},
                                                         {"attachmentIndex", 1}});
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(td::base64_decode(second.value["Content"].get<std::string>()), "hello\n");

  // An index the message does not have: the engine's own answer, not a rejection.
  for (int index : {-1, 2}) {
    auto bad = support::call("pst_extract_attachment", {{"pstFilePath", box.string()},
                                                        {"messageId", message_id},
                                                        {"attachmentIndex", index}});
    EXPECT_TRUE(bad.ok) << index;
    EXPECT_TRUE(bad.value.contains("error") || bad.value.contains("Error")) << bad.value;
  }
}

TEST(RealEngine, CancelEndsABigExtraction) {
  standin::TempDir dir;
  const fs::path box = dir.path() / "big.mbox";
  td::BulkOptions o;
  // Large enough that the engine should still be reading when the cancel arrives; had it finished
  // first, the cancel would find no operation and the test would fail there.
  o.count = 150000;
  o.message_size = 3000;
  td::write_bulk(box, o);

  auto pending = support::start("pst_extract_folder", {{"pstFilePath", box.string()}, {"folderId", "root"}});
  std::string id;
  ASSERT_TRUE(support::app().wait_for([&] {
    // Sets the outer id as a side effect. Waiting for a first item as well makes sure the engine
    // is in the middle of its output when it is cancelled.
    id = started_id(box.string());
    return !id.empty() && !support::of_kind(events_of(id), "extract-item").empty();
  }));
  auto cancelled = support::call("pst_cancel", {{"conversionId", id}});
  ASSERT_TRUE(cancelled.ok) << cancelled.value << " (the engine finished first?)";
  EXPECT_EQ(cancelled.value, "Operation cancelled");
  auto answer = support::finish(*pending, std::chrono::seconds(60));
  EXPECT_TRUE(answer.ok);
  // A cancelled extraction still resolves instead of rejecting: the answer is an error object
  // whose text has nothing after the colon.
  EXPECT_EQ(answer.value, (json{{"error", "Backend command failed: "}}));
  {
    auto& t = operations::RUNNING_OPERATIONS();
    // The lock lasts only for this block and is released before the next pst_cancel, which looks
    // in the same table.
    std::lock_guard lock(t.mutex);
    EXPECT_EQ(t.ops.count(id), 0u);
  }
  EXPECT_EQ(support::call("pst_cancel", {{"conversionId", id}}).value,
            "No active operation found for the given ID");
}

TEST(RealEngine, ResumeAvailableWhileAConversionIsPausedAndNotAfterItEnds) {
  standin::TempDir dir;
  const char* old_appdata = std::getenv("APPDATA");
  // Copied, because the pointer from getenv may no longer be valid once setenv changes the
  // variable.
  const std::string saved = old_appdata ? old_appdata : "";
  setenv("APPDATA", (dir.path() / "appdata").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  const fs::path box = dir.path() / "Paused.mbox";
  td::BulkOptions bulk;
  bulk.count = 20000;
  bulk.message_size = 300;
  td::write_bulk(box, bulk);
  const json args = {{"pstFilePath", box.string()}, {"format", "CSV"}, {"outputDirectory", (dir.path() / "out").string()},
                     {"messageId", "all"}};
  auto pending = support::start("pst_convert", args);
  std::string id;
  // The conversion's id is found like an extraction's, by the mailbox path in its started event,
  // though the key here is filePath.
  ASSERT_TRUE(support::app().wait_for([&] {
    for (const auto& e : support::of_kind(support::app().events(), "convert-started"))
      if (e.payload["filePath"] == box.string()) id = e.payload["conversionId"];
    return !id.empty();
  }));
  EXPECT_EQ(support::call("pst_pause", {{"conversionId", id}}).value, "Conversion paused");
  // The checkpoint is named after the mailbox without its extension: Paused.mbox gives
  // Paused_checkpoint.json.
  const fs::path checkpoint = dir.path() / "appdata" / "Ferrowind" / "checkpoints" / "Paused_checkpoint.json";
  // The answer to pst_pause does not show that the engine has stopped. Its own "Paused" progress
  // event does, so the checkpoint is asked for only after that.
  ASSERT_TRUE(support::app().wait_for([&] {
    for (const auto& e : support::of_kind(support::app().events(), "convert-progress"))
      if (e.payload["conversionId"] == id && e.payload["message"] == "Paused") return true;
    return false;
  })) << "the engine did not pause";
  EXPECT_EQ(support::call("pst_resume_available", {{"pstFilePath", box.string()}}).value, checkpoint.string());
  EXPECT_EQ(support::call("pst_resume", {{"conversionId", id}}).value, "Conversion resumed");
  auto answer = support::finish(*pending);
  ASSERT_TRUE(answer.ok);
  // The total covers the messages from before and after the pause, so none may be lost or counted
  // twice.
  EXPECT_EQ(answer.value["TotalConverted"], 20000) << answer.value;
  EXPECT_EQ(answer.value["Success"], true);
  // Once the conversion has ended there is nothing left to resume, and the answer is null instead
  // of a path.
  EXPECT_TRUE(support::call("pst_resume_available", {{"pstFilePath", box.string()}}).value.is_null());
  // The engine logged the run where pst_read_logs looks.
  auto logs = support::call("pst_read_logs", json::object());
  ASSERT_TRUE(logs.ok);
  EXPECT_FALSE(logs.value.empty());
  if (old_appdata) setenv("APPDATA", saved.c_str(), 1);
  else unsetenv("APPDATA");
}

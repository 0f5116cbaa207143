// pst_send and validate_credentials through the dispatcher with the real engine beside
// these tests, against a real Dovecot on loopback.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "mail_server.h"
#include "send_helpers.h"
#include "mbox_gen.h"
#include "operations/registry.h"
#include "platform/process.h"
#include "support/recording_shell.h"

namespace fs = std::filesystem;
namespace td = radevodad::testdata;
using support::json;

namespace {

// Builds small mailboxes in a temporary folder, sends them with `pst_send` and compares the
// returned counts with what the mail server then holds; other cases check account validation and a
// local Thunderbird profile. The first suite setup starts the one server behind this pointer, and
// the global environment deletes it after the last test, so stored mail outlives a test and tests
// stay apart by user and folder. Tests that pause or kill a send start it in the background, learn
// its id from the `send-started` event and follow its progress through the send log before they
// act.
mailtest::Dovecot* g_server = nullptr;

// One server for all tests of this program (each test has its own user), stopped at the end.
class ServerEnvironment : public testing::Environment {
 public:
  // Deleting null is harmless, so this also holds when no test here started a server. The reset to
  // null lets a later suite setup start a new one.
  void TearDown() override {
    delete g_server;
    g_server = nullptr;
  }
};
// The initializer registers the environment before `main` runs the tests, and the framework takes
// ownership of the object. The pointer itself is not needed afterwards.
[[maybe_unused]] testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new ServerEnvironment);

class MailTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Keeps a server that is already running, with the mail stored on it.
    if (!g_server) g_server = new mailtest::Dovecot();
  }
  void SetUp() override {
    // A fatal failure here makes the framework skip the test body, so no test works against a dead
    // server.
    ASSERT_TRUE(g_server->running()) << g_server->failure();
    // The engine checks the server's certificate against the system's store plus this.
    setenv("SSL_CERT_FILE", g_server->certificate().c_str(), 1);
    // Each test gets a fresh folder, and the settings below overwrite those of the test before,
    // which point into a folder already removed.
    dir_ = mailtest::make_temp_dir("send-test");
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("APPDATA", dir_.c_str(), 1);  // the send logs
  }
  void TearDown() override {
    // With an error code the removal does not throw, so leftovers that cannot be deleted do not
    // fail a test that has passed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Valid only once the suite setup has run, since it dereferences the shared pointer unchecked.
  static mailtest::Dovecot& server() { return *g_server; }

  // The password follows from the user name, "pw-user1" for "user1"; the tests that search output
  // for leaked passwords rely on this form. The port travels as text, not as a number.
  static json account(const std::string& user, const std::string& folder, int port, bool ssl) {
    return json{{"emailService", "imap"}, {"username", user},     {"password", "pw-" + user},
                {"server", "localhost"},  {"destinationFolder", folder}, {"tenantId", ""},
                {"clientId", ""},         {"clientSecret", ""},   {"port", std::to_string(port)},
                {"useSsl", ssl},          {"useOauth", false},    {"oauthToken", ""},
                {"refreshToken", ""}};
  }
  // Uses the port that speaks TLS from the first byte. A test for STARTTLS must change both `port`
  // and `useSsl` in the result.
  static json send_args(const fs::path& box, const std::string& user, const std::string& folder) {
    json a = account(user, folder, server().imaps_port(), true);
    a["pstFilePath"] = box.string();
    return a;
  }

  fs::path dir_;
};

// IMAP gives flags no order, and the date test compares ids as a set, so both sides must be in
// byte order before they are compared.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The same `i` gives the same subject, id and text, so calling it twice makes a true duplicate.
// The padding puts each body a little above 1500 bytes, so 3000 messages carry about 4.5 MB and a
// send lasts long enough to be interrupted.
td::Message numbered(int i) {
  td::Message m;
  m.subject = "Numbered " + std::to_string(i);
  m.message_id = "<n" + std::to_string(i) + "@send.test>";
  m.text_body = "Body of message " + std::to_string(i) + "\n" + std::string(1500, 'x') + "\n";
  return m;
}

void write_numbered(const fs::path& box, int count) {
  td::MboxWriter w(box);
  for (int i = 0; i < count; ++i) w.add(numbered(i));
}

// Applied to both the stored and the expected message, so only line ends at the very end may
// differ; everything before them must match byte for byte.
std::string crlf_trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

TEST_F(MailTest, MailboxArrivesWholeWithDatesFlagsAndBytes) {
  const fs::path box = dir_ / "whole.mbox";
  std::vector<std::string> expected;  // the messages as sent, CR LF
  {
    td::MboxOptions options;
    // This line stands before the messages of the mailbox, but only the message without a Date
    // header takes its date from it.
    options.from_line = "From sender@example.com Tue Mar  7 08:09:10 2023";
    td::MboxWriter w(box, options);
    td::Message plain;
    plain.message_id = "<plain@send.test>";
    // Lines that start with "From " or ">From " are quoted in a mailbox file. The expected bytes
    // come from the unquoted text, so the send has to undo exactly one level of quoting.
    plain.text_body = "First line\nFrom here on the body has an escaped line\n>From quoted too\n";
    // R in Status means read, and A and F in X-Status mean answered and flagged, which gives the
    // three IMAP flags checked below.
    plain.extra_headers = {{"Status", "RO"}, {"X-Status", "AF"}};
    td::Message html;
    html.message_id = "<html@send.test>";
    html.date = "Wed, 15 Feb 2023 21:30:05 +0200";
    html.text_body = "Plain part\n";
    html.html_body = "<p>Caf\xC3\xA9 \xE2\x82\xAC</p>\n";
    // A hexadecimal bit field: 0005 is 1 (read) plus 4 (starred), expected on the server as \Seen
    // and \Flagged.
    html.extra_headers = {{"X-Mozilla-Status", "0005"}};
    td::Message attached;
    attached.message_id = "<attach@send.test>";
    attached.text_body = "See the file\n";
    attached.attachments = {{"data.bin", "application/octet-stream", td::known_bytes(20000, 7)}};
    td::Message undated;
    undated.message_id = "<undated@send.test>";
    undated.date = "";
    undated.text_body = "No Date header here\n";
    for (const auto* m : {&plain, &html, &attached, &undated}) {
      // Rendered once, so the mailbox and the expectation hold the same bytes.
      const std::string raw = td::render_message(*m);
      w.add_raw(raw);
      expected.push_back(td::to_crlf(raw));
    }
    const std::string no_id = "From: x@example.com\nSubject: no id\nDate: Thu, 05 Jan 2023 01:02:03 -0500\n\nbody\n";
    w.add_raw(no_id);
    expected.push_back(td::to_crlf(no_id));
  }

  testing::internal::CaptureStderr();
  auto r = support::call("pst_send", send_args(box, "user1", "Imported"));
  // Fetching the text also ends the capture. It comes before the first assertion that can leave
  // the test, or stderr would stay captured for the tests that follow.
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok) << r.value;
  // Four messages from the loop and the one without a Message-ID.
  EXPECT_EQ(r.value["SentCount"], 5) << r.value;
  EXPECT_EQ(r.value["TotalCount"], 5);
  EXPECT_EQ(r.value["Errors"], json::array());
  EXPECT_EQ(diagnostics.find("pw-user1"), std::string::npos) << diagnostics;

  const auto stored = server().messages("user1", "Imported");
  // Fatal, because the checks below index both lists. They also rely on the server holding the
  // messages in mailbox order.
  ASSERT_EQ(stored.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(crlf_trimmed(stored[i].bytes), crlf_trimmed(expected[i])) << i;
  EXPECT_EQ(stored[0].message_id, "<plain@send.test>");
  // The first message sets no date of its own, so this is the default date of the generated
  // messages.
  EXPECT_EQ(instant(stored[0].internal_date), instant("02-Jan-2023 10:00:00 +0000"));
  EXPECT_EQ(sorted(stored[0].flags), (std::vector<std::string>{"\\Answered", "\\Flagged", "\\Seen"}));
  // Compared as instants: 21:30:05 +0200 and 19:30:05 +0000 are equal, so the server may show the
  // date in another zone.
  EXPECT_EQ(instant(stored[1].internal_date), instant("15-Feb-2023 21:30:05 +0200"));
  EXPECT_EQ(sorted(stored[1].flags), (std::vector<std::string>{"\\Flagged", "\\Seen"}));
  EXPECT_EQ(stored[2].flags, std::vector<std::string>{});
  // No Date header: the date of the From_ line.
  EXPECT_EQ(instant(stored[3].internal_date), instant("07-Mar-2023 08:09:10 +0000"));
  EXPECT_EQ(instant(stored[4].internal_date), instant("05-Jan-2023 01:02:03 -0500"));

  // The same mailbox over STARTTLS: the plain port upgrades before signing in.
  auto plain = send_args(box, "user2", "INBOX");
  plain["port"] = std::to_string(server().imap_port());
  plain["useSsl"] = false;
  auto r2 = support::call("pst_send", plain);
  ASSERT_TRUE(r2.ok) << r2.value;
  EXPECT_EQ(r2.value["SentCount"], 5) << r2.value;
  EXPECT_EQ(server().messages("user2", "INBOX").size(), 5u);
  const std::string log = server().log();
  // Proves that at least one sign-in of this user was logged in the expected form; without it the
  // loop below could pass by finding nothing.
  EXPECT_NE(log.find("user=<user2>, method=PLAIN, rip=127.0.0.1, lip=127.0.0.1, mpid="), std::string::npos);
  for (size_t at = log.find("user=<user2>, method=PLAIN"); at != std::string::npos;
       at = log.find("user=<user2>, method=PLAIN", at + 1)) {
    // Cuts out the rest of one log line, so a "TLS" in a neighbouring line cannot satisfy the
    // check. A last line without a line end runs to the end of the text.
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("TLS"), std::string::npos) << line;
  }
}

TEST_F(MailTest, FoldersAreCreatedAndStructureKept) {
  const fs::path root = dir_ / "Inbox";
  // The numbers are messages per folder: 3 in the root, 2 in Work, 1 in Projects and none in
  // Bills, 6 in all.
  td::write_tree(root, 3, {{"Work", 2, {{"Projects", 1, {}}}}, {"Bills", 0, {}}});
  auto args = send_args(root, "user3", "Archive/2023");
  args["preserveStructure"] = true;
  auto r = support::call("pst_send", args);
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["SentCount"], 6) << r.value;
  EXPECT_EQ(r.value["TotalCount"], 6);
  const auto folders = server().folders("user3");
  // The root's own messages go straight into the destination, so its name "Inbox" appears in none
  // of these paths; only the folders below it add a level.
  for (const char* f : {"Archive/2023", "Archive/2023/Work", "Archive/2023/Work/Projects"})
    EXPECT_NE(std::find(folders.begin(), folders.end(), f), folders.end()) << f;
  EXPECT_EQ(server().messages("user3", "Archive/2023").size(), 3u);
  EXPECT_EQ(server().messages("user3", "Archive/2023/Work").size(), 2u);
  EXPECT_EQ(server().messages("user3", "Archive/2023/Work/Projects").size(), 1u);

  // Without structure everything lands in the one folder; a non-ASCII name travels in
  // modified UTF-7.
  auto flat = send_args(root, "user3", "Entw\xC3\xBCrfe");
  auto r2 = support::call("pst_send", flat);
  ASSERT_TRUE(r2.ok) << r2.value;
  EXPECT_EQ(r2.value["SentCount"], 6);
  // The letter is U+00FC, bytes 00 FC; in six-bit groups these are 0, 15 and 48, in base64 "APw",
  // written between "&" and "-".
  EXPECT_EQ(server().messages("user3", "Entw&APw-rfe").size(), 6u);
}

TEST_F(MailTest, DuplicatesAreSkippedAndAttachmentsCanBeLeftOut) {
  const fs::path box = dir_ / "dups.mbox";
  {
    td::MboxWriter w(box);
    for (int i = 0; i < 4; ++i) w.add(numbered(i));
    w.add(numbered(1));  // the same message twice in the mailbox
    td::Message with_file = numbered(9);
    with_file.attachments = {{"secret-plans.pdf", "application/pdf", td::known_bytes(5000, 3)}};
    w.add(with_file);
  }
  auto args = send_args(box, "user4", "Dups");
  args["removeDuplicates"] = true;
  args["sendWithoutAttachments"] = true;
  auto r = support::call("pst_send", args);
  ASSERT_TRUE(r.ok) << r.value;
  // The mailbox has six messages: four numbered, one repeat and one with a file. Five go out and
  // the repeat is skipped.
  EXPECT_EQ(r.value["SentCount"], 5) << r.value;
  EXPECT_EQ(r.value["SkippedCount"], 1);
  // Again into the same folder: what it holds is left out and counted apart from the
  // mailbox's own duplicate.
  auto again = support::call("pst_send", args);
  EXPECT_EQ(again.value["SentCount"], 0) << again.value;
  // The message with the file is recognised although the folder holds it without the attachment.
  // The three counts again add up to six.
  EXPECT_EQ(again.value["AlreadyInFolderCount"], 5) << again.value;
  EXPECT_EQ(again.value["SkippedCount"], 1) << again.value;

  const auto stored = server().messages("user4", "Dups");
  ASSERT_EQ(stored.size(), 5u);
  std::set<std::string> ids;
  for (const auto& m : stored) ids.insert(m.message_id);
  EXPECT_EQ(ids.size(), 5u);
  // A reference into `stored`, which must outlive it. Taking the last element works because the
  // message with the file was written last; the id check confirms it.
  const std::string& stripped = stored.back().bytes;
  EXPECT_EQ(stored.back().message_id, "<n9@send.test>");
  EXPECT_EQ(stripped.find("secret-plans.pdf"), std::string::npos) << stripped;
  EXPECT_NE(stripped.find("Body of message 9"), std::string::npos) << stripped;
}

// The e-mail tab's date fields: UTC days, both ends included, undated messages left out
// while a range is set; without dates every message goes.
TEST_F(MailTest, ADateRangeSendsExactlyTheMessagesOfItsDays) {
  const fs::path box = dir_ / "dated.mbox";
  const std::vector<std::pair<std::string, std::string>> mail = {
      {"<before@d>", "Sun, 30 Apr 2023 23:59:59 +0000"},
      {"<first@d>", "Mon, 01 May 2023 00:00:00 +0000"},
      {"<zone@d>", "Sun, 30 Apr 2023 22:30:00 -0200"},  // 1 May 00:30 UTC
      {"<last@d>", "Wed, 03 May 2023 23:59:59 +0000"},
      {"<east@d>", "Thu, 04 May 2023 01:00:00 +0300"},  // 3 May 22:00 UTC
      {"<after@d>", "Thu, 04 May 2023 00:00:00 +0000"},
      {"<undated@d>", ""},
      {"<garbled@d>", "not a date"},
  };
  {
    td::MboxWriter w(box);
    for (const auto& [id, date] : mail) {
      // All eight share subject and body and differ in id and date alone, so a wrong selection can
      // only come from the date.
      td::Message m = numbered(0);
      m.message_id = id;
      m.date = date;
      w.add(m);
    }
  }
  struct Case {
    const char* folder;
    const char* start;
    const char* end;
    // Must be listed in byte order, because it is compared with the sorted ids from the server.
    std::vector<std::string> ids;
  };
  // An empty start or end leaves that side open. `<zone@d>` shows that UTC decides: its header
  // says 30 April, yet it belongs to "Range" and not to "Until". The garbled date counts as no
  // date and so appears under "All" alone.
  const Case cases[] = {
      {"Range", "2023-05-01", "2023-05-03", {"<east@d>", "<first@d>", "<last@d>", "<zone@d>"}},
      {"From", "2023-05-04", "", {"<after@d>"}},
      {"Until", "", "2023-04-30", {"<before@d>"}},
      {"All", "", "", {"<after@d>", "<before@d>", "<east@d>", "<first@d>", "<garbled@d>",
                      "<last@d>", "<undated@d>", "<zone@d>"}},
  };
  for (const Case& c : cases) {
    // Each case has its own folder, because they share a user and mail from an earlier case would
    // be counted and left out as already there.
    auto args = send_args(box, "user8", c.folder);
    args["options"] = json{{"startDate", c.start}, {"endDate", c.end}};
    auto r = support::call("pst_send", args);
    ASSERT_TRUE(r.ok) << c.folder << " " << r.value;
    EXPECT_EQ(r.value["SentCount"], c.ids.size()) << c.folder << " " << r.value;
    std::vector<std::string> got;
    for (const auto& m : server().messages("user8", c.folder)) got.push_back(m.message_id);
    EXPECT_EQ(sorted(got), c.ids) << c.folder;
  }
}

TEST_F(MailTest, PauseHoldsTheSendAndResumeFinishesIt) {
  const fs::path box = dir_ / "pause.mbox";
  constexpr int kCount = 3000;
  write_numbered(box, kCount);
  auto pending = support::start("pst_send", send_args(box, "user5", "Paused"));
  std::string id;
  // The condition also stores the id it finds, so `id` is set as soon as the wait succeeds.
  ASSERT_TRUE(support::app().wait_for([&] { return !(id = started_send_id(box.string())).empty(); }));
  ASSERT_EQ(support::call("pst_pause", {{"conversionId", id}}).value, "Conversion paused");
  // Held: the count on the server stops growing.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Counted only after the wait above, which gives messages already on their way when the pause
  // took effect time to land.
  const size_t held = server().messages("user5", "Paused").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(server().messages("user5", "Paused").size(), held);
  // Without this, a send that had already finished would pass the check for a steady count.
  EXPECT_LT(held, size_t{kCount});
  // A zero wait only asks whether the call has ended; a paused send must still be pending.
  EXPECT_FALSE(pending->wait(std::chrono::seconds(0)));
  ASSERT_EQ(support::call("pst_resume", {{"conversionId", id}}).value, "Conversion resumed");
  auto r = support::finish(*pending);
  // The total covers the whole send, including what went out before the pause.
  EXPECT_EQ(r.value["SentCount"], kCount) << r.value;
  EXPECT_EQ(server().messages("user5", "Paused").size(), size_t{kCount});
}

TEST_F(MailTest, KilledSendsResumeFromTheirLogWithEveryMessageOnce) {
  const fs::path box = dir_ / "kill.mbox";
  constexpr int kCount = 3000;
  write_numbered(box, kCount);
  // Two runs are killed (SIGKILL, through pst_cancel) at different points; the third
  // finishes. A kill proves something only while the engine still sends. On a busy machine
  // the engine runs ahead of its log (by the lines waiting in the pipe) and of this
  // thread, and can finish first; such an attempt is made again, into a folder of its own.
  std::string folder;
  // Counts the started sends over all attempts. They share one mailbox path, so this number picks
  // the event of the current run rather than that of an earlier one.
  size_t sends = 0;
  bool landed = false;
  for (int attempt = 0; attempt < 5 && !landed; ++attempt) {
    folder = "Killed" + std::to_string(attempt);
    json args = send_args(box, "user6", folder);
    std::string log_path;
    // The log position at which the last killed run stopped; the next kill point is measured from
    // it.
    int32_t reached = 0;
    landed = true;
    for (int run = 0; run < 3 && landed; ++run) {
      // Empty on the first run of an attempt, which is then a full send. Later runs continue from
      // the log of the run before.
      if (!log_path.empty()) args["options"] = {{"resumeFromLog", true}, {"resumeLogPath", log_path}};
      auto pending = support::start("pst_send", args);
      std::string id;
      ASSERT_TRUE(support::app().wait_for([&] { return !(id = started_send_id(box.string(), sends)).empty(); }));
      ++sends;
      // Taken anew for each run, so the waits below and the next resume use the log this send
      // reported.
      for (const auto& e : support::app().events_named("send-started"))
        if (e.payload["sendId"] == id) log_path = e.payload["logFilePath"];
      if (run == 2) {
        auto r = support::finish(*pending);
        EXPECT_EQ(r.value["Errors"], json::array()) << r.value;
        // A resumed send reports the size of the whole mailbox, not of the part that was left.
        EXPECT_EQ(r.value["TotalCount"], kCount);
        break;
      }
      // The first kill waits for 300 logged messages. The second waits for 757 more than the first
      // run reached: after a stop at 350, that is 350 + 300 + 457 = 1107.
      const int32_t kill_at = reached + 300 + 457 * run;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (log_current(log_path) < kill_at && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_GE(log_current(log_path), kill_at);
      // Only kept here and checked once the kill is known to have landed, since the answer may
      // differ when the engine has already finished.
      const json cancelled = support::call("pst_cancel", {{"conversionId", id}}).value;
      auto killed = support::finish(*pending);
      // The reader still writes the log from the lines the engine left in the pipe.
      int32_t before = -1;
      while ((reached = log_current(log_path)) != before) {
        before = reached;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      // A kill counts if the call ended with an exit code and the log is short of the full count;
      // otherwise nothing would be left to resume and the attempt is repeated.
      landed = killed.value.contains("exit_code") && reached < kCount;
      if (landed) {
        EXPECT_EQ(cancelled, "Operation cancelled");
      }
    }
  }
  ASSERT_TRUE(landed) << "in five attempts the engine finished before a kill";
  const auto stored = server().messages("user6", folder);
  std::map<std::string, int> seen;
  for (const auto& m : stored) ++seen[m.message_id];
  EXPECT_EQ(stored.size(), size_t{kCount});
  int wrong = 0;
  // A missing id reads as 0 and a repeated one as 2 or more, so both count as wrong. Together with
  // the total of 3000 this leaves no room for a foreign message.
  for (int i = 0; i < kCount; ++i) wrong += seen["<n" + std::to_string(i) + "@send.test>"] != 1;
  EXPECT_EQ(wrong, 0);
}

// A send killed with SIGKILL (its engine's own), the runtime folder wiped as a logout
// wipes it, then resumed from its log, even from a copy of the log taken long before the
// kill: the log outlived the wipe, and every message is on the server exactly once; a
// second full send adds nothing.
TEST_F(MailTest, ResumeAfterTheRuntimeFolderIsWipedStoresEachMessageOnce) {
  // A folder of its own below the test folder, so wiping it leaves the send logs, which lie under
  // `APPDATA`, untouched.
  const fs::path runtime = dir_ / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const fs::path box = dir_ / "restart.mbox";
  constexpr int kCount = 6000;
  write_numbered(box, kCount);
  // Two messages without a Message-ID, told apart by their headers and size.
  {
    // Appends, so the numbered messages must be written completely first. The mailbox then holds
    // 6002 messages.
    std::ofstream out(box, std::ios::app | std::ios::binary);
    for (int i = 0; i < 2; ++i)
      out << "From someone@send.test Mon Jan  2 10:00:0" << i << " 2023\n"
          << "From: someone@send.test\nSubject: No id " << i << "\nDate: Mon, 2 Jan 2023 10:00:0" << i
          << " +0000\n\nNo Message-ID here " << i << "\n\n";
  }
  json args = send_args(box, "user8", "Restarted");
  auto pending = support::start("pst_send", args);
  std::string id;
  ASSERT_TRUE(support::app().wait_for([&] { return !(id = started_send_id(box.string())).empty(); }));
  const std::string log_path = log_path_of(id);
  ASSERT_EQ(fs::path(log_path).parent_path(), dir_ / "Ferrowind" / "checkpoints");
  // Taken while the send is running, since it is looked up among the running operations. The
  // shared handle stays usable until the kill.
  const auto engine = engine_of(id);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(wait_for_log(log_path, 100));
  // Copied soon after 100 logged messages and used later as an outdated log, when the server holds
  // far more than it records.
  const fs::path early = dir_ / "early-log.json";
  fs::copy_file(log_path, early);
  ASSERT_TRUE(wait_for_log(log_path, 900));
  // Held (with APPENDs still in the air), so the kill meets a send that has not ended.
  ASSERT_EQ(support::call("pst_pause", {{"conversionId", id}}).value, "Conversion paused");
  // Ends the engine process directly instead of through `pst_cancel`, so the application is not
  // told beforehand.
  ASSERT_TRUE(engine->kill().ok());
  // Waits until the call has returned, so the runtime folder is not emptied while the send is
  // still being wound up.
  auto killed = support::finish(*pending);
  EXPECT_TRUE(killed.value.contains("exit_code")) << killed.value;
  // Removes the contents but keeps the folder itself, because `XDG_RUNTIME_DIR` still points to it
  // for the sends below.
  for (const auto& entry : fs::directory_iterator(runtime)) fs::remove_all(entry.path());
  // Proves that the kill interrupted the send and that the first resume has something left to do.
  ASSERT_LT(server().messages("user8", "Restarted").size(), size_t{kCount + 2});
  ASSERT_TRUE(fs::exists(log_path));

  struct Run {
    const char* what;
    std::string log;  // resumed from this log; empty: a full send
  };
  // The order matters: the first run completes the folder, so the early copy and the full send
  // then meet messages that are all there and must add none.
  for (const Run& run : {Run{"resumed from the log", log_path}, Run{"resumed from an early copy", early.string()},
                         Run{"sent again in full", ""}}) {
    json again = args;
    if (!run.log.empty()) again["options"] = {{"resumeFromLog", true}, {"resumeLogPath", run.log}};
    auto r = support::call("pst_send", again);
    ASSERT_TRUE(r.ok) << run.what << r.value;
    EXPECT_EQ(r.value["Errors"], json::array()) << run.what << r.value;
    const auto stored = server().messages("user8", "Restarted");
    std::map<std::string, int> seen;
    int without_id = 0;
    // Messages without an id are counted apart, as they would otherwise share the empty key of the
    // map.
    for (const auto& m : stored) m.message_id.empty() ? ++without_id : ++seen[m.message_id];
    EXPECT_EQ(stored.size(), size_t{kCount + 2}) << run.what;
    EXPECT_EQ(without_id, 2) << run.what;
    int wrong = 0;
    for (int i = 0; i < kCount; ++i) wrong += seen["<n" + std::to_string(i) + "@send.test>"] != 1;
    EXPECT_EQ(wrong, 0) << run.what;
    if (run.log.empty()) {
      EXPECT_EQ(r.value["SentCount"], 0) << r.value;
      EXPECT_EQ(r.value["AlreadyInFolderCount"], kCount + 2) << r.value;
    } else if (run.log == early.string()) {
      // The early copy stops hundreds of messages before what the server holds. The
      // log itself may name every stored message: a pause lets the APPENDs in the air
      // finish and be logged before the kill, on a busy machine all of them.
      EXPECT_GT(r.value.value("AlreadyInFolderCount", 0), 0) << run.what << r.value;
    }
  }
}

TEST_F(MailTest, CredentialChecksAnswerWithinSeconds) {
  mailtest::SilentServer silent;
  // A port with no listener, for the case where the connection itself is refused.
  const int closed = mailtest::free_port();
  struct Case {
    const char* what;
    json args;
    bool success;
    const char* error_part;
  };
  json good = account("user7", "", server().imaps_port(), true);
  json wrong = good;
  wrong["password"] = "not-the-password";
  json starttls = account("user7", "", server().imap_port(), false);
  json other_name = good;
  // Reaches the same server with a valid password, so only the name check of the certificate can
  // fail.
  other_name["server"] = "127.0.0.1";  // the certificate names localhost only
  json refused = good;
  refused["port"] = std::to_string(closed);
  json mute = good;
  mute["port"] = std::to_string(silent.port());
  // Without TLS from the start the client first waits for the greeting. With it, the silence would
  // already stop the TLS handshake and give another error.
  mute["useSsl"] = false;
  json oauth = account("oauthuser", "", server().imaps_port(), true);
  // Emptied so that the sign-in can succeed by the token alone.
  oauth["password"] = "";
  oauth["useOauth"] = true;
  oauth["oauthToken"] = "good-token";
  json bad_token = oauth;
  bad_token["oauthToken"] = "expired-token";
  const Case cases[] = {
      {"good password", good, true, ""},
      {"good password over STARTTLS", starttls, true, ""},
      {"XOAUTH2 token", oauth, true, ""},
      {"wrong password", wrong, false, "Authentication failed"},
      {"rejected token", bad_token, false, "Authentication failed"},
      {"certificate for another name", other_name, false, "Certificate check failed"},
      {"nothing listening", refused, false, "Cannot connect"},
      {"server that never answers", mute, false, "No greeting"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = support::call("validate_credentials", c.args);
    // The cast drops fractions, so 15.9 seconds count as 15 and the limit below means less than 16
    // seconds.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // A rejected account is still a successful call; the verdict is in `Success`.
    ASSERT_TRUE(r.ok) << c.what << r.value;
    EXPECT_EQ(r.value.value("Success", false), c.success) << c.what << r.value;
    EXPECT_LE(seconds.count(), 15) << c.what;
    if (!c.success) {
      // A missing error text becomes empty, which cannot contain the expected part, so the case
      // fails instead of throwing.
      const std::string error = r.value.value("error", "");
      EXPECT_NE(error.find(c.error_part), std::string::npos) << c.what << ": " << error;
      // Searches the whole answer, not just the error text, for the secrets of all cases.
      for (const char* secret : {"not-the-password", "pw-user7", "expired-token", "good-token"})
        EXPECT_EQ(r.value.dump().find(secret), std::string::npos) << c.what;
    }
  }
}

TEST_F(MailTest, ThunderbirdProfileGetsLocalFolders) {
  const fs::path home = dir_ / "home";
  const fs::path profile = home / ".thunderbird" / "abcd1234.default-release";
  fs::create_directories(profile / "Mail" / "Local Folders");
  // The default profile is listed second, so taking the first entry would give the wrong path. The
  // temporary stream closes at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(home / ".thunderbird" / "profiles.ini")
      << "[Profile1]\nName=other\nIsRelative=1\nPath=zzzz.other\n\n"
         "[Profile0]\nName=default-release\nIsRelative=1\nPath=abcd1234.default-release\nDefault=1\n";
  // An index file that no longer fits the mailbox once mail is added; the send has to remove it,
  // as checked at the end.
  const fs::path summary = profile / "Mail" / "Local Folders" / "Imported.msf";
  std::ofstream(summary) << "stale summary";
  const char* saved_home = std::getenv("HOME");
  // Copied, because the pointer from `getenv` may become invalid when `HOME` is set.
  const std::string old_home = saved_home ? saved_home : "";
  setenv("HOME", home.c_str(), 1);

  json account{{"emailService", "thunderbird"}, {"username", ""}, {"password", ""}, {"server", ""},
               {"destinationFolder", "Imported"}, {"tenantId", ""}, {"clientId", ""}, {"clientSecret", ""},
               {"port", ""}, {"useSsl", false}, {"useOauth", false}, {"oauthToken", ""}, {"refreshToken", ""}};
  auto v = support::call("validate_credentials", account);
  EXPECT_EQ(v.value["Success"], true) << v.value;
  // The account named no server; the profile was found through `HOME` and its list of profiles.
  EXPECT_EQ(v.value["ProfilePath"], profile.string());

  const fs::path box = dir_ / "tb.mbox";
  write_numbered(box, 20);
  json args = account;
  args["pstFilePath"] = box.string();
  // For this service the field carries the profile folder instead of a host name.
  args["server"] = profile.string();
  auto r = support::call("pst_send", args);
  // Restored before the assertions, so a failed send does not leave later tests with the temporary
  // home.
  setenv("HOME", old_home.c_str(), 1);
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["SentCount"], 20) << r.value;
  EXPECT_FALSE(fs::exists(summary));
  // No lock may stay behind in the profile after the send.
  EXPECT_FALSE(fs::exists(profile / "lock"));
  // The folder reads back as a mailbox with the same messages.
  auto explored = support::call("pst_explore", {{"pstFilePath", (profile / "Mail" / "Local Folders" / "Imported").string()}});
  ASSERT_TRUE(explored.ok);
  EXPECT_EQ(explored.value["Folders"][0]["ContentCount"], 20) << explored.value;
}

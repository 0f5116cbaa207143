// Uploads through pst_send with the real engine against Dovecot, Cyrus IMAP and Courier
// IMAP on loopback: every case runs on each of the three; a server this machine cannot
// run is skipped alone, saying why.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>

#include "operations/registry.h"
#include "mail_server.h"
#include "mbox_gen.h"
#include "platform/process.h"
#include "send_helpers.h"
#include "support/recording_shell.h"

namespace fs = std::filesystem;
namespace td = radevodad::testdata;

namespace {

std::map<std::string, std::unique_ptr<mailtest::ImapServer>>& servers() {
  static std::map<std::string, std::unique_ptr<mailtest::ImapServer>> all;
  return all;
}

class ServersEnvironment : public testing::Environment {
 public:
  void TearDown() override { servers().clear(); }
};
[[maybe_unused]] testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new ServersEnvironment);

// One raw message of a mailbox: its From_ line and its text with "\n" line ends.
struct Raw {
  std::string from_line;
  std::string text;
  std::string date;  // the INTERNALDATE it must get, as an instant ("" to leave unchecked)
};

void write_raw(const fs::path& box, const std::vector<Raw>& messages) {
  fs::create_directories(box.parent_path());
  std::ofstream out(box, std::ios::binary);
  for (const auto& m : messages) out << m.from_line << "\n" << td::mboxrd_escape(m.text) << "\n";
}

std::string body_digest(const std::string& bytes) {
  const auto end = bytes.find("\r\n\r\n");
  const std::string body = end == std::string::npos ? "" : bytes.substr(end + 4);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// The bytes a message must arrive as: CR LF line ends. Cyrus replaces 8-bit bytes of the
// header by 'X', and refuses obsolete "Name :" fields, which then travel as "Name:".
std::string as_stored(const std::string& server, const std::string& text) {
  std::string bytes = td::to_crlf(text);
  if (server == "Cyrus") {
    const auto end = bytes.find("\r\n\r\n");
    for (std::size_t i = 0; i < end && i < bytes.size(); ++i)
      if (static_cast<unsigned char>(bytes[i]) >= 0x80) bytes[i] = 'X';
    for (std::size_t at; (at = bytes.find(" :")) != std::string::npos && at < bytes.find("\r\n\r\n");)
      bytes.erase(at, 1);
  }
  return bytes;
}

// Cyrus and Courier store an INTERNALDATE of the epoch itself as the time of arrival.
bool keeps_epoch(const std::string& server) { return server == "Dovecot"; }

std::string plain(int i, const std::string& id_header = "Message-ID: <p%d@servers.test>\n") {
  char id[128];
  std::snprintf(id, sizeof id, id_header.c_str(), i);
  return std::string("From: Sender <sender@servers.test>\nTo: someone@servers.test\nSubject: Ordinary ") +
         std::to_string(i) + "\nDate: Tue, 07 Mar 2023 08:09:" + (i % 60 < 10 ? "0" : "") +
         std::to_string(i % 60) + " +0100\n" + id + "\nBody of ordinary message " + std::to_string(i) + "\n" +
         std::string(200 + i % 50, 'o') + "\n";
}

constexpr const char* kFrom2023 = "From sender@servers.test Tue Mar  7 07:09:00 2023";

std::vector<Raw> ordinary(int count) {
  std::vector<Raw> out;
  for (int i = 0; i < count; ++i) {
    char date[64];
    std::snprintf(date, sizeof date, "07-Mar-2023 08:09:%02d +0100", i % 60);
    out.push_back({kFrom2023, plain(i), date});
  }
  return out;
}

// Mail as it is found in the wild: no Message-ID, 8-bit header bytes, obsolete
// "Name :" syntax, Message-IDs that repeat with other bodies, dates before 1970 and the
// epoch itself.
std::vector<Raw> real_world() {
  return {
      {kFrom2023,
       "From: a@servers.test\nSubject: Without an id\nDate: Tue, 07 Mar 2023 08:09:10 +0000\n\nNo Message-ID 1\n",
       "07-Mar-2023 08:09:10 +0000"},
      {kFrom2023,
       "From: a@servers.test\nSubject: Without an id\nDate: Tue, 07 Mar 2023 08:09:10 +0000\n\nNo Message-ID 2\n",
       "07-Mar-2023 08:09:10 +0000"},
      {kFrom2023,
       "From: J\xC3\xBCrgen <j@servers.test>\nSubject: Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln\n"
       "Message-ID: <8bit@servers.test>\nDate: Tue, 07 Mar 2023 09:00:00 +0000\n\nEight-bit header\n",
       "07-Mar-2023 09:00:00 +0000"},
      {kFrom2023,
       "From : old@servers.test\nSubject : Obsolete syntax\nMessage-ID : <obsolete@servers.test>\n"
       "Date : Tue, 07 Mar 2023 10:00:00 +0000\n\nObsolete header syntax\n",
       "07-Mar-2023 10:00:00 +0000"},
      {kFrom2023,
       "From: a@servers.test\nSubject: Repeated id, first\nMessage-ID: <same@servers.test>\n"
       "Date: Tue, 07 Mar 2023 11:00:00 +0000\n\nThe first body under one id\n",
       "07-Mar-2023 11:00:00 +0000"},
      {kFrom2023,
       "From: a@servers.test\nSubject: Repeated id, second\nMessage-ID: <same@servers.test>\n"
       "Date: Tue, 07 Mar 2023 11:00:01 +0000\n\nThe second body under the same id\n",
       "07-Mar-2023 11:00:01 +0000"},
      {"From old@servers.test Mon Jan  2 09:00:00 1950",
       "From: old@servers.test\nSubject: Before 1970\nMessage-ID: <1950@servers.test>\n"
       "Date: Mon, 2 Jan 1950 10:00:00 +0100\n\nA message from 1950\n",
       ""},
      {kFrom2023,
       "From: epoch@servers.test\nSubject: The epoch\nMessage-ID: <epoch@servers.test>\n"
       "Date: Thu, 01 Jan 1970 00:00:00 +0000\n\nSent at the epoch itself\n",
       "01-Jan-1970 00:00:00 +0000"},
      {"From nodate@servers.test Wed Mar  8 12:30:00 2023",
       "From: nodate@servers.test\nSubject: No date\nMessage-ID: <nodate@servers.test>\n\nDated by its From_ line\n",
       "08-Mar-2023 12:30:00 +0000"},
  };
}

class Servers : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto& slot = servers()[GetParam()];
    if (!slot) {
      if (GetParam() == "dovecot")
        slot = std::make_unique<mailtest::Dovecot>();
      else
        slot = std::make_unique<mailtest::PackagedServer>(GetParam());
    }
    server_ = slot.get();
    if (server_->skipped()) GTEST_SKIP() << server_->failure();
    ASSERT_TRUE(server_->running()) << server_->failure();
    setenv("SSL_CERT_FILE", server_->certificate().c_str(), 1);
    dir_ = mailtest::make_temp_dir("servers-test");
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("APPDATA", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  json args(const fs::path& box, const std::string& user, const std::string& folder) const {
    return json{{"pstFilePath", box.string()}, {"emailService", "imap"}, {"username", user},
                {"password", "pw-" + user},    {"server", "localhost"},  {"destinationFolder", folder},
                {"tenantId", ""},              {"clientId", ""},         {"clientSecret", ""},
                {"port", std::to_string(server_->imaps_port())},         {"useSsl", true},
                {"useOauth", false},           {"oauthToken", ""},       {"refreshToken", ""}};
  }

  // How many copies of each body the folder holds.
  std::map<std::string, int> copies(const std::string& user, const std::string& folder) const {
    std::map<std::string, int> out;
    for (const auto& m : server_->messages(user, folder)) ++out[body_digest(m.bytes)];
    return out;
  }

  std::string name() const { return server_->name(); }

  mailtest::ImapServer* server_ = nullptr;
  fs::path dir_;
};

// Ordinary and real-world mail arrives byte-exact, dated by its Date (else its From_
// line), into every destination the e-mail tab offers, subfolders included.
TEST_P(Servers, MailArrivesWholeAndDatedInEveryDestination) {
  std::vector<Raw> mail = ordinary(300);
  for (const Raw& r : real_world()) mail.push_back(r);
  const fs::path box = dir_ / "mail.mbox";
  write_raw(box, mail);
  struct Case {
    std::string destination;
    std::string user;
  };
  for (const Case& c : {Case{"INBOX", "user1"}, Case{"Sent", "user1"}, Case{"Drafts", "user1"},
                        Case{"Archive", "user1"}, Case{"Custom Folder", "user1"}}) {
    SCOPED_TRACE(name() + " into " + c.destination);
    auto r = support::call("pst_send", args(box, c.user, c.destination));
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["Errors"], json::array()) << r.value;
    EXPECT_EQ(r.value["Success"], true) << r.value;
    EXPECT_EQ(r.value["SentCount"], mail.size()) << r.value;
    const auto stored = server_->messages(c.user, server_->folder(c.destination));
    ASSERT_EQ(stored.size(), mail.size());
    std::map<std::string, const Raw*> by_body;
    for (const Raw& m : mail) by_body[body_digest(td::to_crlf(m.text))] = &m;
    int wrong_bytes = 0, wrong_dates = 0;
    for (const auto& s : stored) {
      auto it = by_body.find(body_digest(s.bytes));
      ASSERT_NE(it, by_body.end()) << s.bytes.substr(0, 200);
      if (s.bytes != as_stored(name(), it->second->text)) {
        ++wrong_bytes;
        ADD_FAILURE() << "stored as\n" << s.bytes.substr(0, 300);
      }
      const bool epoch = instant(it->second->date) == 0;
      if (!it->second->date.empty() && (!epoch || keeps_epoch(name())) &&
          instant(s.internal_date) != instant(it->second->date)) {
        ++wrong_dates;
        ADD_FAILURE() << s.internal_date << " for " << it->second->date;
      }
    }
    EXPECT_EQ(wrong_bytes, 0);
    EXPECT_EQ(wrong_dates, 0);
  }

  // A tree of folders keeps its shape below a custom folder; a name with characters
  // the server refuses in a folder's name arrives under a name it takes.
  const fs::path root = dir_ / "Tree";
  write_raw(root, ordinary(3));
  write_raw(dir_ / "Tree.sbd" / "Work", {real_world()[0], real_world()[2]});
  write_raw(dir_ / "Tree.sbd" / "Work.sbd" / "Deep", {real_world()[3]});
  write_raw(dir_ / "Tree.sbd" / "Dots.In.Name", {real_world()[4]});
  auto tree = args(root, "user2", "Projects");
  tree["preserveStructure"] = true;
  auto r = support::call("pst_send", tree);
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["Errors"], json::array()) << r.value;
  EXPECT_EQ(r.value["SentCount"], 7) << r.value;
  const char sep = server_->separator();
  const std::string top = server_->folder("Projects");
  EXPECT_EQ(server_->messages("user2", top).size(), 3u);
  EXPECT_EQ(server_->messages("user2", top + sep + "Work").size(), 2u);
  EXPECT_EQ(server_->messages("user2", top + sep + "Work" + sep + "Deep").size(), 1u);
  size_t dotted = 0;
  for (const std::string& f : server_->folders("user2"))
    if (f.rfind(top + sep + "Dots", 0) == 0) dotted += server_->messages("user2", f).size();
  EXPECT_EQ(dotted, 1u) << testing::PrintToString(server_->folders("user2"));
}

// A resume counts the messages before its offset against what the folder holds: each
// copy there belongs to one message of the mailbox at most.
TEST_P(Servers, AResumeGivesEachCopyToOneMessage) {
  const std::string a1 = plain(1), b = plain(2), c = plain(3);
  // The same message twice, and two messages that share a Message-ID.
  const std::string a2 = plain(1);
  const std::string shared1 = plain(4, "Message-ID: <shared@servers.test>\n");
  const std::string shared2 = plain(5, "Message-ID: <shared@servers.test>\n");
  struct Case {
    const char* what;
    std::vector<std::string> mail;
    int first_run;  // messages the first run sends
    int offset;     // where the second resumes
  };
  int n = 0;
  for (const Case& k : {Case{"[A, B, C, A] resumed at 2", {a1, b, c, a2}, 2, 2},
                        Case{"[S1, B, S2] resumed at 1", {shared1, b, shared2}, 1, 1},
                        Case{"[A, A] resumed at 1", {a1, a2}, 1, 1}}) {
    SCOPED_TRACE(name() + ": " + k.what);
    const std::string folder = "Resumed" + std::to_string(n++);
    const fs::path first = dir_ / (folder + "-first.mbox");
    const fs::path box = dir_ / (folder + ".mbox");
    std::vector<Raw> head, all;
    for (size_t i = 0; i < k.mail.size(); ++i) {
      all.push_back({kFrom2023, k.mail[i], ""});
      if (static_cast<int>(i) < k.first_run) head.push_back(all.back());
    }
    write_raw(first, head);
    write_raw(box, all);
    auto r = support::call("pst_send", args(first, "user3", folder));
    ASSERT_TRUE(r.ok) << r.value;
    ASSERT_EQ(r.value["SentCount"], k.first_run) << r.value;
    // The offset as the native side hands it on from a send log.
    const fs::path log = dir_ / (folder + ".json");
    std::ofstream(log) << json{{"current", k.offset}, {"total", k.mail.size()}}.dump();
    auto resume = args(box, "user3", folder);
    resume["options"] = {{"resumeFromLog", true}, {"resumeLogPath", log.string()}};
    r = support::call("pst_send", resume);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["Errors"], json::array()) << r.value;
    EXPECT_EQ(server_->messages("user3", server_->folder(folder)).size(), k.mail.size());
  }
}

// Sent again, with and without "Remove duplicate messages", a mailbox adds no copy,
// whatever the server did to its headers.
TEST_P(Servers, RepeatedSendsAddNothing) {
  const fs::path box = dir_ / "again.mbox";
  std::vector<Raw> mail = ordinary(20);
  for (const Raw& r : real_world()) mail.push_back(r);
  write_raw(box, mail);
  struct Run {
    const char* what;
    bool remove_duplicates;
    size_t sent;
  };
  for (const Run& run : {Run{"first", false, mail.size()}, Run{"again", false, 0}, Run{"again, removing duplicates", true, 0}}) {
    SCOPED_TRACE(name() + ": " + run.what);
    auto a = args(box, "user4", "Again");
    a["removeDuplicates"] = run.remove_duplicates;
    auto r = support::call("pst_send", a);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["Errors"], json::array()) << r.value;
    EXPECT_EQ(r.value["SentCount"], run.sent) << r.value;
    const auto held = copies("user4", server_->folder("Again"));
    EXPECT_EQ(held.size(), mail.size());
    int twice = 0;
    for (const auto& [body, count] : held) twice += count != 1;
    EXPECT_EQ(twice, 0);
  }
}

// Killed with SIGKILL mid-upload, resumed from its log, then sent again with "Remove
// duplicate messages": each message is on the server exactly once.
TEST_P(Servers, AKilledUploadResumesToEachMessageOnce) {
  const fs::path box = dir_ / "killed.mbox";
  std::vector<Raw> mail = ordinary(2500);
  for (const Raw& r : real_world()) mail.push_back(r);
  write_raw(box, mail);
  const std::string folder = "Killed";
  auto a = args(box, "user5", folder);
  auto pending = support::start("pst_send", a);
  std::string id;
  ASSERT_TRUE(support::app().wait_for([&] { return !(id = started_send_id(box.string())).empty(); }));
  const std::string log_path = log_path_of(id);
  const auto engine = engine_of(id);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(wait_for_log(log_path, 200));
  // Held (with APPENDs still in the air), so the kill meets a send that has not ended.
  ASSERT_EQ(support::call("pst_pause", {{"conversionId", id}}).value, "Conversion paused");
  ASSERT_TRUE(engine->kill().ok());
  auto killed = support::finish(*pending);
  EXPECT_TRUE(killed.value.contains("exit_code")) << killed.value;
  // The server may still store APPENDs that reached it before the kill (Cyrus goes on
  // with what its socket holds); the resume starts once the folder holds still.
  size_t held_before = 0;
  for (int same = 0; same < 3;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t now = server_->messages("user5", server_->folder(folder)).size();
    same = now == held_before ? same + 1 : 0;
    held_before = now;
  }
  ASSERT_LT(held_before, mail.size());

  struct Run {
    const char* what;
    bool resume, remove_duplicates;
  };
  for (const Run& run : {Run{"resumed from the log", true, false}, Run{"again, removing duplicates", false, true}}) {
    SCOPED_TRACE(name() + ": " + run.what);
    auto again = a;
    again["removeDuplicates"] = run.remove_duplicates;
    if (run.resume) again["options"] = {{"resumeFromLog", true}, {"resumeLogPath", log_path}};
    auto r = support::call("pst_send", again);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["Errors"], json::array()) << r.value;
    const auto held = copies("user5", server_->folder(folder));
    EXPECT_EQ(held.size(), mail.size());
    int wrong = 0;
    for (const auto& [body, count] : held) wrong += count != 1;
    EXPECT_EQ(wrong, 0);
  }
}

// A folder the server will not make fails once, naming it, not once per message.
TEST_P(Servers, AFolderThatCannotBeMadeFailsOnce) {
  const fs::path box = dir_ / "nowhere.mbox";
  write_raw(box, ordinary(30));
  const std::string folder(600, 'n');
  auto r = support::call("pst_send", args(box, "user6", folder));
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["Success"], false) << r.value;
  EXPECT_EQ(r.value["SentCount"], 0) << r.value;
  ASSERT_EQ(r.value["Errors"].size(), 1u) << r.value;
  EXPECT_NE(r.value["Errors"][0].get<std::string>().find(std::string(40, 'n')), std::string::npos) << r.value;
}

INSTANTIATE_TEST_SUITE_P(Imap, Servers, testing::Values("dovecot", "cyrus", "courier"),
                         [](const auto& info) { return info.param; });

}  // namespace

// PST output of the real engine read back by readpst and by pffexport: folders,
// messages, recipients, bodies and attachments as the source holds them; split
// parts under their limit; pause, kill and resume; hostile names; 10,000 messages.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "mbox_gen.h"
#include "mail/mime_summary.h"
#include "pst_common.h"

extern char** environ;

namespace td = radevodad::testdata;
namespace fs = std::filesystem;
using namespace engine_test;
using namespace pst_test;
using nlohmann::json;

namespace {

// Writes a mailbox folder and remembers what a reader must show of each message.
class SourceFolder {
 public:
  SourceFolder(Tree& tree, const fs::path& file, std::string key) : tree_(tree), writer_(file), key_(std::move(key)) {
    tree_[key_];
  }
  void add(const std::string& raw) {
    writer_.add_raw(raw);
    tree_[key_].push_back(from_mime(raw));
  }
  void add(const td::Message& m) { add(td::render_message(m)); }

 private:
  Tree& tree_;
  td::MboxWriter writer_;
  std::string key_;
};

// multipart/mixed over alternative (plain, related HTML with a cid picture), a
// binary, a text and a message attachment; To, Cc and Bcc; encoded words.
std::string rich_message(const std::string& folder) {
  td::Message inner;
  inner.subject = "Inner note from " + folder;
  inner.text_body = "Inside the attached message\n";
  inner.message_id = "<inner-" + folder + "@example.com>";
  std::string attached = td::render_message(inner);
  return "From: " + td::encoded_word_q("utf-8", "Jörg Müller") + " <joerg@example.com>\n" +
         "To: Bob Example <bob@example.com>, carol@example.com\n"
         "Cc: " + td::encoded_word_q("utf-8", "Renée Faß") + " <renee@example.com>\n"
         "Bcc: Erin <erin@example.com>\n"
         "Subject: " + td::encoded_word_b("utf-8", "Grüße aus " + folder + " – 日本語の件名") + "\n"
         "Date: Tue, 03 Jan 2023 11:22:33 +0100\n"
         "Message-ID: <rich-" + folder + "@example.com>\n"
         "MIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"mix\"\n\n"
         "--mix\n"
         "Content-Type: multipart/alternative; boundary=\"alt\"\n\n"
         "--alt\n"
         "Content-Type: text/plain; charset=utf-8\n"
         "Content-Transfer-Encoding: 8bit\n\n"
         "Hällo plain\nFrom the start of a line\n>From quoted\nlast line\n"
         "--alt\n"
         "Content-Type: multipart/related; boundary=\"rel\"\n\n"
         "--rel\n"
         "Content-Type: text/html; charset=utf-8\n"
         "Content-Transfer-Encoding: 8bit\n\n"
         "<html><body><p>Hällo <b>html</b> 日本</p><img src=\"cid:pic1@example.com\"></body></html>\n"
         "--rel\n"
         "Content-Type: image/png; name=\"pic.png\"\n"
         "Content-Transfer-Encoding: base64\n"
         "Content-ID: <pic1@example.com>\n"
         "Content-Disposition: inline; filename=\"pic.png\"\n\n" +
         td::base64_mime(td::known_bytes(300, 5)) +
         "--rel--\n"
         "--alt--\n"
         "--mix\n"
         "Content-Type: application/octet-stream\n"
         "Content-Transfer-Encoding: base64\n"
         "Content-Disposition: attachment; filename=\"data.bin\"\n\n" +
         td::base64_mime(td::known_bytes(70000, 3)) +
         "--mix\n"
         "Content-Type: text/plain; charset=utf-8\n"
         "Content-Disposition: attachment; filename=\"notes.txt\"\n\n"
         "line one\nline two\n\n"
         "--mix\n"
         "Content-Type: message/rfc822\n"
         "Content-Disposition: attachment; filename=\"inner.eml\"\n\n" +
         attached + "\n--mix--\n";
}

// The mixed mailbox: Archive with Work (and Work/Deep), Family and an empty folder.
Tree write_mixed(const fs::path& dir) {
  Tree want;
  fs::create_directories(dir / "Archive.mbox.sbd" / "Work.sbd");
  {
    SourceFolder f(want, dir / "Archive.mbox", "Archive");
    f.add(rich_message("Archive"));
    td::Message plain;
    plain.from = td::encoded_word_q("iso-8859-1", "Fran\xe7ois Lef\xe8vre") + " <francois@example.com>";
    plain.to = "=?utf-8?b?" + td::base64("Zoë") + "?= <zoe@example.com>";
    plain.subject = td::encoded_word_q("iso-8859-1", "Caf\xe9 cr\xe8me");
    plain.date = "Wed, 15 Mar 2023 23:59:59 -0800";  // the next day in UTC
    plain.text_body = "Only plain text\nFrom here on\n\n  indented line\n";
    f.add(plain);
    td::Message html;
    html.subject = "HTML only with a named attachment";
    html.date = "Fri, 31 Dec 2021 23:59:59 +0000";
    html.html_body = "<html><body><p>Only <i>HTML</i> &amp; entities</p></body></html>";
    html.attachments.push_back({"", "application/pdf", td::known_bytes(4000, 11), "base64", "attachment",
                                "filename*=UTF-8''r%C3%A9sum%C3%A9%20%E2%82%AC.pdf"});
    f.add(html);
    td::Message undated;
    undated.subject = "No date at all";
    undated.date = "";
    undated.to = "one@example.com, Two <two@example.com>, \"Three, Third\" <three@example.com>";
    undated.text_body = "undated\n";
    f.add(undated);
    // A plain body past the size that is read from its part in blocks as it is written,
    // in quoted-printable with characters of two and three bytes across the blocks
    // (none past U+FFFF: pffexport turns surrogate pairs into other characters).
    td::Message longer;
    longer.subject = "A long plain body";
    for (int i = 0; longer.text_body.size() < (3u << 20); ++i)
      longer.text_body += "Zeile " + std::to_string(i) + ": Grüße, 日本語, Ωμέγα and a tail of plain text\n";
    longer.text_transfer_encoding = "quoted-printable";
    f.add(longer);
  }
  {
    SourceFolder f(want, dir / "Archive.mbox.sbd" / "Work", "Archive/Work");
    f.add(rich_message("Work"));
    td::Message m;
    m.subject = "Quarterly numbers";
    m.text_body = "see attached\n";
    m.attachments.push_back({"numbers.csv", "text/csv", "a,b\r\n1,2\r\n", "quoted-printable", "attachment", ""});
    f.add(m);
  }
  {
    SourceFolder f(want, dir / "Archive.mbox.sbd" / "Work.sbd" / "Deep", "Archive/Work/Deep");
    td::Message m;
    m.subject = "A long subject that a writer or a reader may fold over more than one header line, "
                "but which must come back as one line of text";
    m.date = "Sun, 01 Jan 2000 00:00:00 +0000";
    m.text_body = "deep\n";
    f.add(m);
  }
  {
    SourceFolder f(want, dir / "Archive.mbox.sbd" / "Family", "Archive/Family");
    for (const auto& c : td::charset_subjects()) {
      if (c.charset_label != "gb2312_b" && c.charset_label != "koi8r_b" && c.charset_label != "shiftjis_b") continue;
      td::Message m;
      m.subject = c.header;
      m.text_body = c.charset_label + "\n";
      f.add(m);
    }
  }
  write_file(dir / "Archive.mbox.sbd" / "Empty", "");
  want["Archive/Empty"];
  return want;
}


// The files left in `out` by a whole run: PST files only, no work files.
void expect_only_pst_files(const fs::path& out) {
  for (const fs::path& p : files_below(out)) {
    if (fs::is_directory(out / p)) continue;
    EXPECT_EQ(p.extension(), ".pst") << "left in the output folder: " << p;
    EXPECT_NE(p.filename().string()[0], '.') << "work file left: " << p;
  }
}

// A bulk mailbox of `count` messages in `file`, remembered under `key`.
void write_bulk_folder(Tree& want, const fs::path& file, const std::string& key, const td::BulkOptions& bulk) {
  td::write_bulk(file, bulk);
  // Read back what was written, so the source view is the mailbox's own bytes.
  std::string all = read_file(file);
  std::vector<Item>& items = want[key];
  std::size_t at = 0;
  auto next_from = [&](std::size_t from) {
    std::size_t p = all.find("\nFrom sender@example.com ", from);
    return p == std::string::npos ? all.size() : p + 1;
  };
  tamlo::MimeReader reader;
  while (at < all.size()) {
    std::size_t start = all.find('\n', at) + 1;
    std::size_t end = next_from(start);
    std::string stored = all.substr(start, end - start);
    tamlo::ParsedMessage parsed;
    reader.parse(stored, parsed);
    items.push_back(from_mime(reader.bytes()));
    at = end;
  }
}

}  // namespace

class PstReadBack : public ::testing::Test {
 protected:
  void SetUp() override { init(); }
};

TEST_F(PstReadBack, EveryFolderMessageAndAttachmentThroughBothReaders) {
  TempDir dir;
  AppData app(dir / "appdata");
  Tree want = write_mixed(dir.path());
  EngineRun run = run_engine(pst_args(dir / "Archive.mbox", dir / "out"));
  SKIP_WITHOUT_PST_WRITER(run);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  json reply = run.reply();
  EXPECT_EQ(reply["Success"], true) << run.out;
  EXPECT_EQ(reply["TotalConverted"], message_count(want)) << run.out;
  EXPECT_EQ(reply["HasErrors"], false) << run.out;

  std::vector<fs::path> psts = pst_files(dir / "out");
  ASSERT_EQ(psts.size(), 1u) << "one PST for one mailbox";
  EXPECT_EQ(psts[0].stem(), "Archive");
  for (const auto& f : reply["ConvertedFiles"]) EXPECT_TRUE(fs::exists(f.get<std::string>())) << f;
  expect_only_pst_files(dir / "out");
  EXPECT_FALSE(fs::exists(app.checkpoint("Archive")));

  expect_reads_back(psts[0], want, dir / "read");

  // The readers see the decoded texts, not the encoded words of the source.
  Tree seen;
  std::string error;
  ASSERT_TRUE(read_with_pffexport(psts[0], dir / "pff", seen, error)) << error;
  bool found = false;
  for (const auto& [path, items] : seen) {
    for (const Item& i : items) {
      if (i.subject != "Grüße aus Archive – 日本語の件名") continue;
      found = true;
      EXPECT_EQ(i.from_name, "Jörg Müller");
      EXPECT_EQ(i.date, "2023-01-03T10:22:33Z");
      EXPECT_TRUE(std::count_if(i.recipients.begin(), i.recipients.end(), [](const Recipient& r) {
        return r.type == 'B' && r.address == "erin@example.com";
      }) == 1) << "the Bcc recipient is kept with its type";
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(PstReadBack, SplitPartsStayUnderTheLimitAndHoldEveryMessageOnce) {
  TempDir dir;
  AppData app(dir / "appdata");
  Tree want;
  fs::create_directories(dir / "Big.mbox.sbd");
  for (const auto& [file, key, count] : std::vector<std::tuple<fs::path, std::string, int>>{
           {dir / "Big.mbox", "Big", 40}, {dir / "Big.mbox.sbd" / "More", "Big/More", 25}}) {
    SourceFolder f(want, file, key);
    for (int i = 0; i < count; ++i) {
      td::Message m;
      m.subject = key + " message " + std::to_string(i);
      m.text_body = "Body of " + m.subject + "\n";
      m.attachments.push_back(attachment("part" + std::to_string(i) + ".bin", "application/octet-stream",
                                   td::known_bytes(45000 + 997 * static_cast<std::size_t>(i), 100 + i)));
      f.add(m);
    }
  }
  ASSERT_GT(fs::file_size(dir / "Big.mbox") + fs::file_size(dir / "Big.mbox.sbd" / "More"), 3u << 20);

  EngineRun run = run_engine(
      pst_args(dir / "Big.mbox", dir / "out", {"--split-resultant-pst", "true", "--max-pst-size", "1"}));
  SKIP_WITHOUT_PST_WRITER(run);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.reply()["TotalConverted"], message_count(want));
  std::vector<fs::path> parts = pst_files(dir / "out");
  ASSERT_GE(parts.size(), 3u) << "about 3 MiB of attachments in parts of 1 MB";
  expect_only_pst_files(dir / "out");
  std::set<fs::path> listed;
  const json reply = run.reply();
  for (const auto& f : reply["ConvertedFiles"]) listed.insert(f.get<std::string>());
  EXPECT_EQ(listed, std::set<fs::path>(parts.begin(), parts.end())) << "the reply lists every part";

  // Each part under the limit and whole in both readers; their union the source, once.
  Tree by_readpst, by_pff;
  for (const fs::path& part : parts) {
    SCOPED_TRACE(part.string());
    EXPECT_LE(fs::file_size(part), 1u << 20);
    for (auto [reader, union_tree] : {std::pair{&read_with_readpst, &by_readpst}, std::pair{&read_with_pffexport, &by_pff}}) {
      Tree t;
      std::string error;
      fs::path work = dir / "read" / part.stem();
      EXPECT_TRUE(reader(part, work, t, error)) << error;
      EXPECT_GT(message_count(t), 0u) << "an empty part";
      // Folders keep the part's name in the key: compare() gathers them by their ends.
      for (auto& [path, items] : t)
        for (Item& i : items) (*union_tree)[part.filename().string() + "/" + path].push_back(std::move(i));
      fs::remove_all(work);
    }
  }
  if (auto d = compare(want, by_readpst); !d.empty()) report("readpst over the parts", d);
  if (auto d = compare(want, by_pff); !d.empty()) report("pffexport over the parts", d);

  // Without the split the same mailbox is one file.
  run = run_engine(pst_args(dir / "Big.mbox", dir / "whole", {"--max-pst-size", "1"}));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(pst_files(dir / "whole").size(), 1u);
}

// A message bigger than the limit cannot be split: it goes alone into a part of
// its own, the run says so in its errors, and every other part keeps the limit.
TEST_F(PstReadBack, AMessageOverTheSplitLimitGetsAPartOfItsOwn) {
  TempDir dir;
  AppData app(dir / "appdata");
  Tree want;
  {
    SourceFolder f(want, dir / "Odd.mbox", "Odd");
    for (int i = 0; i < 5; ++i) {
      td::Message m;
      m.subject = i == 2 ? "The oversized one" : "Small " + std::to_string(i);
      m.text_body = "text\n";
      m.attachments.push_back(attachment("a" + std::to_string(i) + ".bin", "application/octet-stream",
                                         td::known_bytes(i == 2 ? (3u << 19) : 200000, 300 + i)));
      f.add(m);
    }
  }
  EngineRun run = run_engine(
      pst_args(dir / "Odd.mbox", dir / "out", {"--split-resultant-pst", "true", "--max-pst-size", "1"}));
  SKIP_WITHOUT_PST_WRITER(run);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  json reply = run.reply();
  // The oversized message is written but warned about: whether it counts is the writer's call.
  EXPECT_GE(reply["TotalConverted"].get<int>(), 4) << run.out;
  EXPECT_EQ(reply["HasErrors"], true) << run.out;
  EXPECT_FALSE(reply["Errors"].empty()) << run.out;
  std::vector<fs::path> parts = pst_files(dir / "out");
  ASSERT_GE(parts.size(), 2u);
  Tree all;
  int oversized = 0;
  for (const fs::path& part : parts) {
    SCOPED_TRACE(part.string());
    Tree t;
    std::string error;
    ASSERT_TRUE(read_with_readpst(part, dir / "read", t, error)) << error;
    fs::remove_all(dir / "read");
    if (fs::file_size(part) > (1u << 20)) {
      ++oversized;
      ASSERT_EQ(message_count(t), 1u);
      EXPECT_EQ(t.begin()->second.at(0).subject, "The oversized one");
    }
    for (auto& [path, items] : t)
      for (Item& i : items) all[part.filename().string() + "/" + path].push_back(std::move(i));
  }
  EXPECT_EQ(oversized, 1);
  if (auto d = compare(want, all); !d.empty()) report("readpst over the parts", d);
}

TEST_F(PstReadBack, PausedRunHoldsAndKilledRunsResumeToTheSamePst) {
  TempDir dir;
  Tree want;
  td::BulkOptions bulk;
  bulk.count = 3000;
  bulk.message_size = 600;
  bulk.attachment_every = 7;
  write_bulk_folder(want, dir / "box.mbox", "box", bulk);
  {
    AppData app(dir / "appdata-probe");
    EngineRun probe = run_engine(pst_args(dir / "box.mbox", dir / "probe", {"--folder-filter-enabled", "true",
                                                                            "--folder-name", "nothing"}));
    SKIP_WITHOUT_PST_WRITER(probe);
  }

  // Paused from the start: it waits with nothing under a final name, then goes on.
  {
    AppData app(dir / "appdata-pause");
    const fs::path pause = dir / "pause";
    write_file(pause, "");
    LiveEngine engine(pst_args(dir / "box.mbox", dir / "paused", {}, pause));
    ASSERT_TRUE(engine.wait_progress(0, 1, true));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(engine.running());
    EXPECT_TRUE(fs::exists(app.checkpoint("box")));
    EXPECT_TRUE(pst_files(dir / "paused").empty()) << "no PST under its final name while paused";
    fs::remove(pause);
    std::string text = engine.out();
    EXPECT_EQ(engine.wait(), 0) << text;
    EXPECT_FALSE(fs::exists(app.checkpoint("box")));
    std::vector<fs::path> psts = pst_files(dir / "paused");
    ASSERT_EQ(psts.size(), 1u);
    expect_reads_back(psts[0], want, dir / "read-paused");
  }

  // Killed twice at different moments, then resumed: the PST of an uninterrupted run.
  AppData app(dir / "appdata-kill");
  int kills = 0;
  bool finished = false;
  for (long at : {500L, 1700L}) {
    LiveEngine engine(pst_args(dir / "box.mbox", dir / "out", kills ? std::vector<std::string>{"--resume", "true"}
                                                                    : std::vector<std::string>{}));
    if (!engine.wait_progress(at, 2900)) {
      finished = engine.wait() == 0;
      break;
    }
    engine.kill9();
    if (!fs::exists(app.checkpoint("box"))) {
      finished = true;  // the kill came after the run ended whole
      break;
    }
    ++kills;
    // Never a broken PST under its final name.
    for (const fs::path& p : pst_files(dir / "out")) {
      Tree t;
      std::string error;
      EXPECT_TRUE(read_with_readpst(p, dir / "read-killed", t, error)) << "after a kill: " << error;
      fs::remove_all(dir / "read-killed");
    }
  }
  EXPECT_GE(kills, 1);
  if (!finished) {
    EngineRun run = run_engine(pst_args(dir / "box.mbox", dir / "out", {"--resume", "true"}));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.reply()["Success"], true) << run.out;
  }
  EXPECT_FALSE(fs::exists(app.checkpoint("box")));
  expect_only_pst_files(dir / "out");
  std::vector<fs::path> psts = pst_files(dir / "out");
  ASSERT_EQ(psts.size(), 1u);
  expect_reads_back(psts[0], want, dir / "read-resumed");
}

TEST_F(PstReadBack, HostileFolderAndAttachmentNamesStayInsideTheirFolders) {
  // Deep enough that "../../x" from any output folder still lands inside `dir`.
  TempDir top;
  const fs::path dir = top / "a" / "b" / "c";
  fs::create_directories(dir);
  AppData app(dir / "appdata");
  const std::string passwd_before = read_file("/etc/passwd");
  Tree want;
  const std::vector<std::string> folder_names = {"tab\there", "ctl\x01\x1f", "back\\slash", "-dash", "dots..",
                                                 "colon:star*?", "CON"};
  fs::create_directories(dir / "Evil.mbox.sbd");
  {
    SourceFolder f(want, dir / "Evil.mbox", "Evil");
    td::Message m;
    m.subject = "../../subject /etc/passwd";
    m.text_body = "hostile names\n";
    for (const char* name : {"../../x", "/etc/passwd", "a\x01" "b\x7f.txt", "..", ".hidden", "con", "sub/dir/z.bin"}) {
      m.attachments.push_back(attachment(name, "application/octet-stream", std::string("bytes of ") + name));
    }
    // A quoted name takes a backslash as an escape: this one is given percent-encoded.
    td::Attachment back = attachment("", "application/octet-stream", "bytes of backslashes");
    back.raw_name_params = "filename*=UTF-8''..%5C..%5Cy.txt";
    m.attachments.push_back(back);
    f.add(m);
  }
  for (const std::string& name : folder_names) {
    SourceFolder f(want, dir / "Evil.mbox.sbd" / name, "Evil/" + name);
    td::Message m;
    m.subject = "in folder " + name;
    m.text_body = "x\n";
    m.attachments.push_back(attachment("../" + name + ".bin", "application/octet-stream", "payload"));
    f.add(m);
  }

  EngineRun run = run_engine(pst_args(dir / "Evil.mbox", dir / "out"));
  SKIP_WITHOUT_PST_WRITER(run);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  std::vector<fs::path> psts = pst_files(dir / "out");
  ASSERT_EQ(psts.size(), 1u);
  expect_only_pst_files(dir / "out");

  // The names are data inside the PST: readpst gives the attachment names back as
  // they were. pffexport writes them as files and may rewrite them, so it is held
  // to the contents; the folder names are the readers' own files, so folders pair
  // by the subjects in them.
  Tree by_readpst, by_pff;
  std::string error;
  ASSERT_TRUE(read_with_readpst(psts[0], dir / "readpst", by_readpst, error)) << error;
  ASSERT_TRUE(read_with_pffexport(psts[0], dir / "pffexport", by_pff, error)) << error;
  for (auto [reader, got, options] :
       {std::tuple{"readpst", &by_readpst, CompareOptions{}}, std::tuple{"pffexport", &by_pff, CompareOptions{false}}}) {
    SCOPED_TRACE(reader);
    // Subjects pair with their tabs as blanks (folding white space); they are ASCII,
    // so no reader clips them.
    auto key = [](std::string s) {
      std::replace(s.begin(), s.end(), '\t', ' ');
      return s;
    };
    std::map<std::string, const Item*> by_subject;
    for (const auto& [path, items] : *got)
      for (const Item& i : items) by_subject[key(i.subject)] = &i;
    EXPECT_EQ(by_subject.size(), message_count(want));
    for (const auto& [path, items] : want) {
      for (const Item& w : items) {
        auto it = by_subject.find(key(w.subject));
        if (it == by_subject.end()) {
          ADD_FAILURE() << "missing " << w.subject;
          continue;
        }
        for (const std::string& d : compare_item(w, *it->second, options)) ADD_FAILURE() << w.subject << ": " << d;
      }
    }
  }

  // Nothing outside the test's folder; the readers' folders hold only their own output.
  for (const auto& [parent, child] : std::vector<std::pair<fs::path, std::string>>{
           {top.path(), "a"}, {top / "a", "b"}, {top / "a" / "b", "c"}}) {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(parent)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{child}) << parent;
  }
  EXPECT_EQ(read_file("/etc/passwd"), passwd_before);
  for (const fs::path& p : files_below(dir / "readpst"))
    EXPECT_TRUE(fs::is_directory(dir / "readpst" / p) || p.extension() == ".eml") << p;
  for (const fs::path& p : files_below(dir / "pffexport")) {
    std::string first = p.begin()->string();
    EXPECT_TRUE(first == "x.export" || first == "pffexport.log") << p;
  }
  std::set<std::string> top_names;
  for (auto& e : fs::directory_iterator(dir)) top_names.insert(e.path().filename().string());
  EXPECT_EQ(top_names, (std::set<std::string>{"Evil.mbox", "Evil.mbox.sbd", "appdata", "out", "pffexport", "readpst",
                                              "readpst.log"}));
}

TEST_F(PstReadBack, TenThousandMessagesInTwoFolders) {
  TempDir dir;
  AppData app(dir / "appdata");
  Tree want;
  td::BulkOptions bulk;
  bulk.count = 6000;
  bulk.message_size = 1200;
  bulk.attachment_every = 25;
  write_bulk_folder(want, dir / "Large.mbox", "Large", bulk);
  fs::create_directories(dir / "Large.mbox.sbd");
  bulk.count = 4000;
  bulk.seed = 7;
  write_bulk_folder(want, dir / "Large.mbox.sbd" / "Older", "Large/Older", bulk);
  ASSERT_EQ(message_count(want), 10000u);

  EngineRun run = run_engine(pst_args(dir / "Large.mbox", dir / "out"));
  SKIP_WITHOUT_PST_WRITER(run);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.reply()["TotalConverted"], 10000);
  std::vector<fs::path> psts = pst_files(dir / "out");
  ASSERT_EQ(psts.size(), 1u);
  // Every message of both folders, each compared in full.
  expect_reads_back(psts[0], want, dir / "read");
}

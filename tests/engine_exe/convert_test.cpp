// convert and merge through the real engine: every format read back, filters,
// names from hostile subjects, pause, kill and resume, write failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "convert/file_queue.h"
#include "convert/output_folder.h"
#include "engine_runner.h"
#include "mbox_gen.h"

// Writes small mailboxes into temporary folders, runs the engine on them as a separate process,
// then compares the files it leaves and its JSON reply with what the generated messages predict.
// Input comes from message() or the td writers, convert_args() makes the command line, and tree(),
// parse_csv() and last_json() turn results back into values that can be compared. Runs that need
// only an end result go through run_engine; those that are held, killed or given a file size limit
// go through LiveEngine. The tests share the process environment: an AppData must exist before the
// engine starts, as it decides where the checkpoint is looked for. The OutputFolder and FileQueue
// tests call those classes directly, without an engine process.
extern char** environ;

namespace td = radevodad::testdata;
namespace fs = std::filesystem;
using namespace engine_test;
using nlohmann::json;

namespace {

// Every test has its own application-data folder, so checkpoints never meet.
class AppData {
 public:
  // Keeps the former value as an optional, so that a variable that was not set can be told from
  // one set to an empty string. The value must be copied: the pointer from getenv may no longer be
  // valid once setenv has replaced the variable.
  explicit AppData(const fs::path& dir) : dir_(dir) {
    const char* old = std::getenv("APPDATA");
    if (old) old_ = old;
    setenv("APPDATA", dir.c_str(), 1);
  }
  // Puts back exactly what the constructor found, or removes the variable if there was none.
  // Objects can therefore be nested, as held_app is inside app in the planted links test, provided
  // they are destroyed in the reverse order of their making.
  ~AppData() {
    if (old_) setenv("APPDATA", old_->c_str(), 1);
    else unsetenv("APPDATA");
  }
  // The stem is the source's file name without its extension, so box.mbox gives
  // box_checkpoint.json. Two sources with the same name in different folders share this path,
  // which the resume test below makes use of.
  fs::path checkpoint(const std::string& stem) const {
    return dir_ / "Ferrowind" / "checkpoints" / (stem + "_checkpoint.json");
  }

 private:
  fs::path dir_;
  std::optional<std::string> old_;
};

// Builds the arguments in the order the engine takes them: source, format, output folder, message
// id, then the flags. The default pause path names a file that is not there, so a run is held only
// when a test passes a path of its own and creates that file first.
std::vector<std::string> convert_args(const fs::path& box, const std::string& format, const fs::path& out,
                                      std::vector<std::string> flags = {}, const std::string& id = "all",
                                      const fs::path& pause = "/nonexistent/pause") {
  std::vector<std::string> a{"convert", box.string(), format, out.string(), id, "--pause-file", pause.string()};
  a.insert(a.end(), flags.begin(), flags.end());
  return a;
}

// Everything here follows from i, so a test can call it again to know what was stored. Multiples
// of 3 get an HTML part and multiples of 4 an attachment: message(4) has file4.bin with 3004 bytes
// and no HTML, message(5) has neither.
td::Message message(int i) {
  td::Message m;
  m.subject = "Message " + std::to_string(i);
  // The day runs from 10 to 27, so it has two digits for every non-negative i: i = 4 gives the
  // 14th, which the CSV test expects as 2023-01-14. The weekday stays "Mon" whatever the day is.
  m.date = "Mon, " + std::to_string(10 + i % 18) + " Jan 2023 10:00:00 +0000";
  m.message_id = "<m" + std::to_string(i) + "@example.com>";
  // One line starts with "From " and one with ">From ", so a mailbox must store both with an extra
  // '>' and a reader must take exactly one off again. A test that compares bytes thus also checks
  // the quoting.
  m.text_body = "Body " + std::to_string(i) + "\nFrom the start of a line\n>From quoted\n";
  if (i % 3 == 0) m.html_body = "<p>Hello <b>" + std::to_string(i) + "</b></p>";
  if (i % 4 == 0) m.attachments.push_back({"file" + std::to_string(i) + ".bin", "application/octet-stream",
                                            td::known_bytes(3000 + i, i)});
  return m;
}

// The files below `dir` (relative path -> bytes), hidden ones included.
std::map<std::string, std::string> tree(const fs::path& dir) {
  // The map is sorted by relative path, so two folders with the same files give equal maps and can
  // be walked side by side. Folders do not appear in it: an empty folder leaves no trace in the
  // result.
  std::map<std::string, std::string> out;
  // A run that failed early may not have made its folder. That counts as no files, where the
  // iterator below would throw.
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
  }
  return out;
}

// A minimal RFC 4180 reader.
std::vector<std::vector<std::string>> parse_csv(std::string_view s) {
  // Starts with one open row. A comma ends a field, CR LF ends a field and its row and opens the
  // next one, so the reader relies on the last record ending in CR LF too. For example, "a
  // ""b""",c and CR LF give one row with the fields a "b" and c.
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false, in_field = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      // A doubled quote inside a quoted field stands for one quote. This must be tested before the
      // closing quote, or the first of the two would end the field. The extra step of i passes
      // over the second.
      if (c == '"' && i + 1 < s.size() && s[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"' && !in_field) {
      // A quote opens a quoted field only as the field's first character; later it is taken as
      // ordinary text. in_field is set here as well, so after the closing quote of an empty quoted
      // field another quote does not open it a second time.
      quoted = in_field = true;
    } else if (c == ',') {
      rows.back().push_back(field);
      field.clear();
      in_field = false;
    } else if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      // Only the pair CR LF outside quotes ends a row. A lone CR or LF falls through to the last
      // branch and stays part of the field, and line ends inside quotes never get here.
      rows.back().push_back(field);
      field.clear();
      in_field = false;
      rows.emplace_back();
      ++i;
    } else {
      field += c;
      in_field = true;
    }
  }
  // The CR LF of the last record has already opened another row, which is still empty. Without
  // dropping it, every row count in the tests would be one too high, and empty input would give a
  // row.
  if (rows.back().empty()) rows.pop_back();
  return rows;
}


// Takes the last line that is not empty, so lines printed before the reply do no harm. Text that
// is not JSON gives a discarded value instead of an exception, so the caller's check for "error"
// fails with the output shown.
json last_json(const std::string& out) {
  std::size_t end = out.find_last_not_of('\n');
  std::size_t start = out.rfind('\n', end);
  return json::parse(out.substr(start == std::string::npos ? 0 : start + 1), nullptr, false);
}

}  // namespace

TEST(Convert, EmlFilesAreTheSourceMessagesByteForByte) {
  for (bool crlf : {false, true}) {
    TempDir dir;
    AppData app(dir / "appdata");
    std::vector<std::string> raws;
    {
      // The writer lives in its own block, so it is destroyed before the engine opens the mailbox.
      td::MboxOptions o;
      o.crlf = crlf;
      td::MboxWriter w(dir / "Inbox.mbox", o);
      for (int i = 0; i < 12; ++i) {
        // Rendered once: boundaries differ between renderings.
        std::string raw = td::render_message(message(i));
        w.add_raw(raw);
        // With CR LF the writer stores converted line ends, and an exported message is expected to
        // keep them. The expected bytes are therefore converted as well.
        raws.push_back(crlf ? td::to_crlf(raw) : raw);
      }
    }
    EngineRun run = run_engine(convert_args(dir / "Inbox.mbox", "EML", dir / "out"));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    json reply = run.reply();
    EXPECT_EQ(reply["Success"], true);
    EXPECT_EQ(reply["PartialSuccess"], false);
    EXPECT_EQ(reply["HasErrors"], false);
    EXPECT_EQ(reply["TotalConverted"], 12);
    EXPECT_EQ(reply["TotalExported"], 12);
    ASSERT_EQ(reply["ConvertedFiles"].size(), 12u);
    // ConvertedFiles is in mailbox order, so entry i must be message i. The comparison is byte by
    // byte, so a changed line end or a '>' left over from the quoting shows up.
    for (std::size_t i = 0; i < raws.size(); ++i) {
      fs::path p = reply["ConvertedFiles"][i].get<std::string>();
      EXPECT_EQ(p.parent_path(), dir / "out" / "Inbox");
      EXPECT_EQ(p.extension(), ".eml");
      EXPECT_EQ(read_file(p), raws[i]) << p << (crlf ? " crlf" : "");
    }
    // A progress line after the messages, and the checkpoint is gone after a whole run.
    EXPECT_NE(run.err.find("PROGRESS:12:12:"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(app.checkpoint("Inbox")));
  }
}

// A message larger than the reader's buffer is read in place: still byte-exact
// with its escapes undone (also those far into it), its attachment decoded straight
// into its file, in memory about the message's size rather than several copies.
TEST(Convert, AMessageLargerThanTheReadBufferIsExactAndItsAttachmentStreamed) {
  for (bool crlf : {false, true}) {
    TempDir dir;
    AppData app(dir / "appdata");
    td::Message big = message(1);
    big.subject = "Big";
    const std::string payload = td::known_bytes(40 << 20, 9);
    big.attachments = {{"payload.bin", "application/octet-stream", payload}};
    // This part is sent as 7bit, so its "From " lines stand in the message as plain text. They
    // come after the 40 MiB payload, so the quoting has to be undone right up to the end of the
    // message.
    big.attachments.push_back({"notes.txt", "text/plain", "From here\n>From there\n>>From further\n", "7bit"});
    std::vector<std::string> raws;
    {
      td::MboxOptions o;
      o.crlf = crlf;
      td::MboxWriter w(dir / "box.mbox", o);
      for (const td::Message& m : {message(0), big, message(2)}) {
        std::string raw = td::render_message(m);
        w.add_raw(raw);
        raws.push_back(crlf ? td::to_crlf(raw) : raw);
      }
    }
    EngineRun run =
        run_engine(convert_args(dir / "box.mbox", "EML", dir / "out", {"--save-attachments-separately", "true"}));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    json reply = run.reply();
    EXPECT_EQ(reply["TotalConverted"], 3);
    std::vector<std::string> emls;
    // With separate attachments the reply's list may hold more than the messages, so only the .eml
    // entries are picked. The exact count is then asserted before they are indexed.
    for (auto& f : reply["ConvertedFiles"])
      if (fs::path(f.get<std::string>()).extension() == ".eml") emls.push_back(f);
    ASSERT_EQ(emls.size(), 3u);
    // Uses EXPECT_TRUE on the comparison because EXPECT_EQ would print both values on a mismatch,
    // here tens of megabytes.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(read_file(emls[i]) == raws[i]) << emls[i];
    const fs::path saved = fs::path(emls[1]).parent_path() / (fs::path(emls[1]).stem().string() + "_attachments");
    EXPECT_TRUE(read_file(saved / "payload.bin") == payload);
    std::string notes = read_file(saved / "notes.txt");
    EXPECT_NE(notes.find(">From there"), std::string::npos) << notes;
    EXPECT_NE(notes.find(">>From further"), std::string::npos) << notes;
    // The bound is one and a half times the stored message, in whole KiB. A message of 55000 KiB
    // allows a peak below 82500, so the engine cannot hold a second full copy of it.
    const long message_kb = static_cast<long>(raws[1].size() / 1024);
    EXPECT_LT(run.peak_rss_kb, message_kb * 3 / 2) << "peak " << run.peak_rss_kb << " KiB, message " << message_kb;
  }
}

// Sets an environment variable for the engines a test starts.
class EnvScope {
 public:
  // Keeps the pointer and not the text, so the name must outlive the object; a string literal
  // does. Unlike AppData it does not restore a former value but removes the variable, so it fits
  // only variables that are not set otherwise.
  EnvScope(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~EnvScope() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(Convert, MessagesCopiedInBlocksAreTheBytesOfTheMessagesReadWhole) {
  // Quoted lines of every kind, one crossing the copy's 1 MiB blocks, a line longer
  // than a block, a '>' run longer than anything held, and a last line without its
  // line end; LF and CR LF. Two messages without a Message-ID are the same.
  auto body = [](std::size_t stored_head) {
    // Builds a body whose awkward places fall at known offsets. stored_head is the number of bytes
    // that come before the body in the mailbox, the From_ line included, because the padding below
    // is worked out from the start of the file.
    std::string b = "From bare in the body\n>From quoted once\n>>From quoted twice\n>>>>\n>Fro\nFrom\n" +
                    std::string(3000, '>') + "From deep\n";
    // Padded so that the next line's stored '>' run starts 2 bytes before the first block ends.
    const std::size_t stored = stored_head + td::mboxrd_escape(b).size();
    // Everything before the next line adds up to 1048576 - 2 bytes: what is stored so far, the
    // padding and its line end. The next line's ">>From" is stored as ">>>From", so two '>' end
    // the first block while the third and "From" open the second. The sum holds for LF; the CR LF
    // form shifts the offsets.
    b += std::string((1u << 20) - 2 - stored - 1, 'y') + "\n";
    // The line of x is 3 << 19 bytes, or 1.5 MiB, so it is bound to cross a 1 MiB block border
    // wherever it starts.
    b += ">>From across the block\n" + std::string(3u << 19, 'x') + "\nlast line\n";
    return b;
  };
  for (bool crlf : {false, true}) {
    SCOPED_TRACE(crlf ? "CR LF" : "LF");
    TempDir dir;
    AppData app(dir / "appdata");
    const std::string head = "From: a@example.com\nSubject: Copied\nDate: Mon, 02 Jan 2023 10:00:00 +0000\n\n";
    const std::string from_line = "From a@example.com Mon Jan  2 10:00:00 2023\n";
    std::string big = head + body(from_line.size() + head.size());
    std::string small = "From: b@example.com\nSubject: Small\n\nFrom the start\n";
    if (crlf) {
      big = td::to_crlf(big);
      small = td::to_crlf(small);
    }
    // The last one, at the end of the file, without its last line end.
    std::string tail = big.substr(0, big.size() - (crlf ? 2 : 1));
    std::string box;
    for (const std::string* m : {&big, &small, &big, &tail}) {
      // A blank line goes between messages, in the mailbox's own line end, and none before the
      // first. The From_ lines end in a plain LF in both forms.
      if (!box.empty()) box += crlf ? "\r\n" : "\n";
      box += from_line + td::mboxrd_escape(*m);
    }
    write_file(dir / "box.mbox", box);

    struct Case {
      std::string format;
      std::vector<std::string> flags;
    };
    // The formats without flags must carry all four messages. With duplicate removal, the second
    // copy of big must be recognised although it has no Message-ID, also when the message is
    // copied in blocks.
    const Case cases[] = {{"EML", {}}, {"EMLX", {}}, {"MBOX", {}},
                          {"EML", {"--remove-duplicate-messages", "true"}},
                          {"MBOX", {"--split-by-folder", "true", "--remove-duplicate-messages", "true"}}};
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.format + (c.flags.empty() ? "" : " " + c.flags[0]));
      const fs::path whole = dir / ("whole" + std::to_string(n));
      const fs::path blocks = dir / ("blocks" + std::to_string(n++));
      EngineRun read_whole = run_engine(convert_args(dir / "box.mbox", c.format, whole, c.flags));
      ASSERT_EQ(read_whole.exit_code, 0) << read_whole.out;
      EngineRun copied = [&] {
        // The variable is set inside the lambda so that it is gone again when the lambda returns.
        // Were it still set, the next case's reference run would be made in the same way as the
        // run it is meant to check.
        EnvScope limit("TAMLO_KEEP_LIMIT", "4096");
        return run_engine(convert_args(dir / "box.mbox", c.format, blocks, c.flags));
      }();
      ASSERT_EQ(copied.exit_code, 0) << copied.out;
      EXPECT_EQ(copied.reply()["TotalConverted"], read_whole.reply()["TotalConverted"]);
      const auto a = tree(whole), b = tree(blocks);
      // The two maps are walked in step below, and only the first iterator is checked against its
      // end. Equal sizes must therefore be asserted first, or the second could run past its last
      // entry.
      ASSERT_EQ(a.size(), b.size());
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        EXPECT_EQ(ia->first, ib->first);
        EXPECT_TRUE(ia->second == ib->second) << ib->first << " differs";
      }
      if (c.format == "EML") {
        const json files = copied.reply()["ConvertedFiles"];
        // Without flags there are four files. With duplicate removal the second big goes and three
        // are left: tail stays, as it lacks the last line end and so is not the same message as
        // big. It must then still be the last file.
        ASSERT_EQ(files.size(), c.flags.empty() ? 4u : 3u);
        EXPECT_TRUE(read_file(files.front().get<std::string>()) == big) << "the copy is not the message";
        EXPECT_TRUE(read_file(files.back().get<std::string>()) == tail) << "the copy is not the message";
      }
    }
  }
}

TEST(Convert, MboxOutputIsTheMboxrdSourceAndFromLinesAreMadeWhenMissing) {
  TempDir dir;
  AppData app(dir / "appdata");
  {
    td::MboxWriter w(dir / "box.mbox");
    for (int i = 0; i < 20; ++i) w.add(message(i));
  }
  EngineRun run = run_engine(convert_args(dir / "box.mbox", "MBOX", dir / "out"));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  // Without other flags the output is one file named after the source, and the reply lists just
  // that one.
  EXPECT_EQ(run.reply()["ConvertedFiles"], json::array({(dir / "out" / "box.mbox").string()}));
  // The whole file must be the same, not just the messages: a source that is already in mboxrd
  // form comes out with its From_ lines, quoting and blank lines unchanged.
  EXPECT_EQ(read_file(dir / "out" / "box.mbox"), read_file(dir / "box.mbox"));

  // A mailbox whose first From_ line was lost: one is made from the sender and date.
  td::Message m = message(1);
  m.from = "Zed <zed@example.org>";
  m.date = "Tue, 03 Jan 2023 11:22:33 +0000";
  // The text starts directly with the first message's headers. The second message has its normal
  // From_ line, so only the first needs one made for it.
  const std::string stored = td::mboxrd_escape(td::render_message(m)) + "\n" +
                             "From a@b Mon Jan  2 10:00:00 2023\n" + td::mboxrd_escape(td::render_message(message(2))) +
                             "\n";
  write_file(dir / "lost.mbox", stored);
  // The format is given in lower case here and in upper case above; both must be accepted.
  run = run_engine(convert_args(dir / "lost.mbox", "mbox", dir / "out2"));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(read_file(dir / "out2" / "lost.mbox"), "From zed@example.org Tue Jan  3 11:22:33 2023\n" + stored);
}

TEST(Convert, EmlxHoldsTheLengthTheMessageAndAPropertyList) {
  TempDir dir;
  AppData app(dir / "appdata");
  td::Message m = message(4);
  m.subject = "Fish & <chips>";
  std::string raw = td::render_message(m);
  td::MboxWriter(dir / "box.mbox").add_raw(raw);
  EngineRun run = run_engine(convert_args(dir / "box.mbox", "EMLX", dir / "out"));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  std::string text = read_file(run.reply()["ConvertedFiles"][0].get<std::string>());
  // An EMLX file starts with a line holding a decimal byte count. The message begins right after
  // that line end, and the property list exactly that many bytes later, so a wrong count would
  // spoil both comparisons below.
  std::size_t nl = text.find('\n');
  std::size_t length = std::stoul(text.substr(0, nl));
  EXPECT_EQ(length, raw.size());
  EXPECT_EQ(text.substr(nl + 1, length), raw);
  std::string plist = text.substr(nl + 1 + length);
  EXPECT_EQ(plist.rfind("<?xml", 0), 0u);
  // The subject "Fish & <chips>" has characters that are markup in XML, so they must appear as
  // entities here, while the message part above keeps them as they were.
  EXPECT_NE(plist.find("<string>Fish &amp; &lt;chips&gt;</string>"), std::string::npos) << plist;
  EXPECT_TRUE(plist.ends_with("</plist>\n"));
}

TEST(Convert, CsvParsesBackWithOneRowPerMessage) {
  TempDir dir;
  AppData app(dir / "appdata");
  td::Message a = message(4);
  a.subject = "Commas, \"quotes\" and more";
  a.extra_headers.push_back({"Cc", "Carol <carol@example.com>"});
  td::Message b = message(5);
  b.subject = td::encoded_word_b("UTF-8", "Grüße 日本語");
  {
    td::MboxWriter w(dir / "box.mbox");
    w.add(a);
    w.add(b);
  }
  EngineRun run = run_engine(convert_args(dir / "box.mbox", "CSV", dir / "out"));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  std::string text = read_file(dir / "out" / "box.csv");
  // The file opens with the three bytes of the UTF-8 byte order mark. They are cut off before
  // parsing, otherwise they would become part of the first column's name.
  ASSERT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  auto rows = parse_csv(std::string_view(text).substr(3));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Date", "From", "To", "Cc", "Subject", "Size", "Attachments"}));
  // The values follow from message(4): day 10 + 4, and an attachment because 4 is a multiple of 4.
  // Times are shown in UTC in ISO form.
  EXPECT_EQ(rows[1][0], "2023-01-14T10:00:00Z");
  EXPECT_EQ(rows[1][1], "Alice Example <alice@example.com>");
  EXPECT_EQ(rows[1][3], "Carol <carol@example.com>");
  EXPECT_EQ(rows[1][4], a.subject);
  EXPECT_EQ(rows[1][6], "file4.bin");
  // The subject was stored as an encoded word, but the table must show the decoded text. Message 5
  // has no attachment, so its last column is empty and not left out.
  EXPECT_EQ(rows[2][4], "Grüße 日本語");
  EXPECT_EQ(rows[2][6], "");
  // The size is that of the message as it stands in the mailbox. Message 5 has two body lines that
  // are quoted there, so the column is 2 bytes more than the size of the bare message.
  EXPECT_EQ(std::stoul(rows[2][5]), td::mboxrd_escape(td::render_message(b)).size());
}

// Senders, recipients and dates repeat across a mailbox, next to each other or
// far apart: every row still shows its own message's values.
TEST(Convert, RepeatedAddressesAndDatesAreEachMessagesOwn) {
  struct Case {
    std::string from, to, date;
    std::string want_from, want_to, want_date;
  };
  const std::string alice = "Alice Example <alice@example.com>", bob = "=?UTF-8?B?QsO2Yg==?= <bob@example.com>";
  const std::vector<Case> cases = {
      {alice, "x@example.com", "Mon, 02 Jan 2023 10:00:00 +0000", alice, "x@example.com", "2023-01-02T10:00:00Z"},
      {bob, "x@example.com", "Mon, 02 Jan 2023 10:00:00 +0000", "Böb <bob@example.com>", "x@example.com",
       "2023-01-02T10:00:00Z"},
      {alice, "y@example.com", "Tue, 03 Jan 2023 11:30:00 +0100", alice, "y@example.com", "2023-01-03T10:30:00Z"},
      {alice, "y@example.com", "no date at all", alice, "y@example.com", ""},
      {bob, "", "no date at all", "Böb <bob@example.com>", "", ""},
      {bob, "", "", "Böb <bob@example.com>", "", ""},
      {alice, "x@example.com", "Mon, 02 Jan 2023 10:00:00 +0000", alice, "x@example.com", "2023-01-02T10:00:00Z"},
  };
  TempDir dir;
  AppData app(dir / "appdata");
  {
    td::MboxWriter w(dir / "box.mbox");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      td::Message m;
      m.from = cases[i].from;
      m.to = cases[i].to;
      m.date = cases[i].date;
      m.subject = "Message " + std::to_string(i);
      m.text_body = "Body\n";
      w.add(m);
    }
  }
  EngineRun run = run_engine(convert_args(dir / "box.mbox", "CSV", dir / "out"));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  std::string text = read_file(dir / "out" / "box.csv");
  auto rows = parse_csv(std::string_view(text).substr(3));
  // One row more than messages, for the header. It is asserted because the loop below reads rows[i
  // + 1] without checking.
  ASSERT_EQ(rows.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i + 1][0], cases[i].want_date);
    EXPECT_EQ(rows[i + 1][1], cases[i].want_from);
    EXPECT_EQ(rows[i + 1][2], cases[i].want_to);
    EXPECT_EQ(rows[i + 1][4], "Message " + std::to_string(i));
  }
}

TEST(Convert, FoldersBecomeFoldersAndMboxKeepsAFilePerFolder) {
  TempDir dir;
  AppData app(dir / "appdata");
  td::write_tree(dir / "Inbox", 3, {{"Work", 2, {{"Projects", 1, {}}}}});
  EngineRun eml = run_engine(convert_args(dir / "Inbox", "EML", dir / "eml"));
  ASSERT_EQ(eml.exit_code, 0) << eml.out;
  std::map<std::string, int> per_dir;
  // Counts files by their parent folder, so the check covers where each message went without
  // depending on the file names.
  for (auto& [name, bytes] : tree(dir / "eml")) per_dir[fs::path(name).parent_path().string()]++;
  EXPECT_EQ(per_dir, (std::map<std::string, int>{{"Inbox", 3}, {"Inbox/Work", 2}, {"Inbox/Work/Projects", 1}}));

  // CSV is one file unless split; MBOX keeps the tree either way, a file per folder,
  // each read back by Python's mailbox module with its own folder's messages.
  EngineRun csv = run_engine(convert_args(dir / "Inbox", "CSV", dir / "csv"));
  ASSERT_EQ(csv.exit_code, 0);
  EXPECT_EQ(tree(dir / "csv").size(), 1u);
  // A brace list whose elements are all pairs starting with a string becomes a JSON object, so
  // this maps each file to its list of subjects. As an object it compares equal whatever order the
  // Python script finds the files in.
  const json want = {{"Inbox.mbox", {"Inbox message 1", "Inbox message 2", "Inbox message 3"}},
                     {"Inbox/Work.mbox", {"Work message 1", "Work message 2"}},
                     {"Inbox/Work/Projects.mbox", {"Projects message 1"}}};
  for (const char* split : {"false", "true"}) {
    SCOPED_TRACE(std::string("--split-by-folder ") + split);
    const fs::path out = dir / (std::string("mbox-") + split);
    EngineRun run = run_engine(convert_args(dir / "Inbox", "MBOX", out, {"--split-by-folder", split}));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.reply()["ConvertedFiles"].size(), 3u);
    const fs::path listing = dir / (std::string("subjects-") + split + ".json");
    // Python's own mbox reader judges the files, so a mistake that the engine made alike in
    // writing and reading could not hide. Paths are made relative to the output folder to match
    // the keys of want, and create=False keeps the reader from making a file that is missing.
    ASSERT_EQ(run_tool({"python3", "-c",
                        "import json, mailbox, os, sys\n"
                        "root = sys.argv[1]\n"
                        "found = {}\n"
                        "for d, _, files in os.walk(root):\n"
                        "    for f in files:\n"
                        "        p = os.path.join(d, f)\n"
                        "        found[os.path.relpath(p, root)] = [m['Subject'] for m in mailbox.mbox(p, create=False)]\n"
                        "json.dump(found, open(sys.argv[2], 'w'))\n",
                        out.string(), listing.string()}),
              0);
    EXPECT_EQ(json::parse(read_file(listing)), want);
  }
}

// The engine's data folders are the user's alone: made 0700, and narrowed to 0700
// when an earlier version left them open to others; the folder above them is not
// the engine's and keeps its mode.
TEST(Convert, DataFoldersArePrivateToTheUser) {
  TempDir dir;
  {
    td::MboxWriter w(dir / "box.mbox");
    w.add(message(1));
  }
  // Returns only the permission bits, with the file type masked off, or -1 if the path cannot be
  // read. No mode can equal -1, so a folder that was not made fails the comparison.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  struct Case {
    const char* name;
    std::vector<std::string> existing;  // made 0755 before the run, below the data folder
  };
  const Case cases[] = {{"fresh", {}}, {"left open", {"Ferrowind", "Ferrowind/logs", "Ferrowind/checkpoints"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = dir / (std::string("appdata-") + c.name);
    // The mode is set by a chmod of its own because the mode of a newly made folder depends on the
    // umask of whoever runs the tests.
    fs::create_directories(base);
    ::chmod(base.c_str(), 0755);
    for (const std::string& d : c.existing) {
      fs::create_directories(base / d);
      ::chmod((base / d).c_str(), 0755);
    }
    AppData app(base);
    EngineRun run = run_engine(convert_args(dir / "box.mbox", "EML", dir / (std::string("out-") + c.name)));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(mode(base), 0755);
    for (const char* d : {"Ferrowind", "Ferrowind/logs", "Ferrowind/checkpoints"}) EXPECT_EQ(mode(base / d), 0700) << d;
  }
}

TEST(Convert, FiltersAndDuplicateRemoval) {
  TempDir dir;
  AppData app(dir / "appdata");
  {
    td::MboxWriter w(dir / "box.mbox");
    for (int day = 1; day <= 5; ++day) {
      td::Message m;
      m.subject = "Day " + std::to_string(day);
      // At 23:30 these messages come late in their day. An end date taken as midnight at the start
      // of that day would drop them, so the "inclusive days" case needs day 4 to stay.
      m.date = "Mon, 0" + std::to_string(day) + " Jan 2023 23:30:00 +0000";
      m.message_id = "<d" + std::to_string(day) + "@x>";
      w.add(m);
    }
    td::Message copy;  // the same Message-ID as day 2
    copy.subject = "Day 2 again";
    copy.date = "Mon, 02 Jan 2023 08:00:00 +0000";
    copy.message_id = "<d2@x>";
    w.add(copy);
    td::Message no_id;  // identical messages without an id: one digest
    no_id.subject = "No id";
    no_id.date = "Mon, 09 Jan 2023 08:00:00 +0000";
    no_id.extra_headers.push_back({"X-Fixed", "1"});
    std::string raw = td::render_message(no_id);
    // Cuts out the Message-ID line: everything before it is joined to what follows its line end.
    // Adding the result twice gives two messages that are equal byte for byte and can only be
    // matched by their content.
    std::string without = raw.substr(0, raw.find("Message-ID")) + raw.substr(raw.find('\n', raw.find("Message-ID")) + 1);
    w.add_raw(without);
    w.add_raw(without);
  }
  // Each case lists the subjects that must be left, in mailbox order. Both "null" and an empty
  // date mean no limit on that side, and dates without the enabling flag do nothing. Duplicate
  // removal keeps the first of a pair: "Day 2 again" goes although its subject differs. In the
  // last case the known flag is not followed by "true", so nothing is removed.
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> subjects;
  } cases[] = {
      {"none", {}, {"Day 1", "Day 2", "Day 3", "Day 4", "Day 5", "Day 2 again", "No id", "No id"}},
      {"inclusive days",
       {"--date-filter-enabled", "true", "--start-date", "2023-01-02", "--end-date", "2023-01-04"},
       {"Day 2", "Day 3", "Day 4", "Day 2 again"}},
      {"open start", {"--date-filter-enabled", "true", "--start-date", "null", "--end-date", "2023-01-01"}, {"Day 1"}},
      {"open end", {"--date-filter-enabled", "true", "--start-date", "2023-01-05", "--end-date", ""},
       {"Day 5", "No id", "No id"}},
      {"filter off", {"--date-filter-enabled", "false", "--start-date", "2023-01-05"},
       {"Day 1", "Day 2", "Day 3", "Day 4", "Day 5", "Day 2 again", "No id", "No id"}},
      {"dedupe", {"--remove-duplicate-messages", "true"}, {"Day 1", "Day 2", "Day 3", "Day 4", "Day 5", "No id"}},
      {"unknown flags are ignored", {"--no-such-flag", "--remove-duplicate-messages", "--x", "1"},
       {"Day 1", "Day 2", "Day 3", "Day 4", "Day 5", "Day 2 again", "No id", "No id"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path out = dir / ("out" + std::to_string(n++));
    EngineRun run = run_engine(convert_args(dir / "box.mbox", "CSV", out, c.flags));
    ASSERT_EQ(run.exit_code, 0) << c.name << run.out;
    // parse_csv takes a view of a temporary string, which lives until the end of this statement.
    // That is enough, because the rows it returns own their text.
    auto rows = parse_csv(read_file(out / "box.csv").substr(3));
    std::vector<std::string> subjects;
    for (std::size_t i = 1; i < rows.size(); ++i) subjects.push_back(rows[i][4]);
    EXPECT_EQ(subjects, c.subjects) << c.name;
    EXPECT_EQ(run.reply()["TotalConverted"], c.subjects.size()) << c.name;
  }
}

TEST(Convert, FolderFilterAndOneChosenMessage) {
  TempDir dir;
  AppData app(dir / "appdata");
  td::write_tree(dir / "Inbox", 3, {{"Work", 2, {}}});
  // The folder is called Work and the filter says work: matching must ignore case. The files still
  // go to Inbox/Work, so filtering does not shorten the path.
  EngineRun run = run_engine(
      convert_args(dir / "Inbox", "EML", dir / "work", {"--folder-filter-enabled", "true", "--folder-name", "work"}));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.reply()["TotalConverted"], 2);
  for (auto& [name, bytes] : tree(dir / "work")) EXPECT_EQ(fs::path(name).parent_path(), "Inbox/Work");

  // Ids come from the engine's own listing of the root folder. The second message is chosen, so a
  // run that ignored the id and took the first would be noticed.
  EngineRun listing = run_engine({"extract", (dir / "Inbox").string(), "root"});
  std::string id = listing.reply()["Messages"][1]["Id"];
  run = run_engine(convert_args(dir / "Inbox", "EML", dir / "one", {}, id));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  ASSERT_EQ(run.reply()["ConvertedFiles"].size(), 1u);
  EXPECT_NE(read_file(run.reply()["ConvertedFiles"][0].get<std::string>()).find(
                listing.reply()["Messages"][1]["Subject"].get<std::string>()),
            std::string::npos);
  // An id that matches no message is an error, not a successful run with nothing converted.
  run = run_engine(convert_args(dir / "Inbox", "EML", dir / "none", {}, "00000000-0-root"));
  EXPECT_NE(run.exit_code, 0);
}

TEST(Convert, NamesFromHostileSubjectsStayInsideTheOutputFolder) {
  TempDir dir;
  AppData app(dir / "appdata");
  // The list mixes path parts, control characters, an overlong name, empty and dots-only names,
  // leading '-' and '.', characters reserved on other systems, a repeated name and bytes that are
  // not UTF-8. Each must still give exactly one file. Some literals are split because a \x escape
  // takes in every hex digit that follows it.
  const std::vector<std::string> subjects = {
      "../../x", "/etc/passwd", "a\x01" "b\x1f" "c\x7f", std::string(500, 'L'), "", "...", "..", "-rf",
      ".hidden", "CON", "a/b\\c:d*e?f\"g<h>i|j", "Same", "Same", "\xff\xfe broken", "日本語の件名",
  };
  {
    td::MboxWriter w(dir / "box.mbox");
    for (const std::string& s : subjects) {
      td::Message m;
      m.subject = s;
      // Without a date every name starts with "no-date", so the expected names below depend on the
      // subject alone.
      m.date = "";
      w.add(m);
    }
  }
  const fs::path out = dir / "nest" / "out";
  EngineRun run = run_engine(convert_args(dir / "box.mbox", "EML", out, {"--save-attachments-separately", "true"}));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.reply()["TotalConverted"], subjects.size());
  // Nothing outside the output folder but the mailbox, the application data and the folder itself.
  std::set<std::string> top;
  for (auto& e : fs::directory_iterator(dir.path())) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{"appdata", "box.mbox", "nest"}));
  EXPECT_EQ(fs::directory_iterator(dir / "nest")->path(), out);
  auto files = tree(out);
  // tree() also lists hidden files, so an equal count means two things: no two subjects ended up
  // in the same file, and no working file was left behind.
  EXPECT_EQ(files.size(), subjects.size());
  std::set<std::string> seen;
  for (auto& [name, bytes] : files) {
    fs::path p(name);
    EXPECT_EQ(p.parent_path(), "box") << name;
    std::string file = p.filename().string();
    EXPECT_LE(file.size(), 130u) << file;
    EXPECT_NE(file[0], '.') << file;
    EXPECT_NE(file[0], '-') << file;
    // The character is read as unsigned so that the bytes of UTF-8 letters, 0x80 and up, count as
    // large values. As a signed char they would be negative and fail the test against 0x20.
    for (unsigned char c : file) EXPECT_TRUE(c >= 0x20 && c != 0x7f && c != '\\' && c != ':') << file;
    seen.insert(file);
  }
  // "../../x" keeps only its last part, the second "Same" gets a number, an empty subject gets a
  // placeholder, and letters outside ASCII stay as they are.
  EXPECT_TRUE(seen.count("no-date_x.eml"));
  EXPECT_TRUE(seen.count("no-date_Same.eml") && seen.count("no-date_Same (2).eml"));
  EXPECT_TRUE(seen.count("no-date_no-subject.eml"));
  EXPECT_TRUE(seen.count("no-date_日本語の件名.eml"));
}

TEST(Convert, SavedAttachmentsGetSafeNamesBesideTheMessage) {
  TempDir dir;
  AppData app(dir / "appdata");
  td::Message m = message(0);
  // The first name tries to climb out of the folder, and the other two are equal but differ in
  // content. All three must land in the message's own folder, with the second report.pdf numbered
  // and not written over the first.
  m.attachments = {{"../../evil.sh", "application/octet-stream", "#!/bin/sh\n"},
                   {"report.pdf", "application/pdf", td::known_bytes(5000, 3)},
                   {"report.pdf", "application/pdf", "second"}};
  td::MboxWriter(dir / "box.mbox").add(m);
  EngineRun run = run_engine(convert_args(dir / "box.mbox", "EML", dir / "out", {"--save-attachments-separately", "true"}));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  auto files = tree(dir / "out");
  std::string stem = fs::path(run.reply()["ConvertedFiles"][0].get<std::string>()).stem().string();
  const std::string folder = "box/" + stem + "_attachments/";
  // operator[] gives an empty string for a name that is not there. None of the expected contents
  // is empty, so a missing file fails the check just as a wrong one does.
  EXPECT_EQ(files[folder + "evil.sh"], "#!/bin/sh\n");
  EXPECT_EQ(files[folder + "report.pdf"], td::known_bytes(5000, 3));
  EXPECT_EQ(files[folder + "report (2).pdf"], "second");
  EXPECT_FALSE(fs::exists(dir / "evil.sh"));

  // Without attachments: the written message has lost the attachment parts.
  run = run_engine(convert_args(dir / "box.mbox", "EML", dir / "bare", {"--migrate-without-attachments", "true"}));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  std::string eml = read_file(run.reply()["ConvertedFiles"][0].get<std::string>());
  EXPECT_EQ(eml.find("report.pdf"), std::string::npos);
  EXPECT_NE(eml.find("Body 0"), std::string::npos);
}

TEST(Convert, ClearErrorsForBadInput) {
  TempDir dir;
  AppData app(dir / "appdata");
  td::MboxWriter(dir / "box.mbox").add(message(1));
  // A regular file where the third case needs a folder: "file/sub" cannot be created below it,
  // whatever the user's rights are.
  write_file(dir / "file", "x");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {convert_args(dir / "none.mbox", "EML", dir / "o1"), "File not found: " + (dir / "none.mbox").string()},
      {convert_args(dir / "box.mbox", "DOCX", dir / "o4"), "Unsupported format: DOCX"},
      {convert_args(dir / "box.mbox", "EML", dir / "file" / "sub"),
       "Output folder cannot be created: " + (dir / "file" / "sub").string()},
  };
  for (const Case& c : cases) {
    EngineRun run = run_engine(c.args);
    EXPECT_NE(run.exit_code, 0);
    EXPECT_EQ(run.reply()["error"], c.error) << run.out;
  }
}

TEST(Convert, WriteFailureUnderAFileSizeLimitLeavesNothingHalfWritten) {
  TempDir dir;
  AppData app(dir / "appdata");
  {
    td::MboxWriter w(dir / "box.mbox");
    for (int i = 0; i < 40; ++i) {
      td::Message m = message(i);
      m.attachments = {{"big.bin", "application/octet-stream", td::known_bytes(20000, i)}};
      w.add(m);
    }
  }
  for (const char* format : {"MBOX", "EML", "CSV", "PST"}) {
    fs::path out = dir / (std::string("out-") + format);
    // 200 KiB: the MBOX file (about 1 MiB) and a message file of 1 MiB cannot be written.
    std::string limit = std::string(format) == "EML" ? "ulimit -f 20;" : "ulimit -f 200;";
    std::vector<std::string> args = convert_args(dir / "box.mbox", format, out);
    // A message file is much smaller than the joined MBOX file, so this format gets a mailbox of
    // its own, with one message whose attachment alone is 100000 bytes, together with the smaller
    // limit.
    if (std::string(format) == "EML") {
      td::Message huge = message(99);
      huge.attachments = {{"huge.bin", "application/octet-stream", td::known_bytes(100000, 9)}};
      td::MboxWriter(dir / "huge.mbox").add(huge);
      args = convert_args(dir / "huge.mbox", format, out);
    }
    // The CSV table for 40 messages is short and would fit under the other limits. With a limit of
    // zero not even its first byte can be written.
    if (std::string(format) == "CSV") limit = "ulimit -f 0;";
    LiveEngine engine(std::vector<std::string>(args.begin(), args.end()), limit);
    std::string text = engine.out();
    int code = engine.wait();
    json reply = last_json(text);
    EXPECT_NE(code, 0) << format << text;
    ASSERT_TRUE(reply.contains("error")) << format << text;
    EXPECT_NE(reply["error"].get<std::string>().find("File too large"), std::string::npos) << reply;
    EXPECT_NE(reply.value("Success", false), true);
    // Nothing under a final name; a hidden file a resume goes on in may stay.
    for (auto& [name, bytes] : tree(out))
      if (fs::path(name).filename().string()[0] != '.') ADD_FAILURE() << format << " left " << name;
    // A failed run stays resumable once the disk has room again.
    EXPECT_TRUE(fs::exists(app.checkpoint(std::string(format) == "EML" ? "huge" : "box")));
  }
}

// Message files are written while the next messages are read: a failure far into the
// run still ends it with a clear error, every listed file whole and nothing else left.
TEST(Convert, AWriteFailureMidRunListsExactlyTheWholeFilesWritten) {
  TempDir dir;
  AppData app(dir / "appdata");
  std::set<std::string> raws;
  {
    td::MboxWriter w(dir / "box.mbox");
    for (int i = 0; i < 600; ++i) {
      td::Message m = message(i);
      m.attachments.clear();
      // One message past the size limit, with many before and after it.
      if (i == 400) m.attachments = {{"big.bin", "application/octet-stream", td::known_bytes(60000, i)}};
      std::string raw = td::render_message(m);
      w.add_raw(raw);
      // Keeps every rendered message as a whole. A file is complete exactly when its bytes are in
      // this set, so its name need not be matched to a message.
      raws.insert(raw);
    }
  }
  LiveEngine engine(convert_args(dir / "box.mbox", "EML", dir / "out"), "ulimit -f 40;");
  std::string text = engine.out();
  EXPECT_NE(engine.wait(), 0);
  json reply = last_json(text);
  ASSERT_TRUE(reply.contains("error")) << text;
  EXPECT_NE(reply["error"].get<std::string>().find("File too large"), std::string::npos) << reply["error"];
  std::set<std::string> listed;
  for (auto& f : reply["ConvertedFiles"]) listed.insert(fs::relative(f.get<std::string>(), dir / "out").string());
  std::set<std::string> present;
  for (auto& [name, bytes] : tree(dir / "out")) {
    if (name[0] == '.') continue;  // the mark of the unfinished run
    present.insert(name);
    EXPECT_TRUE(raws.count(bytes)) << name << " is not a whole message";
  }
  EXPECT_EQ(listed, present);
  EXPECT_EQ(reply["TotalConverted"].get<std::size_t>(), present.size());
  // Messages 0 to 399 come before the one that cannot be written, so all 400 must be there.
  // Message 400 itself can never be, so the count stays below 600. How many of the later ones got
  // written before the failure was noticed is left open.
  EXPECT_GE(present.size(), 400u);
  EXPECT_LT(present.size(), 600u);
  EXPECT_TRUE(fs::exists(app.checkpoint("box")));
}

// Made on workers, a message's files all go to the file writers: an attachment that
// cannot be written there ends the run, and its message is not counted converted,
// whether its own file came before the attachment (MSG) or after it (HTML).
TEST(Convert, AnAttachmentThatFailsOnTheFileWritersCountsItsMessageLost) {
  TempDir dir;
  AppData app(dir / "appdata");
  {
    td::MboxWriter w(dir / "box.mbox");
    for (int i = 0; i < 600; ++i) {
      td::Message m = message(i);
      m.attachments.clear();
      if (i % 7 == 0) m.attachments = {{"small.bin", "application/octet-stream", td::known_bytes(500, i)}};
      // 400 is not a multiple of 7, so this message has the big attachment only. The rest have a
      // small one or none, and stay well under the limit.
      if (i == 400) m.attachments = {{"big.bin", "application/octet-stream", td::known_bytes(60000, i)}};
      w.add(m);
    }
  }
  setenv("TAMLO_WORKERS", "4", 1);
  for (const char* format : {"HTML", "MSG"}) {
    SCOPED_TRACE(format);
    const fs::path out = dir / (std::string("out-") + format);
    LiveEngine engine(convert_args(dir / "box.mbox", format, out, {"--save-attachments-separately", "true"}),
                      "ulimit -f 40;");
    const std::string text = engine.out();
    EXPECT_NE(engine.wait(), 0);
    const json reply = last_json(text);
    ASSERT_TRUE(reply.contains("error")) << text;
    EXPECT_NE(reply["error"].get<std::string>().find("File too large"), std::string::npos) << reply["error"];
    std::set<std::string> listed, present;
    for (auto& f : reply["ConvertedFiles"]) listed.insert(fs::relative(f.get<std::string>(), out).string());
    // A message is converted when its own file and every attachment it has are whole.
    std::size_t whole = 0;
    for (auto& [name, bytes] : tree(out)) {
      if (name[0] == '.') continue;
      present.insert(name);
    }
    for (const std::string& name : present) {
      const fs::path p(name);
      if (p.extension() != (std::string(format) == "HTML" ? ".html" : ".msg")) continue;
      // Gets the number back from the file name: the subject is "Message 400", so the digits after
      // the last space are 400. This works because no two subjects are equal and so none has "
      // (2)" added.
      const int i = std::stoi(p.stem().string().substr(p.stem().string().rfind(' ') + 1));
      const std::string folder = (p.parent_path() / (p.stem().string() + "_attachments")).string();
      // Works out from the number which attachment the message should have: 14 needs small.bin,
      // 400 needs big.bin, 5 needs none and is whole as soon as its own file exists.
      const bool attachments_whole =
          i % 7 != 0 && i != 400 ? true
                                 : present.count(folder + (i == 400 ? "/big.bin" : "/small.bin")) == 1;
      if (attachments_whole) ++whole;
    }
    EXPECT_EQ(listed, present);
    // The two figures can differ: a message whose own file was written but whose attachment failed
    // is listed as a file, yet it is not counted as converted.
    EXPECT_EQ(reply["TotalConverted"].get<std::size_t>(), whole);
    EXPECT_GE(whole, 300u);
    EXPECT_LE(whole, 400u);
  }
  unsetenv("TAMLO_WORKERS");
}

TEST(Convert, PauseHoldsTheRunAndLeavesACheckpointUntilItEnds) {
  TempDir dir;
  AppData app(dir / "appdata");
  td::BulkOptions bulk;
  bulk.count = 300;
  td::write_bulk(dir / "box.mbox", bulk);
  const fs::path pause = dir / "pause";
  // The file must exist before the engine starts, so that the run is held from the beginning and
  // cannot finish before the checks.
  write_file(pause, "");
  LiveEngine engine(convert_args(dir / "box.mbox", "MBOX", dir / "out", {}, "all", pause));
  ASSERT_TRUE(engine.wait_progress(0, 1, true));
  // A held run still says so from time to time.
  EXPECT_TRUE(engine.wait_progress(0, 1, true));
  EXPECT_TRUE(engine.running());
  EXPECT_TRUE(fs::exists(app.checkpoint("box")));
  EXPECT_FALSE(fs::exists(dir / "out" / "box.mbox"));  // nothing under the final name yet
  // Removing the file lets the run go on. The checks on the checkpoint and the absent output had
  // to come before this, since both change once the run ends.
  fs::remove(pause);
  std::string text = engine.out();
  EXPECT_EQ(engine.wait(), 0);
  EXPECT_EQ(last_json(text)["TotalConverted"], 300);
  EXPECT_EQ(read_file(dir / "out" / "box.mbox"), read_file(dir / "box.mbox"));
  EXPECT_FALSE(fs::exists(app.checkpoint("box")));
}

// Kill -9 at some moment, resume: the output equals that of a run without interruption.
TEST(Convert, KilledThenResumedEqualsAnUninterruptedRun) {
  TempDir dir;
  td::BulkOptions bulk;
  bulk.count = 3000;
  bulk.message_size = 600;
  bulk.attachment_every = 7;
  td::write_bulk(dir / "box.mbox", bulk);
  struct Case {
    const char* format;
    std::vector<std::string> flags;
  } cases[] = {
      {"EML", {}},
      {"MBOX", {}},
      {"CSV", {"--remove-duplicate-messages", "true"}},
      {"EML", {"--save-attachments-separately", "true", "--remove-duplicate-messages", "true"}},
      {"MSG", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + std::to_string(n));
    const fs::path reference = dir / ("reference" + std::to_string(n));
    const fs::path out = dir / ("out" + std::to_string(n));
    {
      // The reference run has an application-data folder of its own, in a block that ends before
      // the next AppData is made. Its checkpoint can thus never be taken for that of the run to be
      // killed.
      AppData app(dir / ("appdata-ref" + std::to_string(n)));
      EngineRun run = run_engine(convert_args(dir / "box.mbox", c.format, reference, c.flags));
      ASSERT_EQ(run.exit_code, 0) << run.out;
    }
    AppData app(dir / ("appdata" + std::to_string(n)));
    // Only runs that follow a kill get --resume; the first one of each attempt starts without it.
    // The other flags must stay the same, since a checkpoint made with other options is refused.
    std::vector<std::string> resume_flags = c.flags;
    resume_flags.insert(resume_flags.end(), {"--resume", "true"});
    int kills = 0;
    bool finished = false;
    // A fast format can finish between two progress lines before any kill lands (on a
    // loaded machine progress comes late, on a quiet one a run can end before its first
    // throttled line): then the case starts over from nothing, and from the third
    // attempt on the first kill lands while the run is held by its pause file.
    const fs::path pause = dir / "pause";
    for (int attempt = 0; attempt < 5 && kills == 0; ++attempt) {
      fs::remove_all(out);
      finished = false;
      // The marks rise because a resumed run goes on from where the last one stopped. One case can
      // thus be killed up to three times, each time at a later point.
      for (long at : {400L, 1300L, 2100L}) {
        const bool held = attempt >= 2 && kills == 0;
        if (held) write_file(pause, "");
        LiveEngine engine(convert_args(dir / "box.mbox", c.format, out, kills ? resume_flags : c.flags, "all",
                                       held ? pause : fs::path("/nonexistent/pause")));
        const bool reached = held ? engine.wait_progress(0, 0, true) : engine.wait_progress(at, 2950);
        // Taken away before the branch below, because if the expected line never came, that branch
        // waits for the engine to end, and a run that is still held would not.
        if (held) fs::remove(pause);
        if (!reached) {
          finished = engine.wait() == 0;  // already past: it ran to its end
          break;
        }
        engine.kill9();
        // The kill can come just after the run ended whole: then nothing is left to resume.
        if (!fs::exists(app.checkpoint("box"))) {
          finished = true;
          break;
        }
        ++kills;
        // Files under final names are whole: each equals the reference file of its name.
        auto ref = tree(reference);
        for (auto& [name, bytes] : tree(out)) {
          if (fs::path(name).filename().string()[0] == '.') continue;
          // A name the reference does not have reads as an empty string here, so an unexpected
          // file with any content fails as well.
          EXPECT_EQ(bytes, ref[name]) << name;
        }
      }
    }
    EXPECT_GE(kills, 1);
    if (!finished) {
      EngineRun run = run_engine(convert_args(dir / "box.mbox", c.format, out, resume_flags));
      ASSERT_EQ(run.exit_code, 0) << run.out;
    }
    // Compared in both directions: each reference file must be there with equal bytes, and nothing
    // may be extra. As tree() includes hidden files, working files left over from the killed runs
    // would count as extra.
    auto got = tree(out), want = tree(reference);
    EXPECT_EQ(got.size(), want.size());
    for (auto& [name, bytes] : want) EXPECT_TRUE(got.count(name) && got[name] == bytes) << name;
    for (auto& [name, bytes] : got) EXPECT_TRUE(want.count(name)) << "extra " << name;
    EXPECT_FALSE(fs::exists(app.checkpoint("box")));
    ++n;
  }
}

TEST(Convert, ResumeRefusesACheckpointOfOtherOptionsAndIgnoresOneOfAnotherSource) {
  TempDir dir;
  AppData app(dir / "appdata");
  td::BulkOptions bulk;
  bulk.count = 200;
  td::write_bulk(dir / "box.mbox", bulk);
  const fs::path pause = dir / "pause";
  // The file stays in place for the whole test, but only the two LiveEngine runs are given its
  // path. The others use the default path and are not held.
  write_file(pause, "");
  {
    LiveEngine engine(convert_args(dir / "box.mbox", "EML", dir / "first", {}, "all", pause));
    ASSERT_TRUE(engine.wait_progress(0, 1, true));
    engine.kill9();
  }
  ASSERT_TRUE(fs::exists(app.checkpoint("box")));
  // Other options into the same folder: said plainly, nothing written, the stopped run kept.
  EngineRun run = run_engine(
      convert_args(dir / "box.mbox", "EML", dir / "first", {"--split-by-folder", "true", "--resume", "true"}));
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.reply()["error"].get<std::string>().find("Cannot resume"), std::string::npos) << run.out;
  for (auto& [name, bytes] : tree(dir / "first")) EXPECT_EQ(name[0], '.') << name;  // no file but hidden marks
  // With the original options the same checkpoint must still work, which shows that the refused
  // attempt above did not alter or remove it.
  run = run_engine(convert_args(dir / "box.mbox", "EML", dir / "first", {"--resume", "true"}));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.reply()["TotalConverted"], 200);
  EXPECT_FALSE(fs::exists(app.checkpoint("box")));
  // Another source of the same name: a whole run of its own; the stopped one stays.
  {
    LiveEngine engine(convert_args(dir / "box.mbox", "EML", dir / "second", {}, "all", pause));
    ASSERT_TRUE(engine.wait_progress(0, 1, true));
    engine.kill9();
  }
  // The second source is also called box.mbox, so it shares the checkpoint path of the stopped
  // run. Its count of 3 shows that the checkpoint was not applied to it, and the last check that
  // the stopped run can still be resumed.
  fs::create_directories(dir / "other");
  bulk.count = 3;
  td::write_bulk(dir / "other" / "box.mbox", bulk);
  run = run_engine(convert_args(dir / "other" / "box.mbox", "EML", dir / "second", {"--resume", "true"}));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.reply()["TotalConverted"], 3);
  EXPECT_TRUE(fs::exists(app.checkpoint("box")));
}

TEST(Merge, JoinsInputsInOrderAndRefusesBadLists) {
  TempDir dir;
  AppData app(dir / "appdata");
  {
    td::MboxWriter a(dir / "a.mbox"), b(dir / "b.mbox");
    for (int i = 0; i < 3; ++i) a.add(message(i));
    for (int i = 3; i < 5; ++i) b.add(message(i));
  }
  write_file(dir / "empty.mbox", "");
  EngineRun run = run_engine({"merge", (dir / "out.mbox").string(), (dir / "a.mbox").string(),
                              (dir / "empty.mbox").string(), (dir / "b.mbox").string()});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.reply()["MergedFile"], (dir / "out.mbox").string());
  EXPECT_EQ(run.reply()["TotalMessages"], 5);
  // The output must be the plain joining of the inputs: these are already in the output's form,
  // and the empty file between them adds neither bytes nor a blank line.
  EXPECT_EQ(read_file(dir / "out.mbox"), read_file(dir / "a.mbox") + read_file(dir / "b.mbox"));

  // The third case writes the output path with an extra "." in it, so comparing the texts of the
  // paths would not be enough to see that it is one of the inputs. The error names the input as it
  // was given.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"merge", (dir / "o.mbox").string()}, "No input files to merge"},
      {{"merge", (dir / "a.mbox").string(), (dir / "b.mbox").string(), (dir / "a.mbox").string()},
       "The output file is one of the inputs: " + (dir / "a.mbox").string()},
      {{"merge", (dir / "." / "b.mbox").string(), (dir / "a.mbox").string(), (dir / "b.mbox").string()},
       "The output file is one of the inputs: " + (dir / "b.mbox").string()},
      {{"merge", (dir / "o.mbox").string(), (dir / "a.mbox").string(), (dir / "missing.mbox").string()},
       "File not found: " + (dir / "missing.mbox").string()},
  };
  for (const Case& c : cases) {
    run = run_engine(c.args);
    EXPECT_NE(run.exit_code, 0);
    EXPECT_EQ(run.reply()["error"], c.error);
  }
  EXPECT_EQ(read_file(dir / "a.mbox").size(), fs::file_size(dir / "a.mbox"));
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  // The listing is complete: after the refused merges there is no o.mbox and no temporary file
  // beside the mailboxes.
  EXPECT_EQ(names, (std::set<std::string>{"a.mbox", "appdata", "b.mbox", "empty.mbox", "out.mbox"}));
}

// A folder on a file system other than the temporary folder's (copies between the
// two take another path in the kernel), removed at destruction; empty when there is none.
class OtherFileSystemDir {
 public:
  explicit OtherFileSystemDir(const fs::path& beside) {
    struct stat here {}, there {};
    // Leaves the path empty if either place cannot be examined or if both have the same device
    // number, since copying there would then show nothing new.
    if (::stat(beside.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev) return;
    std::string t = "/dev/shm/merge_test_XXXXXX";
    // mkdtemp replaces the X characters in the string itself, so afterwards t holds the real name.
    // It is stored only on success, so the destructor never removes a folder that was not made
    // here.
    if (::mkdtemp(t.data())) path_ = t;
  }
  ~OtherFileSystemDir() {
    if (!path_.empty()) fs::remove_all(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// What a merge writes for inputs that are not already the output's form: the
// parts that are (most of a mailbox) are copied as they are, the rest written anew;
// the same whether the output is on the inputs' file system or another.
TEST(Merge, JoinsAreSeparatedAndFromLinesQuotedWhateverTheInput) {
  TempDir dir;
  AppData app(dir / "appdata");
  OtherFileSystemDir other(dir.path());
  std::vector<fs::path> outputs{dir / "out.mbox"};
  if (!other.path().empty()) outputs.push_back(other.path() / "out.mbox");
  const std::string from = "From x@example.com Mon Jan  2 10:00:00 2023";
  const std::string made = "From MAILER-DAEMON Thu Jan  1 00:00:00 1970";
  // Each output shows one rule: a message ends with a blank line, added if missing; a "From " line
  // in the body gets a '>'; a missing first From_ line is made with a fixed sender and date. With
  // CR LF input the message keeps its line ends, but the From_ line and the closing blank line are
  // written with LF.
  struct Case {
    const char* name;
    std::string input, output;
  } cases[] = {
      {"mboxrd as it is", from + "\nA: 1\n\nbody\n>From q\n>>From r\n\n", from + "\nA: 1\n\nbody\n>From q\n>>From r\n\n"},
      {"no blank line before the next message", from + "\nA: 1\n\none\n" + from + "\nA: 2\n\ntwo\n",
       from + "\nA: 1\n\none\n\n" + from + "\nA: 2\n\ntwo\n\n"},
      {"no line end at the end", from + "\nA: 1\n\nlast", from + "\nA: 1\n\nlast\n\n"},
      {"CR LF lines", from + "\r\nA: 1\r\n\r\nbody\r\n\r\n" + from + "\r\nA: 2\r\n\r\nb\r\n\r\n",
       from + "\nA: 1\r\n\r\nbody\r\n\n" + from + "\nA: 2\r\n\r\nb\r\n\n"},
      {"From in the body unquoted", from + "\nA: 1\n\nFrom me\nok\n\n", from + "\nA: 1\n\n>From me\nok\n\n"},
      {"no From_ line at the start", "A: 1\n\nbody\n\n" + from + "\nA: 2\n\nb\n\n",
       made + "\nA: 1\n\nbody\n\n" + from + "\nA: 2\n\nb\n\n"},
      {"empty message", from + "\n" + from + "\nA: 2\n\nb\n\n", from + "\n\n" + from + "\nA: 2\n\nb\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "in.mbox", c.input);
    write_file(dir / "good.mbox", from + "\nB: 1\n\ngood\n\n");
    for (const fs::path& out : outputs) {
      for (bool twice : {false, true}) {
        SCOPED_TRACE(out.string() + (twice ? ", twice" : ""));
        fs::remove(out);
        std::vector<std::string> args{"merge", out.string(), (dir / "in.mbox").string()};
        // The input is then used again after another mailbox, so its beginning follows other
        // output and its end is followed by more. A missing line end at its end must not run into
        // the next From_ line.
        if (twice) args.insert(args.end(), {(dir / "good.mbox").string(), (dir / "in.mbox").string()});
        EngineRun run = run_engine(args);
        ASSERT_EQ(run.exit_code, 0) << run.out;
        const std::string good = from + "\nB: 1\n\ngood\n\n";
        EXPECT_EQ(read_file(out), twice ? c.output + good + c.output : c.output);
      }
    }
  }

  // A message too large to hold is quoted in chunks: "From " lines at every
  // position, the chunk joins included.
  std::string body, quoted;
  // Every third line starts with "From ", and the lengths vary with i % 17 and i % 13 so that the
  // lines fall at ever-changing offsets. At i = 26 the line is empty and at i = 27 it is "From "
  // with ten f: even after a blank line that is body text and must be quoted, not taken for a new
  // message.
  for (std::size_t i = 0; body.size() < (9u << 20); ++i) {
    std::string line = i % 3 == 0 ? "From " + std::string(i % 17, 'f') + "\n" : std::string(i % 13, 'x') + "\n";
    body += line;
    quoted += (line.starts_with("From ") ? ">" : "") + line;
  }
  write_file(dir / "big.mbox", from + "\nA: 1\n\n" + body + "\n" + from + "\nA: 2\n\nsmall\n\n");
  // And one past the limit that needs no quoting, and a mailbox of many that need
  // none (copied as they are, in pieces), between quoted parts.
  const std::string plain = std::string(9u << 20, 'p') + "\n";
  write_file(dir / "plain.mbox", from + "\nA: 3\n\n" + plain + "\n");
  std::string many;
  // The messages differ in size, from 8000 to 8976 letters, and in letter and number, so a piece
  // that is lost, repeated or put in the wrong place changes the result.
  for (int i = 0; many.size() < (40u << 20); ++i)
    many += from + "\nN: " + std::to_string(i) + "\n\n" + std::string(8000 + i % 977, 'a' + i % 26) + "\n\n";
  write_file(dir / "many.mbox", many);
  for (const fs::path& out : outputs) {
    SCOPED_TRACE(out.string());
    fs::remove(out);
    // The quoted mailbox comes first and last, so the engine has to change from rewriting to plain
    // copying and back within one output file.
    EngineRun run = run_engine({"merge", out.string(), (dir / "big.mbox").string(), (dir / "plain.mbox").string(),
                                (dir / "many.mbox").string(), (dir / "big.mbox").string()});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const std::string big = from + "\nA: 1\n\n" + quoted + "\n" + from + "\nA: 2\n\nsmall\n\n";
    EXPECT_TRUE(read_file(out) == big + from + "\nA: 3\n\n" + plain + "\n" + many + big);
  }
}

// Names are picked without looking at the disk in folders this run found empty; a
// file that someone else puts there meanwhile is still never overwritten.
TEST(OutputFolder, NamesTakenByOthersAreNeverOverwritten) {
  TempDir dir;
  fs::create_directories(dir / "out" / "Old");
  write_file(dir / "out" / "Old" / "c.eml", "theirs");
  std::vector<std::string> listed;
  {
    // The folder object lives in its own block and is gone before the files are compared. Only the
    // list copied into listed is used after that.
    tamlo::convert::OutputFolder out(dir / "out", tamlo::convert::ConvertOptions{});
    std::string error;
    ASSERT_TRUE(out.start_journal(dir / "journal", error)) << error;
    // A folder that held files already: names are looked at.
    EXPECT_EQ(out.unique_path("Old", "c", ".eml"), fs::path("Old/c (2).eml"));
    // The first file is written at once, the later ones go to the workers.
    const fs::path a = out.unique_path("Inbox", "a", ".eml");
    ASSERT_TRUE(out.commit_message_file(a, "one", error)) << error;
    const fs::path b = out.unique_path("Inbox", "b", ".eml");
    EXPECT_EQ(b, fs::path("Inbox/b.eml"));
    write_file(dir / "out" / "Inbox" / "b.eml", "theirs");  // taken between the choice and the link
    // The call succeeds although the name has been taken: the message is to end up under another
    // free name, and b (2).eml is expected below. The outcome is asked for only after settle(),
    // when the outstanding writes are done.
    ASSERT_TRUE(out.commit_message_file(b, "two", error)) << error;
    ASSERT_TRUE(out.settle(error)) << error;
    EXPECT_EQ(out.take_lost(), 0);
    // From then on the folder's names are looked at.
    write_file(dir / "out" / "Inbox" / "d.eml", "theirs");
    EXPECT_EQ(out.unique_path("Inbox", "d", ".eml"), fs::path("Inbox/d (2).eml"));
    // The callback gets a view, and listed outlives the folder object, so each name is copied into
    // a string. The list must show the name a file really got, not the one first chosen for it.
    out.for_each_converted([&](std::string_view f) { listed.emplace_back(f); });
    out.remove_journal();
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"Inbox/a.eml", "Inbox/b (2).eml"}));
  auto files = tree(dir / "out");
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"Inbox/a.eml", "one"},
                                                       {"Inbox/b (2).eml", "two"},
                                                       {"Inbox/b.eml", "theirs"},
                                                       {"Inbox/d.eml", "theirs"},
                                                       {"Old/c.eml", "theirs"}}));
}

// Many messages sharing one subject and minute: each name is the smallest free
// number, as one that tries every number in turn would choose, names that other
// stems make (" (2)" in a subject) and files already there included.
TEST(Convert, RepeatedNamesAreTheSmallestFreeNumberInOrder) {
  TempDir dir;
  AppData app(dir / "appdata");
  struct Mail {
    std::string subject;
    int second;
  };
  std::vector<Mail> mails;
  for (int i = 0; i < 3000; ++i) {
    mails.push_back({"Weekly digest", i < 2400 ? 0 : i % 60});
    // Adds six mails, at i = 7, 507 and so on up to 2507, whose own subjects end in " (2)" to "
    // (7)". Their plain names are ones that the numbering of "Weekly digest" also produces, so the
    // two series get in each other's way.
    if (i % 500 == 7) mails.push_back({"Weekly digest (" + std::to_string(i / 500 + 2) + ")", 0});
  }
  // An earlier run's leftovers and someone else's files in the folder.
  const std::string stem0 = "2023-01-02_10-00-00_Weekly digest";
  const std::set<std::string> theirs = {stem0 + " (7).eml", stem0 + " (2) (2).eml", stem0 + " (2999).eml"};
  fs::create_directories(dir / "out" / "box");
  for (const std::string& name : theirs) write_file(dir / "out" / "box" / name, "theirs");
  {
    td::MboxWriter w(dir / "box.mbox");
    for (const Mail& m : mails) {
      td::Message msg;
      msg.subject = m.subject;
      char date[64];
      std::snprintf(date, sizeof date, "Mon, 02 Jan 2023 10:00:%02d +0000", m.second);
      msg.date = date;
      w.add(msg);
    }
  }
  // Works out the wanted names by trying 1, 2, 3 and so on for every mail. The first seven digests
  // get no number and then (2) to (6) and (8), as (7) is theirs. The mail "Weekly digest (2)"
  // finds its own name used and " (2) (2)" among theirs, so it becomes "Weekly digest (2) (3)".
  std::set<std::string> taken = theirs;
  std::vector<std::string> want;
  for (const Mail& m : mails) {
    char stem[128];
    std::snprintf(stem, sizeof stem, "2023-01-02_10-00-%02d_%s", m.second, m.subject.c_str());
    for (int n = 1;; ++n) {
      std::string name = std::string(stem) + (n > 1 ? " (" + std::to_string(n) + ")" : "") + ".eml";
      // insert reports whether the name was new, so looking it up and reserving it are one step,
      // and a later mail cannot be given it.
      if (taken.insert(name).second) {
        want.push_back("box/" + name);
        break;
      }
    }
  }
  for (const char* format : {"EML", "HTML"}) {
    SCOPED_TRACE(format);
    const fs::path out = dir / "out";
    std::vector<std::string> expected = want;
    if (std::string(format) == "HTML") {
      // The second format starts again from an emptied folder with the same foreign files under
      // the new extension. Otherwise the names made by the EML run would still be there, and the
      // expected numbers would be worked out from the wrong state.
      fs::remove_all(out);
      fs::create_directories(out / "box");
      for (const std::string& name : theirs) write_file(out / "box" / fs::path(name).replace_extension(".html"), "theirs");
      for (std::string& name : expected) name = fs::path(name).replace_extension(".html").string();
    }
    EngineRun run = run_engine(convert_args(dir / "box.mbox", format, out));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const json reply = run.reply();
    std::vector<std::string> got;
    for (const auto& f : reply["ConvertedFiles"]) got.push_back(fs::relative(f.get<std::string>(), out).string());
    ASSERT_EQ(got.size(), expected.size());
    // The comparison is by position, so each mail must get its own expected name; the right set of
    // names in another order would not pass. Stopping at the first difference avoids thousands of
    // follow-on failures.
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << i;
    for (const std::string& name : theirs) {
      const fs::path kept = out / "box" / (std::string(format) == "HTML" ? fs::path(name).replace_extension(".html") : fs::path(name));
      EXPECT_EQ(read_file(kept), "theirs") << name;
    }
  }
}

// Characters that turn the order of what a name shows are dropped from names made
// of subjects and attachment names.
TEST(Convert, BidirectionalControlsLeaveNoTraceInNames) {
  TempDir dir;
  AppData app(dir / "appdata");
  const std::string rlo = "\xE2\x80\xAE";
  // Covers U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069. The strings are broken up
  // because a \x escape takes in all hex digits after it: without the break, the "b" after \x8E
  // would become part of the number. A subject made only of such a character counts as empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Invoice" + rlo + "txt.exe", "Invoicetxt.exe"},
      {"a\xE2\x80\x8E" "b\xE2\x80\x8F" "c\xE2\x80\xAA" "d\xE2\x80\xAB" "e\xE2\x80\xAC" "f\xE2\x80\xAD" "g", "abcdefg"},
      {"h\xE2\x81\xA6" "i\xE2\x81\xA7" "j\xE2\x81\xA8" "k\xE2\x81\xA9" "l", "hijkl"},
      {"\xE2\x80\xAE", "no-subject"},
      {"keep \xE2\x80\x8D joiner", "keep \xE2\x80\x8D joiner"},  // U+200D joins emoji: kept
  };
  {
    td::MboxWriter w(dir / "box.mbox");
    for (const auto& [subject, shown] : cases) {
      td::Message m;
      // The subject travels as a base64 encoded word, so the characters are in no way visible in
      // the raw header and come to light only when it is decoded. The check must therefore be on
      // the decoded text.
      m.subject = "=?UTF-8?B?" + td::base64(subject) + "?=";
      m.date = "";
      m.attachments.push_back({"x" + rlo + "gpj.exe", "application/octet-stream", "payload"});
      w.add(m);
    }
  }
  EngineRun run = run_engine(convert_args(dir / "box.mbox", "EML", dir / "out", {"--save-attachments-separately", "true"}));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  auto files = tree(dir / "out");
  for (const auto& [subject, shown] : cases) {
    EXPECT_TRUE(files.count("box/no-date_" + shown + ".eml")) << shown;
    EXPECT_EQ(files["box/no-date_" + shown + "_attachments/xgpj.exe"], "payload") << shown;
  }
}

// A link planted under the name of a folder or file the conversion makes is never
// followed: that name is passed over, and nothing lands outside the output folder.
TEST(Convert, PlantedLinksInTheOutputFolderAreNeverFollowed) {
  TempDir dir;
  AppData app(dir / "appdata");
  {
    td::MboxWriter inbox(dir / "Inbox");
    for (int i : {0, 1}) inbox.add(message(i));
    fs::create_directories(dir / "Inbox.sbd");
    td::MboxWriter work(dir / "Inbox.sbd" / "Work");
    for (int i : {3, 4}) work.add(message(i));
  }
  struct Case {
    const char* format;
    std::vector<std::string> flags;
  } cases[] = {
      {"EML", {"--save-attachments-separately", "true"}},
      {"HTML", {}},
      {"PDF", {}},
      {"PDF", {"--create-single-pdf-per-folder", "true"}},
      {"MBOX", {"--split-by-folder", "true"}},
      {"MBOX", {}},
      {"EMLX", {}},
      {"MSG", {}},
      {"PST", {}},
      {"CSV", {}},
  };
  const fs::path outside = dir / "outside";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(n));
    fs::remove_all(outside);
    fs::create_directories(outside / "Inbox");
    write_file(outside / "victim", "keep");
    const fs::path out = dir / ("out" + std::to_string(n++));
    fs::create_directories(out / "Inbox");
    // Every name a run could make here, each a link to the outside.
    for (const char* name : {"Inbox/Work", "Inbox.mbox", "Inbox/Work.mbox", "Inbox.pst", "Inbox.csv", "Inbox.pdf",
                             "Inbox/Work.pdf"})
      fs::create_symlink(outside / (std::string(name).find('.') != std::string::npos ? "victim" : "Inbox"), out / name);
    EngineRun run = run_engine(convert_args(dir / "Inbox", c.format, out, c.flags));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.reply()["TotalConverted"].get<int>(), 4) << run.out;
    EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"victim", "keep"}}));
    const json reply = run.reply();
    ASSERT_FALSE(reply["ConvertedFiles"].empty());
    for (const auto& f : reply["ConvertedFiles"]) {
      const fs::path p = f.get<std::string>();
      // symlink_status looks at the entry itself, so a link listed as a result fails here even if
      // it leads to a regular file. The next check resolves the whole path, and the added "/"
      // keeps a neighbouring folder whose name merely begins the same from passing as this one.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << p;
      EXPECT_EQ(fs::weakly_canonical(p).string().rfind(fs::weakly_canonical(out).string() + "/", 0), 0u) << p;
    }
  }
  // The planted folder link is passed over for a folder of its own beside it.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "out0" / "Inbox" / "Work (2)")));

  // A resumed run reopens the temporary files its checkpoint names (the PST and its
  // index, a PDF's spill, a stream file) beneath the output folder only: names that
  // lead out of it, by "..", from the root or through a link, reach nothing outside.
  struct Resumed {
    const char* format;
    std::vector<std::string> flags;
  } resumed[] = {
      {"PST", {}},
      {"PDF", {"--create-single-pdf-per-folder", "true"}},
      {"MBOX", {}},
      {"CSV", {}},
  };
  const std::string escapes[] = {"../outside/victim", (outside / "victim").string(), "link/victim"};
  const fs::path pause = dir / "pause";
  for (const Resumed& c : resumed) {
    for (const std::string& escape : escapes) {
      SCOPED_TRACE(std::string(c.format) + " resumed with " + escape);
      fs::remove_all(outside);
      fs::create_directories(outside);
      write_file(outside / "victim", "keep");
      const fs::path out = dir / ("resumed" + std::to_string(n++));
      fs::create_directories(out);
      fs::create_directory_symlink(outside, out / "link");
      // Each round gets a fresh application-data folder. The source is the same in every round, so
      // they would otherwise all share one checkpoint file.
      AppData held_app(dir / ("appdata" + std::to_string(n)));
      write_file(pause, "");
      {
        LiveEngine engine(convert_args(dir / "Inbox", c.format, out, c.flags, "all", pause));
        // The run is killed only once it reports that it is held, so that it leaves a checkpoint
        // naming its temporary files, which is then edited.
        ASSERT_TRUE(engine.wait_progress(0, 0, true));
        engine.kill9();
      }
      fs::remove(pause);
      const fs::path checkpoint = held_app.checkpoint("Inbox");
      json cp = json::parse(read_file(checkpoint));
      int renamed = 0;
      // Goes through the whole JSON value and replaces each text stored under "Temp" or "Index",
      // however deep it lies. It is a std::function because a lambda has no name to call itself
      // by; it reaches itself through the captured reference.
      std::function<void(json&)> point_out = [&](json& v) {
        if (v.is_object()) {
          for (auto& [key, item] : v.items()) {
            if ((key == "Temp" || key == "Index") && item.is_string()) {
              item = escape;
              ++renamed;
            } else {
              point_out(item);
            }
          }
        } else if (v.is_array()) {
          for (auto& item : v) point_out(item);
        }
      };
      point_out(cp);
      // If no such member were found, the resumed run would use an unchanged checkpoint and the
      // test would pass without testing anything.
      ASSERT_GT(renamed, 0) << cp.dump();
      write_file(checkpoint, cp.dump());
      std::vector<std::string> flags = c.flags;
      flags.insert(flags.end(), {"--resume", "true"});
      EngineRun again = run_engine(convert_args(dir / "Inbox", c.format, out, flags));
      // The exit code is left open on purpose of the check: whether the run refuses the checkpoint
      // or starts again, the outside folder must still hold just the untouched victim.
      EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"victim", "keep"}})) << again.out;
    }
  }
}

// The submitter is also the one that reaps: more than the byte budget submitted
// without reaping must still go through as the workers write.
TEST(FileQueue, SubmittingPastTheBudgetWithoutReapingGoesOn) {
  TempDir dir;
  // The handle is shared by the test and every job that names it, so the open folder lasts until
  // the last holder lets go of it.
  auto handle = std::make_shared<const tamlo::convert::DirHandle>(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_GE(handle->fd, 0);
  tamlo::convert::FileQueue queue(1, false);
  const std::size_t size = 1u << 20;
  // With files of 1 MiB, this number comes to twice the byte budget. If submit waited for a reap
  // to free the budget, the loop below would never end, as the only reap comes after it.
  const int files = static_cast<int>(2 * tamlo::convert::FileQueue::kByteBudget / size);
  for (int i = 0; i < files; ++i) {
    std::vector<tamlo::convert::FileQueue::Job> batch(1);
    batch[0].dir = handle;
    batch[0].name = batch[0].key = "f" + std::to_string(i);
    batch[0].bytes.assign(size, static_cast<char>('a' + i % 26));
    queue.submit(batch);
  }
  auto done = queue.reap(true);
  ASSERT_EQ(done.size(), static_cast<std::size_t>(files));
  for (int i = 0; i < files; ++i) {
    // With one worker, finished jobs must come back in the order they were submitted, so the
    // position alone identifies the file.
    EXPECT_EQ(done[i].key, "f" + std::to_string(i));
    EXPECT_EQ(done[i].outcome, tamlo::convert::FileQueue::Job::Outcome::Linked);
    EXPECT_EQ(fs::file_size(dir / done[i].name), size);
  }
}

// Many small files through two workers while the submitter reaps as it goes, as the
// converter does: each comes back once, in order, linked, with its own bytes.
TEST(FileQueue, ReapingWhileWorkersFinishKeepsEveryJob) {
  TempDir dir;
  auto handle = std::make_shared<const tamlo::convert::DirHandle>(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_GE(handle->fd, 0);
  tamlo::convert::FileQueue queue(2, false);
  const int files = 20000;
  std::vector<tamlo::convert::FileQueue::Job> done;
  std::vector<tamlo::convert::FileQueue::Job> batch;
  for (int i = 0; i < files; ++i) {
    batch.emplace_back();
    batch.back().dir = handle;
    batch.back().name = batch.back().key = "f" + std::to_string(i);
    batch.back().bytes = "file " + std::to_string(i);
    // The batch is never cleared here, so submit must leave it empty. Otherwise it would grow to 9
    // jobs, never be 8 again, and the earlier files would be sent a second time at the end.
    if (batch.size() == 8) queue.submit(batch);
    // Takes only what is ready, without waiting for the rest, so results are collected while the
    // two workers are still adding new ones.
    for (auto& j : queue.reap(false)) done.push_back(std::move(j));
  }
  // 20000 is a multiple of 8, so every job has been sent by now and this passes an empty batch,
  // which must do no harm. The call is needed as soon as the number of files is changed to one
  // that leaves a remainder.
  queue.submit(batch);
  for (auto& j : queue.reap(true)) done.push_back(std::move(j));
  ASSERT_EQ(done.size(), static_cast<std::size_t>(files));
  for (int i = 0; i < files; ++i) {
    // Two workers can finish in any order, but the jobs must come back in the order they were
    // submitted. Together with the count above, this shows that none is lost or returned twice.
    ASSERT_EQ(done[i].key, "f" + std::to_string(i));
    ASSERT_EQ(done[i].outcome, tamlo::convert::FileQueue::Job::Outcome::Linked) << i;
    ASSERT_EQ(read_file(dir / done[i].name), "file " + std::to_string(i));
  }
  EXPECT_TRUE(queue.empty());
}

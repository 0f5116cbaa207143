// A folder whose bodies pass the body budget: every message listed, later records
// without their body, and extract-message giving any one of them whole.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/json_text.h"
#include "engine_runner.h"
#include "mbox_gen.h"

namespace td = radevodad::testdata;
namespace fs = std::filesystem;
using namespace engine_test;

namespace {

// Sets the engine's body budget for the runs of one test.
class BudgetScope {
 public:
  // The value goes into the environment, where it holds for every engine run started while this
  // object lives. Runs that need the default budget must therefore come before it.
  explicit BudgetScope(const std::string& bytes) { ::setenv("TAMLO_BODY_BUDGET", bytes.c_str(), 1); }
  // Removes the variable rather than bringing back an earlier value, so two scopes must not
  // overlap.
  ~BudgetScope() { ::unsetenv("TAMLO_BODY_BUDGET"); }
};

// Messages whose bodies differ in kind and size: HTML, plain text (escaped into <pre>),
// non-ASCII, quotes and control characters that need escapes, an attachment.
td::Message varied_message(int i) {
  td::Message m;
  m.subject = "Budget " + std::to_string(i);
  m.date = "";
  // Quote, backslash, the control character and the tab need JSON escapes, and <&> needs HTML
  // ones, so a body's written length differs from its byte count.
  std::string text = "Line \"" + std::to_string(i) + "\" \\ caf\xC3\xA9 \xE2\x82\xAC \x01\t<&>\n";
  for (int k = 0; k < i % 7; ++k) text += "more text for message " + std::to_string(i) + "\n";
  // The remainder of i by 3 picks the kind: 0 has HTML and text, 1 has text only, 2 has text with
  // a longer tail. Message 3, for example, gets 39 h's in its HTML and 87 t's in its text.
  if (i % 3 == 0) m.html_body = "<html><body><p>" + text + std::string(i * 13 % 900, 'h') + "</p></body></html>";
  if (i % 3 != 1) m.text_body = text + std::string(i * 29 % 1500, 't');
  if (i % 3 == 1) m.text_body = text;
  if (i % 11 == 0) m.attachments.push_back({"data.bin", "application/octet-stream", td::known_bytes(300, i)});
  return m;
}

// The offset of a message's From_ line, from its id "<check>-<offset>-<folder>".
std::size_t offset_of(const std::string& id) {
  // In "ab-120-root" the first dash is at 2, so the number starts at 3 and runs to the dash at 6,
  // giving 120. Later dashes, in a folder's name, don't matter.
  const std::size_t a = id.find('-') + 1;
  return std::stoull(id.substr(a, id.find('-', a) - a));
}

nlohmann::json message_record(const fs::path& box, const std::string& id) {
  EngineRun run = run_engine({"extract-message", box.string(), id});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  // Not const, so a missing key reads as null and shows up as a failed check in the test.
  nlohmann::json reply = run.reply();
  EXPECT_EQ(reply["Success"], true);
  return reply["Message"];
}

}  // namespace

TEST(BodyBudget, PastTheBudgetRecordsOmitBodiesAndEachMessageComesBackWhole) {
  TempDir dir;
  constexpr int kCount = 120;
  {
    td::MboxWriter w(dir / "big.mbox");
    for (int i = 0; i < kCount; ++i) w.add(varied_message(i));
  }
  // The same folder without a budget to speak of: every body in place.
  EngineRun full_run = run_engine({"extract", (dir / "big.mbox").string(), "root"});
  ASSERT_EQ(full_run.exit_code, 0);
  const nlohmann::json full = full_run.reply()["Messages"];
  ASSERT_EQ(full.size(), static_cast<std::size_t>(kCount));

  std::size_t budget = 0;
  // Adds up the bodies as JSON strings, with quotes and escapes: a"b is 3 bytes but counts as 6.
  // The budget thus fits the first 30 bodies exactly, and the last of them must still be kept.
  for (int i = 0; i < 30; ++i) budget += nlohmann::json(full[i]["Body"]).dump().size();
  // Stays in force to the end of the test, so the extract-message calls below run under the same
  // budget and must still give whole bodies.
  BudgetScope scope(std::to_string(budget));
  EngineRun run = run_engine({"extract", (dir / "big.mbox").string(), "root"});
  ASSERT_EQ(run.exit_code, 0);
  const nlohmann::json reply = run.reply();
  const nlohmann::json& listed = reply["Messages"];
  ASSERT_EQ(listed.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(reply["TotalMessages"], kCount);

  int kept = 0;
  for (int i = 0; i < kCount; ++i) {
    // The expected record is the full one with only the body fields changed, so a difference in
    // any other field fails too.
    nlohmann::json without_body = full[i];
    if (listed[i].contains("BodyOmitted")) {
      EXPECT_EQ(listed[i]["BodyOmitted"], true);
      EXPECT_EQ(listed[i]["Body"], "");
      without_body["Body"] = "";
      without_body["BodyOmitted"] = true;
    } else {
      // kept equals i only as long as no earlier record lost its body, so the bodies form one
      // unbroken run from the start.
      ASSERT_EQ(kept, i) << "a body after the first omitted one";
      ++kept;
    }
    EXPECT_EQ(listed[i], without_body) << i;
  }
  EXPECT_EQ(kept, 30);

  // Item lines carry the same records, in the writer's own form like the reply.
  std::size_t items = 0;
  for (const std::string& line : run.err_lines()) {
    // The prefix is 5 characters long, which is what substr(5) cuts off below. Other lines on the
    // error stream are passed over.
    if (line.rfind("ITEM:", 0) != 0) continue;
    ASSERT_TRUE(common::is_canonical_json(std::string_view(line).substr(5))) << line.substr(0, 200);
    // Items must come in the order of the reply, since each is compared with the record at its own
    // count.
    EXPECT_EQ(nlohmann::json::parse(line.substr(5)), listed[items]);
    ++items;
  }
  EXPECT_EQ(items, static_cast<std::size_t>(kCount));
  EXPECT_TRUE(common::is_canonical_json(run.out_lines().back()));

  // Any omitted message comes back whole, byte for byte the record of a small folder
  // (a mailbox of that message's bytes alone) apart from its id.
  const std::string bytes = read_file(dir / "big.mbox");
  // 30 is the first omitted message and the last one has no message after it. Together they cover
  // all three kinds of body, and 66 and 99 have an attachment as well.
  for (int i : {30, 31, 47, 66, 99, kCount - 1}) {
    SCOPED_TRACE(i);
    const nlohmann::json whole = message_record(dir / "big.mbox", listed[i]["Id"]);
    EXPECT_EQ(whole, full[i]);
    const fs::path small = dir / ("small" + std::to_string(i) + ".mbox");
    const std::size_t from = offset_of(listed[i]["Id"]);
    // A message runs up to the next one's offset, and the last one to the end of the file.
    const std::size_t to = i + 1 < kCount ? offset_of(listed[i + 1]["Id"]) : bytes.size();
    write_file(small, bytes.substr(from, to - from));
    EngineRun one = run_engine({"extract", small.string(), "root"});
    const nlohmann::json alone = one.reply()["Messages"][0];
    EXPECT_EQ(whole["Body"].get<std::string>(), alone["Body"].get<std::string>());
    nlohmann::json a = alone, b = whole;
    // The id holds the offset, which is 0 in the small file, so it can't match.
    a.erase("Id");
    b.erase("Id");
    EXPECT_EQ(a, b);
  }
}

TEST(BodyBudget, ZeroBudgetOmitsEveryBodyAndDefaultKeepsSmallFolders) {
  TempDir dir;
  td::BulkOptions o;
  o.count = 40;
  o.message_size = 2000;
  td::write_bulk(dir / "bulk.mbox", o);
  {
    // Runs before the scope below exists, so the engine uses its default budget.
    EngineRun run = run_engine({"extract", (dir / "bulk.mbox").string(), "root"});
    for (const auto& m : run.reply()["Messages"]) EXPECT_FALSE(m.contains("BodyOmitted"));
  }
  // With nothing to spend, even the first body is left out, but every message is still listed with
  // its preview.
  BudgetScope scope("0");
  EngineRun run = run_engine({"extract", (dir / "bulk.mbox").string(), "root"});
  ASSERT_EQ(run.reply()["Messages"].size(), 40u);
  for (const auto& m : run.reply()["Messages"]) {
    EXPECT_EQ(m["Body"], "");
    EXPECT_EQ(m["BodyOmitted"], true);
    EXPECT_FALSE(m["Preview"].get<std::string>().empty());
  }
}

TEST(ExtractMessage, UnknownStaleOrMalformedIdsAreNotFound) {
  TempDir dir;
  td::write_tree(dir / "Inbox.mbox", 3, {{"Work", 2, {}}});
  const nlohmann::json root = run_engine({"extract", (dir / "Inbox.mbox").string(), "root"}).reply()["Messages"];
  ASSERT_EQ(root.size(), 3u);
  const std::string id = root[1]["Id"];
  // A real id answers, also from a subfolder.
  EXPECT_EQ(message_record(dir / "Inbox.mbox", id), root[1]);
  const nlohmann::json tree = run_engine({"explore", (dir / "Inbox.mbox").string()}).reply();
  // The folder id is taken from explore, so the test passes on just what the engine gave out.
  const std::string work = tree["Folders"][0]["SubFolders"][0]["Id"];
  const nlohmann::json sub = run_engine({"extract", (dir / "Inbox.mbox").string(), work}).reply()["Messages"];
  ASSERT_EQ(sub.size(), 2u);
  EXPECT_EQ(message_record(dir / "Inbox.mbox", sub[1]["Id"]), sub[1]);

  std::string wrong_check = id;
  // Swaps the first character for one that is sure to differ: '0' becomes '1', and anything else
  // '0'.
  wrong_check[0] = wrong_check[0] == '0' ? '1' : '0';
  std::string other_offset = id;
  // Replaces what lies between the first and last dash, so "c0-812-root" becomes "c0-5-root".
  // Offset 5 lies inside the first From line, where no message starts.
  other_offset.replace(id.find('-') + 1, id.rfind('-') - id.find('-') - 1, "5");
  // Next to the altered ids come one with no dashes, one with a folder that isn't there, and an
  // empty one. All must give the same error, with the id repeated as it was passed.
  for (const std::string& bad : {std::string("nonsense"), wrong_check, other_offset,
                                 id.substr(0, id.rfind('-')) + "-root/Nope", std::string("")}) {
    EngineRun run = run_engine({"extract-message", (dir / "Inbox.mbox").string(), bad});
    EXPECT_EQ(run.exit_code, 1) << bad;
    EXPECT_EQ(run.reply()["error"], "Message not found: " + bad);
  }
  // A missing file is reported as such, even though the id has a good form.
  EngineRun missing = run_engine({"extract-message", (dir / "none.mbox").string(), id});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.reply()["error"], "File not found: " + (dir / "none.mbox").string());
  EngineRun usage = run_engine({"extract-message", (dir / "Inbox.mbox").string()});
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_TRUE(usage.reply().contains("error"));
}

TEST(BodyBudget, MessagesReadInPlaceGiveTheRecordsOfMessagesReadFromTheBuffer) {
  // Bodies far past the room a budget leaves, around it, and after a cut one that
  // still fits; texts whose preview lies past the first blocks; charsets and
  // transfer encodings decoded in blocks.
  TempDir dir;
  std::vector<td::Message> messages;
  for (int i = 0; i < 40; ++i) messages.push_back(varied_message(i));
  auto plain = [](std::string text) {
    td::Message m;
    m.date = "";
    m.text_body = std::move(text);
    return m;
  };
  messages.push_back(plain(std::string(300000, 'p') + "\n"));
  messages.push_back(plain("short after the long one\n"));
  // The first visible word comes after 350002 bytes of spaces, line ends and tabs.
  messages.push_back(plain(std::string(200000, ' ') + "\n\n" + std::string(150000, '\t') + "late words " +
                           std::string(190, 'w') + " caf\xC3\xA9\n"));
  // A no-break space and a character split where the decoder's blocks may end.
  for (std::size_t at : {4096u, 8192u, 65536u}) {
    // For 4096, the x and 4094 spaces fill offsets 0 to 4094, so C2 is at 4095 and A0 at 4096, on
    // either side of the block's end. The next message splits its é at the same place.
    messages.push_back(plain("x" + std::string(at - 2, ' ') + "\xC2\xA0y\n"));
    messages.push_back(plain(std::string(at - 1, ' ') + "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\n"));
  }
  // The bytes are already ISO-8859-1, E9 for é and A0 for the no-break space, so the charset set
  // below has to match them.
  td::Message latin = plain(std::string(100000, 'l') + " \xE9t\xE9 \xA0 end\n");
  latin.text_charset = "iso-8859-1";
  latin.text_transfer_encoding = "quoted-printable";
  messages.push_back(latin);
  td::Message b64 = plain(std::string(120000, 'b') + "\n");
  b64.text_transfer_encoding = "base64";
  messages.push_back(b64);
  td::Message both = plain("the plain part\n");
  both.html_body = "<p>" + std::string(250000, 'h') + "</p>";
  messages.push_back(both);
  td::Message html_only;
  // A long style block stands before the paragraph, so the visible text starts only after 100000
  // bytes.
  html_only.html_body = "<style>" + std::string(100000, 's') + "</style><p>" + std::string(90000, 'x') + "</p>";
  messages.push_back(html_only);
  messages.push_back(plain("tiny\n"));
  {
    td::MboxWriter w(dir / "box.mbox");
    for (const td::Message& m : messages) w.add(m);
  }
  // The budgets run from no body at all to far more than all the bodies together, with cuts at
  // different messages in between.
  for (const char* budget : {"0", "2000", "9000", "310000", "900000", "100000000"}) {
    SCOPED_TRACE(std::string("budget ") + budget);
    BudgetScope scope(budget);
    EngineRun buffered = run_engine({"extract", (dir / "box.mbox").string(), "root"});
    ASSERT_EQ(buffered.exit_code, 0);
    ::setenv("TAMLO_KEEP_LIMIT", "0", 1);
    EngineRun in_place = run_engine({"extract", (dir / "box.mbox").string(), "root"});
    ::unsetenv("TAMLO_KEEP_LIMIT");
    // The keep limit is already unset here, so leaving the test at this point doesn't carry it
    // into later runs.
    ASSERT_EQ(in_place.exit_code, 0);
    // The outputs are large, so they are compared as a plain condition, and a failure prints the
    // first differing byte's position instead of both texts.
    EXPECT_TRUE(in_place.out == buffered.out)
        << "first difference at byte "
        << std::mismatch(in_place.out.begin(), in_place.out.end(), buffered.out.begin(), buffered.out.end()).first -
               in_place.out.begin();
  }
}

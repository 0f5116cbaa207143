// The output contract of one-shot runs and the error objects for bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine_runner.h"
#include "mbox_gen.h"

namespace td = radevodad::testdata;
using namespace engine_test;

namespace {

// Exactly one stdout line looks like a JSON object, and it is the last line.
void expect_single_json_last_line(const EngineRun& run) {
  auto lines = run.out_lines();
  // A failed ASSERT leaves only this helper, not the calling test, but it keeps lines.back() below
  // from being used on an empty list.
  ASSERT_FALSE(lines.empty());
  int objects = 0;
  // The test is by first and last character only, so a stray line in braces counts as an object
  // even when it is not valid JSON.
  for (const std::string& l : lines) {
    if (!l.empty() && l.front() == '{' && l.back() == '}') ++objects;
  }
  EXPECT_EQ(objects, 1);
  EXPECT_EQ(lines.back().front(), '{');
  // The reply must end with a newline, so a caller reading by lines gets it whole.
  EXPECT_EQ(run.out.back(), '\n');
  EXPECT_FALSE(run.reply().is_discarded()) << lines.back().substr(0, 200);
}

// One command line and the exact error text it must give. stdin_text stays empty unless a case
// feeds its request through standard input.
struct ErrorCase {
  const char* name;
  std::vector<std::string> args;  // "$DIR" is replaced by the test folder
  std::string expected;           // the error text, "$DIR" replaced
  std::string stdin_text;
};

class ErrorObjects : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorObjects, AnswerAnErrorObjectAndExitNonZero) {
  TempDir dir;
  // Every case gets the same small set of inputs: a valid mailbox, a text without mail, an empty
  // file, a folder named like a mailbox and a pipe.
  td::MboxWriter(dir / "box.mbox").add(td::Message{});
  write_file(dir / "notes.txt", "Just some notes\nwithout any mail in them\n");
  write_file(dir / "empty.mbox", "");
  std::filesystem::create_directories(dir / "folder.mbox");
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);  // opening it must not hang
  auto subst = [&](std::string s) {
    // Replaces until no placeholder is left, so one argument may hold several. This relies on the
    // folder's own path not containing "$DIR".
    for (std::size_t p; (p = s.find("$DIR")) != std::string::npos;) s.replace(p, 4, dir.path().string());
    return s;
  };
  const ErrorCase& c = GetParam();
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(subst(a));
  EngineRun run = run_engine(args, c.stdin_text);
  EXPECT_NE(run.exit_code, 0);
  expect_single_json_last_line(run);
  nlohmann::json reply = run.reply();
  ASSERT_TRUE(reply.is_object());
  ASSERT_TRUE(reply.contains("error"));
  // The whole text is compared, so any change of wording in the engine has to be made here as
  // well.
  EXPECT_EQ(reply["error"].get<std::string>(), subst(c.expected));
}

// Still holds the placeholder; the test body puts in the real folder, which does not exist yet
// when the cases are listed.
const std::string kBox = "$DIR/box.mbox";

// Some cases also fix the order of checks. attachment_bad_index passes an id "x" that matches no
// message, yet the complaint must be about the index; attachment_folder has the same id, and the
// path is reported first. The last argument turns each name into the test's suffix, so names must
// be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    BadInput, ErrorObjects,
    ::testing::Values(
        ErrorCase{"missing_file", {"explore", "$DIR/nope.mbox"}, "File not found: $DIR/nope.mbox"},
        ErrorCase{"folder", {"explore", "$DIR/folder.mbox"}, "Not a file but a folder: $DIR/folder.mbox"},
        ErrorCase{"not_mbox", {"explore", "$DIR/notes.txt"}, "Not an MBOX file: $DIR/notes.txt"},
        ErrorCase{"fifo", {"explore", "$DIR/pipe"}, "Not a regular file: $DIR/pipe"},
        ErrorCase{"attachment_folder", {"extract-attachment", "$DIR/folder.mbox", "x", "0"},
                  "Not a file but a folder: $DIR/folder.mbox"},
        ErrorCase{"extract_missing", {"extract", "$DIR/nope.mbox", "root"}, "File not found: $DIR/nope.mbox"},
        ErrorCase{"extract_not_mbox", {"extract", "$DIR/notes.txt", "root"}, "Not an MBOX file: $DIR/notes.txt"},
        ErrorCase{"extract_unknown_folder", {"extract", kBox, "root/Nope"}, "Folder not found: root/Nope"},
        ErrorCase{"extract_escaping_folder", {"extract", kBox, "root/../box.mbox"}, "Folder not found: root/../box.mbox"},
        ErrorCase{"extract_empty_folder_id", {"extract", kBox, ""}, "Folder not found: "},
        ErrorCase{"attachment_bad_id", {"extract-attachment", kBox, "garbage", "0"}, "Message not found: garbage"},
        ErrorCase{"attachment_stale_id", {"extract-attachment", kBox, "00000000-0-root", "0"},
                  "Message not found: 00000000-0-root"},
        ErrorCase{"attachment_bad_index", {"extract-attachment", kBox, "x", "two"}, "Invalid attachment index: two"},
        ErrorCase{"attachment_missing_file", {"extract-attachment", "$DIR/nope.mbox", "x", "0"},
                  "File not found: $DIR/nope.mbox"},
        ErrorCase{"unknown_verb", {"convert-everything"}, "Unknown command: convert-everything"},
        ErrorCase{"no_verb", {}, "No command given"},
        ErrorCase{"explore_no_path", {"explore"}, "Usage: explore <mailbox file>"},
        ErrorCase{"extract_no_folder", {"extract", kBox}, "Usage: extract <mailbox file> <folder id> [--items-only]"},
        ErrorCase{"json_invalid", {"--json", "{not json"}, "Invalid JSON request"},
        ErrorCase{"json_not_object", {"--json", "[1,2]"}, "JSON request is not an object"},
        ErrorCase{"json_no_command", {"--json", "{\"x\":1}"}, "JSON request has no command"},
        ErrorCase{"json_unknown_command", {"--json", "{\"command\":\"frobnicate-mail\",\"password\":\"p\"}"},
                  "Unknown command: frobnicate-mail"},
        ErrorCase{"json_stdin", {"--json", "-"}, "No IMAP server given",
                  "{\"command\":\"validate-credentials\",\"password\":\"secret\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

// A person at a terminal reads the usage from stderr, a calling program from the reply, so both
// are checked.
TEST(Contract, UnknownVerbPrintsUsageOnStderrAndInTheReply) {
  EngineRun run = run_engine({"frobnicate"});
  EXPECT_NE(run.err.find("usage: tamloEngine.exe"), std::string::npos);
  EXPECT_NE(run.reply().value("Usage", "").find("explore <mailbox>"), std::string::npos);
}

// The request goes in through stdin, and both output streams are searched, so neither the reply
// nor a diagnostic may quote the password.
TEST(Contract, JsonRequestSecretsAreNeverEchoed) {
  EngineRun run = run_engine({"--json", "-"}, "{\"command\":\"send\",\"password\":\"hunter2-secret\"}");
  EXPECT_EQ(run.out.find("hunter2-secret"), std::string::npos);
  EXPECT_EQ(run.err.find("hunter2-secret"), std::string::npos);
}

TEST(Contract, SuccessfulRunsPrintOneJsonLineLast) {
  TempDir dir;
  td::Message m;
  // A body line that is itself a JSON object must not leak to stdout as a line.
  m.text_body = "{\"looks\":\"like json\"}\n";
  // Gives the third run below something to extract at index 0.
  m.attachments.push_back({"a.bin", "application/octet-stream", td::known_bytes(100, 3)});
  td::MboxWriter(dir / "box.mbox").add(m);
  std::string box = (dir / "box.mbox").string();

  EngineRun explore = run_engine({"explore", box});
  EXPECT_EQ(explore.exit_code, 0);
  expect_single_json_last_line(explore);

  EngineRun extract = run_engine({"extract", box, "root"});
  EXPECT_EQ(extract.exit_code, 0);
  expect_single_json_last_line(extract);

  // The id must come from a real extract reply, since made-up ids are answered with "Message not
  // found"; this ties the third run to the second.
  std::string id = extract.reply()["Messages"][0]["Id"];
  EngineRun attachment = run_engine({"extract-attachment", box, id, "0"});
  EXPECT_EQ(attachment.exit_code, 0);
  expect_single_json_last_line(attachment);
}

TEST(Contract, ServiceAnswersPingsAndEndsOnExit) {
  // Each input line is one request and gets one line in answer. The "late" ping after exit shows
  // that requests still waiting in the input are dropped.
  EngineRun run = run_engine({"--service"},
                             "{\"id\":\"ping_1\",\"command\":\"ping\",\"params\":{},\"priority\":10}\n"
                             "{\"id\":\"q\",\"command\":\"bogus\",\"params\":{}}\n"
                             "{\"id\":\"exit\",\"command\":\"exit\",\"params\":{},\"priority\":255}\n"
                             "{\"id\":\"late\",\"command\":\"ping\",\"params\":{}}\n");
  EXPECT_EQ(run.exit_code, 0);
  auto lines = run.out_lines();
  ASSERT_EQ(lines.size(), 4u);  // banner and three answers; nothing after exit
  // lines[0] is the banner, so answers start at index 1, in the order of the requests.
  nlohmann::json ping = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(ping["id"], "ping_1");
  EXPECT_EQ(ping["success"], true);
  // Searched in the raw line, which also fixes the spelling: no space after the colon and no
  // escaped quotes.
  EXPECT_NE(lines[1].find("\"Status\":\"OK\""), std::string::npos);
  nlohmann::json bogus = nlohmann::json::parse(lines[2]);
  // An unknown command fails only its own request; the exit after it is still answered.
  EXPECT_EQ(bogus["success"], false);
  EXPECT_EQ(bogus["error"], "Unknown command: bogus");
  EXPECT_EQ(nlohmann::json::parse(lines[3])["id"], "exit");
}

TEST(Contract, ServiceEchoesEveryIdAndAnswersBadLines) {
  // The first id holds an escaped quote, a non-ASCII letter and an escaped backslash, and must
  // come back unchanged after parsing. That line ends in \r\n, so a carriage return must not spoil
  // the request.
  EngineRun run = run_engine({"--service"},
                             "{\"id\":\"q \\\"\u00e9\\\\\",\"command\":\"ping\",\"params\":{}}\r\n"
                             "\n"
                             "not json\n"
                             "{\"id\":\"n\",\"params\":{}}\n");
  EXPECT_EQ(run.exit_code, 0);
  auto lines = run.out_lines();
  ASSERT_EQ(lines.size(), 4u);  // a blank line is no request
  EXPECT_EQ(nlohmann::json::parse(lines[1])["id"], "q \"\u00e9\\");
  for (size_t i : {2u, 3u}) {
    nlohmann::json bad = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(bad["success"], false);
    EXPECT_EQ(bad["error"], "Invalid request");
  }
  // Nothing can be read from a line that does not parse, so its id is empty, while the object
  // without a command keeps its own.
  EXPECT_EQ(nlohmann::json::parse(lines[2])["id"], "");
  EXPECT_EQ(nlohmann::json::parse(lines[3])["id"], "n");
}

TEST(Contract, ServiceEndsWhenStdinCloses) {
  // No exit request is sent: the end of input alone must stop the service with code 0, after the
  // banner and the one answer.
  EngineRun run = run_engine({"--service"}, "{\"id\":\"p\",\"command\":\"ping\",\"params\":{}}\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out_lines().size(), 2u);
}

}  // namespace

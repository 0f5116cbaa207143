// pst_convert, pst_merge, the checkpoint path, pst_resume_available and pst_read_logs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <sstream>

#include "../bridge/standin.h"
#include "operations/checkpoints.h"
#include "operations/conversion.h"
#include "operations/registry.h"
#include "support/recording_shell.h"

namespace fs = std::filesystem;
using support::json;

namespace {

// The environment picks the branch, so a test can change the engine's behaviour between calls.
// Arguments are saved with a NUL after each, which keeps blanks and line breaks inside them
// intact. Progress goes to stderr and the answer to stdout.
const char* kScript = R"(
[ -n "$STANDIN_ARGS_FILE" ] && printf '%s\0' "$@" > "$STANDIN_ARGS_FILE"
case "$STANDIN_MODE" in
  convert-ok)
    printf 'PROGRESS:1:2:Converting messages\n' >&2
    printf 'PROGRESS:2:2:Converting messages\n' >&2
    printf '{"Success":true,"TotalConverted":2}\n' ;;
  fail-nothing) exit 1 ;;
  json-then-fail) printf '{"Success":false,"error":"disk full"}\n'; exit 3 ;;
  merge-fail) printf 'no such file\n' >&2; exit 1 ;;
  echo) printf '{"ok":true}\n' ;;
esac
)";

// An argument counts only once its NUL is read, so an unfinished tail is dropped. A missing file
// gives an empty list.
std::vector<std::string> read_args(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::vector<std::string> args;
  std::string all = s.str(), cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return args;
}

// Each object has its own folder, so a second one in the same test cannot read what the first
// recorded.
class Arguments {
 public:
  Arguments() { setenv("STANDIN_ARGS_FILE", file_.c_str(), 1); }
  ~Arguments() { unsetenv("STANDIN_ARGS_FILE"); }
  std::vector<std::string> get() const { return read_args(file_); }

 private:
  // Must stay above file_, which is built from it; members are initialised in the order they are
  // declared.
  standin::TempDir dir_;
  fs::path file_ = dir_.path() / "args";
};

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are on file before a
  // caller sets the modification time.
  std::ofstream(p, std::ios::binary) << bytes;
}

// Files written in quick succession could share a time, so tests that depend on the newest file
// set it themselves, in seconds.
void set_mtime(const fs::path& p, time_t t) {
  struct utimbuf times {t, t};
  ASSERT_EQ(utime(p.c_str(), &times), 0);
}

// APPDATA for one test, restored afterwards.
class AppData {
 public:
  explicit AppData(const char* value) {
    // Copied into a string, because the pointer from getenv may not survive the setenv that
    // follows.
    if (const char* old = std::getenv("APPDATA")) old_ = old;
    if (value) setenv("APPDATA", value, 1);
    else unsetenv("APPDATA");
  }
  ~AppData() {
    if (old_) setenv("APPDATA", old_->c_str(), 1);
    else unsetenv("APPDATA");
  }

 private:
  // Empty when the variable was unset, which differs from set to an empty string; the destructor
  // needs to tell the two apart.
  std::optional<std::string> old_;
};

}  // namespace

TEST(ConversionFlags, KebabCase) {
  // Each underscore becomes a dash, and each ASCII capital gets a dash before it unless it comes
  // first. So a__B gives two dashes for the underscores and a third for the B. The accented
  // capital is left as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"split_by_folder", "split-by-folder"}, {"Resume", "resume"},   {"URL", "u-r-l"},
      {"_x", "-x"},                           {"x1Y", "x1-y"},        {"", ""},
      {"includeAttachments", "include-attachments"}, {"a__B", "a---b"}, {"ÉtéX", "Été-x"},
  };
  for (auto& [key, flag] : cases) EXPECT_EQ(operations::to_kebab_case(key), flag) << key;
}

TEST(ConversionFlags, ArgumentListEndsWithThePauseFileWithoutAnObject) {
  // Anything but an object with entries adds no flags: no value, null, a boolean, a number, a
  // string, an array and an empty object all give this same list.
  const std::vector<std::string> head{"convert", "/m/a.mbox", "PDF", "/out", "all", "--pause-file", "/t/p"};
  for (const std::optional<json>& options :
       {std::optional<json>(), std::optional<json>(json()), std::optional<json>(true), std::optional<json>(3),
        std::optional<json>("text"), std::optional<json>(json::array({1})), std::optional<json>(json::object())}) {
    EXPECT_EQ(operations::conversion_arguments("/m/a.mbox", "PDF", "/out", "all", "/t/p", options), head);
  }
}

TEST(ConversionFlags, ValuesAndOrder) {
  json options = json::parse(R"({
    "resume": true, "maxPstSize": "", "startDate": null, "ratio": 1.5, "folderName": "a\\b",
    "quoted": "say \"hi\"", "list": [1, "x"], "obj": {"k": "v"}, "Zed": false, "pauseFile": "/other"
  })");
  // Values are passed as JSON text, strings without their outer quotes. The folder name parses to
  // one backslash and is escaped again on the way out. The pauseFile option does not replace the
  // fixed flag; it adds a second one.
  auto args = operations::conversion_arguments("p", "EML", "o", "all", "/t/p", options);
  const std::vector<std::string> expected{
      "convert", "p", "EML", "o", "all", "--pause-file", "/t/p",
      "--zed", "false",                 // a capital comes before every lower-case key
      "--folder-name", "a\\\\b",        // escapes stay: the backslash arrives doubled
      "--list", "[1,\"x\"]",
      "--max-pst-size", "",
      "--obj", "{\"k\":\"v\"}",
      "--pause-file", "/other",
      "--quoted", "say \\\"hi\\",       // the closing quote goes with its escape's quote
      "--ratio", "1.5",
      "--resume", "true",
      "--start-date", "null",
  };
  EXPECT_EQ(args, expected);
}

TEST(CheckpointPath, StemRulesAndApplicationData) {
  standin::TempDir dir;
  AppData app(dir.path().c_str());
  const std::string base = (dir.path() / "Ferrowind" / "checkpoints").string() + "/";
  // Only the last extension goes, so backup.2024.mbox keeps its year. A name that merely starts
  // with a dot stays whole, and a trailing slash or "/." is skipped to reach the folder name.
  const std::pair<const char*, const char*> stems[] = {
      {"/mail/Archive.mbox", "Archive"}, {"/mail/backup.2024.mbox", "backup.2024"}, {"/mail/.hidden", ".hidden"},
      {"/mail/name.", "name"},           {"/mail/box/", "box"},                    {"/mail/box/.", "box"},
      {"plain", "plain"},
  };
  for (auto& [path, stem] : stems)
    EXPECT_EQ(*operations::checkpoint_file_path(path), base + stem + "_checkpoint.json") << path;
  // None of these ends in a usable name. The first function reports that as an error, while the
  // one used for conversions falls back to "unknown".
  for (const char* bad : {"", "/", "/mail/..", "//"}) {
    auto r = operations::checkpoint_file_path(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Invalid PST file path");
    EXPECT_EQ(operations::conversion_checkpoint_path(bad), base + "unknown_checkpoint.json");
  }
  {
    // An empty variable gives a relative path with no leading slash. The inner object puts the
    // outer folder back at the end of the block.
    AppData empty("");
    EXPECT_EQ(*operations::checkpoint_file_path("/m/a.mbox"), "Ferrowind/checkpoints/a_checkpoint.json");
  }
}

TEST(ResumeAvailable, AnswersThePathOnlyWhileACheckpointExists) {
  standin::TempDir dir;
  AppData app(dir.path().c_str());
  const fs::path cp = dir.path() / "Ferrowind" / "checkpoints" / "Archive_checkpoint.json";
  auto none = support::call("pst_resume_available", {{"pstFilePath", "/mail/Archive.mbox"}});
  ASSERT_TRUE(none.ok);
  // Having no checkpoint is a success with null, unlike the unusable path at the end, which is an
  // error.
  EXPECT_TRUE(none.value.is_null());
  write(cp, "{}");
  auto some = support::call("pst_resume_available", {{"pstFilePath", "/mail/Archive.mbox"}});
  EXPECT_EQ(some.value, cp.string());
  // The file has to go first, since a folder cannot be created over it.
  fs::remove(cp);
  fs::create_directories(cp);  // a folder of that name counts too
  EXPECT_EQ(support::call("pst_resume_available", {{"pstFilePath", "/mail/Archive.mbox"}}).value, cp.string());
  auto bad = support::call("pst_resume_available", {{"pstFilePath", ""}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "Invalid PST file path");
}

TEST(ReadLogs, TheNewestFileLineByLine) {
  standin::TempDir dir;
  AppData app(dir.path().c_str());
  const fs::path logs = dir.path() / "Ferrowind" / "logs";
  // A log folder that does not exist reads as no lines, and so does one that holds only a
  // subfolder.
  EXPECT_EQ(support::call("pst_read_logs", json::object()).value, json::array());
  fs::create_directories(logs / "sub");
  EXPECT_EQ(support::call("pst_read_logs", json::object()).value, json::array());

  write(logs / "old.log", "old line\n");
  // The times rise from 1000 to 5000, so each file written later becomes the one the next call
  // reads.
  set_mtime(logs / "old.log", 1000);
  // A carriage return is dropped only right before a newline: "one" loses its own, while those
  // inside "three\rx" and at the unterminated end stay.
  write(logs / "new.log", "one\r\ntwo\n\nthree\rx\nlast\r");
  set_mtime(logs / "new.log", 2000);
  EXPECT_EQ(support::call("pst_read_logs", json::object()).value,
            json::parse(R"(["one","two","","three\rx","last\r"])"));

  write(logs / "newer.log", "");
  set_mtime(logs / "newer.log", 3000);
  // The empty file is still the newest; the call does not go back to an older one that has lines.
  EXPECT_EQ(support::call("pst_read_logs", json::object()).value, json::array());

  write(logs / "newest.log", "\n");
  set_mtime(logs / "newest.log", 4000);
  // A lone newline is one empty line, not none.
  EXPECT_EQ(support::call("pst_read_logs", json::object()).value, json::array({""}));

  write(logs / "bad.log", "ok\n\xff\xfe\n");
  set_mtime(logs / "bad.log", 5000);
  auto bad = support::call("pst_read_logs", json::object());
  // One invalid line fails the whole call, so the good line before it is not returned either.
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "stream did not contain valid UTF-8");

  // Makes room for a plain file of the same name. Unlike a missing folder, that is an error.
  fs::remove_all(logs);
  write(logs, "a file, not a folder");
  auto file = support::call("pst_read_logs", json::object());
  EXPECT_FALSE(file.ok);
}

// ---- Beside a stand-in engine -----------------------------------------------------------

INNER_TEST(ConvertBesideStandIn, StartedEventArgumentsProgressAndAnswer) {
  standin::TempDir temp;
  // The pause file is expected in this folder, so the path checked further down can be worked out
  // from the id.
  setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
  AppData app(temp.path().c_str());
  setenv("STANDIN_MODE", "convert-ok", 1);
  Arguments args;
  const std::string path = "/mail/archive.2023.mbox";
  auto r = support::call("pst_convert", {{"pstFilePath", path},
                                         {"format", "EML"},
                                         {"outputDirectory", "/out dir"},
                                         {"messageId", "all"},
                                         {"options", {{"resume", true}, {"splitByFolder", false}}}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, json::parse(R"({"Success":true,"TotalConverted":2})"));
  auto started = support::of_kind(support::app().events(), "convert-started");
  ASSERT_FALSE(started.empty());
  const json payload = started.back().payload;
  const std::string id = payload["conversionId"];
  // Searching backwards from position 0 can match only there, which makes this a test for the
  // prefix.
  EXPECT_EQ(id.rfind("conv_", 0), 0u);
  const std::string pause = (temp.path() / ("pst_pause_" + id)).string();
  // The payload is compared whole, so an added or missing key fails as well as a wrong value.
  EXPECT_EQ(common::dump_json(payload),
            common::dump_json(json{{"checkpointPath", (temp.path() / "Ferrowind" / "checkpoints" /
                                                       "archive.2023_checkpoint.json").string()},
                                   {"conversionId", id},
                                   {"filePath", path},
                                   {"format", "EML"},
                                   {"pauseFile", pause}}));
  // The engine gets the same pause file as the event names, and the output folder with a blank
  // arrives as one argument.
  EXPECT_EQ(args.get(), (std::vector<std::string>{"convert", path, "EML", "/out dir", "all", "--pause-file", pause,
                                                  "--resume", "true", "--split-by-folder", "false"}));
  // Waits for both progress events, as the answer alone does not show that they have arrived.
  ASSERT_TRUE(support::app().wait_for([&] {
    return support::of_kind(support::app().events(), "convert-progress").size() >= 2;
  }));
  auto progress = support::of_kind(support::app().events(), "convert-progress");
  EXPECT_EQ(progress.back().payload["conversionId"], id);
  // The 2 comes from the script's last line, PROGRESS:2:2.
  EXPECT_EQ(progress.back().payload["current"], 2);
  auto& t = operations::RUNNING_OPERATIONS();
  std::lock_guard lock(t.mutex);
  // Once the answer is there, the finished run must be gone from the table; the lock is held while
  // looking.
  EXPECT_EQ(t.ops.count(id), 0u);
}

INNER_TEST(ConvertBesideStandIn, RepliesByExitCodeAndOutput) {
  standin::TempDir temp;
  setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
  const json base = {{"pstFilePath", "p.mbox"}, {"format", "EML"}, {"outputDirectory", "o"}, {"messageId", "all"}};
  setenv("STANDIN_MODE", "fail-nothing", 1);
  // With no output at all the reply is still an object, and nothing follows the colon because
  // stderr was empty.
  EXPECT_EQ(support::call("pst_convert", base).value, (json{{"error", "Backend command failed: "}}));
  setenv("STANDIN_MODE", "json-then-fail", 1);
  // JSON on stdout is passed on as the reply even though the engine exits with 3.
  EXPECT_EQ(support::call("pst_convert", base).value, json::parse(R"({"Success":false,"error":"disk full"})"));
}

INNER_TEST(MergeBesideStandIn, ArgumentsInOrderAndTheReply) {
  setenv("STANDIN_MODE", "echo", 1);
  {
    Arguments args;
    auto r = support::call("pst_merge", {{"inputFiles", {"a.mbox", "b c.mbox"}}, {"outputFilePath", "out.mbox"}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, (json{{"ok", true}}));
    // The output path comes first and the inputs follow in the order given, although the call
    // names the inputs first.
    EXPECT_EQ(args.get(), (std::vector<std::string>{"merge", "out.mbox", "a.mbox", "b c.mbox"}));
  }
  {
    Arguments args;
    // An empty input list is not refused: the engine still runs, with only the output path.
    EXPECT_TRUE(support::call("pst_merge", {{"inputFiles", json::array()}, {"outputFilePath", "o"}}).ok);
    EXPECT_EQ(args.get(), (std::vector<std::string>{"merge", "o"}));
  }
  setenv("STANDIN_MODE", "merge-fail", 1);
  EXPECT_EQ(support::call("pst_merge", {{"inputFiles", {"a"}}, {"outputFilePath", "o"}}).value,
            (json{{"error", "Backend command failed: no such file\n"}}));
  EXPECT_TRUE(support::of_kind(support::app().events(), "convert-started").empty());
}

TEST(Conversion, BesideAStandInEngine) {
  // Runs the inner tests that match the filter, with kScript as their engine; a suite under
  // another name needs a call of its own, as merge has below.
  standin::expect_inner_tests_pass(kScript, "ConvertBesideStandIn.*");
}

TEST(Merge, BesideAStandInEngine) {
  standin::expect_inner_tests_pass(kScript, "MergeBesideStandIn.*");
}

// pst_send and validate_credentials beside a scripted stand-in engine: the request on
// standard input, the resume offset from an earlier send log, the events, the send log
// and the replies.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "../bridge/standin.h"
#include "operations/registry.h"
#include "support/recording_shell.h"

namespace fs = std::filesystem;
using support::json;

namespace {

// Plays the engine: it notes its arguments, drains standard input, then answers as STANDIN_MODE
// says. Arguments are written with a NUL after each one, so blanks and newlines inside them
// survive. Input is read to its end before the answer, so the caller can write its whole request.
// Progress goes to standard error and the reply to standard output.
const char* kScript = R"(
[ -n "$STANDIN_ARGS_FILE" ] && printf '%s\0' "$@" > "$STANDIN_ARGS_FILE"
cat > "${STANDIN_STDIN_FILE:-/dev/null}"
case "$STANDIN_MODE" in
  send-ok)
    printf 'PROGRESS:0:3:Sending messages\n' >&2
    printf 'ITEM:{"x":1}\n' >&2
    printf 'PROGRESS:2:3:Sending messages\n' >&2
    printf 'PROGRESS:3:3:Sending messages\n' >&2
    printf '{"SentCount":3,"TotalCount":3,"Errors":[]}\n' ;;
  ok-error) printf '{"error":"kept as it is"}\n' ;;
  done0) printf 'done' ;;
  empty1) exit 1 ;;
  upper2) printf '{"Error":"upper case"}\n'; exit 2 ;;
  number2) printf '{"error":7,"Error":"the string"}\n'; exit 2 ;;
  neither2) printf '{"other":1}\n'; exit 2 ;;
  done2) printf 'done'; exit 2 ;;
  validate) printf '{"Success":true}\n' ;;
esac
)";

// Points the script's two capture files into a folder of its own for as long as the object lives.
// The child process inherits the variables, so an instance must exist before the call it is to
// observe. Two live at once would clash: the later takes over the variables, and the first
// destroyed unsets them for both.
class Captured {
 public:
  Captured() {
    setenv("STANDIN_ARGS_FILE", (dir_.path() / "args").c_str(), 1);
    setenv("STANDIN_STDIN_FILE", (dir_.path() / "stdin").c_str(), 1);
  }
  ~Captured() {
    unsetenv("STANDIN_ARGS_FILE");
    unsetenv("STANDIN_STDIN_FILE");
  }
  // A file that was never written reads as an empty string, not as an error.
  std::string read(const char* name) const {
    std::ifstream in(dir_.path() / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Each NUL closes one argument: "--json\0-\0" gives {"--json", "-"}. An empty argument is kept
  // as an empty string, and a call with no arguments also reads as one empty string, because
  // printf runs its format once in any case.
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::string cur;
    for (char c : read("args")) {
      if (c == '\0') {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    return out;
  }
  // Throws when the engine was never started, since empty text does not parse as JSON.
  json request() const { return json::parse(read("stdin")); }

 private:
  standin::TempDir dir_;
};

// The password holds a quote and a backslash so that the escaping in the request is put to the
// test, and the port is text, which must stay text. Each secret has a value of its own that can be
// searched for in the diagnostics.
json account() {
  return json{{"emailService", "imap"}, {"username", "ann@example.com"}, {"password", "p\"a\\ss"},
              {"server", "mail.example.com"}, {"destinationFolder", "Inbox"}, {"tenantId", "t"},
              {"clientId", "c"}, {"clientSecret", "client-secret-value"}, {"port", "993"},
              {"useSsl", true}, {"useOauth", false}, {"oauthToken", "token-value"},
              {"refreshToken", "refresh-value"}};
}

json send_args(const std::string& path) {
  json a = account();
  a["pstFilePath"] = path;
  return a;
}

// Finds the id the command made up for a send by the path it was given. The first match wins, so a
// path should be used for one send only. With no match the result is empty, which the caller's
// prefix check reports.
std::string started_id(const std::string& path) {
  for (const auto& e : support::app().events_named("send-started"))
    if (e.payload["filePath"] == path) return e.payload["sendId"];
  return "";
}

}  // namespace

INNER_TEST(SendBesideStandIn, RequestOnStandardInputEventsAndLog) {
  standin::TempDir temp;
  // Both variables lead to the same temp folder, so the expected paths of the pause file and the
  // send log can be built from it.
  setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
  setenv("APPDATA", temp.path().c_str(), 1);
  setenv("STANDIN_MODE", "send-ok", 1);
  Captured captured;
  const std::string path = "/mail/a b.mbox";
  // The capture has to start before the call and end before the first ASSERT, which could
  // otherwise leave the test with standard error still redirected.
  testing::internal::CaptureStderr();
  auto r = support::call("pst_send", send_args(path));
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, json::parse(R"({"SentCount":3,"TotalCount":3,"Errors":[]})"));

  // Secrets never reach the command line or the diagnostics.
  EXPECT_EQ(captured.args(), (std::vector<std::string>{"--json", "-"}));
  const std::string id = started_id(path);
  // rfind with position 0 tests the prefix alone: it can only match at the very start.
  ASSERT_EQ(id.rfind("send_", 0), 0u) << id;
  const std::string pause = (temp.path() / ("pst_pause_" + id)).string();
  // The log outlives the runtime folder: it goes beside the checkpoints.
  const std::string log = (temp.path() / "Ferrowind" / "checkpoints" / ("pst_send_log_" + id + ".json")).string();
  // The text is compared as a whole, which fixes the key order, the compact form and the absence
  // of a trailing newline. Options missing from the arguments appear as false, and the resume
  // offset as 0.
  EXPECT_EQ(captured.read("stdin"),
            R"({"client_id":"c","client_secret":"client-secret-value","command":"send",)"
            R"("destination_folder":"Inbox","email_service":"imap","oauth_token":"token-value",)"
            R"("password":"p\"a\\ss","pause_file":")" + pause + R"(","port":"993",)"
            R"("preserve_structure":false,"pst_file_path":"/mail/a b.mbox","refresh_token":"refresh-value",)"
            R"("remove_duplicates":false,"resume_offset":0,"send_without_attachments":false,)"
            R"("server":"mail.example.com","tenant_id":"t","use_oauth":false,"use_ssl":true,)"
            R"("username":"ann@example.com"})");
  for (const char* secret : {"p\"a\\ss", "client-secret-value", "token-value", "refresh-value"})
    EXPECT_EQ(diagnostics.find(secret), std::string::npos) << secret;
  // A token shows up only as its presence and length: "token-value" has 11 characters.
  EXPECT_NE(diagnostics.find("  Send ID: " + id + "\n  Email Service: imap\n  Use OAuth: false\n"
                             "  OAuth Token Present: true\n  OAuth Token Length: 11\n"
                             "  Refresh Token Present: true\n  PST File: /mail/a b.mbox\n"
                             "  Username: ann@example.com\n  Backend Path: "),
            std::string::npos)
      << diagnostics;

  // Progress is read apart from the reply, so events may still be on their way when the call
  // returns. The script prints three PROGRESS lines; its ITEM line must not count as progress.
  // Filtering by id keeps other sends out of the count.
  ASSERT_TRUE(support::app().wait_for([&] {
    size_t n = 0;
    for (const auto& e : support::app().events_named("send-progress")) n += e.payload["sendId"] == id;
    return n == 3;
  }));
  for (const auto& e : support::app().events_named("send-started"))
    if (e.payload["sendId"] == id)
      EXPECT_EQ(common::dump_json(e.payload), R"({"emailService":"imap","filePath":"/mail/a b.mbox","logFilePath":")" +
                                                  log + R"(","pauseFile":")" + pause + R"(","sendId":")" + id + R"("})");
  // The log holds the newest record alone. The reader writes it after emitting the
  // line's event, so the last record may come a moment after the last event.
  auto log_record = [&] {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    // Parsing without exceptions turns a missing or half-written log into a discarded value
    // instead of ending the test.
    return json::parse(s.str(), nullptr, false);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Gives null for a log that can't be read yet; null differs from 3, so the loop below keeps
  // polling until the record is there or the deadline passes.
  auto current = [&] {
    const json r = log_record();
    return r.is_object() && r.contains("current") ? r["current"] : json();
  };
  while (current() != 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto record = log_record();
  EXPECT_EQ(record["current"], 3);
  EXPECT_EQ(record["sendId"], id);
  // By the time the reply is in, the send must have left the table of running operations. The
  // table is shared between threads, so its lock is held for the look-up.
  auto& t = operations::RUNNING_OPERATIONS();
  std::lock_guard lock(t.mutex);
  EXPECT_EQ(t.ops.count(id), 0u);
}

INNER_TEST(SendBesideStandIn, ResumeOffsetFromTheEarlierLog) {
  standin::TempDir temp;
  setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
  setenv("APPDATA", temp.path().c_str(), 1);
  setenv("STANDIN_MODE", "ok-error", 1);
  const fs::path log = temp.path() / "earlier.json";
  // One send log and one set of options, with the resume offset the engine must be given for them.
  struct Case {
    const char* what;
    std::optional<std::string> log_text;  // none: no file
    // An empty object stands for the usual options, filled in by the loop: resume from the log at
    // the path of this test. Other values are passed as they are.
    json options;
    // An integer is cut to its low 32 bits and read as signed: 4294967297 is 2^32 + 1 and gives 1,
    // while 2147483648 is 2^31 and gives -2147483648. A value of another type, such as 42.0 or
    // "42", gives 0, as does a log that is not valid JSON.
    int64_t offset;
  } cases[] = {
      {"a log of the reader", R"({"current":42,"message":"m","sendId":"send_1","timestamp":1,"total":50})",
       json::object(), 42},
      {"blanks after the object", "{\"current\":42}  \n", json::object(), 42},
      {"negative", R"({"current":-3})", json::object(), -3},
      {"low 32 bits", R"({"current":4294967297})", json::object(), 1},
      {"wraps to negative", R"({"current":2147483648})", json::object(), -2147483648LL},
      {"a fraction", R"({"current":42.0})", json::object(), 0},
      {"a string", R"({"current":"42"})", json::object(), 0},
      {"a trailing comma", R"({"current":42,})", json::object(), 0},
      {"not UTF-8", "{\"current\":42,\"message\":\"\xff\"}", json::object(), 0},
      {"missing file", std::nullopt, json::object(), 0},
      {"resumeFromLog false", R"({"current":42})", json{{"resumeFromLog", false}}, 0},
      {"resumeFromLog as text", R"({"current":42})", json{{"resumeFromLog", "true"}}, 0},
      {"no path", R"({"current":42})", json{{"resumeFromLog", true}, {"resumeLogPath", nullptr}}, 0},
      {"options an array", R"({"current":42})", json::array({1}), 0},
  };
  for (const auto& c : cases) {
    // Without this the "missing file" case would find the log of the case before it.
    fs::remove(log);
    // Binary mode and a plain byte string let the invalid \xff byte reach the file unchanged.
    if (c.log_text) std::ofstream(log, std::ios::binary) << *c.log_text;
    json options = c.options;
    if (options.is_object() && options.empty()) options = {{"resumeFromLog", true}, {"resumeLogPath", log.string()}};
    // A new capture folder for each case, so a request left by an earlier case can't be taken for
    // this one.
    Captured captured;
    json args = send_args("/mail/resume.mbox");
    args["options"] = options;
    auto r = support::call("pst_send", args);
    // The engine's own reply comes back in each case: an unusable log or odd options lead to
    // offset 0, not to a refused send.
    EXPECT_EQ(r.value, (json{{"error", "kept as it is"}})) << c.what;
    EXPECT_EQ(captured.request()["resume_offset"], c.offset) << c.what;
  }
  // The optional booleans: absent and null give false, true gives true.
  Captured captured;
  // These arguments carry no "options" at all and leave out the key for preserve_structure, which
  // covers the absent case.
  json args = send_args("/mail/flags.mbox");
  args["removeDuplicates"] = true;
  args["sendWithoutAttachments"] = nullptr;
  ASSERT_TRUE(support::call("pst_send", args).ok);
  const json request = captured.request();
  EXPECT_EQ(request["remove_duplicates"], true);
  EXPECT_EQ(request["send_without_attachments"], false);
  EXPECT_EQ(request["preserve_structure"], false);
}

// A failing engine still settles the call as a success whose value describes the failure. On exit
// code 0, JSON output is passed on untouched, even with an "error" key. On another code the reply
// holds the message under both "Error" and "error", beside the exit code and both streams. A
// string in the output's own "error" or "Error" supplies the message: in number2 the 7 is no
// string, so "Error" is used. Otherwise a fixed prefix is followed by the output.
INNER_TEST(SendBesideStandIn, RepliesByExitCodeAndOutput) {
  standin::TempDir temp;
  setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
  setenv("APPDATA", temp.path().c_str(), 1);
  const std::string parse_text = "Failed to parse backend response: Failed to parse backend output as JSON: ";
  struct Case {
    const char* mode;
    json expected;  // null: checked below
  } cases[] = {
      {"ok-error", json{{"error", "kept as it is"}}},
      {"empty1", json{{"Error", "Backend command failed: "}, {"error", "Backend command failed: "},
                      {"exit_code", 1}, {"stderr", ""}, {"stdout", ""}}},
      {"upper2", json{{"Error", "upper case"}, {"error", "upper case"}, {"exit_code", 2}, {"stderr", ""},
                      {"stdout", "{\"Error\":\"upper case\"}\n"}}},
      {"number2", json{{"Error", "the string"}, {"error", "the string"}, {"exit_code", 2}, {"stderr", ""},
                       {"stdout", "{\"error\":7,\"Error\":\"the string\"}\n"}}},
      {"neither2", json{{"Error", "Backend command failed: {\"other\":1}\n"},
                        {"error", "Backend command failed: {\"other\":1}\n"}, {"exit_code", 2},
                        {"stderr", ""}, {"stdout", "{\"other\":1}\n"}}},
      {"done2", json{{"Error", "Backend failed: done"}, {"error", "Backend failed: done"}, {"exit_code", 2},
                     {"stderr", ""}, {"stdout", "done"}}},
      {"done0", json()},
  };
  for (const auto& c : cases) {
    setenv("STANDIN_MODE", c.mode, 1);
    auto r = support::call("pst_send", send_args(std::string("/mail/") + c.mode));
    ASSERT_TRUE(r.ok) << c.mode << r.value;
    // The done0 case: exit code 0 with output that is not JSON. Only the start of the message is
    // compared, because the rest is the JSON parser's wording. The size check rules out keys
    // beyond these two.
    if (c.expected.is_null()) {
      EXPECT_EQ(r.value["raw_output"], "done");
      EXPECT_EQ(r.value["error"].get<std::string>().rfind(parse_text, 0), 0u) << r.value;
      EXPECT_EQ(r.value.size(), 2u);
    } else {
      EXPECT_EQ(r.value, c.expected) << c.mode;
    }
  }
}

// The same account gives a shorter request here: no pause file, mailbox path, resume offset or
// send options, only the credentials and the command.
INNER_TEST(ValidateBesideStandIn, RequestOnStandardInput) {
  setenv("STANDIN_MODE", "validate", 1);
  Captured captured;
  auto r = support::call("validate_credentials", account());
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, (json{{"Success", true}}));
  EXPECT_EQ(captured.args(), (std::vector<std::string>{"--json", "-"}));
  EXPECT_EQ(captured.read("stdin"),
            R"({"client_id":"c","client_secret":"client-secret-value","command":"validate-credentials",)"
            R"("destination_folder":"Inbox","email_service":"imap","oauth_token":"token-value",)"
            R"("password":"p\"a\\ss","port":"993","refresh_token":"refresh-value",)"
            R"("server":"mail.example.com","tenant_id":"t","use_oauth":false,"use_ssl":true,)"
            R"("username":"ann@example.com"})");
}

// Hands the script and a filter to the harness. The filter is in gtest's form, with ':' between
// patterns, so an inner suite of another name would not match it.
TEST(Send, BesideAStandInEngine) {
  standin::expect_inner_tests_pass(kScript, "SendBesideStandIn.*:ValidateBesideStandIn.*");
}

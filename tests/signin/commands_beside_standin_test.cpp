// The sign-in commands beside a scripted stand-in engine: the requests they write, the
// arguments they start it with, and how they judge its replies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/paths.h"
#include "signin/commands.h"
#include "standin.h"
#include "support/recording_shell.h"

using common::json;

namespace {

// Records the arguments and the standard input it was given beside itself, then writes
// STANDIN_ERR to its error output, STANDIN_REPLY to its output and exits STANDIN_EXIT.
const char* kScript = R"SH(
here="$(dirname "$0")"
printf '%s\0' "$@" > "$here/args"
cat > "$here/stdin"
printf '%b' "$STANDIN_ERR" >&2
printf '%s' "$STANDIN_REPLY"
exit "${STANDIN_EXIT:-0}"
)SH";

// Reads a file from the folder of the running test program, the same folder the script reaches
// through its own path and writes "args" and "stdin" to. Binary mode and the stream copy keep NUL
// bytes, which "args" contains. A file that cannot be opened gives an empty string.
std::string engine_folder_file(const char* name) {
  auto self = platform::current_exe_path();
  std::ifstream in(self->parent_path() / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Scripts the next run through environment variables, so it must be called before the command
// starts the engine. Each call sets all three, which keeps an exit code or error text of an
// earlier case from leaking into the next. The script prints the reply verbatim but expands
// backslash escapes in the error text: "broke\\n" in a C++ literal reaches standard error as
// "broke" and a newline.
void engine_answers(const std::string& reply, int exit_code = 0, const std::string& err = "") {
  setenv("STANDIN_REPLY", reply.c_str(), 1);
  setenv("STANDIN_EXIT", std::to_string(exit_code).c_str(), 1);
  setenv("STANDIN_ERR", err.c_str(), 1);
}

// A shell that records what it was asked to open.
class OpeningApp : public support::RecordingApp {
 public:
  // The address is recorded before fail_with is looked at, so even a refused opening shows up in
  // opened. An empty fail_with means success.
  webshell::Result<void> open_url(const std::string& url) override {
    std::lock_guard lock(m_);
    opened.push_back(url);
    if (fail_with.empty()) return {};
    return common::fail(fail_with);
  }
  std::vector<std::string> opened;
  std::string fail_with;

 private:
  std::mutex m_;
};

// The script ends each argument with a NUL, so "--json" and "-" become 7 + 2 = 9 bytes. The NULs
// are appended as characters because one inside a literal would cut the string short. Comparing
// the whole text also proves that no further argument, such as a secret, was on the command line.
const std::string kTwoArguments = std::string("--json") + '\0' + "-" + '\0';

// The quotes in the client id and the backslash in the secret force JSON escaping, which the
// request test compares byte for byte. The order of the values is service, client id, client
// secret, redirect address, authorization endpoint, token endpoint, scope.
signin::OAuthFlowArgs flow_args() {
  return {"gmail", "client \"1\"", "secret\\x", "http://127.0.0.1:1/cb", "https://auth.example/a",
          "https://token.example/t", "mail openid"};
}

}  // namespace

// Requests are compared as raw text, so key order, escaping and the lack of a trailing newline all
// count. One scripted reply serves the three commands; the results of the refresh and the flow are
// dropped because only what they wrote matters here.
INNER_TEST(SigninBesideStandIn, RequestsGoOnStandardInputWithSortedKeys) {
  engine_answers(R"({"access_token":"a"})");
  auto r = signin::exchange_oauth2_token("c\"o", "v\\1", "id", "", "http://127.0.0.1/cb", "https://t/x");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(engine_folder_file("args"), kTwoArguments);
  // The empty client secret still travels to the engine as an empty text; it is not left out of
  // the request.
  EXPECT_EQ(engine_folder_file("stdin"),
            R"({"client_id":"id","client_secret":"","code":"c\"o","code_verifier":"v\\1","command":"exchange_oauth2_token","redirect_uri":"http://127.0.0.1/cb","token_endpoint":"https://t/x"})");

  (void)signin::refresh_oauth2_token("office365", "r-t", "id", "s", "https://t/x");
  EXPECT_EQ(engine_folder_file("args"), kTwoArguments);
  EXPECT_EQ(engine_folder_file("stdin"),
            R"({"client_id":"id","client_secret":"s","command":"refresh_oauth2_token","refresh_token":"r-t","service":"office365","token_endpoint":"https://t/x"})");

  OpeningApp app;
  support::RecordingWindow window(app);
  (void)signin::initiate_oauth2_flow(flow_args(), app, window);
  EXPECT_EQ(engine_folder_file("args"), kTwoArguments);
  EXPECT_EQ(engine_folder_file("stdin"),
            R"({"authorization_endpoint":"https://auth.example/a","client_id":"client \"1\"","client_secret":"secret\\x","command":"oauth2","redirect_uri":"http://127.0.0.1:1/cb","scope":"mail openid","service":"gmail","token_endpoint":"https://token.example/t"})");
}

INNER_TEST(SigninBesideStandIn, TheExchangeAndRefreshJudgeTheReply) {
  struct Case {
    bool exchange;
    const char* reply;
    int exit_code;
    const char* err;
    bool ok;
    // Null in the rows that succeed, so it may be read only after ok was found false.
    const char* rejection;  // when !ok
  };
  // The two commands judge differently. For the exchange the mere presence of "error" is a
  // failure, even when it is null: {"error":null,"access_token":"a"} gives "Unknown error", and a
  // description that is missing, empty or not text leaves the message ending in ": ". A reply
  // without "error" passes, even an array. The refresh instead needs a non-empty text access_token
  // and then ignores "error"; failing that it reports "message", then "error", then "empty access
  // token". A nonzero exit code outranks the reply: the row with code 2 fails although its token
  // is good.
  const Case cases[] = {
      {true, R"({"error":"invalid_grant","error_description":"Code was already redeemed."})", 0, "", false,
       "Token exchange failed: invalid_grant: Code was already redeemed."},
      {true, R"({"error":null,"access_token":"a"})", 0, "", false, "Token exchange failed: Unknown error: "},
      {true, R"({"error":"x","error_description":5})", 0, "", false, "Token exchange failed: x: "},
      {true, R"({"error":"x","error_description":""})", 0, "", false, "Token exchange failed: x: "},
      {true, R"({"error":7})", 0, "", false, "Token exchange failed: Unknown error: "},
      {true, R"({"error_description":"only this","access_token":"a"})", 0, "", true, nullptr},
      {true, R"([1,2])", 0, "", true, nullptr},
      {true, R"({"refresh_token":"r"})", 0, "", true, nullptr},
      {true, "engine log line\n{\"access_token\":\"a\"}\n", 0, "", true, nullptr},
      {true, R"({"access_token":"a"})", 2, "broke\\n", false, "Backend command failed: broke\n"},
      {true, "", 1, "bad \\xff byte", false, "Backend command failed: bad \xEF\xBF\xBD byte"},
      {true, "no json here", 0, "", false,
       "Failed to parse backend output as JSON: syntax error"},  // prefix checked
      {false, R"({"access_token":"","error":"invalid_grant"})", 0, "", false, "Token refresh failed: invalid_grant"},
      {false, R"({"message":"m","error":"e"})", 0, "", false, "Token refresh failed: m"},
      {false, R"({"error":400})", 0, "", false, "Token refresh failed: empty access token"},
      {false, R"({"access_token":7,"message":3})", 0, "", false, "Token refresh failed: empty access token"},
      {false, R"("text")", 0, "", false, "Token refresh failed: empty access token"},
      {false, R"({"access_token":"new","error":"ignored"})", 0, "", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    engine_answers(c.reply, c.exit_code, c.err);
    auto r = c.exchange ? signin::exchange_oauth2_token("c", "v", "id", "", "r", "https://t")
                        : signin::refresh_oauth2_token("gmail", "rt", "id", "", "https://t");
    // Must be fatal: the lines below read either the value or the error of r, and which of them
    // exists depends on this outcome. It also ends the loop, so later rows do not run after a
    // mismatch.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r->text() : r.error());
    if (!c.ok) {
      const std::string expected = c.rejection;
      // The parser's own wording after the prefix is not compared, so the "syntax error" in the
      // table is only illustrative.
      if (expected.rfind("Failed to parse", 0) == 0)
        EXPECT_EQ(r.error().rfind("Failed to parse backend output as JSON: ", 0), 0u) << r.error();
      else
        EXPECT_EQ(r.error(), expected);
    } else {
      // The expected value starts at the first brace or bracket, so for "engine log line\n{...}"
      // only the object is parsed. A row that succeeds must therefore contain one of the two
      // characters; without it find_first_of returns npos and substr throws.
      auto parsed = common::parse_json(std::string(c.reply).substr(std::string(c.reply).find_first_of("{[")));
      EXPECT_EQ(r->value, *parsed);  // passed on unchanged
    }
  }
}

INNER_TEST(SigninBesideStandIn, TheFlowOpensATextAuthUrlOnceAfterASuccessfulRun) {
  OpeningApp app;
  support::RecordingWindow window(app);
  engine_answers(R"({"AuthUrl":"https://auth.example/a?x=1","CodeVerifier":"v"})");
  auto r = signin::initiate_oauth2_flow(flow_args(), app, window);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->value, (json{{"AuthUrl", "https://auth.example/a?x=1"}, {"CodeVerifier", "v"}}));
  // Comparing the whole list checks both the address and that it was opened only once.
  EXPECT_EQ(app.opened, std::vector<std::string>{"https://auth.example/a?x=1"});

  struct Case {
    const char* reply;
    int exit_code;
    json answer;
  };
  // In these cases the command still succeeds and hands back an answer, but opens nothing: the
  // address is not text, the exit code is nonzero, or there is no address. With exit code 1 a JSON
  // reply is returned as it is, while an empty one becomes an "error" object. The engine's error
  // output is not part of that text.
  const Case unopened[] = {
      {R"({"AuthUrl":5})", 0, json{{"AuthUrl", 5}}},
      {R"({"AuthUrl":"https://auth.example/a","error":"no"})", 1,
       json{{"AuthUrl", "https://auth.example/a"}, {"error", "no"}}},
      {"", 1, json{{"error", "Backend command failed: "}}},
      {R"({"Other":true})", 0, json{{"Other", true}}},
  };
  for (const auto& c : unopened) {
    SCOPED_TRACE(c.reply);
    // The successful run above, or an earlier row, may have left an address in the list.
    app.opened.clear();
    engine_answers(c.reply, c.exit_code, "some error output\n");
    auto u = signin::initiate_oauth2_flow(flow_args(), app, window);
    ASSERT_TRUE(u.ok()) << u.error();
    EXPECT_EQ(u->value, c.answer);
    EXPECT_TRUE(app.opened.empty());
  }

  engine_answers("not json");
  auto unparsed = signin::initiate_oauth2_flow(flow_args(), app, window);
  // Output that cannot be parsed is also an answer with an "error" key here, where the exchange
  // rejects.
  ASSERT_TRUE(unparsed.ok());
  EXPECT_EQ(unparsed->value["error"].get<std::string>().rfind("Failed to parse backend output as JSON: ", 0), 0u);

  // A refusal by the shell is a rejection of the command, unlike the engine failures above, which
  // come back as answers.
  app.fail_with = "no browser";
  engine_answers(R"({"AuthUrl":"https://auth.example/a"})");
  auto refused = signin::initiate_oauth2_flow(flow_args(), app, window);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Failed to open browser: no browser");
}

// The engine replies with exit code 0 and a text address, so the scheme is the only ground for
// refusal. OpeningApp records an address even when it refuses it, so the empty list at the end
// shows that the shell was not asked at all.
INNER_TEST(SigninBesideStandIn, TheFlowOpensNoFileOrCustomSchemeAddress) {
  OpeningApp app;
  support::RecordingWindow window(app);
  for (const char* url : {"file:///etc/passwd", "radevodad-mbox://x", "javascript:alert(1)"}) {
    SCOPED_TRACE(url);
    engine_answers(json{{"AuthUrl", url}}.dump());
    auto r = signin::initiate_oauth2_flow(flow_args(), app, window);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Failed to open browser: addresses of the scheme", 0), 0u) << r.error();
  }
  EXPECT_TRUE(app.opened.empty());
}

INNER_TEST(SigninBesideStandIn, TheFlowRelaysTheEngineErrorOutput) {
  OpeningApp app;
  support::RecordingWindow window(app);
  // A line that is not UTF-8 is relayed decoded, and the lines after it still come.
  engine_answers(R"({"Other":1})", 0, "first line\\r\\n\\xff bad\\nsecond line\\n");
  // The log task runs beside the command: standard error goes to a file until its last
  // line is there, then on to the real one.
  char name[] = "/tmp/signin-stderr-XXXXXX";
  // The name is unlinked at once, so the file lives only through its descriptor and vanishes when
  // that is closed, however the test ends.
  const int file = mkstemp(name);
  ASSERT_GE(file, 0);
  unlink(name);
  // Text buffered before the switch belongs to the real standard error and must leave before
  // descriptor 2 points to the file.
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  auto r = signin::initiate_oauth2_flow(flow_args(), app, window);
  // Reads the capture from its start on each call. pread takes its own offset, whereas a plain
  // read or seek would move the offset that descriptor 2 shares through dup2 and so disturb where
  // the log lines are written.
  auto written = [&] {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(file, buf, sizeof buf, at);
      if (n <= 0) return text;
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  };
  // The limit keeps a line that never comes from hanging the run; the outer test then misses the
  // text in the output.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (written().find("OAuth backend: second line\n") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Flushed before descriptor 2 is restored, so that pending text still lands in the file, and
  // read back before the file is closed.
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  const std::string text = written();
  close(file);
  // Copies the capture to the real standard error, where the outer test finds it in the output of
  // this run.
  std::fwrite(text.data(), 1, text.size(), stderr);
  // Checked only after standard error is restored, because a failing assertion returns at once and
  // would leave it redirected.
  ASSERT_TRUE(r.ok());
}

TEST(SigninCommands, BesideAStandInEngine) {
  // In a gtest filter the part after "-" excludes, so this runs the whole suite except the relay
  // test. That one needs its output inspected and has its own outer test below.
  standin::expect_inner_tests_pass(kScript, "SigninBesideStandIn.*-*Relays*");
}

// The inner test does not judge the relayed text; this one does. The carriage return of "first
// line\r\n" is gone, the byte FF has become U+FFFD, and the three lines must follow each other
// directly and in order.
TEST(SigninCommands, TheFlowRelaysEachEngineErrorLineOnStandardError) {
  standin::Folder folder(kScript);
  const auto r = folder.run("SigninBesideStandIn.TheFlowRelaysTheEngineErrorOutput");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("OAuth backend: first line\nOAuth backend: \xEF\xBF\xBD bad\nOAuth backend: second line\n"),
            std::string::npos)
      << r.output;
}

// With no engine to start, the flow rejects like the other two commands instead of answering with
// an "error" object. The expected path is built from the folder of the running program, since that
// folder differs from run to run.
INNER_TEST(SigninWithoutEngine, EveryCommandNamesTheMissingEngine) {
  const std::string expected =
      "Ferrocore not found at " + (platform::current_exe_path()->parent_path() / "tamloEngine.exe").string();
  OpeningApp app;
  support::RecordingWindow window(app);
  auto a = signin::exchange_oauth2_token("c", "v", "id", "", "r", "https://t");
  auto b = signin::refresh_oauth2_token("gmail", "rt", "id", "", "https://t");
  auto c = signin::initiate_oauth2_flow(flow_args(), app, window);
  // Pointers let one loop check the three results without copying them.
  for (auto* r : {&a, &b, &c}) {
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error(), expected);
  }
}

TEST(SigninCommands, WithoutAnEngine) {
  standin::expect_inner_tests_pass("", "SigninWithoutEngine.*");
}

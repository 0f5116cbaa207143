/*
 * Sends commands by name, with JSON or raw bytes as payload, and checks which names are taken,
 * which mode they run in and the exact text of a refusal. A call goes through the recording shell,
 * is waited for, and is folded into an Outcome, so that synchronous and asynchronous commands are
 * tested alike. Refused arguments and failures inside a body both come back as a text in the
 * value. The table lookup and the wording for JSON values are also tested directly, without a
 * call. The tests share one application object, so a hook set on it has to be cleared again.
 */
#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <charconv>

#include <stdexcept>

#include "support/recording_shell.h"

using common::json;

namespace {

// `taken` is false when no command has the name, and then the other two fields say nothing. With
// `taken` true and `ok` false, `value` holds the error text.
struct Outcome {
  bool taken;
  bool ok;
  json value;
};

// An empty responder means that the name was not taken. Otherwise finish() gets ten seconds, so a
// command that never answers does not block the run for good.
Outcome call(const std::string& name, webshell::Payload payload) {
  auto responder = support::start_payload(name, std::move(payload));
  if (!responder) return {false, false, json()};
  auto r = support::finish(*responder, std::chrono::seconds(10));
  return {true, r.ok, r.value};
}

// Arguments are given as text so that the JSON parser settles the kind of each number: 2.0 and 1e2
// become floating point, 5 an integer. Text that is not JSON throws here, before the dispatcher is
// reached.
Outcome call_json(const std::string& name, const std::string& args) {
  return call(name, json::parse(args));
}

std::string rejection(const std::string& key, const std::string& cmd, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + cmd + "`: " + reason;
}

}  // namespace

TEST(Dispatcher, GreetAnswersWithTheLanguageName) {
  auto r = call_json("greet", R"({"name":"Ann"})");
  ASSERT_TRUE(r.taken);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, "Hello, Ann! You've been greeted from C++!");
}

TEST(Dispatcher, NamesMatchExactly) {
  // Near misses in letter case, blanks and length, and the empty name. They show that names are
  // neither trimmed nor folded nor matched by prefix.
  for (const char* name : {"Greet", "greet ", " greet", "pst_conver", "pst_convertx", "", "GREET"})
    EXPECT_FALSE(call_json(name, "{}").taken) << name;
  // Looks the names up without calling them, so no command body runs.
  for (const char* name :
       {"greet", "select_pst_files", "select_pst_folder", "select_export_directory", "pst_explore",
        "pst_convert", "pst_merge", "pst_send", "validate_credentials", "pst_extract_folder",
        "pst_extract_attachment", "pst_extract_message", "pst_resume_available", "pst_read_logs",
        "scan_folder_for_pst_files", "detect_outlook_pst_files", "cancel_detection",
        "clear_pst_cache", "pst_cancel", "pst_pause", "pst_resume", "close_splashscreen",
        "get_service_health", "restart_backend", "confirm_close_app", "cancel_close_app",
        "open_url", "handle_oauth_deep_link", "initiate_oauth2_flow", "exchange_oauth2_token",
        "refresh_oauth2_token", "oauth_provider_settings"})
    EXPECT_NE(shell::find_command(name), nullptr) << name;
}

TEST(Dispatcher, ModesFollowTheTable) {
  const char* sync[] = {"greet", "select_pst_files", "select_pst_folder", "select_export_directory",
                        "pst_resume_available", "pst_read_logs", "close_splashscreen", "handle_oauth_deep_link",
                        "oauth_provider_settings"};
  // The lookup is dereferenced unchecked, so a name added here must exist in the command table; a
  // missing one ends the run instead of failing the check.
  for (const char* n : sync) EXPECT_EQ(shell::find_command(n)->mode, shell::Mode::Sync) << n;
  // Whatever waits on an engine or walks folders leaves the window's thread free.
  for (const char* n : {"pst_convert", "pst_send", "pst_extract_message", "detect_outlook_pst_files", "pst_cancel",
                        "confirm_close_app", "open_url", "refresh_oauth2_token", "pst_explore",
                        "validate_credentials", "pst_extract_attachment", "scan_folder_for_pst_files"})
    EXPECT_EQ(shell::find_command(n)->mode, shell::Mode::Async) << n;
}

TEST(Dispatcher, RejectionTexts) {
  // An empty `expected` marks a call that must succeed. Arguments are checked in a fixed order and
  // the first bad one is reported: the pst_send row lacks many keys but names just username. The
  // i32 rows sit one step outside the range, at 2147483648 and -2147483649. The integer
  // 18446744073709551616 is 2^64, too large for 64 bits, so the parser has made it floating point
  // before the check sees it. A wrong element, as in ["a",1], is reported under the key of the
  // whole list.
  struct Case {
    const char* command;
    const char* args;
    std::string expected;
  } cases[] = {
      {"greet", "{}", rejection("name", "greet", "command greet missing required key name")},
      {"greet", R"({"name":5})", rejection("name", "greet", "invalid type: integer `5`, expected a string")},
      {"greet", R"({"name":null})", rejection("name", "greet", "invalid type: null, expected a string")},
      {"greet", R"({"Name":"Ann"})", rejection("name", "greet", "command greet missing required key name")},
      {"greet", R"({"name":true})", rejection("name", "greet", "invalid type: boolean `true`, expected a string")},
      {"greet", R"({"name":[1]})", rejection("name", "greet", "invalid type: sequence, expected a string")},
      {"greet", R"({"name":{}})", rejection("name", "greet", "invalid type: map, expected a string")},
      {"greet", R"({"name":-1.5})", rejection("name", "greet", "invalid type: floating point `-1.5`, expected a string")},
      {"greet", "[]", rejection("name", "greet", "command greet missing required key name")},
      {"pst_explore", "{}", rejection("pstFilePath", "pst_explore", "command pst_explore missing required key pstFilePath")},
      {"pst_extract_attachment", R"({"pstFilePath":"a","messageId":"m","attachmentIndex":2147483648})",
       rejection("attachmentIndex", "pst_extract_attachment", "invalid value: integer `2147483648`, expected i32")},
      {"pst_extract_attachment", R"({"pstFilePath":"a","messageId":"m","attachmentIndex":-2147483649})",
       rejection("attachmentIndex", "pst_extract_attachment", "invalid value: integer `-2147483649`, expected i32")},
      {"pst_extract_attachment", R"({"pstFilePath":"a","messageId":"m","attachmentIndex":2.0})",
       rejection("attachmentIndex", "pst_extract_attachment", "invalid type: floating point `2.0`, expected i32")},
      {"pst_extract_attachment", R"({"pstFilePath":"a","messageId":"m","attachmentIndex":1e2})",
       rejection("attachmentIndex", "pst_extract_attachment", "invalid type: floating point `100.0`, expected i32")},
      {"pst_extract_attachment", R"({"pstFilePath":"a","messageId":"m","attachmentIndex":"1"})",
       rejection("attachmentIndex", "pst_extract_attachment", "invalid type: string \"1\", expected i32")},
      {"pst_extract_attachment", R"({"pstFilePath":"a","messageId":"m","attachmentIndex":99999999999999999999})",
       rejection("attachmentIndex", "pst_extract_attachment", "invalid type: floating point `100000000000000000000.0`, expected i32")},
      {"pst_extract_attachment", R"({"pstFilePath":"a","messageId":"m","attachmentIndex":18446744073709551616})",
       rejection("attachmentIndex", "pst_extract_attachment", "invalid type: floating point `18446744073709552000.0`, expected i32")},
      {"validate_credentials",
       R"({"emailService":"","username":"","password":"","server":"","destinationFolder":"","tenantId":"","clientId":"","clientSecret":"","port":"993","useSsl":true,"useOauth":"","oauthToken":"","refreshToken":""})",
       rejection("useOauth", "validate_credentials", "invalid type: string \"\", expected a boolean")},
      {"validate_credentials",
       R"({"emailService":"","username":"","password":"","server":"","destinationFolder":"","tenantId":"","clientId":"","clientSecret":"","port":993})",
       rejection("port", "validate_credentials", "invalid type: integer `993`, expected a string")},
      {"pst_send", R"({"pstFilePath":"p","emailService":"imap","port":993})",
       rejection("username", "pst_send", "command pst_send missing required key username")},
      {"pst_merge", R"({"inputFiles":"a.mbox","outputFilePath":"o"})",
       rejection("inputFiles", "pst_merge", "invalid type: string \"a.mbox\", expected a sequence")},
      {"pst_merge", R"({"inputFiles":["a",1],"outputFilePath":"o"})",
       rejection("inputFiles", "pst_merge", "invalid type: integer `1`, expected a string")},
      {"greet", R"({"name":"a\"b\\c\n"})", ""},  // accepted: answered by greet
  };
  for (const auto& c : cases) {
    auto r = call_json(c.command, c.args);
    // A refusal is still an answer from a known command, so `taken` must be true even where the
    // arguments are bad.
    ASSERT_TRUE(r.taken) << c.command;
    if (c.expected.empty()) {
      EXPECT_TRUE(r.ok) << c.args;
      continue;
    }
    EXPECT_FALSE(r.ok) << c.args;
    EXPECT_EQ(r.value, c.expected) << c.args;
  }
}

TEST(Dispatcher, OptionalArgumentsAcceptAbsenceAndNull) {
  // The arguments without their braces, so that further keys can be appended before the object is
  // closed.
  const std::string base =
      R"("pstFilePath":"p","emailService":"imap","username":"u","password":"x","server":"s","destinationFolder":"d","tenantId":"","clientId":"","clientSecret":"","port":"993","useSsl":true,"useOauth":false,"oauthToken":"","refreshToken":"")";
  // Absent or null optionals reach the body: the engine runs (and finds no mailbox "p"),
  // or, where it is not built beside these tests, the body says it is missing.
  for (const std::string& extra : {std::string(), std::string(R"(,"removeDuplicates":null,"options":null)")}) {
    auto r = call_json("pst_send", "{" + base + extra + "}");
    // Both outcomes come from the command's body. A refused argument would fail here, as its text
    // starts with "invalid args".
    if (r.ok)
      EXPECT_TRUE(r.value.contains("error")) << r.value;
    else
      EXPECT_EQ(r.value.get<std::string>().rfind("Ferrocore not found at ", 0), 0u) << r.value;
  }
  // Optional covers a missing key and null, not a wrong type: the string "true" is not taken for a
  // boolean.
  auto bad = call_json("pst_send", "{" + base + R"(,"preserveStructure":"true"})");
  EXPECT_EQ(bad.value, rejection("preserveStructure", "pst_send",
                                 "invalid type: string \"true\", expected a boolean"));
}

TEST(Dispatcher, BytesPayload) {
  // Raw bytes have no keys to look in, so the refusal names the first key the command wanted and
  // says why it could not be read.
  auto r = call("greet", webshell::Bytes{"raw"});
  EXPECT_EQ(r.value, rejection("name", "greet",
                               "command greet expected a value for key name but the IPC call used a "
                               "bytes payload"));
  // Commands without decoded arguments do not look at the payload.
  auto cleared = call("clear_pst_cache", webshell::Bytes{"raw"});
  EXPECT_TRUE(cleared.taken);
  EXPECT_TRUE(cleared.ok);
  EXPECT_TRUE(cleared.value.is_null());
}

TEST(Dispatcher, DescribesFloatsInPlainNotation) {
  EXPECT_EQ(shell::describe_json_value(json(2.0)), "floating point `2.0`");
  EXPECT_EQ(shell::describe_json_value(json(0.1)), "floating point `0.1`");
  // No exponent is used, however small or large the value: 1e-7 is written out with all its zeros.
  EXPECT_EQ(shell::describe_json_value(json(1e-7)), "floating point `0.0000001`");
  // Shortest digits that read back, never the exact binary expansion.
  const std::pair<double, const char*> cases[] = {
      {18446744073709551616.0, "18446744073709552000.0"},
      {1e23, "100000000000000000000000.0"},
      {-1.5, "-1.5"},
      {0.0, "0.0"},
      {123.456, "123.456"},
      {5e-324, nullptr},
      {1.7976931348623157e308, nullptr},
  };
  // Where `text` is null the plain notation is too long to spell out, so that row is checked by
  // reading the digits back alone.
  for (const auto& [value, text] : cases) {
    const std::string described = shell::describe_json_value(json(value));
    if (text) {
      EXPECT_EQ(described, std::string("floating point `") + text + "`") << value;
    }
    // The text before the digits, "floating point" with a blank and a backquote, is 16 characters
    // long; the 17 also takes off the closing backquote.
    const std::string digits = described.substr(16, described.size() - 17);
    // Starts at a value that is not among the cases, so a failed parse, which leaves it untouched,
    // cannot pass as equal.
    double back = -1;
    std::from_chars(digits.data(), digits.data() + digits.size(), back);
    EXPECT_EQ(back, value) << digits;
  }
  // The quotation mark inside the string is escaped, while the accented letter stays as it is.
  EXPECT_EQ(shell::describe_json_value(json("\u00e9\"")), "string \"\u00e9\\\"\"");
}

TEST(Dispatcher, ABodyThatThrowsStillAnswersOnce) {
  // A failure deep inside a body (here the shell's event delivery) surfaces as the
  // call's failure, on a worker thread as well as on the UI thread's own path.
  support::app().on_emit = [](const std::string&, const json&) {
    throw std::runtime_error("event delivery failed");
  };
  // This command is in the Async list above, so the exception is thrown away from the test's
  // thread and has to be carried back as the answer.
  auto r = call_json("detect_outlook_pst_files", R"({"detectionId":"throwing"})");
  // Cleared before the checks: ASSERT_TRUE leaves the test at once when it fails, and the throwing
  // hook would then stay in the shared application for later tests.
  support::app().on_emit = nullptr;
  ASSERT_TRUE(r.taken);
  EXPECT_FALSE(r.ok);
  // The answer is built from the command's name and the exception's what().
  EXPECT_EQ(r.value, "Command detect_outlook_pst_files failed: event delivery failed");
}

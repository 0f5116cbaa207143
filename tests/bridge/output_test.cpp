/*
 * Pins down how engine output becomes a JSON reply. The table drives parse_engine_output with
 * output texts and checks the value or failure along with the diagnostics written to stderr; the
 * tests after it look closely at the wording of failures and diagnostics. The last test covers
 * build_engine_reply, which adds the exit code and stderr to the decision. Stderr is captured
 * around calls whose diagnostics are counted or would clutter the test log.
 */
#include "engine/output.h"

#include <gtest/gtest.h>

using common::json;

namespace {

// One output text and what must come of it. A case without a value must fail, and its diagnostics
// count is checked whether it parses or fails.
struct ParseCase {
  const char* name;
  std::string output;
  std::optional<std::string> value;  // the expected JSON, compact; nothing for a failure
  std::string failure_prefix = "";   // expected start of the failure text
  int diagnostics = 0;               // "Failed to parse potential JSON line" lines
};

// Moves on by one character after each hit, so overlapping matches would count too.
int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(ParseEngineOutput, Cases) {
  const std::string fail = "Failed to parse backend output as JSON: ";
  // The cases show the rules together. A line that looks like a whole object is tried on its own,
  // and one that fails costs a diagnostic and lets a later line win. A line with a byte-order mark
  // in front or text behind the brace is not tried, hence no diagnostic there. Nesting is accepted
  // to 127 levels and refused at 128. 1e400 lies beyond the largest double, about 1.8e308, so it
  // is a parse failure.
  const ParseCase cases[] = {
      {"one object", R"({"Success":true,"a":1})", R"({"Success":true,"a":1})"},
      {"object after log lines", "Opening mailbox\nread 3 messages\n{\"Folders\":[]}\n",
       R"({"Folders":[]})"},
      {"first of two object lines wins", "log\n{\"n\":1}\n{\"n\":2}", R"({"n":1})"},
      {"bad object line skipped with a diagnostic", "log\n{not json}\n{\"n\":2}\n", R"({"n":2})",
       "", 1},
      {"multi-line object is no candidate", "{\n  \"a\": 1\n}\nlog line", std::nullopt,
       fail, 0},
      {"empty output", "", std::nullopt, fail + "", 0},
      {"null literal", "null", "null"},
      {"bare number", "  42\n", "42"},
      {"array", "[1,2]", "[1,2]"},
      {"string", "\"x\"", "\"x\""},
      {"CR LF after the candidate line", "log\r\n{\"a\":1}\r\nmore log\r\n", R"({"a":1})"},
      {"Unicode white space trimmed", "\xE2\x80\x83{\"a\":1}\xC2\xA0\xE3\x80\x80", R"({"a":1})"},
      {"leading byte-order mark is not white space", "\xEF\xBB\xBF{\"a\":1}\nlog",
       std::nullopt, fail, 0},
      {"invalid UTF-8 inside a string becomes U+FFFD", "{\"s\":\"a\xFF" "b\"}",
       "{\"s\":\"a\xEF\xBF\xBD" "b\"}"},
      {"repeated key keeps the last value, keys in byte order",
       R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {"big integers stay integers", R"({"u":18446744073709551615,"i":-9223372036854775808})",
       R"({"i":-9223372036854775808,"u":18446744073709551615})"},
      {"127 levels parse", std::string(127, '[') + std::string(127, ']'),
       std::string(127, '[') + std::string(127, ']')},
      {"128 levels do not", std::string(128, '[') + std::string(128, ']'), std::nullopt, fail},
      {"object line nested too deeply is skipped",
       "log\n{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}\n{\"ok\":1}",
       R"({"ok":1})", "", 1},
      {"text after a value", "{\"a\":1} trailing", std::nullopt, fail},
      {"number out of range", "{\"Size\":1e400}\n", std::nullopt, fail, 1},
      {"number out of range, then a good line", "{\"Size\":1e400}\n{\"ok\":1}", R"({"ok":1})", "", 1},
  };
  for (const auto& c : cases) {
    // The capture ends before any assertion, so a failing case cannot leave it open for the next
    // one.
    testing::internal::CaptureStderr();
    auto r = engine::parse_engine_output(c.output);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "Failed to parse potential JSON line: "), c.diagnostics) << c.name << err;
    if (c.value) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      // Comparing the compact text also checks key order and the exact digits of large integers,
      // which comparing values might let through.
      EXPECT_EQ(common::dump_json(*r), *c.value) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().rfind(c.failure_prefix, 0), 0u) << c.name << ": " << r.error();
    }
  }
}

TEST(ParseEngineOutput, FailureTextCarriesTheTrimmedStart) {
  auto empty = engine::parse_engine_output(" \n\t ");
  ASSERT_FALSE(empty.ok());
  // The last 18 characters are the 17 of the label with its opening quote, plus the closing quote.
  // Input of white space alone therefore leaves an empty excerpt.
  EXPECT_EQ(empty.error().substr(empty.error().size() - 18), ". Output start: ''");

  auto log = engine::parse_engine_output("\n  just a log line\n");
  ASSERT_FALSE(log.ok());
  EXPECT_NE(log.error().find(". Output start: 'just a log line'"), std::string::npos)
      << log.error();
  EXPECT_EQ(log.error().back(), '\'');
}

// The input is 300 characters of two bytes each. The excerpt must hold 200 characters, which is
// 400 bytes; a limit counted in bytes would give a shorter one and could cut a character in half.
TEST(ParseEngineOutput, ExcerptCountsCharactersNotBytes) {
  std::string two_byte;
  for (int i = 0; i < 300; ++i) two_byte += "\xC3\xA9";  // é
  auto r = engine::parse_engine_output(two_byte);
  ASSERT_FALSE(r.ok());
  const std::string& e = r.error();
  // 17 is the length of the label up to and including its opening quote; the 1 taken off below is
  // the closing quote.
  const size_t open = e.find(". Output start: '") + 17;
  const std::string excerpt = e.substr(open, e.size() - open - 1);
  EXPECT_EQ(excerpt.size(), 400u);
  EXPECT_EQ(excerpt, two_byte.substr(0, 400));
}

TEST(ParseEngineOutput, DiagnosticNamesTheTrimmedLine) {
  testing::internal::CaptureStderr();
  // The first line ends in blanks and a CR, which must be gone from the diagnostic, while the
  // second line still gives a value.
  auto r = engine::parse_engine_output("  {bad}  \r\n{\"a\":1}");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(err.rfind("Failed to parse potential JSON line: {bad}. Error: ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
  // One bad line gives exactly one line on stderr.
  EXPECT_EQ(count(err, "\n"), 1);
}

// The exit code matters only when stdout holds no JSON: a non-zero code then reports stderr, and
// zero reports the parser's failure.
TEST(BuildEngineReply, FourCases) {
  const json object = json::parse(R"({"Success":false,"error":"engine said no"})");
  struct Case {
    const char* name;
    uint32_t code;
    std::string out, err;
    json expected;
  } cases[] = {
      {"exit 0 with JSON", 0, R"({"Success":false,"error":"engine said no"})", "", object},
      {"non-zero with JSON is passed on unchanged", 3,
       "log\n{\"Success\":false,\"error\":\"engine said no\"}\n", "boom\n", object},
      {"non-zero without JSON keeps stderr untrimmed", 2, "no json here", "boom \xFF\n",
       json{{"error", "Backend command failed: boom \xEF\xBF\xBD\n"}}},
      {"non-zero without JSON and stderr given to a reader", 137, "", "",
       json{{"error", "Backend command failed: "}}},
  };
  // Whole replies are compared, so an extra key next to the expected ones would fail as well.
  for (const auto& c : cases)
    EXPECT_EQ(engine::build_engine_reply(c.code, c.out, c.err), c.expected) << c.name;

  // A number out of range is an ordinary parse failure, not a thrown error.
  testing::internal::CaptureStderr();
  const json huge = engine::build_engine_reply(0, "{\"Success\":true,\"Size\":1e400}\n", "");
  // Only ends the capture; the diagnostic text is not of interest here.
  testing::internal::GetCapturedStderr();
  // The reply holds the error alone, with nothing taken over from the object that failed to parse.
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_EQ(huge["error"].get<std::string>().rfind("Failed to parse backend output as JSON: ", 0), 0u);

  // Exit 0 without JSON: the parser's own text.
  const json r = engine::build_engine_reply(0, "nothing", "ignored");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r["error"].get<std::string>(),
            engine::parse_engine_output("nothing").error());
  EXPECT_EQ(r["error"].get<std::string>().rfind("Failed to parse backend output as JSON: ", 0), 0u);
}

#include "common/json_text.h"

#include <gtest/gtest.h>

#include "common/json.h"

using common::json;

namespace {

// What the check promises: a text it accepts is exactly what the writer gives back.
void expect_round_trip(const std::string& text) {
  auto parsed = common::parse_json(text);
  ASSERT_TRUE(parsed.ok()) << text;
  EXPECT_EQ(common::dump_json(*parsed), text);
}

}  // namespace

TEST(CanonicalJson, AcceptsTheWritersOwnText) {
  const json values[] = {
      json::object(),
      json::array(),
      json{{"Attachments", json::array({json{{"FileName", "a\"b\\c"}, {"Id", "0"}, {"Size", 7}}})},
           {"Body", "<p>line\nnext\ttab\x01\x1f\x7f</p>"},
           {"From", "Zoë 😀 <z@example.com>"},
           {"Size", 18446744073709551615ull},
           {"n", -9223372036854775807ll - 1},
           {"z", nullptr},
           {"t", true},
           {"f", false}},
      json("\b\f\n\r\t\"\\/"),
      json(0),
      json(std::string("nul\0inside", 10)),
      json{{"", 1}, {"A", 2}, {"a", 3}, {"\xC3\xA9", 4}},
      // Keys with escapes, in the order of their decoded bytes (not of their text).
      json{{"a\x01", 1}, {"a\n", 2}, {"a\"", 3}, {"a\\", 4}, {"a\\b", 5}},
  };
  for (const json& v : values) {
    const std::string text = common::dump_json(v);
    EXPECT_TRUE(common::is_canonical_json(text)) << text;
    expect_round_trip(text);
  }
  std::string deep = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(common::is_canonical_json(deep));
}

TEST(CanonicalJson, RefusesWhatTheWriterWouldChange) {
  const char* texts[] = {
      "",
      " {}",
      "{} ",
      "{\"a\":1 }",
      "[1, 2]",
      "{\"b\":1,\"a\":2}",          // keys out of order
      "{\"a\\\"\":1,\"a\\u0001\":2}",  // out of order once decoded, in order as text
      "{\"a\\n\":1,\"a\\n\":2}",      // a repeated key with an escape
      "{\"a\":1,\"a\":2}",          // a repeated key
      "{\"B\":1,\"A\":2}",
      "{\"\\u00e9\":1}",            // an escape the writer does not use
      "\"\\u0041\"",
      "\"\\u000a\"",                // short form exists
      "\"\\u001F\"",                // upper-case hex
      "\"\\/\"",
      "\"\x01\"",                   // raw control character
      "\"\xFF\"",                   // invalid UTF-8
      "\"\xED\xA0\x80\"",           // encoded surrogate
      "\"\xC0\xAF\"",               // overlong
      "\"open",
      "1.5",
      "1e3",
      "-0",
      "01",
      "18446744073709551616",       // beyond 64 bits: read as a fraction
      "-9223372036854775809",
      "tru",
      "nul",
      "{\"a\"}",
      "[1,]",
      "{\"a\":1,}",
      "[]]",
      "{}{}",
  };
  for (const char* t : texts) EXPECT_FALSE(common::is_canonical_json(t)) << t;
  EXPECT_FALSE(common::is_canonical_json(std::string(128, '[') + std::string(128, ']')));
}

TEST(CanonicalJson, KeysCompareByUnsignedBytesAfterDecoding) {
  // "\t" sorts before "a"; é (0xC3...) after "z".
  EXPECT_TRUE(common::is_canonical_json("{\"\\t\":1,\"a\":2,\"z\":3,\"\xC3\xA9\":4}"));
  EXPECT_FALSE(common::is_canonical_json("{\"\xC3\xA9\":4,\"z\":3}"));
  expect_round_trip("{\"\\t\":1,\"a\":2,\"z\":3,\"\xC3\xA9\":4}");
  // A prefix sorts first.
  EXPECT_TRUE(common::is_canonical_json("{\"Body\":\"\",\"BodyOmitted\":true}"));
  EXPECT_FALSE(common::is_canonical_json("{\"BodyOmitted\":true,\"Body\":\"\"}"));
}

namespace {

// The streaming check fed `text` in pieces of `piece` bytes.
bool stream_check(std::string_view text, size_t piece) {
  common::CanonicalJsonStream check;
  for (size_t i = 0; i < text.size(); i += piece) check.feed(text.substr(i, piece));
  return check.finish();
}

std::string_view trim_blanks(std::string_view t) {
  const char* blanks = " \t\n\r";
  const size_t b = t.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return t.substr(b, t.find_last_not_of(blanks) - b + 1);
}

// The streaming check agrees with the whole-text check on the text without its
// surrounding blanks, however the text is cut.
void expect_same_verdict(const std::string& text) {
  const bool whole = common::is_canonical_json(trim_blanks(text));
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, text.size() + 1})
    ASSERT_EQ(stream_check(text, piece), whole) << "pieces of " << piece << ": " << text;
}

}  // namespace

TEST(CanonicalJsonStream, AgreesWithTheWholeTextCheckInPiecesOfAnySize) {
  const std::vector<std::string> texts = {
      "{}", "[]", "0", "-1", "18446744073709551615", "-9223372036854775808", "true", "null",
      "\"\"", "{\"a\":[1,2,{\"b\":\"c\"}],\"b\":false}", "\"\\u001f\\u0000\\\"\\\\\"",
      "\"Zo\xC3\xAB \xF0\x9F\x98\x80 \xE2\x80\xA8\"", "{\"\\t\":1,\"a\":2,\"z\":3,\"\xC3\xA9\":4}",
      "{\"Body\":\"\",\"BodyOmitted\":true}", std::string("\"nul\0inside\"", 12),
      " {}", "{} ", "\n\r\t {\"a\":1}\r\n", " ", "", "{\"a\":1 }", "[1, 2]", "{\"b\":1,\"a\":2}",
      "{\"a\":1,\"a\":2}", "{\"\\u00e9\":1}", "\"\\u0041\"", "\"\\u000a\"", "\"\\u001F\"", "\"\\/\"",
      "\"\x01\"", "\"\xFF\"", "\"\xED\xA0\x80\"", "\"\xC0\xAF\"", "\"\xF4\x90\x80\x80\"",
      "\"\xE0\x9F\xBF\"", "\"\xF0\x8F\xBF\xBF\"", "\"open", "1.5", "1e3", "-0", "01", "-",
      "18446744073709551616", "-9223372036854775809", "123456789012345678901", "tru", "nul",
      "truex", "{\"a\"}", "[1,]", "{\"a\":1,}", "[]]", "{}{}", "{} {}", "1 2", "[1]x", "{,}",
      "{\"a\":}", "[,1]", "\"a\"\"b\"", "{\"a\":1}\n{\"b\":2}",
      "{\"BodyOmitted\":true,\"Body\":\"\"}", "{\"\xC3\xA9\":4,\"z\":3}",
      std::string(127, '[') + std::string(127, ']'), std::string(128, '[') + std::string(128, ']'),
  };
  for (const std::string& t : texts) expect_same_verdict(t);

  // Every byte of a reply-like text dropped, doubled or changed in turn.
  const std::string base =
      "{\"Messages\":[{\"Attachments\":[{\"FileName\":\"a\\\"b.pdf\",\"Size\":12}],\"Body\":"
      "\"<p>Zo\xC3\xAB\\n\\u0001</p>\",\"BodyOmitted\":false,\"Id\":\"m-1\",\"Size\":-5}],"
      "\"Success\":true,\"TotalMessages\":1,\"z\":null}";
  ASSERT_TRUE(common::is_canonical_json(base));
  expect_same_verdict(base);
  for (size_t i = 0; i < base.size(); ++i) {
    std::string dropped = base, doubled = base, changed = base;
    dropped.erase(i, 1);
    doubled.insert(i, 1, base[i]);
    for (char c : {' ', '"', '\\', '0', '}', ']', ',', '\x80', 'u'}) {
      changed[i] = c;
      expect_same_verdict(changed);
    }
    expect_same_verdict(dropped);
    expect_same_verdict(doubled);
  }
}

TEST(CanonicalJsonStream, FailsAtTheFirstByteThatCannotBelongAndStaysFailed) {
  common::CanonicalJsonStream check;
  EXPECT_TRUE(check.feed("  "));
  EXPECT_TRUE(check.before_value());
  EXPECT_TRUE(check.feed("{\"b\":1,"));
  EXPECT_FALSE(check.before_value());
  EXPECT_FALSE(check.feed("\"a\":2}"));
  EXPECT_TRUE(check.failed());
  EXPECT_FALSE(check.feed("{}"));
  EXPECT_FALSE(check.finish());
  // A value cut short is no failure yet, but does not finish.
  common::CanonicalJsonStream cut;
  EXPECT_TRUE(cut.feed("{\"Messages\":[{\"Body\":\"half"));
  EXPECT_FALSE(cut.finish());
}

TEST(PlainStringRun, StopsAtTheFirstByteThatDoesNotStandForItselfWhereverItIs) {
  auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; };
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < 20; ++at) {
      std::string text(23, 'a');
      text[at] = static_cast<char>(b);
      for (size_t from : {size_t{0}, size_t{3}}) {
        size_t expected = from;
        while (expected < text.size() && plain(static_cast<unsigned char>(text[expected]))) ++expected;
        ASSERT_EQ(common::plain_string_run(text.data(), from, text.size()), expected) << b << " at " << at;
      }
      // And inside a string, the whole check agrees with the writer.
      const std::string quoted = "\"" + text + "\"";
      const auto parsed = common::parse_json(quoted);
      const bool writers = parsed && common::dump_json(*parsed) == quoted;
      ASSERT_EQ(common::is_canonical_json(quoted), writers) << b << " at " << at;
      common::CanonicalJsonStream stream;
      ASSERT_EQ(stream.feed(quoted) && stream.finish(), writers) << b << " at " << at;
    }
  }
}

TEST(CanonicalJson, GivesTheTopLevelObjectsMembersAsSpansOfTheText) {
  using Members = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    bool canonical;
    Members members;  // key with its quotes, value
  } cases[] = {
      {R"({"A":[],"B":"x\"}{,","C":{"D":[1,{"E":null}]},"F":-12})", true,
       {{R"("A")", "[]"}, {R"("B")", R"("x\"}{,")"}, {R"("C")", R"({"D":[1,{"E":null}]})"}, {R"("F")", "-12"}}},
      {"{}", true, {}},
      {"[1,2]", true, {}},
      {R"("text")", true, {}},
      {R"({"caf\u00e9":1})", false, {}},  // the writer writes the character itself
      {R"({"B":1,"A":2})", false, {}},
      {R"({"A":1,"B":tru})", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<common::JsonMember> members{{"stale", "stale"}};
    ASSERT_EQ(common::is_canonical_json(c.text, members), c.canonical) << c.text;
    Members got;
    for (const auto& m : members) {
      // Spans of the text itself, not copies.
      EXPECT_TRUE(m.key.data() >= c.text.data() && m.value.data() + m.value.size() <= c.text.data() + c.text.size());
      got.emplace_back(m.key, m.value);
    }
    EXPECT_EQ(got, c.members) << c.text;
  }
}

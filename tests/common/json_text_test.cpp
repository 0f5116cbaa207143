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

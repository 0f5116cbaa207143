/*
 * Pins down how the JSON reader and writer treat limits, duplicates, numbers and broken text,
 * along with the UTF-8 repair and trimming helpers. Each test feeds literals straight to one or
 * two functions and shares no state with the others. Reader failures are expected as a failed
 * result carrying a message, not as an exception.
 */
#include "common/json.h"

#include <gtest/gtest.h>

using common::json;

TEST(JsonReader, NestingLimitIs128Levels) {
  // The boundary is between these two: 127 open brackets parse, and the 128th is refused.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(common::parse_json(ok).ok());
  auto r = common::parse_json(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("recursion limit"), std::string::npos);
  // Brackets inside strings do not count.
  EXPECT_TRUE(common::parse_json("[\"" + std::string(500, '[') + "\"]").ok());
}

TEST(JsonReader, KeysInByteOrderLastDuplicateWins) {
  // The second "b" replaces the first value, and writing sorts the keys, so b, a, b comes out as
  // a, b with 3.
  auto r = common::parse_json(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(common::dump_json(*r), R"({"a":2,"b":3})");
}

TEST(JsonReader, ByteOrderMarkIsNotSkipped) {
  // The JSON library skips a leading byte-order mark by itself, so this refusal has to come from
  // the reader around it.
  EXPECT_FALSE(common::parse_json("\xEF\xBB\xBF{}").ok());
  EXPECT_TRUE(common::parse_json("{}").ok());
}

TEST(JsonReader, NumbersKeepTheirKind) {
  // The third number is the largest 64-bit unsigned value; one more no longer fits and becomes a
  // floating-point number, losing exactness.
  auto r = common::parse_json(R"([1, -2, 18446744073709551615, 18446744073709551616, 2.5])");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE((*r)[0].is_number_unsigned());
  EXPECT_TRUE((*r)[1].is_number_integer());
  EXPECT_TRUE((*r)[2].is_number_unsigned());
  EXPECT_TRUE((*r)[3].is_number_float());
  EXPECT_TRUE((*r)[4].is_number_float());
}

TEST(JsonReader, EveryLibraryFailureIsAParseFailure) {
  // Out-of-range numbers throw out_of_range inside the library, not parse_error.
  for (const char* text : {R"({"Size":1e400})", "-1e400", "[1E+999999]", R"({"a":[1,2,-9e9999]})"}) {
    // Starts as a success, so a call that threw and assigned nothing would still fail the next
    // check.
    common::Result<json> r = json();
    EXPECT_NO_THROW(r = common::parse_json(text)) << text;
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
  }
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  // One mark replaces a broken but well-begun sequence, as with E2 82. In ED A0 80 the second byte
  // cannot follow the first, so each byte gets its own mark. Literals are split after a hex escape
  // where the next letter would otherwise be read as another hex digit.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                                   // truncated at the end
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},                       // maximal subpart, one mark
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},   // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(common::to_utf8_lossy(c.in), c.out) << c.in;
}

TEST(UnicodeTrim, RemovesWhiteSpacePropertyOnly) {
  EXPECT_EQ(common::trim_unicode_white_space(" \t\r\n{}\n"), "{}");
  // NO-BREAK SPACE, IDEOGRAPHIC SPACE, NEXT LINE are white space.
  EXPECT_EQ(common::trim_unicode_white_space("\xC2\xA0\xE3\x80\x80x\xC2\x85"), "x");
  // ZERO WIDTH NO-BREAK SPACE (the byte-order mark) is not.
  EXPECT_EQ(common::trim_unicode_white_space("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
  EXPECT_EQ(common::trim_unicode_white_space("   "), "");
}

TEST(JsonWriter, InvalidUtf8IsReplacedNotThrown) {
  // By default the library's dump throws on invalid UTF-8; the writer must put U+FFFD in its
  // place.
  EXPECT_EQ(common::dump_json(json(std::string("a\xFF"))), "\"a\xEF\xBF\xBD\"");
}

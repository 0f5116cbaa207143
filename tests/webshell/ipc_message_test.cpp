/*
 * Pins down how a call message is decoded: token, one-letter kind, command and body, separated by
 * newlines, with J for a JSON body and B for bytes. message() builds such texts around one token
 * shared by the whole run, which parse_call receives again to compare. A bad envelope yields the
 * constant kRefused, while a bad body yields an error naming the command. The last tests cover
 * separate helpers for event names, extension patterns and paths.
 */
#include "webshell/ipc_message.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using webshell::Bytes;
using webshell::json;
namespace ipc = webshell::ipc;

const std::string kToken = ipc::make_token();

// Checks nothing, so tests can also build malformed messages with it.
std::string message(char kind, const std::string& command, const std::string& body,
                    const std::string& token = kToken) {
  return token + "\n" + kind + "\n" + command + "\n" + body;
}

TEST(IpcMessage, TokensAreFreshHex) {
  const std::string a = ipc::make_token(), b = ipc::make_token();
  EXPECT_EQ(a.size(), ipc::kTokenLength);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(IpcMessage, JsonCallIsDecoded) {
  auto call = ipc::parse_call(message('J', "greet", R"({"name":"Ann","n":[1,2]})"), kToken);
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->command, "greet");
  EXPECT_EQ(std::get<json>(call->payload), json({{"name", "Ann"}, {"n", {1, 2}}}));

  // A body that is not an object is passed on as it is: the dispatcher finds no keys.
  auto array = ipc::parse_call(message('J', "greet", "[1]"), kToken);
  ASSERT_TRUE(array);
  EXPECT_TRUE(std::get<json>(array->payload).is_array());
}

TEST(IpcMessage, BytesCallKeepsEveryByte) {
  // Bytes travel as the characters U+0000 to U+00FF in UTF-8: 0xE9 becomes C3 A9. The run includes
  // NUL and newline, so the body must not be cut at either.
  std::string latin1_utf8, raw;
  for (int c = 0; c < 256; ++c) {
    raw += static_cast<char>(c);
    if (c < 0x80) {
      latin1_utf8 += static_cast<char>(c);
    } else {
      latin1_utf8 += static_cast<char>(0xC0 | (c >> 6));
      latin1_utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  auto call = ipc::parse_call(message('B', "upload", latin1_utf8), kToken);
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(std::get<Bytes>(call->payload).data, raw);

  // A character above U+00FF is no byte.
  auto bad = ipc::parse_call(message('B', "upload", "\xC4\x80"), kToken);
  // C4 80 encodes U+0100, the first character past the byte range.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid IPC payload for command upload: malformed bytes payload");
}

TEST(IpcMessage, ForeignOrMalformedMessagesAreRefused) {
  const std::string other = std::string(ipc::kTokenLength, 'a');
  // The wrong tokens are one of full length and one a character short. The command literals are
  // split after the hex escape because it would otherwise swallow the "ee" that follows.
  const std::string cases[] = {
      "",
      "not json at all",
      message('J', "greet", "{}", other),
      message('J', "greet", "{}", kToken.substr(1)),
      message('X', "greet", "{}"),
      kToken + "\nJ\ngreet",        // no body separator
      message('J', "", "{}"),        // no name
      message('J', "gr\x01" "eet", "{}"),
      message('J', "gr\x7F" "eet", "{}"),
  };
  for (const std::string& m : cases) {
    auto call = ipc::parse_call(m, kToken);
    ASSERT_FALSE(call) << m;
    EXPECT_EQ(call.error(), ipc::kRefused) << m;
  }
}

TEST(IpcMessage, BodiesTheJsonReaderRefusesFailWithItsReason) {
  // Nesting is accepted up to 127 levels and refused from 128.
  std::string deep(128, '[');
  deep += std::string(128, ']');
  std::string shallow(127, '[');
  shallow += std::string(127, ']');
  EXPECT_TRUE(ipc::parse_call(message('J', "greet", shallow), kToken));
  // In order: an unclosed object, text after the value, too deep nesting, a leading byte order
  // mark and a lone surrogate.
  for (const std::string& body : {std::string("{"), std::string("{\"a\":1} x"), deep,
                                  std::string("\xEF\xBB\xBF{}"), std::string(R"({"a":"\ud800"})")}) {
    auto call = ipc::parse_call(message('J', "greet", body), kToken);
    ASSERT_FALSE(call) << body;
    EXPECT_EQ(call.error().rfind("invalid IPC payload for command greet: ", 0), 0u) << call.error();
  }
}

TEST(IpcMessage, MessagesOverTheLimitAreRefusedBeforeDecoding) {
  // The body is valid JSON, so only its size can get it refused.
  std::string body = "\"" + std::string(ipc::kMaxMessageBytes, 'x') + "\"";
  auto call = ipc::parse_call(message('J', "greet", body), kToken);
  ASSERT_FALSE(call);
  EXPECT_NE(call.error().find("is larger than the limit of 67108864 bytes"), std::string::npos) << call.error();
}

TEST(IpcMessage, EventNames) {
  for (const char* ok : {"convert-progress", "shell://drag-drop", "a_b:c/d-9"}) EXPECT_TRUE(ipc::valid_event_name(ok)) << ok;
  for (const char* bad : {"", "a b", "x.y", "ä", "a\n"}) EXPECT_FALSE(ipc::valid_event_name(bad)) << bad;
}

TEST(IpcMessage, ExtensionPatternsMatchAnyCase) {
  EXPECT_EQ(ipc::any_case_extension_pattern("mbox"), "*.[mM][bB][oO][xX]");
  EXPECT_EQ(ipc::any_case_extension_pattern("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
  // Pattern characters are wrapped in brackets to match literally, while digits and dots stay
  // bare.
  EXPECT_EQ(ipc::any_case_extension_pattern("a*[b]"), "*.[aA][*][[][bB][]]");
  EXPECT_EQ(ipc::any_case_extension_pattern("7z"), "*.7[zZ]");
}

TEST(IpcMessage, PlainAbsolutePaths) {
  // Only whole "." or ".." components are refused, so "..b" and ".c" pass.
  for (const char* ok : {"/", "/home/ann/Desktop", "/home/ann/Desktop/", "/a/..b/.c", "/a//b"})
    EXPECT_TRUE(ipc::plain_absolute_path(ok)) << ok;
  // A backslash is refused even without dots, as in "/home\ann".
  for (const char* bad : {"", "relative", "./x", "/home/ann/..", "/home/ann/../etc", "/home/./ann", "/a/.",
                          "/home\\ann", "/home/ann/Desktop/a/b\\..\\..", "/etc/x\\..\\..\\home\\ann"})
    EXPECT_FALSE(ipc::plain_absolute_path(bad)) << bad;
  // The explicit length keeps the NUL in the string; without it the text would end at "/a".
  EXPECT_FALSE(ipc::plain_absolute_path(std::string("/a\0b", 4)));
}

}  // namespace

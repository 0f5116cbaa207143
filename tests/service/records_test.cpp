// Request lines, answer lines and the statistics object of the engine service.
#include <gtest/gtest.h>

#include "engine/service_records.h"

namespace {

using engine::json;
using engine::ServiceRequest;

// Each expected text is compared whole, byte for byte, so the order of keys, the spacing and the
// form of every escape count, not just the JSON value.
TEST(ServiceRequestText, FieldOrderPriorityAndEscapes) {
  struct Case {
    ServiceRequest request;
    std::string text;
  };
  // An unset priority leaves its key out, while priority 0 is still written, so the writer has to
  // test for presence and not for a non-zero value. Control characters, quotes and backslashes
  // come out escaped, but valid multi-byte UTF-8 passes through as raw bytes.
  const Case cases[] = {
      {{"ping_1", "ping", json::object(), 10}, R"({"id":"ping_1","command":"ping","params":{},"priority":10})"},
      {{"exit", "exit", json::object(), 255}, R"({"id":"exit","command":"exit","params":{},"priority":255})"},
      {{"a", "b", json::object(), 0}, R"({"id":"a","command":"b","params":{},"priority":0})"},
      {{"a", "b", json::object(), std::nullopt}, R"({"id":"a","command":"b","params":{}})"},
      // Keys inside params come in byte order; the record's own keep their order.
      {{"q", "c", json{{"zeta", 1}, {"alpha", {{"y", true}, {"b", nullptr}}}}, std::nullopt},
       R"({"id":"q","command":"c","params":{"alpha":{"b":null,"y":true},"zeta":1}})"},
      {{"say \"hi\"\\", "line\nfeed\ttab\x01", json::object(), std::nullopt},
       R"({"id":"say \"hi\"\\","command":"line\nfeed\ttab\u0001","params":{}})"},
      {{"\xc3\xa9\xe2\x82\xac", "x", json::array({"\xf0\x9f\x93\xa7"}), std::nullopt},
       "{\"id\":\"\xc3\xa9\xe2\x82\xac\",\"command\":\"x\",\"params\":[\"\xf0\x9f\x93\xa7\"]}"},
  };
  for (const auto& c : cases) {
    auto text = engine::serialize_service_request(c.request);
    // The loop stops here on failure, because the lines below dereference the result.
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, c.text);
    // One case has a raw newline in its command; it must come out as a backslash and an n, so that
    // a request never spans two lines.
    EXPECT_EQ(text->find('\n'), std::string::npos);
  }
}

TEST(ServiceRequestText, TextThatIsNotUtf8FailsInsteadOfWritingBadJson) {
  // The byte 0xff cannot occur anywhere in UTF-8, so the id has no valid JSON form and the call
  // has to return an error.
  auto text = engine::serialize_service_request({"bad\xff", "ping", json::object(), 10});
  EXPECT_FALSE(text.ok());
}

TEST(ServiceResponseLine, Reads) {
  struct Case {
    const char* line;
    std::string id;
    bool success;
    json data;
    // Stays empty both when the key is absent, as in case c, and when it is null, as in case d.
    std::optional<std::string> error;
  };
  // An answer may be an object with its keys in any order, or an array read by position as id,
  // success, data, error. Unknown keys are skipped whatever they hold, and names match by exact
  // case: in case j, "ID" and "Success" are just extras. A repeated key inside data is no error,
  // and the last one wins, so case i yields an id of 2.
  const Case cases[] = {
      {R"({"id":"a","success":true,"data":{"Status":"OK"}})", "a", true, {{"Status", "OK"}}, {}},
      {R"({"data":3,"extra":[1,{"id":2}],"success":false,"id":"b","error":"boom"})", "b", false, 3, "boom"},
      {R"({"id":"c","success":false,"data":null})", "c", false, nullptr, {}},
      {R"({"id":"d","success":false,"data":null,"error":null})", "d", false, nullptr, {}},
      {R"({"id":"e","success":true,"data":null})", "e", true, nullptr, {}},
      {" \t{\"id\":\"f\",\"success\":true,\"data\":[]}\r\n ", "f", true, json::array(), {}},
      {R"(["g",true,{"k":1},null])", "g", true, {{"k", 1}}, {}},
      {R"(["h",false,null,"bad"])", "h", false, nullptr, "bad"},
      // Only top-level keys count as the record's; the same names deeper are data.
      {R"({"id":"i","success":true,"data":{"id":1,"id":2}})", "i", true, {{"id", 2}}, {}},
      {R"({"id":"j","ID":5,"Success":"x","success":true,"data":0})", "j", true, 0, {}},
  };
  for (const auto& c : cases) {
    auto r = engine::parse_service_response(c.line);
    ASSERT_TRUE(r.has_value()) << c.line;
    EXPECT_EQ(r->id, c.id) << c.line;
    EXPECT_EQ(r->success, c.success) << c.line;
    EXPECT_EQ(r->data, c.data) << c.line;
    EXPECT_EQ(r->error, c.error) << c.line;
  }
}

// A null data is accepted above, but a missing one is refused here. The array form needs exactly
// four elements, and only whitespace may surround the answer.
TEST(ServiceResponseLine, Refuses) {
  std::string deep = R"({"id":"x","success":true,"data":)";
  // With 127 arrays inside the outer object the nesting is 128 levels, the first depth that is
  // refused.
  for (int i = 0; i < 127; ++i) deep += '[';
  for (int i = 0; i < 127; ++i) deep += ']';
  deep += '}';
  const std::string lines[] = {
      R"({"id":"a","success":true})",                           // no data
      R"({"id":"a","data":1})",                                 // no success
      R"({"success":true,"data":1})",                           // no id
      R"({"id":"a","success":"true","data":1})",                // success as text
      R"({"id":"a","success":1,"data":1})",                     // success as number
      R"({"id":7,"success":true,"data":1})",                    // id not text
      R"({"id":"a","success":false,"data":1,"error":5})",       // error not text
      R"({"id":"a","id":"b","success":true,"data":1})",         // id twice
      R"({"id":"a","success":true,"success":true,"data":1})",   // success twice
      R"({"id":"a","success":true,"data":1,"data":2})",         // data twice
      R"({"id":"a","success":true,"data":1,"error":null,"error":null})",
      R"(["a",true,1])",                                        // three elements
      R"(["a",true,1,null,null])",                              // five
      R"([1,true,1,null])",
      R"(["a",true,1,7])",
      R"({"id":"a","success":true,"data":1}{"id":"b","success":true,"data":1})",
      R"({"id":"a","success":true,"data":1} trailing)",
      R"({"id":"a","success":true,"data":1},)",
      "\xef\xbb\xbf{\"id\":\"a\",\"success\":true,\"data\":1}",  // byte-order mark
      R"("just text")", "42", "null", "", "   ", "tamloEngine service ready", "{",
      deep,  // the answer itself is the first level: 128 in all
  };
  for (const auto& line : lines) EXPECT_FALSE(engine::parse_service_response(line).has_value()) << line;

  // One array fewer gives 126 + 1 = 127 levels, the deepest nesting still accepted; together with
  // the refused text this pins the limit from both sides.
  std::string fine = R"({"id":"x","success":true,"data":)";
  for (int i = 0; i < 126; ++i) fine += '[';
  for (int i = 0; i < 126; ++i) fine += ']';
  fine += '}';
  EXPECT_TRUE(engine::parse_service_response(fine).has_value());
}

TEST(StatsSnapshot, FiveKeysInByteOrder) {
  EXPECT_EQ(common::dump_json(engine::serialize_stats_snapshot({})),
            R"({"avg_response_time_ms":0,"failed_requests":0,"restarts":0,"successful_requests":0,"total_requests":0})");
  // Five different values make any mix-up of fields visible: the initialiser runs total,
  // successful, failed, average, restarts, while the output is sorted by key. The last is the
  // largest 64-bit unsigned value, which a detour through a signed integer or a double would
  // change.
  EXPECT_EQ(common::dump_json(engine::serialize_stats_snapshot({1, 2, 3, 4, 18446744073709551615ull})),
            R"({"avg_response_time_ms":4,"failed_requests":3,"restarts":18446744073709551615,"successful_requests":2,"total_requests":1})");
}

}  // namespace

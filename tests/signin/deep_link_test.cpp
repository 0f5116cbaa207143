// Sign-in links: what each one answers and announces as oauth-callback.
#include <gtest/gtest.h>

#include "shell/close_confirmation.h"
#include "signin/commands.h"
#include "signin/url.h"
#include "support/recording_shell.h"

using common::json;

namespace {

// One link and its outcome. On success the answer equals the announced payload; on failure the
// answer is a plain text while the payload is an object that carries the error.
struct LinkCase {
  const char* url;
  bool ok;
  json answer;   // the payload on success, else the rejection text
  json payload;  // the emitted payload, null for no event
};

const json kNull = nullptr;

// The payload of a failed link. App and state are JSON values, not strings, so that a parameter
// absent from the link can be null, which differs from an empty one. The code is null in every
// failure, and there is no "success" key.
json failure(json app, const std::string& error, json state) {
  return json{{"app", app}, {"code", nullptr}, {"error", error}, {"state", state}};
}
// The payload of an accepted link. The app is fixed because a link naming another app is not
// accepted; the state is null when the link has none.
json success(const std::string& code, json state) {
  return json{{"app", "radevodad-mbox"}, {"code", code}, {"state", state}, {"success", true}};
}

const std::string kNoApp = "No app parameter in deep link";
const std::string kNoCode = "No authorization code found in deep link";

// The rows pin the order of the checks: error, then a missing app, then a foreign app, then a
// missing code. For decoding, take "co%64e=%E2%82%AC%2B": the name becomes "code" and the value a
// euro sign and a plus, while a bare "+" would be a space. In "%FF%zz" the first escape is not
// valid UTF-8 and turns into U+FFFD, and the second is no escape and stays. In the last row URL
// parsing trims the outer spaces and drops the tab and the newline, so the app still matches.
const LinkCase kLinks[] = {
    {"radevodad-mbox://oauth-callback?code=abc&state=s&app=radevodad-mbox", true,
     success("abc", "s"), success("abc", "s")},
    // No query: no parameters at all.
    {"radevodad-mbox://oauth-callback", false, kNoApp, failure(nullptr, kNoApp, nullptr)},
    {"radevodad-mbox://oauth-callback?", false, kNoApp, failure(nullptr, kNoApp, nullptr)},
    // error comes first, over a foreign app.
    {"radevodad-mbox://cb?error=access_denied&app=other&state=x", false, "OAuth error: access_denied",
     failure("other", "access_denied", "x")},
    {"radevodad-mbox://cb?error=&app=radevodad-mbox", false, "OAuth error: ",
     failure("radevodad-mbox", "", nullptr)},
    {"radevodad-mbox://cb?error=x&code=c", false, "OAuth error: x", failure(nullptr, "x", nullptr)},
    // The app word is compared whole and case-sensitively.
    {"radevodad-mbox://cb?app=Radevodad-Mbox&code=c&state=t", false,
     "Deep link intended for 'Radevodad-Mbox', not 'radevodad-mbox'",
     failure("Radevodad-Mbox", "Deep link intended for 'Radevodad-Mbox', not 'radevodad-mbox'", "t")},
    {"radevodad-mbox://cb?app=radevodad-mbox2&code=c", false,
     "Deep link intended for 'radevodad-mbox2', not 'radevodad-mbox'",
     failure("radevodad-mbox2", "Deep link intended for 'radevodad-mbox2', not 'radevodad-mbox'", nullptr)},
    {"radevodad-mbox://cb?app=&code=c", false, "Deep link intended for '', not 'radevodad-mbox'",
     failure("", "Deep link intended for '', not 'radevodad-mbox'", nullptr)},
    // The app test comes before the code test.
    {"radevodad-mbox://cb?state=s", false, kNoApp, failure(nullptr, kNoApp, "s")},
    {"radevodad-mbox://cb?app=radevodad-mbox&state=s", false, kNoCode, failure("radevodad-mbox", kNoCode, "s")},
    // An empty code counts as present; a repeated one keeps its last value.
    {"radevodad-mbox://cb?app=radevodad-mbox&code=", true, success("", nullptr), success("", nullptr)},
    {"radevodad-mbox://cb?code&app=radevodad-mbox", true, success("", nullptr), success("", nullptr)},
    {"radevodad-mbox://cb?code=one&app=radevodad-mbox&code=two", true, success("two", nullptr),
     success("two", nullptr)},
    // Form decoding: "+" is a space, escapes are decoded (names too), bad UTF-8 is U+FFFD.
    {"radevodad-mbox://cb?app=radevodad-mbox&code=c&state=abc%3Adef+g", true, success("c", "abc:def g"),
     success("c", "abc:def g")},
    {"radevodad-mbox://cb?&&app=radevodad-mbox&&co%64e=%E2%82%AC%2B&state=%FF%zz", true,
     success("\xE2\x82\xAC+", "\xEF\xBF\xBD%zz"), success("\xE2\x82\xAC+", "\xEF\xBF\xBD%zz")},
    {"radevodad-mbox://cb?app=radevodad-mbox&code=a=b", true, success("a=b", nullptr), success("a=b", nullptr)},
    {"radevodad-mbox://cb?App=radevodad-mbox&code=c", false, kNoApp, failure(nullptr, kNoApp, nullptr)},
    // The fragment is no part of the query.
    {"radevodad-mbox://cb?app=radevodad-mbox&code=a#&code=b", true, success("a", nullptr), success("a", nullptr)},
    {"radevodad-mbox://cb#?app=radevodad-mbox&code=a", false, kNoApp, failure(nullptr, kNoApp, nullptr)},
    // Scheme, host and path play no part.
    {"https://redirect.example/done?app=radevodad-mbox&code=x", true, success("x", nullptr),
     success("x", nullptr)},
    {"radevodad-mbox:cb?app=radevodad-mbox&code=x", true, success("x", nullptr), success("x", nullptr)},
    {"radevodad-mbox://", false, kNoApp, failure(nullptr, kNoApp, nullptr)},
    {"  radevodad-mbox://cb?app=radevodad-\tmbox&code=x\n", true, success("x", nullptr),
     success("x", nullptr)},
};

struct BadLink {
  const char* url;
  // What follows the fixed start "Invalid deep link URL: " in the rejection.
  const char* reason;
};

const BadLink kBadLinks[] = {
    {"oauth-callback", "relative URL without a base"},
    {"", "relative URL without a base"},
    {"?code=abc&app=radevodad-mbox", "relative URL without a base"},
    {"1radevodad-mbox://cb?code=a", "relative URL without a base"},
    {"radevodad-mbox://host:99999/?code=a&app=radevodad-mbox", "invalid port number"},
    {"radevodad-mbox://host:12a/?code=a&app=radevodad-mbox", "invalid port number"},
    {"radevodad-mbox://a b/?code=a&app=radevodad-mbox", "invalid host character"},
    {"radevodad-mbox://user@/?code=a", "empty host"},
    {"radevodad-mbox://[::1/?code=a", "invalid IPv6 address"},
    {"https:///?code=a&app=radevodad-mbox", "empty host"},
    {"https://exa%25mple/?code=a", "invalid domain character"},
};

}  // namespace

TEST(DeepLink, EachLinkAnswersAndAnnouncesItsOutcome) {
  // The recording app is shared between the tests, so events must be cleared before each link or
  // the count below would include earlier ones.
  auto& app = support::app();
  for (const auto& c : kLinks) {
    SCOPED_TRACE(c.url);
    app.clear();
    auto r = signin::handle_oauth_deep_link(app, c.url);
    // Fatal because the next lines read the value or the error according to c.ok.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r->text() : r.error());
    if (c.ok)
      EXPECT_EQ(r->value, c.answer);
    else
      EXPECT_EQ(r.error(), c.answer.get<std::string>());
    const auto events = app.events_named("oauth-callback");
    // Exactly one event per link, for rejected links as well as accepted ones. The assertion also
    // guards the access to the first element.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, c.payload);
  }
}

// Unlike a link that parses but is rejected, one that does not parse causes no event of any name;
// only the caller learns of it.
TEST(DeepLink, ALinkThatIsNoUrlIsRejectedAndAnnouncesNothing) {
  auto& app = support::app();
  for (const auto& c : kBadLinks) {
    SCOPED_TRACE(c.url);
    app.clear();
    auto r = signin::handle_oauth_deep_link(app, c.url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("Invalid deep link URL: ") + c.reason);
    EXPECT_TRUE(app.events().empty());
  }
}

TEST(DeepLink, PayloadsKeepTheirKeyOrderAndTheLogHoldsNoCode) {
  auto& app = support::app();
  app.clear();
  // The capture spans both calls, a success and a link without a code, so the log of both paths is
  // compared below.
  testing::internal::CaptureStderr();
  auto r = signin::handle_oauth_deep_link(
      app, "radevodad-mbox://oauth-callback?code=secret-code&state=st&app=radevodad-mbox");
  (void)signin::handle_oauth_deep_link(app, "radevodad-mbox://cb?app=radevodad-mbox&state=st2");
  // The capture ends before the first assertion, so an early return cannot leave standard error
  // captured for later tests.
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  // Compared as text so that the order of the keys counts.
  EXPECT_EQ(r->text(), R"({"app":"radevodad-mbox","code":"secret-code","state":"st","success":true})");
  const auto events = app.events_named("oauth-callback");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(common::dump_json(events[1].payload),
            R"({"app":"radevodad-mbox","code":null,"error":"No authorization code found in deep link","state":"st2"})");
  // The whole log is compared, so an extra line would fail too. Links are logged without their
  // query, which is where the code and the state are. The second link stops after the app line:
  // its missing code is announced and returned but not logged.
  EXPECT_EQ(log,
            "Received deep link: radevodad-mbox://oauth-callback\n"
            "Deep link is for this app (radevodad-mbox)\n"
            "Authorization code received successfully\n"
            "Received deep link: radevodad-mbox://cb\n"
            "Deep link is for this app (radevodad-mbox)\n");
}

TEST(DeepLink, TheCommandTakesTheUrlAndIgnoresAnAppKey) {
  auto& app = support::app();
  app.clear();
  // Goes through the command by name, with arguments as a JSON object. The extra "app" key must
  // neither be rejected nor change the result.
  auto r = support::call("handle_oauth_deep_link",
                         json{{"url", "radevodad-mbox://cb?app=radevodad-mbox&code=k"}, {"app", "x"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["code"], "k");
  // Without the url the command is refused before any link is handled; only the start of the
  // message is compared.
  auto missing = support::call("handle_oauth_deep_link", json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value.get<std::string>().rfind("invalid args `url` for command `handle_oauth_deep_link`", 0), 0u)
      << missing.value;
}

TEST(FormUrlencoded, PairsComeInOrderWithEmptyOnesSkipped) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(signin::parse_form_urlencoded(""), Pairs{});
  EXPECT_EQ(signin::parse_form_urlencoded("&&"), Pairs{});
  // A name without "=" gets an empty value, and a value without a name gets an empty name. Both
  // "a" pairs are kept, which leaves the choice of the last value to the caller. "%41" is decoded
  // to "A", while "%4" lacks a digit and stays as written.
  EXPECT_EQ(signin::parse_form_urlencoded("a=1&b&=2&a=3&c=%41%4"),
            (Pairs{{"a", "1"}, {"b", ""}, {"", "2"}, {"a", "3"}, {"c", "A%4"}}));
}

TEST(DeepLink, ASecondStartHandsOnEachLinkOfItsOwnSchemeInOrder) {
  auto& app = support::app();
  app.clear();
  shell::on_second_instance(app,
                            {"/usr/bin/radevodad-mbox", "radevodad-mbox://cb?app=radevodad-mbox&code=1",
                             "RADEVODAD-MBOX://cb?app=radevodad-mbox&code=2", "radevodad-mbox:/",
                             "--flag", "radevodad-mbox://", "x radevodad-mbox://cb?code=3",
                             "radevodad-mbox://cb?app=radevodad-mbox&code=4"},
                            "/tmp");
  std::vector<json> codes;
  // Failure payloads contain a null "code", so a rejected link still takes its place in the list
  // and the order stays visible.
  for (const auto& e : app.events_named("oauth-callback")) codes.push_back(e.payload["code"]);
  // The bare prefix is a link too: it has no app parameter.
  EXPECT_EQ(codes, (std::vector<json>{"1", nullptr, "4"}));
}

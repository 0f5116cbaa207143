// extract: message records on stdout and as ITEM: lines, progress lines,
// decoded headers, dates, bodies and previews.
#include <gtest/gtest.h>

#include "engine_runner.h"
#include "mbox_gen.h"

namespace td = radevodad::testdata;
namespace fs = std::filesystem;
using namespace engine_test;

namespace {

// The folder id defaults to "root", the id of the mailbox file itself. No exit code is checked
// here, so tests of refused mailboxes can use it too and look at the run themselves.
EngineRun extract(const fs::path& box, const std::string& folder = "root") {
  return run_engine({"extract", box.string(), folder});
}

// Checks the exit code with EXPECT, so a failed run is reported with the start of its output and
// the helper still goes on. A reply object without "Messages" gives a null value of size 0, which
// the callers' size checks then catch.
nlohmann::json messages_of(const fs::path& box) {
  EngineRun run = extract(box);
  EXPECT_EQ(run.exit_code, 0) << run.out.substr(0, 300);
  return run.reply()["Messages"];
}

// Writes `m` as the one message of a new mailbox, runs the engine on it and returns its record.
// The mailbox is gone once this returns, so the record's Id cannot be used for a later engine run.
nlohmann::json only_message(const td::Message& m, td::MboxOptions o = {}) {
  TempDir dir;
  td::MboxWriter w(dir / "one.mbox", o);
  w.add(m);
  // Closed before the engine starts: the writer lives until the end of the function, and the
  // engine must see the finished file.
  w.close();
  nlohmann::json messages = messages_of(dir / "one.mbox");
  EXPECT_EQ(messages.size(), 1u);
  return messages.empty() ? nlohmann::json() : messages[0];
}

// For tests that keep the mailbox themselves because they need it afterwards. The emptiness test
// has to come first, since operator[] on a const array does no bounds check.
nlohmann::json only_of(const nlohmann::json& messages) {
  EXPECT_EQ(messages.size(), 1u);
  return messages.empty() ? nlohmann::json() : messages[0];
}

// The strict reading of progress lines by the program: PROGRESS:<int>:<int>[:<message>].
bool parse_progress(const std::string& line, long& current, long& total) {
  if (line.rfind("PROGRESS:", 0) != 0) return false;
  std::string rest = line.substr(9);
  std::size_t c1 = rest.find(':');
  if (c1 == std::string::npos) return false;
  std::size_t c2 = rest.find(':', c1 + 1);
  // For "PROGRESS:5:1234:reading" the rest is "5:1234:reading", c1 is 1 and c2 is 6, so `a` is "5"
  // and `b` is the 4 characters from index 2, "1234". With no second colon `b` runs to the end of
  // the line.
  std::string a = rest.substr(0, c1), b = rest.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
  // Digits alone pass: an empty field, a sign or a blank is refused, though std::stol would take
  // "+5" or " 5". `current` and `total` stay untouched when the line is refused.
  auto strict = [](const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; };
  if (!strict(a) || !strict(b)) return false;
  current = std::stol(a);
  total = std::stol(b);
  return true;
}

TEST(Extract, DatelessFromLinesGiveEveryMessageWithItsSubject) {
  // Mozilla profiles write "From - ", other tools "From <id>@xxx" with no date.
  auto message = [](const std::string& from_line, const std::string& subject, const std::string& body) {
    // A header field follows the From_ line directly, which is what makes a dateless From_ line
    // start a message. The two line ends after the body finish its last line and leave a blank
    // line before the next From_ line.
    return from_line + "\nX-Mozilla-Status: 0001\nSubject: " + subject + "\nFrom: a@example.com\n\n" + body + "\n\n";
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> subjects;
  };
  // The fourth case is used again by its index after the loop, so new cases belong at the end.
  const std::vector<Case> cases = {
      {"dashes",
       message("From - ", "one", "first") + message("From - ", "two", "second") + message("From - ", "three", "third"),
       {"one", "two", "three"}},
      {"ids",
       message("From 1601234567890@xxx", "a", "x") + message("From 1601234567891@xxx", "b", "y"),
       {"a", "b"}},
      {"mixed",
       message("From a@example.com Mon Jan  2 10:00:00 2023", "dated", "x") + message("From - ", "dash", "y") +
           message("From 7@xxx", "id", "z"),
       {"dated", "dash", "id"}},
      // Body paragraphs that start with "From " followed by text stay in their message.
      {"body_from_paragraph",
       message("From - ", "kept", "Hello\n\nFrom here on, we agree.\nSee you.\n\nFrom me") +
           message("From - ", "next", "body"),
       {"kept", "next"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "box.mbox", c.bytes);
    nlohmann::json messages = messages_of(dir / "box.mbox");
    // ASSERT, because the loop below indexes `messages` by the expected count.
    ASSERT_EQ(messages.size(), c.subjects.size()) << c.name;
    for (std::size_t i = 0; i < c.subjects.size(); ++i) EXPECT_EQ(messages[i]["Subject"], c.subjects[i]) << c.name;
  }
  TempDir dir;
  write_file(dir / "box.mbox", cases[3].bytes);
  nlohmann::json kept = messages_of(dir / "box.mbox")[0];
  // The three paragraphs come back joined by single blanks, which shows that neither "From "
  // paragraph was cut off or taken for a new message.
  EXPECT_NE(kept["Preview"].get<std::string>().find("From here on, we agree. See you. From me"), std::string::npos)
      << kept["Preview"];
}

TEST(Extract, ItemLinesMatchTheStreamedReplyAndProgressCounts) {
  TempDir dir;
  td::BulkOptions o;
  o.count = 1234;
  o.message_size = 1500;
  o.attachment_every = 10;
  td::write_bulk(dir / "bulk.mbox", o);
  EngineRun run = extract(dir / "bulk.mbox");
  ASSERT_EQ(run.exit_code, 0);
  nlohmann::json reply = run.reply();
  EXPECT_EQ(reply["Success"], true);
  EXPECT_EQ(reply["TotalMessages"], 1234);
  ASSERT_EQ(reply["Messages"].size(), 1234u);

  std::vector<nlohmann::json> items;
  std::vector<std::pair<long, long>> progress;
  // Standard error may hold two kinds of line, ITEM and PROGRESS. Anything else, such as a stray
  // warning, fails parse_progress and ends the test.
  for (const std::string& line : run.err_lines()) {
    if (line.rfind("ITEM:", 0) == 0) {
      items.push_back(nlohmann::json::parse(line.substr(5)));
    } else {
      long c = 0, t = 0;
      ASSERT_TRUE(parse_progress(line, c, t)) << line;
      progress.emplace_back(c, t);
    }
  }
  ASSERT_EQ(items.size(), 1234u);
  // Compared as parsed JSON, record by record and in mailbox order. ASSERT stops at the first
  // difference instead of printing up to 1234 of them.
  for (std::size_t i = 0; i < items.size(); ++i) ASSERT_EQ(items[i], reply["Messages"][i]) << i;
  EXPECT_EQ(reply["Messages"][0]["Subject"], "Message 1 about mailbox");
  EXPECT_EQ(reply["Messages"][1233]["Subject"], "Message 1234 about tomorrow");

  // Total known from the start, counts rising, the last line complete, and not one line per message.
  ASSERT_GE(progress.size(), 3u);
  // With 1234 messages this allows at most 616 progress lines, so reporting has to be throttled
  // and not tied to single messages.
  EXPECT_LT(progress.size(), items.size() / 2);
  EXPECT_EQ(progress.front(), (std::pair<long, long>{0, 1234}));
  EXPECT_EQ(progress.back(), (std::pair<long, long>{1234, 1234}));
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GE(progress[i].first, progress[i - 1].first);
    EXPECT_EQ(progress[i].second, 1234);
  }
  // Ids differ per message.
  std::set<std::string> ids;
  // A set drops duplicates, so its size equals the message count only if no two records share an
  // Id.
  for (const auto& m : reply["Messages"]) ids.insert(m["Id"].get<std::string>());
  EXPECT_EQ(ids.size(), 1234u);

  // Asked for item lines alone: the same lines, and the same reply with no records in it.
  // Progress lines come as time passes, so only the item lines are compared.
  EngineRun items_only = run_engine({"extract", (dir / "bulk.mbox").string(), "root", "--items-only"});
  ASSERT_EQ(items_only.exit_code, 0);
  const auto item_lines = [](const EngineRun& r) {
    std::vector<std::string> lines;
    for (const std::string& line : r.err_lines())
      if (line.rfind("ITEM:", 0) == 0) lines.push_back(line);
    return lines;
  };
  EXPECT_TRUE(item_lines(items_only) == item_lines(run));
  // Just the array is emptied in the expected reply; TotalMessages must still be 1234 and the
  // other fields must match the full run.
  nlohmann::json without = reply;
  without["Messages"] = nlohmann::json::array();
  EXPECT_EQ(items_only.reply(), without);
  // Two ways to get the arguments wrong: an unknown word in the option's place, and an extra word
  // after the valid option. Both have to end in the usage text on standard output and a non-zero
  // exit code, not be ignored.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"extract", (dir / "bulk.mbox").string(), "root", "--items"},
        std::vector<std::string>{"extract", (dir / "bulk.mbox").string(), "root", "--items-only", "x"}}) {
    EngineRun refused = run_engine(args);
    EXPECT_NE(refused.exit_code, 0) << args[3];
    EXPECT_NE(refused.out.find("Usage: extract"), std::string::npos) << refused.out;
  }
}

// A mailbox past the size that is counted first (set low here) is counted beside its
// records: the same records and reply, and every progress line carries the true total.
TEST(Extract, ALargeMailboxCountedBesideItsRecordsGivesTheSameReplyAndTotals) {
  TempDir dir;
  td::BulkOptions o;
  o.count = 3000;
  o.message_size = 1500;
  o.attachment_every = 10;
  td::write_bulk(dir / "bulk.mbox", o);
  // A file to be refused and a file of blank lines, both of 5000 bytes or more, so that they too
  // are past the limit of 1000 set below and go the counted-beside way.
  write_file(dir / "not.mbox", std::string(5000, 'x') + "\n");
  write_file(dir / "blank.mbox", std::string(5000, '\n'));
  // The reference runs must come before setenv; made after it, they would go the same way as the
  // runs they are compared with.
  const EngineRun counted_first = extract(dir / "bulk.mbox");
  const EngineRun not_first = extract(dir / "not.mbox");
  const EngineRun blank_first = extract(dir / "blank.mbox");
  ::setenv("TAMLO_COUNT_FIRST_LIMIT", "1000", 1);
  const EngineRun beside = extract(dir / "bulk.mbox");
  const EngineRun not_beside = extract(dir / "not.mbox");
  const EngineRun blank_beside = extract(dir / "blank.mbox");
  ::unsetenv("TAMLO_COUNT_FIRST_LIMIT");

  // The first ASSERT stands after unsetenv on purpose: a failed ASSERT returns from the test at
  // once and would leave the variable set for the tests that follow in this process.
  ASSERT_EQ(beside.exit_code, 0);
  // The whole output is compared byte for byte, but as a bool, so a failure prints 300 bytes and
  // not two replies of 3000 records.
  EXPECT_TRUE(beside.out == counted_first.out) << beside.out.substr(0, 300);
  std::vector<std::string> items, first_items;
  std::vector<std::pair<long, long>> progress;
  for (const std::string& line : beside.err_lines()) {
    if (line.rfind("ITEM:", 0) == 0) {
      items.push_back(line);
      continue;
    }
    long c = 0, t = 0;
    ASSERT_TRUE(parse_progress(line, c, t)) << line;
    progress.emplace_back(c, t);
  }
  for (const std::string& line : counted_first.err_lines())
    if (line.rfind("ITEM:", 0) == 0) first_items.push_back(line);
  EXPECT_TRUE(items == first_items);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (std::pair<long, long>{3000, 3000}));
  for (std::size_t i = 0; i < progress.size(); ++i) {
    // Holds for the first line as well: no progress line may show a provisional total while the
    // count is still going on.
    EXPECT_EQ(progress[i].second, 3000) << i;
    if (i) EXPECT_GE(progress[i].first, progress[i - 1].first);
  }
  // What the count refuses is refused the same way, before any record.
  EXPECT_EQ(not_beside.exit_code, not_first.exit_code);
  EXPECT_EQ(not_beside.out, not_first.out);
  EXPECT_NE(not_first.out.find("Not an MBOX file"), std::string::npos) << not_first.out;
  EXPECT_EQ(blank_beside.out, blank_first.out);
  // For the blank mailbox standard error must match in full, progress lines included.
  EXPECT_EQ(blank_beside.err, blank_first.err);
}

// A file of zero bytes is a valid mailbox with nothing in it: exit code 0 and an empty array,
// unlike the file of text above, which is refused.
TEST(Extract, EmptyMailboxGivesNoMessages) {
  TempDir dir;
  write_file(dir / "empty", "");
  EngineRun run = extract(dir / "empty");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.reply()["Messages"].empty());
  EXPECT_EQ(run.reply()["TotalMessages"], 0);
}

class Subjects : public ::testing::TestWithParam<td::CharsetSubject> {};

TEST_P(Subjects, AreDecodedToUtf8) {
  td::Message m;
  m.subject = GetParam().header;
  EXPECT_EQ(only_message(m)["Subject"], GetParam().expected_utf8) << GetParam().header;
}

// The charset label becomes part of the test name, so labels must be unique and made of characters
// GoogleTest accepts in names.
INSTANTIATE_TEST_SUITE_P(Charsets, Subjects, ::testing::ValuesIn(td::charset_subjects()),
                         [](const auto& info) { return info.param.charset_label; });

TEST(Extract, AddressesAreDecoded) {
  td::Message m;
  m.from = td::encoded_word_b("UTF-8", "Jürgen Müller") + " <jm@example.com>";
  m.to = "\"Doe, Jane\" <jane@example.com>, bob@example.com";
  nlohmann::json r = only_message(m);
  EXPECT_EQ(r["From"], "Jürgen Müller <jm@example.com>");
  // The quotes around "Doe, Jane" have to survive: without them the comma would read as the border
  // between two addresses. "Jürgen Müller" above needs none.
  EXPECT_EQ(r["To"], "\"Doe, Jane\" <jane@example.com>, bob@example.com");
}

struct DateCase {
  const char* name;
  std::string header;
  std::string expected;
};

class Dates : public ::testing::TestWithParam<DateCase> {};

TEST_P(Dates, BecomeUtcIso8601OrEmpty) {
  td::Message m;
  m.date = GetParam().header;
  EXPECT_EQ(only_message(m)["Date"], GetParam().expected);
}

// The offset is taken off to reach UTC: 23:30 at -0230 is 02:00 the next day, which here also
// moves the year from 2019 to 2020, and 08:09:10 at +0100 is 07:09:10. A missing or unreadable
// date gives an empty string, and the message still gets its record.
INSTANTIATE_TEST_SUITE_P(
    Headers, Dates,
    ::testing::Values(DateCase{"utc", "Mon, 02 Jan 2023 10:00:00 +0000", "2023-01-02T10:00:00Z"},
                      DateCase{"offset", "Tue, 31 Dec 2019 23:30:00 -0230", "2020-01-01T02:00:00Z"},
                      DateCase{"no_weekday", "5 Mar 2021 08:09:10 +0100", "2021-03-05T07:09:10Z"},
                      DateCase{"missing", "", ""},
                      DateCase{"garbage", "sometime last week", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Extract, HtmlPartIsTheBodyAndPlainTextThePreview) {
  td::Message m;
  m.text_body = "Hello   there,\n\n  this is\tthe plain   part.\n";
  m.html_body = "<html><head><style>p{}</style></head><body><p>Hello <b>there</b></p></body></html>";
  nlohmann::json r = only_message(m);
  EXPECT_EQ(r["Body"], m.html_body);  // the line end before the boundary belongs to the boundary
  // Runs of blanks, tabs and line ends shrink to one blank, and those at the end are dropped.
  EXPECT_EQ(r["Preview"], "Hello there, this is the plain part.");
}

TEST(Extract, HtmlOnlyMessageGetsPreviewFromItsText) {
  td::Message m;
  // The text is cleared so that the HTML is the message's sole content.
  m.text_body.clear();
  m.html_body = "<html><head><title>T</title><style>.x{color:red}</style></head><body><p>Caf&eacute; &amp; "
                "tea&nbsp;&#8364;5</p><script>var a = 1;</script><div>next</div></body></html>";
  nlohmann::json r = only_message(m);
  // No boundary follows a single-part body, so the final line end stays part of it, unlike in the
  // test above.
  EXPECT_EQ(r["Body"], m.html_body + "\n");
  // The title, the style rules and the script are left out, entities are decoded, and the end of a
  // block becomes a blank, so "5" and "next" do not run together.
  EXPECT_EQ(r["Preview"], "Café & tea €5 next");
}

TEST(Extract, PlainTextBodyIsEscapedHtml) {
  td::Message m;
  m.text_body = "a < b & \"c\"\nsecond line <script>alert(1)</script>\n";
  nlohmann::json r = only_message(m);
  std::string body = r["Body"];
  EXPECT_EQ(body.find("<script>"), std::string::npos);
  // Also shows that escaping is done once: a second pass would turn "&lt;" into "&amp;lt;".
  EXPECT_NE(body.find("a &lt; b &amp; &quot;c&quot;\nsecond line &lt;script&gt;"), std::string::npos);
  EXPECT_EQ(body.rfind("<pre", 0), 0u);
  // The preview is plain text, not HTML, so the same characters come back unescaped and on one
  // line.
  EXPECT_EQ(r["Preview"], "a < b & \"c\" second line <script>alert(1)</script>");
}

TEST(Extract, PreviewIsCutAfter200Characters) {
  td::Message m;
  std::string word = "ü";
  for (int i = 0; i < 300; ++i) m.text_body += word + (i % 5 == 4 ? "\n" : "");
  std::string preview = only_message(m)["Preview"];
  // 200 characters, not bytes; a two-byte character is never split.
  std::size_t chars = 0;
  // Counts the bytes that do not continue a UTF-8 character, those not of the form 10xxxxxx. "ü"
  // is C3 BC: C3 counts and BC does not, so it adds one. A character cut in half would already
  // have made the reply invalid JSON.
  for (unsigned char c : preview) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 200u);
}

TEST(Extract, BodyInOtherCharsetsAndEncodings) {
  td::Message latin;
  latin.text_charset = "iso-8859-1";
  latin.text_transfer_encoding = "quoted-printable";
  // The literal is split after \xDF because a hex escape takes in all hex digits that follow, and
  // the "e" would be read as one.
  latin.text_body = "Gr\xFC\xDF" "e aus K\xF6ln\n";
  EXPECT_EQ(only_message(latin)["Preview"], "Grüße aus Köln");
  td::Message b64;
  b64.text_transfer_encoding = "base64";
  b64.text_body = "Base64 body text with ünïcödé\n";
  EXPECT_EQ(only_message(b64)["Preview"], "Base64 body text with ünïcödé");
  // Bytes that are not valid UTF-8 in a part declared UTF-8 still give valid JSON.
  td::Message broken;
  broken.text_body = "bad \xFF\xFE bytes\n";
  // Each invalid byte gets its own replacement character (EF BF BD), so two bad bytes give two
  // marks.
  EXPECT_EQ(only_message(broken)["Preview"], "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
  // A NUL byte does not cut the text short, whatever the charset.
  for (const char* charset : {"utf-8", "iso-8859-1"}) {
    td::Message nul;
    nul.text_charset = charset;
    nul.text_body = std::string("before\0after K\xF6ln\n", 20);
    std::string preview = only_message(nul)["Preview"];
    // 12 is 6 for "before", 1 for the NUL and 5 for "after". The expected string is given its
    // length, since built from the pointer alone it would end at the NUL.
    EXPECT_EQ(preview.substr(0, 12), std::string("before\0after", 12)) << charset;
    // Stops before the \xF6 byte, which is "ö" in iso-8859-1 but invalid in utf-8, so the text
    // from there on differs between the two charsets.
    EXPECT_EQ(preview.substr(12, 2), " K") << charset;
  }
}

TEST(Extract, MboxrdEscapesLoseOneLevel) {
  td::Message m;
  m.text_body = "Line one\nFrom the start\n>From quoted once\nKeep >From in the middle\n";
  nlohmann::json r = only_message(m);  // the writer escapes: ">From the start", ">>From quoted once"
  std::string body = r["Body"];
  // Reading takes one ">" off an escaped line start: ">From the start" loses its mark and ">>From
  // quoted once" keeps one. A ">From" within a line is no escape and stays. The plain text body is
  // HTML, so the remaining ">" shows as "&gt;".
  EXPECT_NE(body.find("\nFrom the start\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\n&gt;From quoted once\n"), std::string::npos) << body;
  EXPECT_NE(body.find("Keep &gt;From in the middle"), std::string::npos) << body;
}

TEST(Extract, CrLfMailboxesReadLikeLfOnes) {
  td::Message m;
  m.subject = td::charset_subjects()[0].header;
  m.text_body = "first\nsecond\n";
  td::MboxOptions o;
  o.crlf = true;
  nlohmann::json r = only_message(m, o);
  EXPECT_EQ(r["Subject"], td::charset_subjects()[0].expected_utf8);
  EXPECT_EQ(r["From"], "Alice Example <alice@example.com>");
  EXPECT_EQ(r["Date"], "2023-01-02T10:00:00Z");
  EXPECT_EQ(r["Preview"], "first second");
  EXPECT_EQ(r["Body"].get<std::string>().find('\r'), std::string::npos);
}

TEST(Extract, FirstLineWithLfAndTheRestWithCrLfReadsAsLf) {
  TempDir dir;
  // The From_ line and the first header end in LF, the rest in CR LF. Line ends judged by the
  // first line alone would leave a CR at the end of the later lines.
  write_file(dir / "box", "From a@example.com Mon Jan  2 10:00:00 2023\n"
                          "X-Added: by a tool\nSubject: mixed\r\nFrom: a@example.com\r\n\r\n"
                          "line one\r\nline two\r\n");
  nlohmann::json m = only_of(messages_of(dir / "box"));
  EXPECT_EQ(m["Subject"], "mixed");
  EXPECT_EQ(m["Body"].get<std::string>().find('\r'), std::string::npos) << m["Body"];
  EXPECT_EQ(m["Preview"], "line one line two");
}

TEST(Extract, NulBytesInHeadersCutNothingShort) {
  using namespace std::string_literals;
  const std::string from = "From a@example.com Mon Jan  2 10:00:00 2023\n";
  const std::string mark = "\xEF\xBF\xBD";
  TempDir dir;
  // In a subject, a quoted file name of a part, and the first header's name.
  std::string subject = from + "Subject: before\0after\nTo: b@example.com\n\nbody\0text\n\n"s;
  // The s suffix keeps the NUL and what follows it; a plain literal would be added as a C string
  // and end there.
  std::string file_name = from +
      "Subject: named\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"B\"\n\n--B\n"
      "Content-Type: text/plain\n\nhi\n--B\nContent-Type: application/octet-stream\n" +
      "Content-Disposition: attachment; filename=\"ab\0cd.bin\"\n\nzzz\n--B--\n\n"s;
  std::string header_name = from + "Fr\0om: a@example.com\nSubject: kept\nTo: b@example.com\n\nbody\n"s;
  write_file(dir / "box", subject + file_name + header_name);
  nlohmann::json messages = messages_of(dir / "box");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["Subject"], "beforeafter");  // dropped from a subject, as pages drop it
  EXPECT_EQ(messages[0]["To"], "b@example.com");
  EXPECT_EQ(messages[0]["Preview"], "body\0text"s);  // bodies keep their NUL bytes
  EXPECT_EQ(messages[1]["Subject"], "named");
  ASSERT_EQ(messages[1]["Attachments"].size(), 1u);
  // Third treatment of a NUL: replaced by a visible mark in a file name, while a subject drops it
  // and a body keeps it.
  EXPECT_EQ(messages[1]["Attachments"][0]["FileName"], "ab" + mark + "cd.bin");
  EXPECT_EQ(messages[2]["Subject"], "kept");
  EXPECT_EQ(messages[2]["To"], "b@example.com");
}

TEST(Extract, PartsNestedDeeperThan64LevelsAreListed) {
  // 63 and 65 lie on either side of 64 levels; the larger depths show that the listing does not
  // stop a little further on.
  for (int depth : {63, 65, 100, 300}) {
    // Each turn of the loop writes a multipart header and opens its boundary, so the next header
    // belongs to the part just opened. The first one completes the message's own headers. The
    // boundaries are closed from the innermost outwards.
    std::string raw = "Subject: deep\nMIME-Version: 1.0\n";
    for (int i = 0; i < depth; ++i)
      raw += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\n\n--b" + std::to_string(i) + "\n";
    raw += "Content-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"deep.bin\"\n\nxyz\n";
    for (int i = depth - 1; i >= 0; --i) raw += "--b" + std::to_string(i) + "--\n";
    TempDir dir;
    td::MboxWriter w(dir / "box");
    w.add_raw(raw);
    w.close();
    nlohmann::json m = only_of(messages_of(dir / "box"));
    EXPECT_EQ(m["HasAttachments"], true) << depth;
    ASSERT_EQ(m["Attachments"].size(), 1u) << depth;
    EXPECT_EQ(m["Attachments"][0]["FileName"], "deep.bin");
    // "0" is the position in the record's Attachments. The size is 3, not 4, because the line end
    // after "xyz" belongs to the boundary that follows.
    EngineRun a = run_engine({"extract-attachment", (dir / "box").string(), m["Id"], "0"});
    EXPECT_EQ(a.reply()["Size"], 3) << a.out;
  }
  // Deeper than the MIME parser goes: what it leaves unparsed is listed as a message.
  std::string raw = "Subject: deeper\nMIME-Version: 1.0\n";
  for (int i = 0; i < 1100; ++i)
    raw += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\n\n--b" + std::to_string(i) + "\n";
  raw += "Content-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"deep.bin\"\n\nxyz\n";
  for (int i = 1099; i >= 0; --i) raw += "--b" + std::to_string(i) + "--\n";
  TempDir dir;
  td::MboxWriter w(dir / "box");
  w.add_raw(raw);
  w.close();
  nlohmann::json m = only_of(messages_of(dir / "box"));
  ASSERT_EQ(m["Attachments"].size(), 1u);
  EXPECT_EQ(m["Attachments"][0]["FileName"], "nested parts.eml");
  EngineRun a = run_engine({"extract-attachment", (dir / "box").string(), m["Id"], "0"});
  // The remainder is handed over as it stood: Size is its decoded length, and the header of the
  // innermost part can still be found in it.
  const std::string rest = td::base64_decode(a.reply()["Content"].get<std::string>());
  EXPECT_EQ(a.reply()["Size"], rest.size());
  EXPECT_NE(rest.find("filename=\"deep.bin\""), std::string::npos);
}

TEST(Extract, SizeIsTheStoredMessageWithoutFromLineAndSeparator) {
  TempDir dir;
  std::string raw = "Subject: sized\n\nexactly this\n";
  // The first message is followed by a separator line and the second by the end of the file, yet
  // both must give the 29 bytes of `raw`.
  write_file(dir / "box", "From a@example.com Mon Jan  2 10:00:00 2023\n" + raw + "\n" +
                              "From a@example.com Mon Jan  2 10:00:00 2023\n" + raw);
  nlohmann::json messages = messages_of(dir / "box");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["Size"], raw.size());
  EXPECT_EQ(messages[1]["Size"], raw.size());
}

TEST(Extract, TruncatedAndBrokenMessagesStillGiveRecords) {
  TempDir dir;
  std::string from = "From a@example.com Mon Jan  2 10:00:00 2023\n";
  // Ends in the middle of the base64 data, with no closing boundary; the part must still be listed
  // under its name.
  std::string truncated_multipart =
      "Subject: cut\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
      "Content-Type: text/plain\n\nhello\n--b\nContent-Type: application/pdf; name=\"x.pdf\"\n"
      "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK";
  std::string broken_base64 =
      "Subject: broken\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
      "Content-Type: application/octet-stream; name=\"y.bin\"\nContent-Transfer-Encoding: base64\n\n"
      "!!!!****@@@@====AAAA\n--b--\n";
  std::string no_headers = "\n\njust a body\n";
  std::string garbage_headers = "\x01\x02\x03 not: really\n\xFF\xFE\n\nbody\n";
  // The cut message has no final line end, so it needs two: one to end its line and one for the
  // blank separator. The others end in a line end and need one more.
  write_file(dir / "box", from + truncated_multipart + "\n\n" + from + broken_base64 + "\n" + from + no_headers +
                              "\n" + from + garbage_headers);
  EngineRun run = extract(dir / "box");
  ASSERT_EQ(run.exit_code, 0) << run.out;
  nlohmann::json messages = run.reply()["Messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]["Subject"], "cut");
  EXPECT_EQ(messages[0]["Preview"], "hello");
  ASSERT_EQ(messages[0]["Attachments"].size(), 1u);
  EXPECT_EQ(messages[0]["Attachments"][0]["FileName"], "x.pdf");
  EXPECT_EQ(messages[1]["Subject"], "broken");
  ASSERT_EQ(messages[1]["Attachments"].size(), 1u);

  // Every record can be asked for its attachments without a crash.
  for (const auto& m : messages) {
    for (std::size_t i = 0; i < m["Attachments"].size(); ++i) {
      EngineRun a = run_engine({"extract-attachment", (dir / "box").string(), m["Id"], std::to_string(i)});
      EXPECT_EQ(a.exit_code, 0) << a.out;
      // The size in the listing must equal the size on extraction, also for base64 that is cut
      // short or holds invalid characters, so both have to measure the decoded bytes in the same
      // way.
      EXPECT_EQ(a.reply()["Size"], m["Attachments"][i]["Size"]);
    }
  }
}

}  // namespace

// Forms that real mail takes and that readers get wrong: each case is a small message
// whose record (made both directly and through GMime, which must agree) or attachment
// bytes show the fault.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_runner.h"
#include "mbox_gen.h"
#include "mail/mailbox_file.h"
#include "mail/mbox_scanner.h"
#include "mail/mime_summary.h"
#include "mail/summary_pool.h"
#include "base/text_util.h"

using namespace engine_test;
using nlohmann::json;

namespace {

// Separator line that opens a message in an mbox. Tests that build a whole mailbox must put it, or
// another separator, before each message, while callers of record() pass the bare message.
const std::string kFrom = "From a@example.com Mon Jan  2 10:00:00 2023\n";

// Records of every message of `mailbox`, made both ways; a difference fails the test.
std::vector<json> records(const std::string& mailbox) {
  TempDir dir;
  write_file(dir / "box", mailbox);
  return records_both_ways(dir / "box");
}

// Runs one bare message through records() as a mailbox of its own. The count is checked with
// EXPECT because ASSERT cannot be used in a function that returns a value. With no record, an
// empty object comes back, so a caller's r["Subject"] reads as null and its comparison fails
// instead of indexing an empty vector.
json record(const std::string& message) {
  std::vector<json> r = records(kFrom + message);
  EXPECT_EQ(r.size(), 1u);
  return r.empty() ? json::object() : r[0];
}

// Decoded bytes of each attachment of a stored message.
std::vector<std::string> attachment_bytes(const std::string& message) {
  // Takes the bare message with no separator line, unlike records(). A message that does not parse
  // gives an empty list, which the callers' checks on count or contents then report.
  tamlo::MimeReader reader;
  tamlo::ParsedMessage parsed;
  std::vector<std::string> out;
  if (!reader.parse(message, parsed)) return out;
  for (const tamlo::AttachmentEntry& e : tamlo::list_attachments(parsed.get())) out.push_back(tamlo::attachment_bytes(e));
  return out;
}

// Builds a two-part message whose first part is a short text body and whose second is the part
// under test. part_headers must end with a newline, because the "\n" added after it is the blank
// line that closes the part's header. The newline before the closing boundary belongs to the
// boundary, not to the content.
std::string with_part(const std::string& part_headers, const std::string& content) {
  return "Subject: parts\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"BB\"\n\n"
         "--BB\nContent-Type: text/plain\n\nhi\n--BB\n" +
         part_headers + "\n" + content + "\n--BB--\n";
}

std::string base64(std::string_view bytes) {
  std::string out;
  tamlo::append_base64(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

}  // namespace

TEST(RealMail, Base64WithoutFinalPaddingKeepsItsLastBytes) {
  struct Case {
    const char* encoded;
    std::string bytes;
  };
  // Four Base64 characters carry three bytes, so the length of the last group decides what is
  // left. "YWJjZGU" is "YWJj" (abc) plus three characters, which hold two bytes (de); "YWJjZA"
  // leaves two characters and one byte (d). The single "Z" left in "YWJjZ" has only six bits, too
  // few for a byte, so the result stays "abc". Line breaks inside the data do not count.
  for (const Case& c : {Case{"YWJjZGU", "abcde"}, Case{"YWJjZA", "abcd"}, Case{"YWJjZA==", "abcd"},
                        Case{"YWJj\nZGVm\nZw", "abcdefg"}, Case{"YQ", "a"}, Case{"YWJj\nZGU=\n", "abcde"},
                        Case{"YWJjZ", "abc"}}) {
    SCOPED_TRACE(c.encoded);
    const std::string m = with_part("Content-Type: application/pdf; name=\"a.pdf\"\nContent-Transfer-Encoding: base64\n",
                                    c.encoded);
    json r = record(m);
    ASSERT_EQ(r["Attachments"].size(), 1u);
    // Size counts decoded bytes, not stored characters: "YWJjZGU" has seven characters but must
    // report 5.
    EXPECT_EQ(r["Attachments"][0]["Size"], c.bytes.size());
    EXPECT_EQ(attachment_bytes(m), std::vector<std::string>{c.bytes});
  }
  // A body text in Base64 without padding.
  json r = record("Subject: b\nContent-Transfer-Encoding: base64\n\nSGVsbG8gd29ybGQ\n");
  // Fifteen characters: three full groups give "Hello wor" and the last three characters give
  // "ld".
  EXPECT_EQ(r["Preview"], "Hello world");
}

TEST(RealMail, UuencodedPartsAreDecoded) {
  std::string file;
  // 37 is odd, so each 256 steps run through all byte values once, NUL and line breaks included;
  // the first bytes are 11, 48 and 85. 700 is 3 * 233 + 1, so the last three-byte group is
  // incomplete and the decoder must rely on the stored length.
  for (int i = 0; i < 700; ++i) file += static_cast<char>((i * 37 + 11) & 0xFF);
  struct Case {
    const char* encoding;
    bool strip, backquote;
  };
  // Uuencoding can write a zero value as a blank or as a backquote. Stripping is paired with the
  // blank form, where blanks at a line's end can be lost, and the decoder must still give back the
  // full 700 bytes.
  for (const Case& c : {Case{"x-uuencode", false, true}, Case{"uuencode", false, false}, Case{"x-uue", false, true},
                        Case{"x-uuencode", true, false}}) {
    SCOPED_TRACE(std::string(c.encoding) + (c.strip ? " stripped" : "") + (c.backquote ? " backquote" : " blank"));
    const std::string m = with_part(std::string("Content-Type: application/octet-stream; name=\"data.bin\"\n"
                                                "Content-Transfer-Encoding: ") + c.encoding + "\n",
                                    radevodad::testdata::uuencode("data.bin", file, c.strip, c.backquote));
    json r = record(m);
    ASSERT_EQ(r["Attachments"].size(), 1u);
    EXPECT_EQ(r["Attachments"][0]["Size"], file.size());
    const std::vector<std::string> got = attachment_bytes(m);
    ASSERT_EQ(got.size(), 1u);
    // Compared inside EXPECT_TRUE, so a mismatch does not print 700 binary bytes.
    EXPECT_TRUE(got[0] == file);
  }
}

TEST(RealMail, HeaderThatStartsWithBlanksOrIsMissingIsRead) {
  struct Case {
    const char* name;
    std::string message;
    const char* subject;
    const char* from;
    const char* preview;
  };
  // A leading line of blanks does not end the header, and an indented first line still counts as a
  // field. Text without a header becomes body from its first line. "Dear all: hello" has a colon,
  // but the blank inside "Dear all" keeps it from being a field name; a blank just before the
  // colon is another matter, as "Subject : three" in the test of dateless separators shows.
  for (const Case& c : {
           Case{"line of blanks", "   \nSubject: spaced\nFrom: a@b.example\n\nbody\n", "spaced", "a@b.example", "body"},
           Case{"line of blanks crlf", "  \t\r\nSubject: spaced\r\nFrom: a@b.example\r\n\r\nbody\r\n", "spaced",
                "a@b.example", "body"},
           Case{"first field indented", " From: x@y.example\nSubject: lead\n\nbody2\n", "lead", "x@y.example", "body2"},
           Case{"only blanks then body", "   \n\nthe text\n", "", "", "the text"},
           Case{"no header", "Hello there, no header\nsecond line\n", "", "", "Hello there, no header second line"},
           Case{"no header, colon later", "Dear all: hello\n\nmore\n", "", "", "Dear all: hello more"},
       }) {
    SCOPED_TRACE(c.name);
    json r = record(c.message);
    // A message without the field must give an empty string here, not null or a missing key.
    EXPECT_EQ(r["Subject"], c.subject);
    EXPECT_EQ(r["From"], c.from);
    EXPECT_EQ(r["Preview"], c.preview);
  }
}

TEST(RealMail, EncodedWordsDecodeWithTheirOwnBytesAndCharset) {
  struct Case {
    std::string subject;
    const char* want;
  };
  // Neighbouring words of one charset are decoded to bytes first, joined, and only then converted.
  // Each word's Base64 must be decoded apart, since "YWI=Y2Q=" read as one run ends at the first
  // padding and gives "ab". In the split case "4oI=" is E2 82 and "rA==" is AC, and only together
  // do they make the euro sign. Charset names match without regard to case, and B and Q words may
  // be mixed.
  for (const Case& c : {
           Case{"=?UTF-8?B?YWI=?= =?UTF-8?B?Y2Q=?=", "abcd"},
           Case{"=?utf-8?b?YQ==?=\n =?UTF-8?B?Yg==?= =?utf-8?Q?c?=", "abc"},
           // A character split across two words.
           Case{"=?UTF-8?B?w6k=?= =?UTF-8?B?4oI=?= =?UTF-8?B?rA==?=", "\xC3\xA9\xE2\x82\xAC"},
           Case{"=?UTF-8?Q?=C3?= =?UTF-8?Q?=A9t=C3=A9?=", "\xC3\xA9t\xC3\xA9"},
           // Words of another charset are not joined.
           Case{"=?UTF-8?B?YWI=?= =?iso-8859-1?B?/A==?=", "ab\xC3\xBC"},
           // 8-bit bytes inside an encoded word are in the word's charset.
           Case{"=?iso-8859-1?Q?M\xFCller?=", "M\xC3\xBCller"},
           Case{"Re: =?iso-8859-1?q?Gr\xFC\xDF_Gott?= again", "Re: Gr\xC3\xBC\xC3\x9F Gott again"},
           Case{"=?windows-1252?Q?\x93quoted\x94?=", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
           // Forms GMime reads right stay as they are.
           Case{"=?UTF-8?B?YWJj?= =?UTF-8?B?ZGVm?=", "abcdef"},
           Case{"plain =?UTF-8?Q?caf=C3=A9?= text", "plain caf\xC3\xA9 text"},
       }) {
    SCOPED_TRACE(c.subject);
    json r = record("Subject: " + c.subject + "\n\nb\n");
    EXPECT_EQ(r["Subject"], c.want);
  }
  // The same mend for the names of senders and recipients.
  json r = record("From: =?iso-8859-1?Q?M\xFCller?= <m@x.example>\nTo: =?UTF-8?B?YWI=?= =?UTF-8?B?Y2Q=?= <t@x.example>\n\nb\n");
  // Only the display name is decoded and joined; the address in angle brackets stays as written.
  EXPECT_EQ(r["From"], "M\xC3\xBCller <m@x.example>");
  EXPECT_EQ(r["To"], "abcd <t@x.example>");
}

TEST(RealMail, AddressWithoutValidMailboxShowsTheHeaderText) {
  struct Case {
    const char* header;
    const char* want;
  };
  // When no mailbox can be read from the value, the whole header text is shown rather than an
  // empty field or a fragment of it. Encoded words in that text are still decoded, as the
  // J\xC3\xB6rg case shows.
  for (const Case& c : {
           Case{"andy at example.com (Andy)", "andy at example.com (Andy)"},
           Case{"Big Bug bb@bug.com", "Big Bug bb@bug.com"},
           Case{"<Undisclosed-Recipient:@host;>", "<Undisclosed-Recipient:@host;>"},
           Case{"Dot..Double@x.org", "Dot..Double@x.org"},
           Case{"=?UTF-8?Q?J=C3=B6rg?= at example dot com", "J\xC3\xB6rg at example dot com"},
           // Headers that do read keep their form; blank ones stay empty.
           Case{"Alice <alice@example.com>", "Alice <alice@example.com>"},
           Case{"   ", ""},
       }) {
    SCOPED_TRACE(c.header);
    // The same value goes into both fields, so senders and recipients are held to one rule.
    json r = record(std::string("From: ") + c.header + "\nTo: " + c.header + "\nSubject: s\n\nb\n");
    EXPECT_EQ(r["From"], c.want);
    EXPECT_EQ(r["To"], c.want);
  }
}

TEST(RealMail, InvalidContentTypeIsPlainTextAndEncodedMessagesAreMessages) {
  struct Case {
    const char* content_type;
    const char* preview;
  };
  // The unusable values cover a wrong form, an empty value, a type without subtype and a subtype
  // without type. The valid "text/plain" stands beside them, as all five must give the same
  // record.
  for (const Case& c : {Case{"<html>", "hello there"}, Case{"", "hello there"}, Case{"text", "hello there"},
                        Case{"/plain", "hello there"}, Case{"text/plain", "hello there"}}) {
    SCOPED_TRACE(c.content_type);
    json r = record(std::string("Subject: x\nContent-Type: ") + c.content_type + "\n\nhello there\n");
    EXPECT_EQ(r["Preview"], c.preview);
    // A body of unreadable type must not turn into an attachment as well as, or instead of, the
    // preview.
    EXPECT_TRUE(r["Attachments"].empty());
  }
  const std::string inner = "Subject: inner one\nFrom: i@j.example\n\ninner body\n";
  std::string qp;
  // For short ASCII lines like these, quoted-printable needs only '=' escaped. The inner message
  // has none now, so qp equals it; the loop keeps qp valid if one is added.
  for (char ch : inner) qp += ch == '=' ? std::string("=3D") : std::string(1, ch);
  struct Encoded {
    const char* encoding;
    std::string content;
  };
  for (const Encoded& e : {Encoded{"base64", base64(inner)}, Encoded{"quoted-printable", qp}}) {
    SCOPED_TRACE(e.encoding);
    const std::string m = with_part(std::string("Content-Type: message/rfc822\nContent-Transfer-Encoding: ") +
                                        e.encoding + "\n",
                                    e.content);
    json r = record(m);
    ASSERT_EQ(r["Attachments"].size(), 1u);
    // The part carries no name of its own, so the file name comes from the inner Subject. For the
    // Base64 case that works only if the part is decoded before its header is read.
    EXPECT_EQ(r["Attachments"][0]["FileName"], "inner one.eml");
    const std::vector<std::string> bytes = attachment_bytes(m);
    ASSERT_EQ(bytes.size(), 1u);
    // Looks for pieces rather than the exact text, so the inner message may be written out in a
    // slightly different form.
    EXPECT_NE(bytes[0].find("Subject: inner one"), std::string::npos);
    EXPECT_NE(bytes[0].find("inner body"), std::string::npos);
  }
}

TEST(RealMail, LineBreaksInsideHeaderValuesAreUnfolded) {
  struct Case {
    std::string headers;
    const char* subject;
    const char* from;
  };
  // Breaks can come from folding or from encoded words, so they must also be removed after
  // decoding. In "a=0D=0A_b" the decoded text is "a\r\n b"; the break goes and the blank already
  // there stays, giving one blank. A break with no blank beside it becomes a blank ("a=0Ab" to "a
  // b"), and one at the end leaves nothing.
  for (const Case& c : {
           Case{"Subject: =?UTF-8?Q?a=0Ab?= c\nFrom: =?UTF-8?Q?N=0Dam?= <n@m.example>\n", "a b c", "N am <n@m.example>"},
           Case{"Subject: =?UTF-8?Q?a=0D=0A_b?=\nFrom: n@m.example\n", "a b", "n@m.example"},
           Case{"Subject: one\r\n two\nFrom: n@m.example\n", "one two", "n@m.example"},
           Case{"Subject: =?UTF-8?Q?end=0A?=\nFrom: n@m.example\n", "end", "n@m.example"},
       }) {
    SCOPED_TRACE(c.headers);
    json r = record(c.headers + "\nbody\n");
    EXPECT_EQ(r["Subject"], c.subject);
    EXPECT_EQ(r["From"], c.from);
  }
}

TEST(RealMail, InternationalDomainsShowAsStoredInBothReaders) {
  // Punycode stays punycode whether or not the message takes the direct path (an
  // encoded subject sends it through GMime).
  for (const char* subject : {"plain", "=?UTF-8?B?w6k=?="}) {
    SCOPED_TRACE(subject);
    json r = record(std::string("From: a@xn--pypal-4ve.com\nTo: Bob <b@xn--bcher-kva.example>\nSubject: ") + subject +
                    "\n\nb\n");
    EXPECT_EQ(r["From"], "a@xn--pypal-4ve.com");
    EXPECT_EQ(r["To"], "Bob <b@xn--bcher-kva.example>");
    // Upper-case letters in the domain must survive too, so neither reader may lower them while
    // handling the address.
    r = record(std::string("From: a@XN--PYPAL-4VE.Com\nSubject: ") + subject + "\n\nb\n");
    EXPECT_EQ(r["From"], "a@XN--PYPAL-4VE.Com");
  }
  // Labels that are no valid punycode, or too long for a domain, show as stored too.
  for (const std::string& domain : {std::string("exam") + std::string(150, 'X') + "ple.xn--com", std::string("xn--"),
                                    std::string("a.xn--zz.example"), std::string("xn--pypal-4ve.") + std::string(70, 'w')}) {
    // A domain label may have at most 63 characters; the first domain has one of 157 and the last
    // one of 70. The other two hold an "xn--" label with nothing, or nothing valid, after it.
    SCOPED_TRACE(domain);
    for (const char* subject : {"plain", "=?UTF-8?B?w6k=?="}) {
      json r = record("From: Bob Example <bob@" + domain + ">\nSubject: " + subject + "\n\nb\n");
      EXPECT_EQ(r["From"], "Bob Example <bob@" + domain + ">");
    }
  }
  // A domain stored in UTF-8 shows as stored too.
  json r = record("From: a@b\xC3\xBC" "cher.example\nSubject: =?UTF-8?B?w6k=?=\n\nb\n");
  // The literal is split after \xBC because the 'c' of "cher" is a hex digit and would otherwise
  // be taken into the escape.
  EXPECT_EQ(r["From"], "a@b\xC3\xBC" "cher.example");
}

TEST(RealMail, DatelessFromLinesSplitMessagesWithTheirHeaders) {
  // Neither inner separator has a date or a blank line before it, yet each must start a new
  // message, since a header line follows. The third message also has a blank between "Subject" and
  // its colon, which must still read as the Subject field.
  const std::string box = kFrom + "Subject: one\n\nbody one\nFrom - \nSubject: two\n\nbody two\n" +
                          "From 1234@xxx\nSubject : three\n\nbody three\n";
  std::vector<json> r = records(box);
  // Fatal on a wrong count, because the lines below index three records.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["Subject"], "one");
  EXPECT_EQ(r[0]["Preview"], "body one");
  EXPECT_EQ(r[1]["Subject"], "two");
  EXPECT_EQ(r[2]["Subject"], "three");
  EXPECT_EQ(r[2]["Preview"], "body three");
}

TEST(RealMail, DecodersOnTheirOwn) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The rule for one break: dropped when a blank or tab stands beside it, which is kept
  // ("a\r\n\tb" keeps its tab); replaced by a blank between two other characters; dropped at
  // either end of the text.
  for (const Case& c : {Case{"a\nb", "a b"}, Case{"a\n b", "a b"}, Case{"a\r\n\tb", "a\tb"}, Case{"\na\n", "a"},
                        Case{"a \nb", "a b"}, Case{"plain", "plain"}}) {
    // Copied because unfold_line_breaks changes its argument in place.
    std::string t = c.text;
    tamlo::unfold_line_breaks(t);
    EXPECT_EQ(t, c.want) << c.text;
  }
  // Base64: the padding that completes a quantum ends the data; a '=' that completes
  // none is passed over; a last quantum without padding still gives its bytes.
  for (const Case& c : {Case{"YWI=Y2Q=ZQ", "ab"}, Case{"YWJj\nZA==\nZGVm\n", "abcd"}, Case{"YW=Jj", "abc"},
                        Case{"YWJjZA", "abcd"}, Case{"YWJjZA=", "abcd"}, Case{"YQ==", "a"}, Case{"Y", ""}}) {
    // In "YWI=Y2Q=ZQ" the first '=' completes the group "YWI=", so decoding stops at "ab". In
    // "YW=Jj" the '=' comes third with no second '=' after it, so it is skipped and "YWJj" gives
    // "abc".
    std::string out;
    tamlo::append_base64_decoded(out, c.text);
    EXPECT_EQ(out, c.want) << c.text;
  }
  // Previews: blanks (no-break spaces too) become one, cut after a number of characters.
  struct Preview {
    const char* text;
    std::size_t max;
    const char* want;
  };
  // The limit counts characters, not bytes: "ab\xE2\x82\xAC" "cd" cut at 4 keeps six bytes. A byte
  // that is not valid UTF-8 counts as one character and is kept. A blank left at the end by the
  // cut is dropped, so "abc def" at 4 gives "abc", not "abc ".
  for (const Preview& c : {Preview{"  one   two\n\tthree ", 200, "one two three"}, Preview{"abcdef", 4, "abcd"},
                           Preview{"abc def", 4, "abc"}, Preview{"abc def", 5, "abc d"}, Preview{"ab\xC2\xA0" "cd", 9, "ab cd"},
                           Preview{"caf\xC3\xA9 ok", 5, "caf\xC3\xA9"}, Preview{"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
                           Preview{"ab\xE2\x82\xAC" "cd", 4, "ab\xE2\x82\xAC" "c"}, Preview{"a\xFF" "bc", 3, "a\xFF" "b"},
                           Preview{"", 10, ""}, Preview{"   ", 10, ""}}) {
    EXPECT_EQ(tamlo::make_preview(c.text, c.max), c.want) << c.text << " / " << c.max;
  }
}

TEST(RealMail, OddlyFormedMessagesAreKeptInEveryFormat) {
  TempDir dir;
  // Five messages: an ordinary one, one with a line of blanks first, one with an indented first
  // field, one with no header, and one with a blank before the Subject colon plus encoded words to
  // join. The count of 5 expected below must follow any change here.
  const std::string box = kFrom + "Subject: ordinary\nFrom: a@b.example\n\nbody\n\n" + kFrom +
                          "   \nSubject: spaced\nFrom: a@b.example\n\nbody\n\n" + kFrom +
                          " From: x@y.example\nSubject: lead\n\nbody\n\n" + kFrom + "No header at all\nsecond line\n\n" +
                          kFrom + "Subject : =?UTF-8?B?YWI=?= =?UTF-8?B?Y2Q=?=\nFrom: z@y.example\n\nbody\n";
  write_file(dir / "box.mbox", box);
  // Checkpoints go to this test's own application-data folder.
  const char* old_appdata = std::getenv("APPDATA");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards old_appdata
  // only tells whether the variable was set.
  const std::string saved = old_appdata ? old_appdata : "";
  setenv("APPDATA", (dir / "appdata").c_str(), 1);
  for (const char* format : {"HTML", "CSV", "MSG", "PST", "PDF", "EML"}) {
    SCOPED_TRACE(format);
    // Each format writes to its own folder, so no run meets the output of another.
    const std::filesystem::path out = dir / (std::string("out-") + format);
    // The pause file named here is one this test never creates.
    EngineRun run = run_engine({"convert", (dir / "box.mbox").string(), format, out.string(), "all", "--pause-file",
                                (dir / "no-pause").string()});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    json reply = run.reply();
    EXPECT_EQ(reply["TotalConverted"], 5) << run.out;
    EXPECT_EQ(reply["Success"], true) << run.out;
    // A message that is counted as converted but also reported as an error fails here.
    EXPECT_EQ(reply["Errors"].size(), 0u) << run.out;
    if (std::string(format) == "CSV") {
      // The export is searched for values that depend on the odd forms being read: "abcd" appears
      // only if the two encoded words are decoded and joined.
      const std::string csv = read_file(out / "box.csv");
      for (const char* s : {"spaced", "lead", "x@y.example", "abcd", "z@y.example"})
        EXPECT_NE(csv.find(s), std::string::npos) << s << "\n" << csv;
    }
  }
  // An unset variable is not the same as an empty one, so the two cases are put back differently.
  if (old_appdata) setenv("APPDATA", saved.c_str(), 1);
  else unsetenv("APPDATA");
}

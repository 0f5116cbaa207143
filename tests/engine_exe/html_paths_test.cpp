// HTML pages are the same whichever way a message is read: plainly formed
// messages without attachments skip GMime's parse, and long plain texts are
// decoded block by block straight into the page. Each page must be byte for
// byte the one the full parse with the whole text gives.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "convert/format_writer.h"
#include "mail/message_view.h"
#include "convert/output_folder.h"
#include "engine_runner.h"
#include "mbox_gen.h"
#include "mail/mime_summary.h"
#include "varied_mail.h"

namespace td = radevodad::testdata;
namespace fs = std::filesystem;
namespace cv = tamlo::convert;
using namespace engine_test;

namespace {

// Maps the path of each regular file under dir, relative to dir, to its contents. The map is
// sorted by path, so two trees holding the same files can be walked side by side.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // A missing folder gives an empty map instead of an exception from the iterator; callers check
  // the number of files, so it still shows up as a failure.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
  return out;
}

// Ends right after a header line, without the blank line, so more headers can be appended.
// MIME-Version stands last so that substr up to "MIME" drops it for the multipart bodies, which
// bring their own.
const std::string kHead = "From: Ann <ann@x.org>\nTo: b@y.org, \"C, D\" <c@y.org>\nCc: e@z.org\nSubject: Hello\n"
                          "Date: Mon, 02 Jan 2023 10:00:00 +0000\nMessage-ID: <m1@x.org>\nMIME-Version: 1.0\n";

// Does not encode anything: content must already be in the charset and transfer encoding that the
// two headers name, hence the in_charset, qp_of and base64_mime calls around the arguments.
std::string typed(const std::string& type, const std::string& encoding, const std::string& content) {
  return kHead + "Content-Type: " + type + "\nContent-Transfer-Encoding: " + encoding + "\n\n" + content;
}

struct Form {
  std::string name;
  std::string stored;  // as the mailbox holds it, without the From_ line
  bool direct;         // read without the parse
};

std::vector<Form> forms() {
  const std::string html = "<html><head><style>p{color:red}</style><script>alert(1)</script></head><body>"
                           "<p onclick=\"x()\">Caf\xC3\xA9 &amp; <b>bold</b> \"q\" &lt;tag&gt;</p>"
                           "<a href=\"https://example.com/?a=1&b=2\">link</a><img src=\"cid:pic@x\">"
                           "<iframe src=\"https://e.com\"></iframe><form><input></form></body></html>\n";
  // Begins with headers, not with a body, so it is appended straight to the cut-off kHead. The
  // same holds for related and alternative below.
  const std::string mixed = "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\n"
                            "Content-Type: text/plain\n\nSee the file.\n--b1\nContent-Type: application/pdf\n"
                            "Content-Disposition: attachment; filename=\"r.pdf\"\nContent-Transfer-Encoding: base64\n\n" +
                            td::base64_mime("%PDF-1.4 fake") + "--b1--\n";
  const std::string related = "MIME-Version: 1.0\nContent-Type: multipart/related; boundary=r\n\n--r\n"
                              "Content-Type: text/html\n\n<p>pic <img src=\"cid:pic@x\"></p>\n--r\n"
                              "Content-Type: image/png\nContent-ID: <pic@x>\nContent-Transfer-Encoding: base64\n\n" +
                              td::base64_mime("PNGDATA") + "--r--\n";
  // The boundary contains a space, so it has to be quoted. Each part has its own charset and
  // transfer encoding, and the preamble before the first boundary belongs to neither part.
  const std::string alternative = "MIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=\"a b\"\n\n"
                                  "preamble\n--a b\nContent-Type: text/plain; charset=KOI8-R\n"
                                  "Content-Transfer-Encoding: base64\n\n" +
                                  td::base64_mime(in_charset("Привет\n", "KOI8-R")) +
                                  "--a b\nContent-Type: text/html; charset=\"windows-1251\"\n"
                                  "Content-Transfer-Encoding: quoted-printable\n\n" +
                                  qp_of(in_charset("<p>Привет &amp; мир</p>\n", "windows-1251")) + "--a b--\n";
  // The last value of each entry is compared with what the builder really did, so a change in
  // which messages skip the parse must be matched here. The entry with a NUL passes its length,
  // 16, because a plain literal would end at the NUL: 10 bytes of subject line, two line feeds,
  // then a, NUL, b and a line feed.
  std::vector<Form> out = {
      {"no Content-Type", "From: a@x.org\nSubject: s\n\nplain & <simple>\n", true},
      {"special characters", typed("text/plain; charset=utf-8", "8bit", "a & b < c > d \"e\" 'f' \xE2\x82\xAC\n\n\n"),
       true},
      {"quoted-printable", typed("text/plain; charset=UTF-8", "quoted-printable", qp_of("Gr\xC3\xBC\xC3\x9F" "e = x\n")),
       true},
      {"Base64", typed("text/plain; charset=\"utf-8\"", "base64", td::base64_mime("Line one\nLine <two>\n")), true},
      {"7bit, upper case", typed("TEXT/PLAIN; CHARSET=US-ASCII", "7BIT", "Upper\n"), true},
      {"format=flowed", typed("text/plain; charset=utf-8; format=flowed; delsp=yes", "8bit", "soft \nbreak\n"), true},
      {"HTML body", typed("text/html; charset=utf-8", "8bit", html), true},
      {"HTML body in quoted-printable", typed("text/html; charset=windows-1252", "quoted-printable",
                                              qp_of(in_charset("<p>5€ – “quoted”…</p>\n", "windows-1252"))),
       true},
      {"text and HTML in two charsets", kHead.substr(0, kHead.find("MIME")) + alternative, true},
      {"encoded words", "From: =?UTF-8?Q?J=C3=B6rg?= <j@x.org>\nTo: =?ISO-8859-1?B?" + td::base64("M\xFCller") +
                            "?= <m@y.org>\nSubject: =?UTF-8?B?R3LDvA==?=\n =?UTF-8?B?w59l?= und\n =?ISO-8859-1?Q?K=F6ln?="
                            "\nDate: Tue, 3 Jan 2023 23:59:59 -0800\n\nbody\n",
       true},
      {"encoded word of an unknown charset", "Subject: =?x-none?Q?caf=E9?=\nFrom: a@x.org\n\nbody\n", true},
      {"folded headers", "From: Ann\n Example <ann@x.org>\nTo: b@y.org,\n\tc@y.org\nSubject: a long\n  folded subject\n"
                         "Content-Type: text/plain;\n charset=\"iso-8859-1\"\nContent-Transfer-Encoding:\n 8bit\n\n" +
                             in_charset("Grüße\n", "ISO-8859-1"),
       true},
      {"no subject", "From: a@x.org\nDate: Mon, 02 Jan 2023 10:00:00 +0000\n\nbody\n", true},
      {"no sender, no date", "Subject: only\n\nbody\n", true},
      {"odd date", "Subject: d\nDate: yesterday at noon\n\nbody\n", true},
      {"group and comment", "From: Team: a@x.org, b@x.org;\nTo: c@y.org (Carl)\nSubject: g\n\nbody\n", true},
      {"subject with markup", "Subject: <script>x</script> & \"y\"\n\nbody\n", true},
      {"body refers to a missing cid", typed("text/html", "7bit", "<img src=\"cid:none@x\"><p>x</p>\n"), true},
      {"mboxrd quoted From", "Subject: q\n\n>From here\n>>From there\nFrom: not a header\n", true},
      {"text/enriched", typed("text/enriched", "7bit", "<bold>x</bold>\n"), true},
      {"Content-Type without subtype", typed("text", "7bit", "what\n"), false},
      {"Content-Type that is markup", typed("<html>", "7bit", "what\n"), false},
      {"trailing semicolon", typed("text/plain;", "7bit", "semi\n"), false},
      {"unknown transfer encoding", typed("text/plain", "x-uuencode", "begin 644 a\nend\n"), false},
      {"unknown body charset", typed("text/plain; charset=x-no-such", "8bit", "caf\xE9\n"), false},
      {"byte outside the charset", typed("text/plain; charset=Shift_JIS", "8bit", "\xFF\xFFx\n"), false},
      {"Base64 with stray characters", typed("text/plain", "base64", "SGVsbG8*gd29y\nbGQ=\n"), false},
      {"empty body", kHead + "\n", false},
      {"NUL in the body", std::string("Subject: n\n\na\0b\n", 16), false},
      {"8-bit subject", "Subject: Caf\xC3\xA9\n\nbody\n", false},
      {"CR LF line ends", "Subject: crlf\r\nFrom: a@x.org\r\n\r\nline one\r\nline two\r\n", false},
      {"attachment", kHead.substr(0, kHead.find("MIME")) + mixed, false},
      {"picture by cid", kHead.substr(0, kHead.find("MIME")) + related, false},
      {"own Content-ID", typed("text/html", "7bit", "<img src=\"cid:self@x\">\n").insert(kHead.size(),
                                                                                       "Content-ID: <self@x>\n"),
       false},
      {"attached message", "Subject: fw\nContent-Type: message/rfc822\n\nSubject: inner\n\ninner body\n", false},
      {"application body", typed("application/octet-stream", "base64", td::base64_mime("bytes")), true},
      {"image body with a name", typed("image/png; name=\"a.png\"", "base64", td::base64_mime("PNG")), false},
  };
  // Paired by index with texts. The loop runs over the size of charsets, so both arrays need the
  // same number of entries, and each text must be expressible in its charset: the euro sign, for
  // one, exists in ISO-8859-15 but not in ISO-8859-1.
  const char* charsets[] = {"ISO-8859-1", "ISO-8859-2", "ISO-8859-15", "windows-1251", "windows-1252", "KOI8-R",
                            "Shift_JIS",  "GB2312",     "Big5",        "EUC-KR",       "ISO-2022-JP"};
  const char* texts[] = {"Déjà vu à Noël", "Zażółć gęślą", "L'œuvre 5 €", "Отчёт за квартал", "Zoë’s café",
                         "Широкая",        "日本語のテキスト", "你好世界", "這是測試",     "안녕하세요", "明日の打ち合わせ"};
  for (std::size_t i = 0; i < std::size(charsets); ++i) {
    const std::string bytes = in_charset(std::string(texts[i]) + " <&>\nSecond line\n", charsets[i]);
    // The bare text is converted on its own rather than cut out of bytes, because an encoded word
    // must be complete in itself; in ISO-2022-JP that includes the escape sequences that switch
    // character sets.
    const std::string word = "=?" + std::string(charsets[i]) + "?B?" + td::base64(in_charset(texts[i], charsets[i])) + "?=";
    const std::string type = "text/plain; charset=" + std::string(charsets[i]);
    out.push_back({std::string(charsets[i]) + " 8bit", typed(type, "8bit", bytes), true});
    out.push_back({std::string(charsets[i]) + " quoted-printable", typed(type, "quoted-printable", qp_of(bytes)), true});
    // The same encoded word serves as the end of the subject and as the sender's display name, so
    // decoding is tried in both kinds of header.
    out.push_back({std::string(charsets[i]) + " Base64 with encoded subject",
                   "Subject: Re: " + word + "\nFrom: " + word + " <a@x.org>\nContent-Type: " + type +
                       "\nContent-Transfer-Encoding: base64\n\n" + td::base64_mime(bytes),
                   true});
    out.push_back({std::string(charsets[i]) + " HTML",
                   typed("text/html; charset=\"" + std::string(charsets[i]) + "\"", "8bit",
                         in_charset("<p>" + std::string(texts[i]) + "</p>\n", charsets[i])),
                   true});
  }
  return out;
}

// How the new paths read a message.
struct Read {
  // Taken from view.mime being null once the message is built.
  bool direct = false;     // without the parse
  bool long_text = false;  // its plain text left in its part
};

// Writes one page per message through the HTML writer into `dir`, the old way
// (every message parsed, texts decoded whole) or the new.
std::vector<Read> write_pages(const std::vector<std::string>& stored, const fs::path& dir, bool new_paths) {
  // Pages go into "out" and the journal beside it, so a tree of "out" holds no journal file that
  // could upset the comparison.
  fs::create_directories(dir / "out");
  cv::ConvertOptions options;
  cv::OutputFolder out(dir / "out", options);
  std::string error;
  // EXPECT is used throughout this function because ASSERT can only return from a void function. A
  // failed step is recorded and the run goes on.
  EXPECT_TRUE(out.start_journal(dir / "journal", error)) << error;
  std::unique_ptr<cv::FormatWriter> writer = cv::make_writer("HTML");
  cv::MessageViewBuilder builder;
  // Both settings come from the writer and must be in place before the first build. Without
  // new_paths the builder keeps its defaults, which is what makes that run the reference.
  if (new_paths) {
    builder.direct_bodies = !writer->needs_parts();
    builder.long_text_limit = writer->long_text_limit();
  }
  cv::FolderInfo folder{"root", "box", "box", static_cast<std::int64_t>(stored.size())};
  EXPECT_TRUE(writer->begin_folder(folder, out, error)) << error;
  std::vector<Read> read;
  // One view is refilled for every message, so whatever is needed from it must be read before the
  // next build.
  cv::MessageView view;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    std::string why;
    EXPECT_TRUE(builder.build(stored[i], "From a@x.org Mon Jan  2 10:00:00 2023", true, false, view, why)) << why;
    view.index_in_folder = static_cast<std::int64_t>(i);
    // Pushed even when the build failed, so entry i of the result still belongs to message i.
    read.push_back({view.mime == nullptr, view.long_text != nullptr});
    const cv::WriteOutcome outcome = writer->write_message(view, folder, out);
    EXPECT_FALSE(outcome.is_fatal()) << outcome.text;
  }
  // Closing runs from the inside out: the folder, then the writer, then the output folder. The
  // journal is removed only after settle has reported.
  EXPECT_TRUE(writer->end_folder(folder, out, error)) << error;
  EXPECT_TRUE(writer->finish(out, error)) << error;
  EXPECT_TRUE(out.settle(error)) << error;
  out.remove_journal();
  return read;
}

// Pages written both ways, compared file by file; gives how the new way read each.
std::vector<Read> expect_same_pages(const std::vector<std::string>& stored) {
  // Both runs write below one temporary folder, each in its own subfolder, so neither can
  // overwrite the other's pages.
  TempDir dir;
  write_pages(stored, dir / "full", false);
  std::vector<Read> read = write_pages(stored, dir / "new", true);
  const auto full = tree(dir / "full" / "out"), fresh = tree(dir / "new" / "out");
  // Guards against a hollow success: two empty trees would compare as equal.
  EXPECT_GE(full.size(), stored.size());  // pages, and the attachments saved beside them
  EXPECT_EQ(fresh.size(), full.size());
  std::size_t differing = 0;
  // Walking in step works because both maps are sorted by path. If one side has an extra file, the
  // pairs shift from there on and the path check fails along with the size check above.
  for (auto a = full.begin(), b = fresh.begin(); a != full.end() && b != fresh.end(); ++a, ++b) {
    EXPECT_EQ(a->first, b->first);
    // The counter grows only when contents differ, and goes on past five although printing stops:
    // with seven differing pages, five are shown and the final check reports 7.
    if (a->second != b->second && ++differing <= 5)
      ADD_FAILURE() << a->first << "\n--- full parse:\n" << a->second << "\n--- now:\n" << b->second;
  }
  EXPECT_EQ(differing, 0u);
  return read;
}

}  // namespace

TEST(HtmlPaths, PagesOfEveryFormMatchTheFullParse) {
  tamlo::mime_init();
  const std::vector<Form> all = forms();
  std::vector<std::string> stored;
  // Escaping adds to quoting already present: under the mboxrd rule a line ">From here" is stored
  // as ">>From here".
  for (const Form& f : all) stored.push_back(td::mboxrd_escape(f.stored));
  const std::vector<Read> read = expect_same_pages(stored);
  // Must stop the test here, since the loop below indexes read by the positions of all.
  ASSERT_EQ(read.size(), all.size());
  // Equal pages alone would not show that the parse was skipped, since a builder that parsed
  // everything would pass too. This checks the path taken.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(read[i].direct, all[i].direct) << all[i].name;
}

TEST(HtmlPaths, PagesOfVariedMailMatchTheFullParse) {
  tamlo::mime_init();
  std::vector<std::string> stored;
  for (const std::string& m : varied_messages(1500)) stored.push_back(td::mboxrd_escape(m));
  const std::vector<Read> read = expect_same_pages(stored);
  const auto direct = std::count_if(read.begin(), read.end(), [](const Read& r) { return r.direct; });
  // The comparison means something only if many take the direct path, and many do not.
  EXPECT_GT(direct, static_cast<long>(stored.size() / 6));
  // For 1500 messages the two limits are 250 and 1250, both exclusive.
  EXPECT_LT(direct, static_cast<long>(stored.size() * 5 / 6));
}

TEST(HtmlPaths, LongPlainTextsDecodedInBlocksGiveTheSamePage) {
  tamlo::mime_init();
  std::string text;
  // Runs until the text reaches 1,572,864 bytes (1.5 MiB); i only numbers the lines. The literal
  // is split before the "e" because a hex escape takes every hex digit that follows, so "\x9Fe"
  // would be read as one escape.
  for (int i = 0; text.size() < (3u << 20) / 2; ++i)
    text += "Line " + std::to_string(i) + ": a & b < c > \"d\" Gr\xC3\xBC\xC3\x9F" "e\n";
  // The same characters in fewer bytes: the two non-ASCII letters in each line take one byte
  // instead of two.
  const std::string latin = in_charset(text, "ISO-8859-1");
  // Order matters: the check at the end expects long text in every entry but the last, so a new
  // long case belongs before the short one.
  const std::vector<std::string> stored = {
      typed("text/plain; charset=utf-8", "8bit", text),
      typed("text/plain; charset=utf-8", "base64", td::base64_mime(text)),
      typed("text/plain; charset=iso-8859-1", "quoted-printable", qp_of(latin)),
      typed("text/plain; charset=iso-8859-1", "8bit", latin),
      // A long text beside an HTML body: the page shows the HTML.
      "MIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\n" + text +
          "\n--b\nContent-Type: text/html\n\n<p>short</p>\n--b--\n",
      // Short ones stay whole.
      typed("text/plain; charset=utf-8", "base64", td::base64_mime("short\n")),
  };
  const std::vector<Read> read = expect_same_pages(stored);
  ASSERT_EQ(read.size(), stored.size());
  // With six messages, indexes 0 to 4 must be left in their part and index 5 must not. The
  // multipart one counts as long although its page shows the HTML.
  for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(read[i].long_text, i + 1 < stored.size()) << i;
}

// Compares with an expected text built here, not with the full parse, so an escaping mistake
// common to both ways of reading would also be found.
TEST(HtmlPaths, EveryCharacterToEscapeIsEscapedWhereverItFalls) {
  tamlo::mime_init();
  // Each of the four at every offset of a 40-byte window, alone and in runs, so
  // that every position within a block of the scan is met.
  std::string text, want;
  for (const char c : std::string("&<>\"")) {
    for (std::size_t at = 0; at < 40; ++at) {
      for (std::size_t run : {1, 2, 17}) {
        std::string line(40, 'x');
        // The run is clipped at the end of the line and replaces as many characters as it inserts,
        // so the line stays 40 long: at offset 38 a run of 17 becomes 2. With the line feed each
        // line has 41 bytes, an odd number, so line starts pass through every position of a block
        // whose size is a power of two.
        line.replace(at, std::min(run, line.size() - at), std::min(run, line.size() - at), c);
        line += "\n";
        text += line;
      }
    }
  }
  // Ends on a character to escape with no line feed after it, so the last byte of the input is
  // covered too.
  text += "tail&";
  for (char c : text) {
    // Each input character is looked at once, so the ampersand of an added entity is not escaped
    // again: "<" gives "&lt;", not "&amp;lt;".
    switch (c) {
      case '&': want += "&amp;"; break;
      case '<': want += "&lt;"; break;
      case '>': want += "&gt;"; break;
      case '"': want += "&quot;"; break;
      default: want += c;
    }
  }
  TempDir dir;
  write_pages({typed("text/plain; charset=utf-8", "8bit", text)}, dir.path(), true);
  const auto pages = tree(dir / "out");
  // Has to be an ASSERT, because begin() of an empty map must not be dereferenced below.
  ASSERT_EQ(pages.size(), 1u);
  const std::string& page = pages.begin()->second;
  const std::string open = "<pre class=\"plain-body\" dir=\"auto\">";
  const std::size_t at = page.find(open);
  ASSERT_NE(at, std::string::npos);
  // The first "</pre>" after the opening tag is the real end, since every "<" of the text itself
  // should appear as "&lt;".
  const std::size_t end = page.find("</pre>", at);
  ASSERT_NE(end, std::string::npos);
  // The match is exact, so a line feed added before the closing tag would fail it. Comparing
  // inside EXPECT_TRUE keeps a failure from printing both long texts.
  EXPECT_TRUE(page.substr(at + open.size(), end - at - open.size()) == want);
}

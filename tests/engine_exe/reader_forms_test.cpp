// Forms of real-world mail that the readers once read wrongly, each followed end to
// end: the record (read directly and through GMime alike), the exports (CSV rows, EML
// names, attachment files) and the send path (a Thunderbird profile on disk).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <cctype>
#include <algorithm>
#include <string>
#include <vector>

#include "engine_runner.h"
#include "mbox_gen.h"

namespace td = radevodad::testdata;
namespace fs = std::filesystem;
using namespace engine_test;

namespace {

// The separator line write_box puts before a message to make the file an mbox.
const std::string kFromLine = "From sender@example.com Mon Jan  2 10:00:00 2023\n";

// A message with the given header lines (Date added) and body.
std::string message(const std::string& headers, const std::string& body) {
  // The headers come without a final line break, which is added here; one already there would
  // leave an empty line and end the header before Date. The fixed UTC date gives the EML names a
  // known prefix.
  return headers + "\nDate: Mon, 02 Jan 2023 10:00:00 +0000\nMIME-Version: 1.0\n\n" + body;
}

fs::path write_box(const TempDir& dir, const std::vector<std::string>& messages) {
  std::string bytes;
  // Leaves an empty line between a message and the next separator: a text ending in a line break
  // gets one more, others get two.
  for (const std::string& m : messages) bytes += kFromLine + m + (m.ends_with("\n") ? "\n" : "\n\n");
  const fs::path box = dir / "forms.mbox";
  write_file(box, bytes);
  return box;
}

// The message records as the engine's extract command reports them. A failing exit code is
// reported with EXPECT because ASSERT cannot be used in a function that returns a value.
nlohmann::json records_of(const fs::path& box) {
  EngineRun run = run_engine({"extract", box.string(), "root"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.reply()["Messages"];
}

// Each message's record read directly and through GMime: the same text.
void expect_readers_agree(const fs::path& box) { EXPECT_FALSE(records_both_ways(box).empty()); }

// APPDATA in the test's folder for the engine's checkpoints and logs.
class ScopedAppData {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. The
  // engine gets a subfolder, so what it writes there stays apart from the mailbox and the outputs.
  explicit ScopedAppData(const fs::path& dir) {
    if (const char* v = std::getenv("APPDATA")) old_ = v;
    setenv("APPDATA", (dir / "appdata").c_str(), 1);
  }
  ~ScopedAppData() {
    if (old_) setenv("APPDATA", old_->c_str(), 1);
    else unsetenv("APPDATA");
  }

 private:
  std::optional<std::string> old_;
};

// Converts all messages of the box into `out` and gives the engine's reply. The pause file is a
// path that is not there, and extra flags follow the fixed arguments.
nlohmann::json convert(const fs::path& box, const std::string& format, const fs::path& out,
                       std::vector<std::string> flags = {}) {
  std::vector<std::string> args{"convert", box.string(), format, out.string(), "all", "--pause-file",
                                "/nonexistent/pause"};
  args.insert(args.end(), flags.begin(), flags.end());
  EngineRun run = run_engine(args);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  return run.reply();
}

// Rows of the one CSV file below `out`, header row left out (RFC 4180 quoting).
std::vector<std::vector<std::string>> csv_rows(const fs::path& out) {
  // Reads character by character with one bit of state, `quoted`: inside quotes, commas and line
  // breaks belong to the field. The text needs at least a header row ending in CRLF, since two
  // rows are dropped at the end.
  std::string text;
  for (const auto& e : fs::recursive_directory_iterator(out))
    if (e.path().extension() == ".csv") text = read_file(e.path());
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // A doubled quote inside a quoted field stands for one quote, and the index skips the
      // second: "a ""b""" gives a "b". A single quote closes the field.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += '"', ++i;
      else if (c == '"') quoted = false;
      else field += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(std::move(field));
      // A moved-from string has no specified content, so it is cleared before the next field is
      // gathered.
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.back().push_back(std::move(field));
      field.clear();
      rows.emplace_back();
      ++i;
    } else {
      field += c;
    }
  }
  // Each row end opened a new row, so the last one is empty and goes, and then the header row.
  rows.pop_back();  // after the last row's line end
  rows.erase(rows.begin());
  return rows;
}

// Names of the files below `dir` with `extension`, sorted.
std::vector<std::string> names_of(const fs::path& dir, const std::string& extension) {
  // Gives file names without folders, so equal names in two folders both appear. Sorting makes the
  // result independent of the directory order, but it is not the order of the messages.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == extension) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Counted from zero, as csv_rows gives the fields.
constexpr int kSubject = 4, kFrom = 1, kAttachments = 6;  // CSV columns

// The subject as it appears in an EML name: "no-date_" dropped (the messages are UTC
// 2023-01-02 10:00:00) and the extension.
std::string subject_of_eml_name(const std::string& name) {
  // The prefix is 20 characters and ".eml" is 4, so "2023-01-02_10-00-00_Bob.eml" gives "Bob". The
  // name must be at least those 24 characters long, or the subtraction would wrap.
  const std::string prefix = "2023-01-02_10-00-00_";
  return name.substr(prefix.size(), name.size() - prefix.size() - 4);
}

// An encoded word "=?label?Q?...?=" of `bytes`: letters and digits as they are, the rest escaped.
std::string q_word(const std::string& label, const std::string& bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "=?" + label + "?Q?";
  // The unsigned type keeps isalnum within its valid range and makes c >> 4 an index from 0 to 15.
  // The byte 0xFC becomes "=FC" and a space "=20". The test for 0x80 keeps bytes a locale may call
  // letters escaped.
  for (unsigned char c : bytes) {
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '=';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + "?=";
}

// -----------------------------------------------------------------------------------

TEST(ReaderForms, CharsetLabelsOfEverySpellingReadTheSameEverywhere) {
  // A case is one label spelling, the charset its bytes are really made in, and the text that must
  // come out. The two names can differ on purpose, as with us-ascii over UTF-8 bytes.
  struct Case {
    const char* label;      // as the message writes it
    const char* converter;  // the bytes made with iconv
    const char* text;
  };
  const Case cases[] = {
      {"koi8_r", "KOI8-R", "Привет из Москвы"},
      {"csKOI8R", "KOI8-R", "Доброе утро"},
      {"ISO8859-5", "ISO-8859-5", "Пример текста"},
      {"iso_8859-5", "ISO-8859-5", "Ещё пример"},
      {"utf8", "UTF-8", "Grüße ✓"},
      {"UTF_8", "UTF-8", "Köln ✓"},
      {"cp1251", "CP1251", "Отчёт за квартал"},
      {"x-cp1251", "CP1251", "Счёт"},
      {"windows1251", "CP1251", "Письмо"},
      {"x-mac-cyrillic", "MAC-CYRILLIC", "Привет"},
      {"x-mac-roman", "MACINTOSH", "Café ∞"},
      {"macintosh", "MACINTOSH", "Crème ≠"},
      {"ibm866", "IBM866", "Тест"},
      {"ks_c_5601-1987", "CP949", "안녕하세요"},
      {"tis-620", "CP874", "สวัสดี"},
      {"iso-8859-8-i", "ISO-8859-8", "שלום"},
      {"gb_2312", "GB18030", "你好世界"},
      {"x-gbk", "GB18030", "请审阅"},
      // Latin-1 and ASCII labels as mail programs read them: windows-1252.
      {"iso-8859-1", "CP1252", "It’s “quoted” – 5 €"},
      {"latin1", "CP1252", "“Grüße” …"},
      {"ISO_8859-1", "CP1252", "a – b"},
      {"us-ascii", "CP1252", "don’t"},
      // ASCII labels over UTF-8 text: the text as it is.
      {"us-ascii", "UTF-8", "café €"},
  };
  TempDir dir;
  ScopedAppData app(dir.path());
  std::vector<std::string> messages;
  // A case makes two messages, so message i belongs to case i / 2. The first has a Base64 subject
  // and raw bytes as its body, the second a Q-encoded subject and a quoted-printable body, so the
  // label is met in both header and body through different decoders.
  for (const Case& c : cases) {
    const std::string bytes = in_charset(c.text, c.converter);
    messages.push_back(message("From: a@x.org\nTo: b@y.org\nSubject: =?" + std::string(c.label) + "?B?" +
                                   td::base64(bytes) + "?=\nContent-Type: text/plain; charset=" + c.label,
                               bytes + "\n"));
    // The same text as quoted-printable, the label quoted.
    messages.push_back(message("From: a@x.org\nTo: b@y.org\nSubject: " + q_word(c.label, bytes) +
                                   "\nContent-Type: text/plain; charset=\"" + c.label +
                                   "\"\nContent-Transfer-Encoding: quoted-printable",
                               qp_of(bytes + "\n")));
  }
  const fs::path box = write_box(dir, messages);
  expect_readers_agree(box);
  const nlohmann::json records = records_of(box);
  // The counts are asserted before the loops index by message; a lost message would otherwise
  // shift the rest or read past the end.
  ASSERT_EQ(records.size(), messages.size());
  convert(box, "CSV", dir / "csv");
  const auto rows = csv_rows(dir / "csv");
  ASSERT_EQ(rows.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Messages 6 and 7, for example, are both case 3.
    const Case& c = cases[i / 2];
    const std::string want = c.text;
    EXPECT_EQ(records[i]["Subject"], want) << c.label << " " << i;
    EXPECT_EQ(records[i]["Preview"], want) << c.label << " " << i;
    EXPECT_EQ(rows[i][kSubject], want) << c.label << " " << i;
  }
  // The EML names carry the same subjects (" (2)" on the second of a name).
  convert(box, "EML", dir / "eml");
  // Multisets, because a text names two files and the names come back sorted rather than in
  // message order. The second file of a name loses its four characters " (2)" before the
  // comparison.
  std::multiset<std::string> named, want;
  for (const std::string& name : names_of(dir / "eml", ".eml")) {
    std::string s = subject_of_eml_name(name);
    if (s.ends_with(" (2)")) s.resize(s.size() - 4);
    named.insert(s);
  }
  for (std::size_t i = 0; i < messages.size(); ++i) want.insert(cases[i / 2].text);
  EXPECT_TRUE(named == want);
}

// The Content-Type values here have no type/subtype pair, just "text" or "plain", so the type
// cannot be taken as written. The charset parameter after it must still decode the body.
TEST(ReaderForms, AnInvalidContentTypeKeepsItsCharset) {
  struct Case {
    const char* content_type;
    std::string body;
    const char* want;
  };
  // The first body is split before its "e" because a hex escape takes all hex digits that follow,
  // and "\xDFe" would be read as one number.
  const Case cases[] = {
      {"text; charset=\"iso-8859-1\"", "Gr\xFC\xDF" "e", "Grüße"},
      {"text;charset=koi8-r", in_charset("Привет", "KOI8-R"), "Привет"},
      {"plain; charset=windows-1251", in_charset("Отчёт", "CP1251"), "Отчёт"},
      {"text; format=flowed; charset=ISO-8859-15", in_charset("5 € œ", "ISO-8859-15"), "5 € œ"},
  };
  TempDir dir;
  std::vector<std::string> messages;
  for (const Case& c : cases)
    messages.push_back(message("From: a@x.org\nSubject: s\nContent-Type: " + std::string(c.content_type), c.body + "\n"));
  const fs::path box = write_box(dir, messages);
  expect_readers_agree(box);
  const nlohmann::json records = records_of(box);
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(records[i]["Preview"], cases[i].want) << cases[i].content_type;
}

// In a multipart/related the start parameter names the root part by its Content-ID. The root must
// be shown wherever it stands, with or without angle brackets in the parameter, and the first part
// stands in when no part has the named id.
TEST(ReaderForms, RelatedMultipartsShowTheRootTheirStartNames) {
  const std::string picture = "Content-Type: image/png\nContent-ID: <pic@x>\nContent-Transfer-Encoding: base64\n\n" +
                              td::base64_mime(td::known_bytes(300, 5));
  const std::string html = "Content-Type: text/html; charset=utf-8\nContent-ID: <root@x>\n\n<p>The root</p>\n";
  // A readable text that is not the root: a reader that took the first text part it met would show
  // this one when it comes before the HTML.
  const std::string plain = "Content-Type: text/plain; charset=utf-8\nContent-ID: <other@x>\n\nNot the root\n";
  struct Case {
    const char* what;
    std::string start;  // the parameter as written ("" none)
    std::vector<std::string> parts;
    const char* body;
    const char* preview;
  };
  const Case cases[] = {
      {"root second, named", "\"<root@x>\"", {picture, html}, "<p>The root</p>", "The root"},
      {"root last, a text part before it", "\"<root@x>\"", {plain, picture, html}, "<p>The root</p>", "The root"},
      {"root first, named", "\"<root@x>\"", {html, plain}, "<p>The root</p>", "The root"},
      {"start without brackets", "root@x", {picture, html}, "<p>The root</p>", "The root"},
      {"start naming no part: the first is the root", "\"<none@x>\"", {html, picture}, "<p>The root</p>", "The root"},
  };
  TempDir dir;
  std::vector<std::string> messages;
  for (const Case& c : cases) {
    std::string body;
    // A boundary counts only at the start of a line, so a part without a final line break gets
    // one.
    for (const std::string& p : c.parts) body += "--r\n" + p + (p.ends_with("\n") ? "" : "\n");
    body += "--r--\n";
    messages.push_back(message("From: a@x.org\nSubject: s\nContent-Type: multipart/related; boundary=r; type=\"text/html\"" +
                                   (c.start.empty() ? "" : "; start=" + c.start),
                               body));
  }
  const fs::path box = write_box(dir, messages);
  expect_readers_agree(box);
  const nlohmann::json records = records_of(box);
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The line break before a boundary belongs to the boundary, so the body ends at the closing
    // tag. The preview is the same part as plain text.
    EXPECT_EQ(records[i]["Body"], cases[i].body) << cases[i].what;
    EXPECT_EQ(records[i]["Preview"], cases[i].preview) << cases[i].what;
  }
}

// A Base64 part ends at its first complete padding, whatever follows. The size in the record, the
// extracted content and the files of two export formats are all held to that, since one output
// reading on would disagree with the others.
TEST(ReaderForms, Base64EndsAtItsPaddingInEveryOutput) {
  struct Case {
    const char* what;
    std::string content;  // the part's stored text
    std::string bytes;    // what it decodes to
  };
  // 15955 is 3 * 5318 + 1, so the encoded text ends in "==" and the case really has final padding.
  const std::string data = td::known_bytes(15955, 9);
  // "YWJjZA==" is "abcd", so what follows it on the line is dropped, and after "YWJjZGU=" the next
  // line, "fgh" in Base64, is dropped too. In "YW=JjZA==" the first '=' comes after two characters
  // without its partner; it ends nothing and is skipped, which leaves "YWJjZA==".
  const Case cases[] = {
      {"text after the final padding", td::base64_mime(data) + "\n-- \nsent from a phone\n", data},
      {"a second Base64 text after the padding", td::base64_mime("abcd") + td::base64_mime("efgh"), "abcd"},
      {"padding in the middle of a line", "YWJjZA==ZWZnaA==\n", "abcd"},
      {"one '=' after three characters", "YWJjZGU=\nZmdo\n", "abcde"},
      {"a '=' that completes no quantum", "YW=JjZA==\n", "abcd"},
  };
  TempDir dir;
  ScopedAppData app(dir.path());
  std::vector<std::string> messages;
  // The attachment's name carries the case number, which is how the loop below finds its file in
  // the output folders.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    messages.push_back(message("From: a@x.org\nSubject: Padding " + std::to_string(i) +
                                   "\nContent-Type: multipart/mixed; boundary=b",
                               "--b\nContent-Type: text/plain\n\nbody\n--b\nContent-Type: application/octet-stream; "
                               "name=\"f" + std::to_string(i) + ".bin\"\nContent-Transfer-Encoding: base64\n\n" +
                                   cases[i].content + "--b--\n"));
  const fs::path box = write_box(dir, messages);
  expect_readers_agree(box);
  const nlohmann::json records = records_of(box);
  ASSERT_EQ(records.size(), std::size(cases));
  // For EML the attachments become files of their own through the flag; the HTML export is run
  // without one.
  convert(box, "EML", dir / "eml", {"--save-attachments-separately", "true"});
  convert(box, "HTML", dir / "html");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ASSERT_EQ(records[i]["Attachments"].size(), 1u) << c.what;
    EXPECT_EQ(records[i]["Attachments"][0]["Size"], c.bytes.size()) << c.what;
    EngineRun a = run_engine({"extract-attachment", box.string(), records[i]["Id"], "0"});
    // Compared in Base64, the form in which the reply carries the bytes.
    EXPECT_EQ(a.reply()["Content"], td::base64(c.bytes)) << c.what;
    for (const fs::path& out : {dir / "eml", dir / "html"}) {
      // Without this flag an attachment that was not written at all would pass, as the loop would
      // compare nothing.
      bool found = false;
      for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (e.path().filename() != "f" + std::to_string(i) + ".bin") continue;
        found = true;
        EXPECT_EQ(read_file(e.path()), c.bytes) << c.what << " in " << out;
      }
      EXPECT_TRUE(found) << c.what << " in " << out;
    }
  }
}

// The encoded names decode to text holding characters that mean something in an address list, such
// as ")", "<", ";" and ":". The list has to be split while the words are still encoded; decoding
// first would cut the name or lose the address.
TEST(ReaderForms, EncodedDisplayNamesWithSeparatorsKeepTheirAddress) {
  struct Case {
    const char* from;
    const char* record;  // the record's From
    const char* name;    // the display name the CSV row holds
    const char* addr;
  };
  // The expected records put quotes around the names with "<" or ";" and leave those with ":" or
  // parentheses bare. The last case has two mailboxes, to show that a colon in the first name does
  // not swallow the second.
  const Case cases[] = {
      {"=?utf-8?Q?Joe_:)?= <joe@x.com>", "Joe :) <joe@x.com>", "Joe :)", "joe@x.com"},
      {"=?UTF-8?Q?Ann_(home)?= <ann@x.com>", "Ann (home) <ann@x.com>", "Ann (home)", "ann@x.com"},
      {"=?utf-8?Q?J=C3=B6rg_<3?= <j@x.com>", "\"Jörg <3\" <j@x.com>", "Jörg <3", "j@x.com"},
      {"=?iso-8859-1?Q?Caf=E9_;-)?= <c@x.com>", "\"Café ;-)\" <c@x.com>", "Café ;-)", "c@x.com"},
      {"=?utf-8?Q?a:b?= <ab@x.com>, =?utf-8?Q?Bob?= <bob@x.com>", "a:b <ab@x.com>, Bob <bob@x.com>", "a:b",
       "ab@x.com"},
  };
  TempDir dir;
  ScopedAppData app(dir.path());
  std::vector<std::string> messages;
  for (const Case& c : cases) messages.push_back(message("From: " + std::string(c.from) + "\nSubject: s", "x\n"));
  const fs::path box = write_box(dir, messages);
  expect_readers_agree(box);
  const nlohmann::json records = records_of(box);
  convert(box, "CSV", dir / "csv");
  const auto rows = csv_rows(dir / "csv");
  ASSERT_EQ(records.size(), std::size(cases));
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(records[i]["From"], cases[i].record) << cases[i].from;
    // The row's first mailbox: its name (quoted as the row writes it) and address.
    const std::string& from = rows[i][kFrom];
    // Searched for instead of compared whole, because the row may quote the name and can hold
    // further mailboxes.
    EXPECT_NE(from.find(std::string(cases[i].name)), std::string::npos) << from;
    EXPECT_NE(from.find(std::string("<") + cases[i].addr + ">"), std::string::npos) << from;
  }
}

// Adjacent encoded words whose labels spell one charset differently must join without the white
// space between them.
TEST(ReaderForms, BothReadersTakeTheSameSubjectEndToEnd) {
  struct Case {
    const char* subject;
    const char* want;
  };
  // In the first case "v+D=" gives the bytes BF E0 and "3u==" gives DE, the three letters of the
  // result, although both words end in padding. The second keeps the space before its plain "3".
  // In the last, "_" is a space and =80 is the euro sign, because Latin-1 labels are read as
  // windows-1252.
  const Case cases[] = {
      {"=?ISO-8859-5?B?v+D=?= =?ISO8859-5?B?3u==?=", "Про"},
      {"=?ISO-8859-5?B?v+DY0tXi?= =?iso_8859-5?B?INjX?= =?ISO8859-5?B?ILze4drS6w==?= 3", "Привет из Москвы 3"},
      {"=?koi8_r?B?8NLJ?= =?KOI8-R?B?18XU?=", "Привет"},
      {"=?utf8?Q?Gr=C3=BC?= =?UTF-8?Q?=C3=9Fe?=", "Grüße"},
      {"=?latin1?Q?Caf=E9?= =?iso-8859-1?Q?_=80?=", "Café €"},
  };
  TempDir dir;
  ScopedAppData app(dir.path());
  std::vector<std::string> messages;
  for (const Case& c : cases) messages.push_back(message("From: a@x.org\nSubject: " + std::string(c.subject), "x\n"));
  const fs::path box = write_box(dir, messages);
  expect_readers_agree(box);
  const nlohmann::json records = records_of(box);
  convert(box, "CSV", dir / "csv");
  convert(box, "EML", dir / "eml");
  const auto rows = csv_rows(dir / "csv");
  std::vector<std::string> eml;
  // The names are sorted, not in message order, so the subjects are looked up below rather than
  // matched by position.
  for (const std::string& name : names_of(dir / "eml", ".eml")) eml.push_back(subject_of_eml_name(name));
  ASSERT_EQ(records.size(), std::size(cases));
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(records[i]["Subject"], cases[i].want) << cases[i].subject;
    EXPECT_EQ(rows[i][kSubject], cases[i].want) << cases[i].subject;
    EXPECT_NE(std::find(eml.begin(), eml.end(), std::string(cases[i].want)), eml.end()) << cases[i].subject;
  }
}

// The messages of the Thunderbird folder a send without attachments stored, read back
// by the engine.
nlohmann::json sent_without_attachments(const TempDir& dir, const fs::path& box) {
  // The folder tree is made beforehand, as the engine is given the path of an existing profile.
  const fs::path profile = dir / "profile";
  fs::create_directories(profile / "Mail" / "Local Folders");
  // The request goes in as JSON. The source mailbox is passed in "pst_file_path" although it is an
  // mbox here.
  const nlohmann::json request{{"command", "send"},          {"email_service", "thunderbird"},
                               {"server", profile.string()}, {"destination_folder", "Sent"},
                               {"pst_file_path", box.string()}, {"send_without_attachments", true}};
  EngineRun run = run_engine({"--json", "-"}, request.dump());
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.reply()["Success"], true) << run.out;
  // The stored folder is itself an mbox, so the extract command can read back what was sent.
  return records_of(profile / "Mail" / "Local Folders" / "Sent");
}

// Leaving out attachments must not take away a text part that is displayed as the body merely
// because it has a file name. Sending and converting are both compared with the record of the
// original message.
TEST(ReaderForms, SendAndConvertWithoutAttachmentsKeepWhatTheExplorerShowsAsTheBody) {
  const std::string file = "Content-Type: application/pdf; name=\"r.pdf\"\nContent-Disposition: attachment; "
                           "filename=\"r.pdf\"\nContent-Transfer-Encoding: base64\n\n" +
                           td::base64_mime(td::known_bytes(500, 1));
  struct Case {
    const char* what;
    std::string headers;
    std::string body;
    const char* preview;  // of the message without its attachments
  };
  // The same kind of named text is the body in the first two cases and an attachment in the third,
  // where an unnamed text comes before it. In the last case the whole message is an attachment:
  // the message stays, with its subject and an empty preview.
  const Case cases[] = {
      {"named text part shown as the body", "Content-Type: multipart/mixed; boundary=b",
       "--b\nContent-Type: text/plain; name=\"note.txt\"\n\nThe note is the body\n--b\n" + file + "--b--\n",
       "The note is the body"},
      {"named text part alone", "Content-Type: text/plain; name=\"note.txt\"", "Only the note\n", "Only the note"},
      {"inline named text after the body", "Content-Type: multipart/mixed; boundary=b",
       "--b\nContent-Type: text/plain\n\nThe body\n--b\nContent-Type: text/plain; name=\"extra.txt\"\n\nAn attached "
       "text\n--b--\n",
       "The body"},
      {"attached message", "Content-Type: multipart/mixed; boundary=b",
       "--b\nContent-Type: text/plain\n\nSee below\n--b\nContent-Type: message/rfc822\n\nFrom: c@x.org\nSubject: "
       "inner\n\nInner text\n--b--\n",
       "See below"},
      {"nothing but an attachment", "Content-Type: application/pdf; name=\"r.pdf\"\nContent-Transfer-Encoding: base64",
       td::base64_mime(td::known_bytes(200, 2)), ""},
  };
  TempDir dir;
  ScopedAppData app(dir.path());
  std::vector<std::string> messages;
  for (const Case& c : cases) messages.push_back(message("From: a@x.org\nSubject: " + std::string(c.what) + "\n" + c.headers, c.body));
  const fs::path box = write_box(dir, messages);
  // Read from the untouched box, this is what both outputs are measured against.
  const nlohmann::json shown = records_of(box);
  const nlohmann::json sent = sent_without_attachments(dir, box);
  convert(box, "MBOX", dir / "mbox", {"--include-attachments", "false"});
  fs::path converted;
  // Searches the tree, so the test does not depend on where below the output folder the mailbox is
  // put.
  for (const auto& e : fs::recursive_directory_iterator(dir / "mbox"))
    if (e.is_regular_file() && e.path().extension() == ".mbox") converted = e.path();
  const nlohmann::json stripped = records_of(converted);
  // Asserted first because a message dropped by either path would make the comparison by index
  // meaningless.
  ASSERT_EQ(sent.size(), std::size(cases));
  ASSERT_EQ(stripped.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(shown[i]["Preview"], c.preview) << c.what;
    // One set of checks for both paths; comparing the address of the result tells in a failure
    // which of them it was.
    for (const auto* out : {&sent, &stripped}) {
      EXPECT_EQ((*out)[i]["Subject"], shown[i]["Subject"]) << c.what;
      EXPECT_EQ((*out)[i]["Preview"], c.preview) << c.what << (out == &sent ? " (sent)" : " (converted)");
      EXPECT_EQ((*out)[i]["Body"], shown[i]["Body"]) << c.what;
      EXPECT_TRUE((*out)[i]["Attachments"].empty()) << c.what;
    }
  }
}

// A message written anew without its attachments is sent whole: a NUL byte in its text
// once ended the sent copy there, its closing boundary and the rest of the text lost.
TEST(ReaderForms, SendWithoutAttachmentsKeepsTheTextPastANulByte) {
  using namespace std::string_literals;
  TempDir dir;
  ScopedAppData app(dir.path());
  // The s suffix makes std::string literals that know their length; as a plain C string the text
  // would already end at the NUL here, and the test would prove nothing.
  const fs::path box = write_box(
      dir, {message("From: a@x.org\nSubject: nul\nContent-Type: multipart/mixed; boundary=b",
                    "--b\nContent-Type: text/plain\n\nbefore\0after the NUL\n--b\nContent-Type: application/pdf; "
                    "name=\"r.pdf\"\nContent-Transfer-Encoding: base64\n\n"s +
                        td::base64_mime(td::known_bytes(300, 3)) + "--b--\n")});
  const nlohmann::json sent = sent_without_attachments(dir, box);
  ASSERT_EQ(sent.size(), 1u);
  // Reads the raw folder file, since a record shows decoded text and could not tell whether the
  // closing boundary was stored.
  const std::string stored = read_file(dir / "profile" / "Mail" / "Local Folders" / "Sent");
  EXPECT_NE(stored.find("before\0after the NUL"s), std::string::npos) << stored;
  EXPECT_NE(stored.find("--b--"), std::string::npos) << stored;
  // The attachment's name must be gone from the stored bytes as well, not just from the record.
  EXPECT_EQ(stored.find("r.pdf"), std::string::npos) << stored;
  EXPECT_TRUE(sent[0]["Attachments"].empty());
}

TEST(ReaderForms, NulSubjectsIdeographicSpacesAndNamelessAttachments) {
  using namespace std::string_literals;
  TempDir dir;
  ScopedAppData app(dir.path());
  // Three display rules in one box: NUL bytes are dropped from a subject, a run of ideographic and
  // plain spaces becomes one space in the preview, and attachments without a name get one.
  const std::vector<std::string> messages = {
      message("From: a@x.org\nSubject: be\0fore \0after"s, "x\n"),
      message("From: a@x.org\nSubject: spaces\nContent-Type: text/plain; charset=utf-8",
              "one\u3000\u3000\u3000two\u3000 three\n"),
      message("From: a@x.org\nSubject: nameless\nContent-Type: multipart/mixed; boundary=b",
              "--b\nContent-Type: text/plain\n\nbody\n--b\nContent-Type: application/pdf\nContent-Disposition: "
              "attachment\n\n%PDF\n--b\nContent-Type: image/png\nContent-Disposition: attachment\n\npng\n--b--\n"),
  };
  const fs::path box = write_box(dir, messages);
  expect_readers_agree(box);
  const nlohmann::json records = records_of(box);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["Subject"], "before after");
  EXPECT_EQ(records[1]["Preview"], "one two three");
  convert(box, "CSV", dir / "csv");
  convert(box, "EML", dir / "eml");
  const auto rows = csv_rows(dir / "csv");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][kSubject], "before after");
  // The number is the attachment's place in the message and the extension follows its content
  // type: the PDF comes first and the PNG second.
  EXPECT_EQ(rows[2][kAttachments], "attachment-1.pdf; attachment-2.png");
  const std::vector<std::string> eml = names_of(dir / "eml", ".eml");
  // The file name is built from the subject without its NULs, which a file name could not hold.
  EXPECT_NE(std::find(eml.begin(), eml.end(), "2023-01-02_10-00-00_before after.eml"), eml.end());
}

// A displayed field is limited to 64 KiB, but an export that copies the stored message must not
// inherit that limit.
TEST(ReaderForms, HeaderLinesOfMegabytesAreCutForDisplayAndKeptWholeInCopies) {
  TempDir dir;
  ScopedAppData app(dir.path());
  // At least 3 MiB of words, far beyond the display limit.
  const std::string words = [] {
    std::string s;
    while (s.size() < (3u << 20)) s += "Long subject words ";
    return s;
  }();
  struct Case {
    const char* what;
    std::string field;  // the header line
  };
  // The second subject is a single encoded word of more than 4 MiB, since Base64 adds a third. It
  // begins with two-byte characters, so its decoded start can be checked as well.
  const Case cases[] = {
      {"plain subject", "Subject: " + words},
      {"encoded subject", "Subject: =?utf-8?B?" + td::base64("Größe " + words) + "?="},
      {"recipients", "Subject: many\nTo: " + [] {
         std::string to;
         for (int i = 0; to.size() < (2u << 20); ++i) to += (i ? ", r" : "r") + std::to_string(i) + "@x.org";
         return to;
       }()},
  };
  std::vector<std::string> messages;
  for (const Case& c : cases) messages.push_back(message("From: a@x.org\n" + c.field, "body\n"));
  const fs::path box = write_box(dir, messages);
  expect_readers_agree(box);
  const nlohmann::json records = records_of(box);
  ASSERT_EQ(records.size(), std::size(cases));
  convert(box, "CSV", dir / "csv");
  convert(box, "EML", dir / "eml");
  const auto rows = csv_rows(dir / "csv");
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The third message has its long value in To, which is also column 2 of its CSV row.
    const std::string field = i == 2 ? "To" : "Subject";
    const std::string shown = records[i][field];
    // The lower bound catches a field that was dropped or cut far too short; the upper one is the
    // limit itself, 65536 bytes.
    EXPECT_GT(shown.size(), 60000u) << cases[i].what;
    EXPECT_LE(shown.size(), 64u * 1024) << cases[i].what;
    // dump() throws on invalid UTF-8, so a cut through the middle of a multi-byte character would
    // not get past this line.
    EXPECT_TRUE(nlohmann::json::accept(nlohmann::json(shown).dump())) << cases[i].what;  // whole characters
    EXPECT_LE(rows[i][i == 2 ? 2 : kSubject].size(), 64u * 1024 + 2) << cases[i].what;
  }
  EXPECT_TRUE(std::string(records[1]["Subject"]).starts_with("Größe Long subject words"));
  // The copies of the stored message keep the fields whole.
  std::vector<std::string> copies;
  for (const auto& e : fs::recursive_directory_iterator(dir / "eml"))
    if (e.path().extension() == ".eml") copies.push_back(read_file(e.path()));
  // Both sides are sorted because the directory order says nothing about the message order.
  std::sort(copies.begin(), copies.end());
  std::vector<std::string> stored = messages;
  std::sort(stored.begin(), stored.end());
  // The copies equal the messages as built, without the separator line and the empty line that
  // write_box added. As a plain bool, a failure does not print megabytes of text.
  EXPECT_TRUE(copies == stored);
}

}  // namespace

// Message records stay byte for byte what they were: the program hands them on
// unchanged and the page relies on them. Plainly formed messages are read without
// GMime's object tree; every record must match the one GMime's reading gives.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine_runner.h"
#include "mail/mailbox_file.h"
#include "mbox_gen.h"
#include "mail/mbox_scanner.h"
#include "mail/mime_summary.h"
#include "mail/quick_summary.h"
#include "mail/summary_pool.h"
#include "varied_mail.h"

namespace td = radevodad::testdata;
namespace fs = std::filesystem;
using namespace engine_test;

namespace {

const fs::path kData = fs::path(RADEVODAD_SOURCE_DIR) / "tests" / "engine_exe" / "data";

struct Stored {
  tamlo::MessageSpan span;
  std::string bytes;
};

std::vector<Stored> stored_messages(const fs::path& box) {
  std::string error;
  tamlo::MailboxFile file;
  EXPECT_TRUE(file.open(box.string(), error)) << error;
  std::vector<Stored> out;
  tamlo::MboxScanner scanner(file.fd(), file.size(), true);
  if (scanner.start() != tamlo::MboxKind::Mailbox) return out;
  tamlo::MessageSpan span;
  std::string_view bytes;
  while (scanner.next(span, &bytes)) out.push_back({span, std::string(bytes)});
  return out;
}

// Every message's record made both ways, with and without its body.
void expect_same_records(const fs::path& box, std::size_t expected_count) {
  const std::vector<Stored> messages = stored_messages(box);
  ASSERT_EQ(messages.size(), expected_count);
  tamlo::RecordMaker quick(true), full(false);
  std::size_t differing = 0;
  for (bool omit : {false, true}) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      std::string a, b;
      tamlo::RecordBody ba = quick.make("root", messages[i].span, messages[i].bytes, a, omit);
      tamlo::RecordBody bb = full.make("root", messages[i].span, messages[i].bytes, b, omit);
      if (a != b || ba.at != bb.at || ba.end != bb.end) {
        if (++differing <= 5)
          ADD_FAILURE() << box.filename() << " message " << i << (omit ? " (no body)" : "") << "\n"
                        << messages[i].bytes.substr(0, 1500) << "\n--- read directly:\n"
                        << a << "\n--- through GMime:\n"
                        << b;
      }
    }
  }
  EXPECT_EQ(differing, 0u);
}

std::string extract_stdout(const fs::path& box) {
  EngineRun run = run_engine({"extract", box.string(), "root"});
  EXPECT_EQ(run.exit_code, 0);
  return run.out;
}

}  // namespace

TEST(RecordPaths, ExtractGivesTheRecordsItAlwaysGave) {
  // The replies were written by the engine as it was before messages were read directly.
  for (const char* name : {"varied", "varied-crlf"}) {
    SCOPED_TRACE(name);
    const std::string want = read_file(kData / (std::string(name) + ".reply"));
    const std::string got = extract_stdout(kData / (std::string(name) + ".mbox"));
    EXPECT_TRUE(got == want) << "first difference at byte " << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  }
  // Past a small body budget: records made without their body on the workers.
  ::setenv("TAMLO_BODY_BUDGET", "3000", 1);
  const std::string got = extract_stdout(kData / "varied.mbox");
  ::unsetenv("TAMLO_BODY_BUDGET");
  const std::string want = read_file(kData / "varied-budget.reply");
  EXPECT_TRUE(got == want) << "first difference at byte " << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
}

TEST(RecordPaths, MessagesReadInPlaceGiveTheRecordsItAlwaysGave) {
  // Every message past the keep limit: each read into a region of its own, its
  // body decoded in blocks and cut at the budget's rest.
  ::setenv("TAMLO_KEEP_LIMIT", "0", 1);
  for (const char* name : {"varied", "varied-crlf"}) {
    SCOPED_TRACE(name);
    const std::string want = read_file(kData / (std::string(name) + ".reply"));
    const std::string got = extract_stdout(kData / (std::string(name) + ".mbox"));
    EXPECT_TRUE(got == want) << "first difference at byte " << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  }
  ::setenv("TAMLO_BODY_BUDGET", "3000", 1);
  const std::string got = extract_stdout(kData / "varied.mbox");
  ::unsetenv("TAMLO_BODY_BUDGET");
  ::unsetenv("TAMLO_KEEP_LIMIT");
  const std::string want = read_file(kData / "varied-budget.reply");
  EXPECT_TRUE(got == want) << "first difference at byte " << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
}

TEST(RecordPaths, DirectReadingMatchesGMimeOnVariedShapes) {
  TempDir dir;
  const std::vector<std::string> messages = varied_messages(2000);
  // The comparison means something only if many shapes take the direct path.
  std::size_t direct = 0;
  for (const std::string& m : messages) {
    tamlo::MessageSummary s;
    direct += tamlo::quick_summarize(m, s) ? 1 : 0;
  }
  EXPECT_GT(direct, messages.size() / 6);
  EXPECT_LT(direct, messages.size() * 5 / 6);
  struct Variant {
    const char* name;
    td::MboxOptions options;
  };
  td::MboxOptions crlf;
  crlf.crlf = true;
  td::MboxOptions lengths;
  lengths.content_length = true;
  for (const Variant& v : {Variant{"lf", {}}, Variant{"crlf", crlf}, Variant{"content-length", lengths}}) {
    SCOPED_TRACE(v.name);
    const fs::path box = dir / (std::string(v.name) + ".mbox");
    {
      td::MboxWriter w(box, v.options);
      for (const std::string& m : messages) w.add_raw(m);
    }
    expect_same_records(box, messages.size());
  }
}

TEST(RecordPaths, DirectReadingMatchesGMimeOnBulkMailboxes) {
  TempDir dir;
  td::BulkOptions plain;
  plain.count = 400;
  plain.message_size = 3500;
  plain.attachment_every = 20;
  td::BulkOptions crlf = plain;
  crlf.crlf = true;
  crlf.attachment_every = 3;
  crlf.seed = 7;
  td::BulkOptions lengths = plain;
  lengths.content_length = true;
  lengths.message_size = 900;
  lengths.attachment_every = 2;
  int n = 0;
  for (const td::BulkOptions& o : {plain, crlf, lengths}) {
    const fs::path box = dir / ("bulk" + std::to_string(n++) + ".mbox");
    td::write_bulk(box, o);
    expect_same_records(box, o.count);
  }
}

TEST(RecordPaths, CommonShapesAreReadDirectly) {
  // What makes a big folder fast: generated web-mail-like messages never need GMime.
  TempDir dir;
  td::BulkOptions o;
  o.count = 200;
  o.message_size = 3500;
  o.attachment_every = 4;
  td::write_bulk(dir / "bulk.mbox", o);
  td::MboxWriter w(dir / "shapes.mbox");
  td::Message alternative;
  alternative.text_body = "plain text\n";
  alternative.html_body = "<p>html</p>\n";
  td::Message qp;
  qp.text_body = "caf\xC3\xA9 = ok\n";
  qp.text_transfer_encoding = "quoted-printable";
  td::Attachment file;
  file.file_name = "report.pdf";
  file.bytes = td::known_bytes(1000, 3);
  qp.attachments.push_back(file);
  w.add(alternative);
  w.add(qp);
  w.close();
  for (const char* name : {"bulk.mbox", "shapes.mbox"}) {
    std::size_t direct = 0, total = 0;
    for (const Stored& m : stored_messages(dir / name)) {
      std::string unescaped;
      tamlo::unescape_mboxrd(m.bytes, unescaped);
      tamlo::MessageSummary s;
      direct += tamlo::quick_summarize(unescaped, s) ? 1 : 0;
      ++total;
    }
    EXPECT_GT(total, 0u);
    EXPECT_EQ(direct, total) << name;
  }
}


namespace {

struct Form {
  const char* name;
  std::string raw;  // the whole message
  bool direct;      // read without GMime's object tree
};

std::string text_message(const std::string& charset, const std::string& encoding, const std::string& content,
                         const std::string& subject = "Plain", const std::string& from = "A <a@x.org>") {
  return "From: " + from + "\nTo: b@y.org\nSubject: " + subject +
         "\nDate: Mon, 02 Jan 2023 10:00:00 +0000\nMIME-Version: 1.0\nContent-Type: text/plain; charset=" + charset +
         "\nContent-Transfer-Encoding: " + encoding + "\n\n" + content;
}

std::vector<Form> charset_forms() {
  std::vector<Form> forms;
  struct Sample {
    const char* charset;
    const char* utf8;
  };
  const Sample samples[] = {
      {"ISO-8859-1", "Déjà vu à Noël"},     {"iso-8859-2", "Zażółć gęślą jaźń"},
      {"ISO-8859-5", "Привет мир"},          {"ISO-8859-7", "Καλημέρα κόσμε"},
      {"ISO-8859-15", "L'œuvre coûte 5 €"}, {"windows-1250", "Příliš žluťoučký kůň"},
      {"windows-1251", "Отчёт за квартал"}, {"windows-1252", "5€ – “quoted”…"},
      {"cp1252", "Zoë’s café"},             {"KOI8-R", "Широкая электрификация"},
      {"Shift_JIS", "日本語のテキスト"},     {"shift-jis", "会議の資料"},
      {"GB2312", "你好世界，测试邮件"},      {"GBK", "请审阅季度报告"},
      {"Big5", "這是一封測試郵件"},          {"EUC-KR", "안녕하세요 세계"},
      {"ISO-2022-JP", "明日の打ち合わせ"},   {"latin1", "Crème brûlée"},
  };
  for (const Sample& s : samples) {
    const std::string bytes = in_charset(std::string(s.utf8) + "\nSecond line\n", s.charset);
    const std::string word = "=?" + std::string(s.charset) + "?B?" + td::base64(in_charset(s.utf8, s.charset)) + "?=";
    forms.push_back({"8bit body", text_message(s.charset, "8bit", bytes), true});
    forms.push_back({"quoted-printable body", text_message(s.charset, "quoted-printable", qp_of(bytes)), true});
    forms.push_back({"Base64 body", text_message(s.charset, "base64", td::base64_mime(bytes)), true});
    forms.push_back({"encoded subject and sender name",
                     text_message(s.charset, "base64", td::base64_mime(bytes), "Re: " + word, word + " <a@x.org>"),
                     true});
  }
  const std::string latin = in_charset("Grüße\n", "ISO-8859-1");
  const std::string sjis = in_charset("日本語\n", "Shift_JIS");
  const std::string html = "MIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=b\n\n--b\n"
                           "Content-Type: text/plain; charset=KOI8-R\nContent-Transfer-Encoding: base64\n\n" +
                           td::base64_mime(in_charset("Привет\n", "KOI8-R")) +
                           "--b\nContent-Type: text/html; charset=\"windows-1251\"\n"
                           "Content-Transfer-Encoding: quoted-printable\n\n" +
                           qp_of(in_charset("<p>Привет &amp; мир</p>\n", "windows-1251")) + "--b--\n";
  forms.insert(forms.end(), {
      {"text and HTML in two charsets", "Subject: =?KOI8-R?Q?=F0=D2=C9=D7=C5=D4?=\n" + html, true},
      {"words split across lines", text_message("utf-8", "8bit", "x\n",
                                                "=?UTF-8?B?R3LDvA==?=\n =?UTF-8?B?w59l?= und\n =?ISO-8859-1?Q?K=F6ln?="),
       true},
      {"character split across words", text_message("utf-8", "8bit", "x\n", "=?UTF-8?B?w6?= =?UTF-8?B?k=?="), true},
      {"word of an unknown charset", text_message("utf-8", "8bit", "x\n", "=?x-none?Q?caf=E9?="), true},
      {"not a word", text_message("utf-8", "8bit", "x\n", "a=?b and =? alone ?="), true},
      {"group and comment", text_message("utf-8", "8bit", "x\n", "S", "Team: =?UTF-8?Q?J=C3=B6rg?= <j@x.org>;"), true},
      {"address with a comment", text_message("utf-8", "8bit", "x\n", "S", "a@x.org (=?UTF-8?Q?J=C3=B6rg?=)"), true},
      {"encoded and plain words of a name", text_message("utf-8", "8bit", "x\n", "S",
                                                         "Dr =?ISO-8859-1?Q?Fran=E7ois?= Lef <f@x.org>, "
                                                         "=?UTF-8?Q?a?= =?UTF-8?B?w6k=?= <ab@x.org>"),
       true},
      {"encoded name with a comma", text_message("utf-8", "8bit", "x\n", "S", "=?UTF-8?Q?Smith=2C_J?= <s@x.org>"), true},
      {"encoded name with quotes", text_message("utf-8", "8bit", "x\n", "S", "=?UTF-8?Q?say_=22hi=22?= <q@x.org>"), true},
      {"encoded name of two charsets", text_message("utf-8", "8bit", "x\n", "S",
                                                    "=?KOI8-R?B?8NLJ18XU?= =?ISO-8859-1?Q?=E9?= <k@x.org>"),
       true},
      {"encoded word inside a quoted name", text_message("utf-8", "8bit", "x\n", "S", "\"=?UTF-8?Q?J=C3=B6rg?=\" <j@x.org>"),
       true},
      // GMime's parser of the value alone gives nothing; a parsed message keeps the address.
      {"address before an unclosed comment", text_message("utf-8", "8bit", "x\n", "S", "A B <a@x.org>(c d"), false},
      {"unknown body charset", text_message("x-no-such-charset", "8bit", latin), false},
      {"byte outside the charset", text_message("Shift_JIS", "8bit", sjis.substr(0, 2) + "\xFF\xFF" + sjis.substr(2)),
       false},
      {"character cut at the end", text_message("Shift_JIS", "base64", td::base64_mime(sjis.substr(0, 3))), false},
      // Spellings of UTF-8 are UTF-8 to both readers: the text is taken as it is.
      {"invalid UTF-8 under another name", text_message("UTF_8", "8bit", "caf\xC3\n"), true},
      {"EUC-KR byte pair outside the table", text_message("EUC-KR", "8bit", "\xA1\x21x\n"), false},
  });
  return forms;
}

}  // namespace

TEST(RecordPaths, CharsetFormsAreReadDirectlyWhereGMimeReadsThemAlike) {
  TempDir dir;
  const std::vector<Form> forms = charset_forms();
  const fs::path box = dir / "forms.mbox";
  {
    td::MboxWriter w(box);
    for (const Form& f : forms) w.add_raw(f.raw);
  }
  for (const Form& f : forms) {
    tamlo::MessageSummary s;
    EXPECT_EQ(tamlo::quick_summarize(f.raw, s), f.direct) << f.name << "\n" << f.raw;
  }
  expect_same_records(box, forms.size());
}

TEST(RecordPaths, HeaderWordsDecodedDirectlyAreWhatGMimeDecodes) {
  struct Case {
    const char* text;  // unfolded
    bool direct;
  };
  const Case cases[] = {
      {"=?ISO-8859-1?Q?caf=E9?=", true},
      {"Re: =?ISO-8859-2?Q?Za=BF=F3=B3=E6_g=EA=B6l=B1?= [list]", true},
      {"Fwd: =?ISO-8859-7?Q?=CA=E1?= (2)", true},
      {"=?windows-1252?Q?=80_5?=", true},
      {"=?KOI8-R?B?8NLJ18XU?=", true},
      {"=?ISO-2022-JP?B?GyRCJDMkcyRLGyhC?=", true},
      {"=?Shift_JIS?B?k/qWe4zq?=", true},
      {"=?EUC-KR?B?vsiz58fP?= =?EUC-KR?B?vLy/5A==?=", true},
      // Padding inside a run of one charset: the bytes are joined all the same.
      {"=?UTF-8?B?R3LDvA==?= =?UTF-8?B?w59l?=", true},
      {"=?ISO-8859-1?B?4A==?= =?ISO-8859-1?B?4A==?=", true},
      // A character split across two words.
      {"=?UTF-8?Q?=C3?= =?UTF-8?Q?=A9?=", true},
      {"=?ISO-8859-1?Q?a?= =?UTF-8?Q?b?=", true},
      {"=?ISO-8859-1?Q?a?=   text\tand  =?ISO-8859-1?Q?b?=", true},
      {"=?UTF-8?B?w6k=?=\t=?UTF-8?B?w6k=?=", true},
      {"=?UTF-8?B?w6?= =?UTF-8?B?k=?=", false},
      {"=?utf-8?q?caf=c3=a9?=", false},
      {"=?UTF-8?Q?_lead?=", false},
      {"=?UTF-8?Q?trail_?=", false},
      {"=?UTF-8?Q?a=01b?=", false},
      {"=?UTF-8?Q?a=0Ab?=", false},
      {"=?UTF-8?B?YQ==?= =?UTF-8?Q?b?=", false},
      {"=?utf-8?Q?a?= =?UTF-8?Q?b?=", false},
      {"x=?UTF-8?Q?a?=", false},
      {"=?UTF-8?Q?a?=x", false},
      {"=?x-none?Q?caf=E9?=", false},
      {"=?UTF-8?Q?caf=C3?=", false},
      {"=?ISO-8859-1?Q?a.b?=", false},
      {"=?UTF-8*en?Q?a?=", false},
      {"=?UTF-8?X?a?=", false},
      {"=?UTF-8?Q??=", false},
      {"a =? b ?=", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string direct;
    ASSERT_EQ(tamlo::decode_header_words(c.text, direct), c.direct);
    if (c.direct) EXPECT_EQ(direct, tamlo::header_subject(c.text));
  }
}

TEST(RecordPaths, MailInManyLanguagesIsReadDirectly) {
  TempDir dir;
  td::BulkOptions o;
  o.count = 96;  // every language in every shape
  o.message_size = 2500;
  o.attachment_every = 5;
  td::write_languages(dir / "languages.mbox", o);
  o.crlf = true;
  o.seed = 3;
  td::write_languages(dir / "languages-crlf.mbox", o);
  for (const char* name : {"languages.mbox", "languages-crlf.mbox"}) {
    SCOPED_TRACE(name);
    std::size_t direct = 0;
    for (const Stored& m : stored_messages(dir / name)) {
      std::string unescaped;
      tamlo::unescape_mboxrd(m.bytes, unescaped);
      tamlo::MessageSummary s;
      direct += tamlo::quick_summarize(unescaped, s) ? 1 : 0;
    }
    EXPECT_EQ(direct, o.count);
    expect_same_records(dir / name, o.count);
  }
}

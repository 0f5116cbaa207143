// Attachments: which parts count, their names and sizes in the records, and
// extract-attachment giving back the exact bytes.
#include <gtest/gtest.h>

#include "engine_runner.h"
#include "mbox_gen.h"

namespace td = radevodad::testdata;
namespace fs = std::filesystem;
using namespace engine_test;

namespace {

// Takes a test from messages to engine records and back: write() builds the mailbox, runs extract
// on it and keeps the records in messages, and fetch() asks for one attachment by the Id found
// there. So messages must be filled before fetch() is called, either by write() or, where a test
// writes raw bytes to box itself, by hand. Each Fixture has its own directory, so a test may hold
// two of them side by side.
struct Fixture {
  TempDir dir;
  fs::path box = dir / "box.mbox";
  nlohmann::json messages;
  // The ASSERT in here leaves only write(), not the test that called it. After a failed run
  // messages stays null, which is why tests check its size before they index into it.
  void write(const std::vector<td::Message>& list, td::MboxOptions o = {}) {
    td::MboxWriter w(box, o);
    for (const auto& m : list) w.add(m);
    // The engine reads the file by its path, so the writer must be done with it before the run
    // starts.
    w.close();
    EngineRun run = run_engine({"extract", box.string(), "root"});
    ASSERT_EQ(run.exit_code, 0) << run.out.substr(0, 300);
    messages = run.reply()["Messages"];
  }
  // The index is signed and goes to the engine as text, so a test can ask for -1 as well as for
  // one past the end. This returns a value, and gtest's ASSERT macros need a void function, so the
  // checks here are EXPECTs and the reply is handed back even if one fails.
  nlohmann::json fetch(std::size_t message, long long index) {
    EngineRun run = run_engine({"extract-attachment", box.string(), messages[message]["Id"], std::to_string(index)});
    nlohmann::json reply = run.reply();
    // Ties the two ways of reporting together: a reply with an error must come with a non-zero
    // exit code, and one without it with 0. Whether an error was wanted is left to the caller.
    if (reply.contains("error")) {
      EXPECT_NE(run.exit_code, 0);
    } else {
      EXPECT_EQ(run.exit_code, 0);
    }
    return reply;
  }
};

// The content depends on size and seed alone, so a test can compare against a.bytes later without
// keeping a copy. The name may be empty, for parts that have none or that get theirs through
// raw_name_params.
td::Attachment binary(const std::string& name, std::size_t size, std::uint32_t seed,
                      const std::string& encoding = "base64") {
  td::Attachment a;
  a.file_name = name;
  a.bytes = td::known_bytes(size, seed);
  a.transfer_encoding = encoding;
  return a;
}

TEST(Attachments, BytesComeBackExactly) {
  // The whole round trip runs once with LF and once with CR LF line ends, since the attachment
  // bytes must not depend on how the mailbox ends its lines.
  for (bool crlf : {false, true}) {
    Fixture f;
    td::Message m;
    m.text_body = "see attached\n";
    // Sizes 1, 2 and 3 cover the three ways Base64 can end: "==", "=" and no padding. The 3 << 20
    // case is 3145728 bytes, which makes 4194304 Base64 characters, and the empty part must still
    // be listed, with size 0.
    m.attachments = {binary("one.bin", 1, 1), binary("two.bin", 2, 2), binary("three.bin", 3, 3),
                     binary("big.bin", 3 << 20, 4), binary("qp.bin", 5000, 5, "quoted-printable"),
                     binary("empty.bin", 0, 6)};
    td::MboxOptions o;
    o.crlf = crlf;
    f.write({m}, o);
    ASSERT_EQ(f.messages.size(), 1u);
    nlohmann::json record = f.messages[0];
    EXPECT_EQ(record["HasAttachments"], true);
    ASSERT_EQ(record["Attachments"].size(), m.attachments.size());
    for (std::size_t i = 0; i < m.attachments.size(); ++i) {
      SCOPED_TRACE(m.attachments[i].file_name + (crlf ? " crlf" : ""));
      EXPECT_EQ(record["Attachments"][i]["FileName"], m.attachments[i].file_name);
      // Size is the decoded length, not the length of the encoded text in the mailbox: 3 for
      // three.bin, though its Base64 has 4 characters.
      EXPECT_EQ(record["Attachments"][i]["Size"], m.attachments[i].bytes.size());
      // An attachment's Id is its position in the list written as text, the same number that
      // extract-attachment takes.
      EXPECT_EQ(record["Attachments"][i]["Id"], std::to_string(i));
      nlohmann::json a = f.fetch(0, static_cast<long long>(i));
      ASSERT_FALSE(a.contains("error")) << a.dump();
      EXPECT_EQ(a["FileName"], m.attachments[i].file_name);
      EXPECT_EQ(a["MediaType"], "application/octet-stream");
      EXPECT_EQ(a["Size"], m.attachments[i].bytes.size());
      std::string content = a["Content"];
      EXPECT_EQ(content.find_first_of("\r\n "), std::string::npos);  // standard Base64, one piece
      // The expected text is made from the original bytes, so qp.bin too must come back as Base64,
      // although the mailbox holds it as quoted-printable.
      EXPECT_EQ(content, td::base64(m.attachments[i].bytes));
    }
  }
}

TEST(Attachments, IndexOutOfRangeIsAnError) {
  Fixture f;
  td::Message m;
  m.attachments = {binary("a", 10, 1), binary("b", 10, 2)};
  td::Message none;
  f.write({m, none});
  // With two attachments the valid indexes are 0 and 1, so 2 is the first one past the end. The
  // message repeats the index as given, also when it is negative.
  EXPECT_EQ(f.fetch(0, 2)["error"], "Attachment index 2 out of range (message has 2 attachments)");
  EXPECT_EQ(f.fetch(0, -1)["error"], "Attachment index -1 out of range (message has 2 attachments)");
  // The second message has no attachments at all, so even index 0 is out of range there.
  EXPECT_EQ(f.fetch(1, 0)["error"], "Attachment index 0 out of range (message has 0 attachments)");
  EXPECT_EQ(f.messages[1]["HasAttachments"], false);
}

TEST(Attachments, WhichPartsCount) {
  Fixture f;
  td::Message m;
  m.text_body = "body\n";
  td::Attachment text_file;  // text with Content-Disposition attachment
  text_file.file_name = "notes.txt";
  text_file.media_type = "text/plain";
  text_file.bytes = "plain notes\n";
  text_file.transfer_encoding = "7bit";
  td::Attachment inline_image = binary("logo.png", 64, 9);  // inline, but named and not text
  inline_image.media_type = "image/png";
  inline_image.disposition = "inline";
  td::Attachment unnamed_pdf = binary("", 32, 10);  // no name, but Content-Disposition attachment
  unnamed_pdf.media_type = "application/pdf";
  td::Attachment named_only = binary("data.zip", 16, 11);  // a name on the type only, no disposition
  named_only.media_type = "application/zip";
  named_only.disposition = "";
  td::Attachment inline_text;  // inline text without a name is body text, not an attachment
  inline_text.media_type = "text/plain";
  inline_text.bytes = "more text\n";
  inline_text.disposition = "inline";
  inline_text.transfer_encoding = "7bit";
  m.attachments = {text_file, inline_image, unnamed_pdf, named_only, inline_text};
  // Five parts go in and four count. The one left out is last, so the other four keep the same
  // index in the record as in m.attachments.
  f.write({m});
  nlohmann::json atts = f.messages[0]["Attachments"];
  ASSERT_EQ(atts.size(), 4u) << atts.dump();
  EXPECT_EQ(atts[0]["FileName"], "notes.txt");
  EXPECT_EQ(atts[1]["FileName"], "logo.png");
  // A part without a name has an empty string here; a missing key would read as null and fail the
  // comparison.
  EXPECT_EQ(atts[2]["FileName"], "");
  EXPECT_EQ(atts[3]["FileName"], "data.zip");
  EXPECT_EQ(f.fetch(0, 0)["MediaType"], "text/plain");
  // The line end before the next boundary belongs to the boundary.
  EXPECT_EQ(td::base64_decode(f.fetch(0, 0)["Content"].get<std::string>()), "plain notes");
  EXPECT_EQ(f.fetch(0, 1)["MediaType"], "image/png");
  EXPECT_EQ(f.fetch(0, 3)["MediaType"], "application/zip");
  // The unnamed inline text counts as body text, yet the preview shows only the first text, not
  // "more text".
  EXPECT_EQ(f.messages[0]["Preview"], "body");
}

TEST(Attachments, NamedTextPartsAfterTheBodyAreAttachments) {
  // Mailers send .txt, .csv and .html files as named text parts, often inline or with
  // no disposition at all; after the body they are files, not hidden text.
  Fixture f;
  td::Message m;
  m.text_body = "body\n";
  auto text_file = [](const char* name, const char* type, const char* disposition, const char* bytes) {
    td::Attachment a;
    a.file_name = name;
    a.media_type = type;
    a.disposition = disposition;
    a.bytes = bytes;
    a.transfer_encoding = "7bit";
    return a;
  };
  // These cover one part marked inline and two with no disposition, so it is the name together
  // with the place after the body that makes them attachments.
  m.attachments = {text_file("notes.txt", "text/plain", "inline", "inline notes\n"),
                   text_file("table.csv", "text/csv", "", "a,b\n"),
                   text_file("page.html", "text/html", "", "<b>page</b>\n")};
  f.write({m});
  nlohmann::json atts = f.messages[0]["Attachments"];
  ASSERT_EQ(atts.size(), 3u) << atts.dump();
  EXPECT_EQ(atts[0]["FileName"], "notes.txt");
  EXPECT_EQ(atts[1]["FileName"], "table.csv");
  EXPECT_EQ(atts[2]["FileName"], "page.html");
  EXPECT_EQ(f.messages[0]["Preview"], "body");
  EXPECT_EQ(td::base64_decode(f.fetch(0, 1)["Content"].get<std::string>()), "a,b");
  EXPECT_EQ(f.fetch(0, 2)["MediaType"], "text/html");

  // A message whose one text part is named keeps it as its body.
  Fixture only;
  {
    // The writer lives in its own block, so it is destroyed, and the file finished, before the
    // engine runs.
    td::MboxWriter w(only.box);
    w.add_raw("From: a@example.com\nSubject: readme\nMIME-Version: 1.0\n"
              "Content-Type: text/plain; name=\"readme.txt\"\n"
              "Content-Disposition: inline; filename=\"readme.txt\"\n\nread me\n");
  }
  // This mailbox is written raw and not through write(), so messages has to be filled here.
  only.messages = run_engine({"extract", only.box.string(), "root"}).reply()["Messages"];
  ASSERT_EQ(only.messages.size(), 1u);
  EXPECT_EQ(only.messages[0]["Attachments"].size(), 0u) << only.messages[0].dump();
  EXPECT_EQ(only.messages[0]["Preview"], "read me");
}

TEST(Attachments, EncodedFileNamesAreDecoded) {
  Fixture f;
  td::Message m;
  td::Attachment rfc2231 = binary("", 8, 1);
  // The extended form gives the charset, then percent-encoded bytes: E2 82 AC is the euro sign in
  // UTF-8 and 20 a space.
  rfc2231.raw_name_params = "filename*=UTF-8''%E2%82%AC%20Rechnung.pdf";
  td::Attachment continued = binary("", 8, 2);
  // The name comes in two pieces over a folded header line. Only piece 0 is percent-encoded, with
  // FC and DF being ü and ß in ISO-8859-1; piece 1 is plain quoted text. Joined in order they give
  // "Grüße" and ".txt".
  continued.raw_name_params = "filename*0*=ISO-8859-1''Gr%FC%DFe;\n filename*1=\".txt\"";
  td::Attachment encoded_word = binary("", 8, 3);
  encoded_word.raw_name_params = "filename=\"" + td::encoded_word_b("UTF-8", "отчёт.docx") + "\"";
  td::Attachment type_name = binary("", 8, 4);  // only a name parameter, with an encoded word
  type_name.disposition = "";
  // The byte E9 is é in ISO-8859-1, so the expected name below holds only if the encoded word's
  // own charset is used.
  type_name.raw_name_params = "name=\"" + td::encoded_word_q("ISO-8859-1", "caf\xE9.bin") + "\"";
  m.attachments = {rfc2231, continued, encoded_word, type_name};
  f.write({m});
  nlohmann::json atts = f.messages[0]["Attachments"];
  ASSERT_EQ(atts.size(), 4u) << atts.dump();
  EXPECT_EQ(atts[0]["FileName"], "€ Rechnung.pdf");
  EXPECT_EQ(atts[1]["FileName"], "Grüße.txt");
  EXPECT_EQ(atts[2]["FileName"], "отчёт.docx");
  EXPECT_EQ(atts[3]["FileName"], "café.bin");
  // The fetched attachment must carry the same decoded name as the record in the list.
  EXPECT_EQ(f.fetch(0, 0)["FileName"], "€ Rechnung.pdf");
}

TEST(Attachments, AttachedMessageIsOneAttachment) {
  Fixture f;
  td::Message inner;
  inner.subject = "Quarterly numbers";
  inner.text_body = "inner body\n";
  inner.attachments = {binary("inner.bin", 100, 7)};
  std::string inner_raw = td::render_message(inner);
  td::Message named;
  named.text_body = "forwarding\n";
  named.attached_message = inner_raw;
  named.attached_message_name = "forwarded.eml";
  td::Message unnamed;
  unnamed.text_body = "forwarding\n";
  unnamed.attached_message = inner_raw;
  // Copied before its attached message is replaced below, so it differs from unnamed only in the
  // inner message having an empty subject.
  td::Message untitled = unnamed;
  td::Message no_subject = inner;
  no_subject.subject = "";
  untitled.attached_message = td::render_message(no_subject);
  f.write({named, unnamed, untitled});
  ASSERT_EQ(f.messages.size(), 3u);
  EXPECT_EQ(f.messages[0]["Attachments"].size(), 1u);  // the inner message's file stays inside it
  EXPECT_EQ(f.messages[0]["Attachments"][0]["FileName"], "forwarded.eml");
  // Without a name on the part, the inner subject plus ".eml" becomes the file name; with an empty
  // subject too, the fixed "message.eml" is used.
  EXPECT_EQ(f.messages[1]["Attachments"][0]["FileName"], "Quarterly numbers.eml");
  EXPECT_EQ(f.messages[2]["Attachments"][0]["FileName"], "message.eml");
  EXPECT_EQ(f.messages[1]["Preview"], "forwarding");
  nlohmann::json a = f.fetch(1, 0);
  EXPECT_EQ(a["MediaType"], "message/rfc822");
  std::string eml = td::base64_decode(a["Content"].get<std::string>());
  // The size is checked against the decoded content, both in this reply and in the listed record,
  // so the two commands must agree on it.
  EXPECT_EQ(a["Size"], eml.size());
  EXPECT_EQ(f.messages[1]["Attachments"][0]["Size"], eml.size());
  EXPECT_NE(eml.find("Subject: Quarterly numbers"), std::string::npos);
  EXPECT_NE(eml.find("inner body"), std::string::npos);
}

TEST(Attachments, AttachedMessageWithCrLfLinesInALfMailboxHasItsTrueSize) {
  // A forwarded message kept with its own CR LF line ends inside an LF mailbox.
  Fixture f;
  {
    td::MboxWriter w(f.box);
    // The outer lines end in LF, while the inner message's headers, blank line and body line end
    // in CR LF.
    w.add_raw("From: a@example.com\nSubject: outer\nMIME-Version: 1.0\n"
              "Content-Type: multipart/mixed; boundary=\"B\"\n\n--B\nContent-Type: text/plain\n\nsee\n"
              "--B\nContent-Type: message/rfc822\n\nSubject: inner\r\nTo: x@example.com\r\n\r\n"
              "body line\r\n\r\n--B--\n");
  }
  f.messages = run_engine({"extract", f.box.string(), "root"}).reply()["Messages"];
  ASSERT_EQ(f.messages.size(), 1u);
  ASSERT_EQ(f.messages[0]["Attachments"].size(), 1u);
  nlohmann::json a = f.fetch(0, 0);
  const std::string eml = td::base64_decode(a["Content"].get<std::string>());
  EXPECT_NE(eml.find("body line"), std::string::npos) << eml;
  // If the size were counted with other line ends than the content is given in, it would be off by
  // one byte for each such line.
  EXPECT_EQ(a["Size"], eml.size());
  EXPECT_EQ(f.messages[0]["Attachments"][0]["Size"], eml.size());
}

TEST(Attachments, MessagesAfterUnescapedFromLinesAndContentLengthAreReachable) {
  // With Content-Length and no escaping, message ids still lead to the right message.
  Fixture f;
  td::MboxOptions o;
  // The body below holds a bare From line, so only the Content-Length header tells where a message
  // really ends.
  o.content_length = true;
  o.escape_from = false;
  std::vector<td::Message> list;
  for (int i = 0; i < 3; ++i) {
    td::Message m;
    m.subject = "cl " + std::to_string(i);
    // A blank line, a From line and a header are just what starts a new message. Splitting there
    // would list more than three messages and shift the ones after it.
    m.text_body = "quoted mbox inside:\n\nFrom x@example.com Mon Jan  2 10:00:00 2023\nSubject: fake\n\n";
    // The lengths 300, 301 and 302 differ, so an id that led to the wrong message would give other
    // bytes.
    m.attachments = {binary("f" + std::to_string(i), 300 + i, 20 + i)};
    list.push_back(m);
  }
  f.write(list, o);
  ASSERT_EQ(f.messages.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.messages[i]["Subject"], "cl " + std::to_string(i));
    EXPECT_EQ(f.fetch(i, 0)["Content"], td::base64(list[i].attachments[0].bytes));
  }
}

TEST(Attachments, IdOfAnotherFolderOrAChangedFileIsRejected) {
  TempDir dir;
  fs::path root = dir / "Mail";
  td::write_tree(root, 1, {{"Sub", 1, {}}});
  // Give the subfolder's message an attachment.
  td::Message m;
  m.attachments = {binary("x.bin", 50, 1)};
  // The writer is a temporary and is destroyed at the end of this statement, so the file is
  // finished before the next run.
  td::MboxWriter(root.string() + ".sbd/Sub").add(m);
  EngineRun run = run_engine({"extract", root.string(), "root/Sub"});
  std::string id = run.reply()["Messages"][0]["Id"];
  // The unchanged id works first, which shows that the later rejections come from what was altered
  // and not from the id itself.
  EXPECT_EQ(run_engine({"extract-attachment", root.string(), id, "0"}).reply()["Size"], 50);
  // The same offset in the root folder is another message.
  std::string other = id.substr(0, id.rfind('-') + 1) + "root";
  EXPECT_EQ(run_engine({"extract-attachment", root.string(), other, "0"}).reply()["error"],
            "Message not found: " + other);
  // The file changed: the message at that offset has another length.
  td::Message longer = m;
  longer.text_body = std::string(500, 'z');
  td::MboxWriter(root.string() + ".sbd/Sub").add(longer);
  EXPECT_EQ(run_engine({"extract-attachment", root.string(), id, "0"}).reply()["error"], "Message not found: " + id);
}

}  // namespace

namespace {

TEST(Attachments, FirstMessageWithoutFromLineOrAfterByteOrderMarkIsReachable) {
  td::Message m;
  m.subject = "first";
  m.attachments = {binary("lead.bin", 700, 31)};
  std::string raw = td::render_message(m);
  std::string from = "From a@example.com Mon Jan  2 10:00:00 2023\n";
  TempDir dir;
  // The first message starts straight with its headers; only the second has a From line before it.
  write_file(dir / "lost_from_line", raw + "\n" + from + raw);
  // Here the three bytes of a UTF-8 byte order mark stand before the first From line, so the file
  // doesn't begin with "From ".
  write_file(dir / "bom", "\xEF\xBB\xBF" + from + raw + "\n" + from + raw);
  for (const char* name : {"lost_from_line", "bom"}) {
    SCOPED_TRACE(name);
    std::string box = (dir / name).string();
    nlohmann::json messages = run_engine({"extract", box, "root"}).reply()["Messages"];
    ASSERT_EQ(messages.size(), 2u);
    // Both messages have the same content, so one set of checks serves the unusual first one and
    // the ordinary second one.
    for (const auto& message : messages) {
      EXPECT_EQ(message["Subject"], "first");
      EngineRun a = run_engine({"extract-attachment", box, message["Id"], "0"});
      EXPECT_EQ(a.reply()["Content"], td::base64(m.attachments[0].bytes)) << a.out.substr(0, 200);
    }
  }
}

}  // namespace

// A text attachment's declared charset comes with its bytes, so a preview decodes them.
TEST(Attachments, TextPartsNameTheirCharset) {
  Fixture f;
  td::Message m;
  m.text_body = "see attached\n";
  auto text = [](const std::string& name, const std::string& type, const std::string& bytes) {
    td::Attachment a;
    a.file_name = name;
    a.media_type = type;
    a.bytes = bytes;
    return a;
  };
  // The charset is written as part of the media type: one text part declares it, one doesn't, and
  // a picture declares one as well.
  m.attachments = {text("latin.txt", "text/plain; charset=ISO-8859-1", "M\xFC" "ller\n"),
                   text("plain.txt", "text/plain", "caf\xC3\xA9\n"),
                   text("picture.png", "image/png; charset=utf-8", "\x89PNG")};
  f.write({m});
  ASSERT_EQ(f.messages.size(), 1u);
  const nlohmann::json latin = f.fetch(0, 0), plain = f.fetch(0, 1), picture = f.fetch(0, 2);
  // value() gives an empty string if the key is missing, so that case fails as a plain comparison.
  EXPECT_EQ(latin.value("Charset", ""), "ISO-8859-1");
  // This is 4D FC 6C 6C 65 72 0A, the seven bytes as they were put in: the FC is not turned into
  // UTF-8, and the reader needs Charset to decode it.
  EXPECT_EQ(latin["Content"], "TfxsbGVyCg==");
  // With no declared charset the key is left out rather than guessed or empty, and one declared on
  // a part that isn't text is not passed on.
  EXPECT_FALSE(plain.contains("Charset"));
  EXPECT_FALSE(picture.contains("Charset"));
}

// A body's cid: pictures come with the whole message as data: URLs of the parts they
// name, so the page's frame, which loads nothing, shows them; other references stay.
TEST(Attachments, OpenedMessageCarriesItsInlinePictures) {
  Fixture f;
  const std::string png = "\x89PNG\r\n\x1a\n-picture-bytes";
  td::MboxWriter w(f.box);
  // The body has four references: one plain match, one whose %20 must be decoded to match the
  // Content-ID "sp ace@x", one to no part at all, and one to a part that is a script.
  w.add_raw(
      "From: a@example.com\nSubject: pictures\nMIME-Version: 1.0\n"
      "Content-Type: multipart/related; boundary=\"rel\"\n\n"
      "--rel\nContent-Type: text/html; charset=utf-8\n\n"
      "<p><img src=\"cid:logo@example.com\"><img src='cid:sp%20ace@x'><img src=\"cid:missing@x\">"
      "<img src=\"cid:script@x\"></p>\n"
      "--rel\nContent-Type: image/png\nContent-ID: <logo@example.com>\nContent-Transfer-Encoding: base64\n\n" +
      td::base64(png) +
      "\n--rel\nContent-Type: image/gif\nContent-ID: <sp ace@x>\nContent-Transfer-Encoding: base64\n\nR0lGODlh\n"
      "--rel\nContent-Type: text/javascript\nContent-ID: <script@x>\n\nalert(1)\n"
      "--rel--\n");
  w.close();
  EngineRun list = run_engine({"extract", f.box.string(), "root"});
  ASSERT_EQ(list.exit_code, 0) << list.out.substr(0, 300);
  const nlohmann::json listed = list.reply()["Messages"][0];
  // The list keeps the reference as it stands; the pictures are put in only when a single message
  // is opened.
  EXPECT_NE(listed["Body"].get<std::string>().find("cid:logo@example.com"), std::string::npos);

  EngineRun opened = run_engine({"extract-message", f.box.string(), listed["Id"]});
  ASSERT_EQ(opened.exit_code, 0) << opened.out.substr(0, 300);
  const std::string body = opened.reply()["Message"]["Body"];
  EXPECT_NE(body.find("src=\"data:image/png;base64," + td::base64(png) + "\""), std::string::npos) << body;
  // Only the URL is replaced, so the single quotes around this one stay as they were.
  EXPECT_NE(body.find("src='data:image/gif;base64,R0lGODlh'"), std::string::npos) << body;
  EXPECT_NE(body.find("cid:missing@x"), std::string::npos);
  // Only pictures become data: URLs.
  EXPECT_NE(body.find("cid:script@x"), std::string::npos);
  // Looks for any text type, so the script must not get in under a data: URL even if its reference
  // were left in place too.
  EXPECT_EQ(body.find("data:text"), std::string::npos);
}

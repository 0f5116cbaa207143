// The message object every reader asks: its one header scan, and the record, export and
// send readings of one message agreeing where they meet.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/text_util.h"
#include "mail/message.h"

namespace {

TEST(Message, HeaderScanUnfoldsTheFirstFieldOfTheHeaderBlockOnly) {
  struct Case {
    const char* what;
    std::string message;
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "Subject: Hello\nFrom: a@x.org\n\nbody\n", "subject", "Hello"},
      {"folded: the line break goes, the blank after it stays",
       "Message-ID:\n <a@x.org>\nDate: Mon, 2 Jan\n\t2023 10:00:00 +0000\n\n", "Date",
       "Mon, 2 Jan\t2023 10:00:00 +0000"},
      {"CR LF", "To: b@x.org\r\nSubject: crlf\r\n  continued\r\n\r\n", "Subject", "crlf  continued"},
      {"the obsolete blank before the colon", "Subject : spaced\n\n", "Subject", "spaced"},
      {"blank lines before the first field", " \n\t\n  Subject: late start\n\n", "Subject", "late start"},
      {"the first of two", "Status: RO\nStatus: U\n\n", "status", "RO"},
      {"not past the header block", "From: a@x.org\n\nX-Status: AF\n", "X-Status", ""},
      {"absent", "From: a@x.org\n\n", "Cc", ""},
      {"a continuation line is no field", "From: a@x.org\n Subject: no\n\n", "Subject", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tamlo::header_field(c.message, c.name), c.want) << c.what;
    EXPECT_EQ(tamlo::header_value(c.message, c.name), c.want) << c.what;
  }
  // A field longer than any display shows: whole for senders, cut for display.
  const std::string long_value(tamlo::kHeaderFieldLimit * 2, 'a');
  const std::string message = "References: " + long_value + "\n\n";
  EXPECT_EQ(tamlo::header_field(message, "References"), long_value);
  EXPECT_LT(tamlo::header_value(message, "References").size(), long_value.size());
}

// One message read by the record, by the fields an export shows and by a send without
// attachments: each agrees with the others on what they share.
TEST(Message, RecordExportAndSendReadOneMessageAlike) {
  const std::string stored =
      "From: =?UTF-8?B?SsO8cmdlbg==?= <j@x.org>\nTo: b@x.org\nSubject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\n"
      "Date: Mon, 2 Jan 2023 10:00:00 +0100\nMessage-ID: <m1@x.org>\n"
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain; name=\"note.txt\"\n\nThe note is the body\n>From here\n"
      "--b\nContent-Type: application/pdf; name=\"r.pdf\"\nContent-Transfer-Encoding: base64\n\nAAECAw==\n"
      "--b--\n";
  tamlo::Message message;
  message.open(stored, "From j@x.org Mon Jan  2 09:00:00 2023");
  tamlo::MessageSummary record;
  message.summarize(record, true);
  EXPECT_EQ(record.subject, "Grüße");
  EXPECT_EQ(message.subject(), record.subject);
  EXPECT_EQ(message.from(), "Jürgen <j@x.org>");
  EXPECT_EQ(message.sender_address(), "j@x.org");
  EXPECT_EQ(message.message_id(), "m1@x.org");
  EXPECT_EQ(message.date_iso(), "2023-01-02T09:00:00Z");
  EXPECT_EQ(record.date, message.date_iso());
  ASSERT_EQ(record.attachments.size(), 1u);
  EXPECT_EQ(record.attachments[0].file_name, "r.pdf");
  EXPECT_EQ(record.attachments[0].size, 4u);

  // Not for the direct reader (it has an attachment): the parse gives the body and the
  // attachment by the same rule as the record.
  std::string plain, html;
  EXPECT_FALSE(message.direct_body_texts(plain, html));
  ASSERT_NE(message.mime(), nullptr);
  ASSERT_EQ(message.attachments().size(), 1u);
  EXPECT_EQ(message.attachments()[0].file_name, "r.pdf");
  GMimePart* long_plain = nullptr;
  message.body_texts(plain, html, 0, long_plain);
  EXPECT_EQ(plain, "The note is the body\nFrom here");  // the mboxrd quoting undone

  // Written anew without it, CR LF for a send: the named body part stays.
  const std::string sent(message.without_attachments(true));
  EXPECT_NE(sent.find("The note is the body\r\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("r.pdf"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("\r\r"), std::string::npos) << sent;
  EXPECT_TRUE(message.attachments().empty());

  // Reused for the next message, nothing of the last one stays.
  message.open("Subject: next\n\nplain text\n", {});
  EXPECT_EQ(message.subject(), "next");
  EXPECT_EQ(message.from(), "");
  EXPECT_EQ(message.message_id(), "");
  EXPECT_EQ(message.date_iso(), "");
  EXPECT_TRUE(message.direct_body_texts(plain, html));
  EXPECT_EQ(plain, "plain text\n");
  EXPECT_TRUE(message.without_attachments(false).empty());
}

}  // namespace

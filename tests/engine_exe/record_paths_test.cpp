// Message records stay byte for byte what they were: the program hands them on
// unchanged and the page relies on them. Plainly formed messages are read without
// GMime's object tree; every record must match the one GMime's reading gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine_runner.h"
#include "mailbox_file.h"
#include "mbox_gen.h"
#include "mbox_scanner.h"
#include "mime_summary.h"
#include "quick_summary.h"
#include "summary_pool.h"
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


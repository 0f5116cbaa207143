// Writes the seed corpus of the fuzz targets from the tests' mailbox generators:
//   make_seeds <corpus folder>  ->  <folder>/mbox_scanner, json_writer, engine_output, message
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json_out.h"
#include "mbox_gen.h"
#include "mail/mbox_scanner.h"
#include "mail/summary_pool.h"

namespace fs = std::filesystem;
namespace td = radevodad::testdata;

namespace {

// Copies raw bytes through a stream buffer iterator, which skips no white space, and binary mode
// keeps CRLF as it is. The size of the result is later given to the scanner as the file's size, so
// it must match the file exactly.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The folder must exist already, since opening a stream creates none. The temporary stream closes
// at the end of the statement, and the string is written by its length, so NUL bytes go out too.
void put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

// Small mailboxes of the kinds the tests use.
std::vector<std::pair<std::string, std::string>> mailboxes(const fs::path& scratch) {
  std::vector<std::pair<std::string, std::string>> out;
  // Runs one generator on a scratch file and reads the result back. Generators that use an
  // MboxWriter hold it as a local, so it is destroyed before read_all opens the file.
  auto add = [&](const std::string& name, auto write) {
    const fs::path p = scratch / name;
    write(p);
    out.emplace_back(name, read_all(p));
  };
  add("mime", [](const fs::path& p) {
    td::MboxWriter w(p);
    td::Message m;
    // The literal is in two pieces because a hex escape takes every hex digit that follows:
    // "\x9Fe" would be read as one escape.
    m.subject = td::encoded_word_b("utf-8", "Gr\xC3\xBC\xC3\x9F" "e");
    m.text_body = "Hello\n\nFrom here on, text.\n";
    m.html_body = "<p>Hello</p>";
    m.attachments = {{"a.bin", "application/octet-stream", td::known_bytes(300, 1)},
                     {"b.txt", "text/plain", "plain text\n", "quoted-printable"}};
    w.add(m);
    td::Message forwarded;
    forwarded.subject = "Fwd";
    forwarded.text_body = "see attached\n";
    forwarded.attached_message = td::render_message(m);
    w.add(forwarded);
  });
  add("charsets", [](const fs::path& p) {
    td::MboxWriter w(p);
    for (const auto& c : td::charset_subjects()) {
      td::Message m;
      m.subject = c.header;
      m.text_body = c.charset_label + "\n";
      w.add(m);
    }
  });
  add("languages", [](const fs::path& p) {
    td::BulkOptions o;
    o.count = 16;  // one message per language
    o.message_size = 700;
    o.attachment_every = 8;
    td::write_languages(p, o);
  });
  add("charset_bodies", [](const fs::path& p) {
    // Bodies the direct reader converts and those it leaves to GMime: bytes outside the
    // charset, a character cut at the end, a charset nobody knows.
    td::MboxWriter w(p);
    struct Body {
      const char* charset;
      const char* encoding;
      std::string bytes;
    };
    const Body bodies[] = {
        {"ISO-8859-2", "quoted-printable", "Za\xBF\xF3\xB3\xE6 g\xEA\xB6l\xB1\n"},
        {"KOI8-R", "base64", "\xF0\xD2\xC9\xD7\xC5\xD4\n"},
        {"Shift_JIS", "8bit", "\x93\xFA\x96\x7B\x8C\xEA\n"},
        {"Shift_JIS", "base64", "\x93\xFA\x96"},
        {"EUC-KR", "8bit", "\xBE\xC8\xFF\xFF\n"},
        {"Big5", "quoted-printable", "\xA7\x41\xA6\x6E\n"},
        {"GB2312", "base64", "\xC4\xE3\xBA\xC3\n"},
        {"windows-1251", "8bit", "\xCF\xF0\xE8\xE2\xE5\xF2\n"},
        {"x-no-such-charset", "8bit", "caf\xE9\n"},
    };
    for (const Body& b : bodies) {
      td::Message m;
      // substr cuts by bytes, not characters: four bytes are four letters in KOI8-R but two
      // characters in Big5, and the three-byte Shift_JIS body is taken whole.
      m.subject = td::encoded_word_q(b.charset, b.bytes.substr(0, 4)) + " " + td::encoded_word_b(b.charset, b.bytes);
      m.from = td::encoded_word_b(b.charset, b.bytes.substr(0, 2)) + " <a@example.com>";
      m.text_charset = b.charset;
      m.text_transfer_encoding = b.encoding;
      m.text_body = b.bytes;
      w.add(m);
    }
  });
  // The four passes give bulk, bulk_cl, bulk_crlf and bulk_crlf_cl. The lambda may capture the
  // loop variables by reference because add calls it at once.
  for (bool crlf : {false, true}) {
    for (bool content_length : {false, true}) {
      add(std::string("bulk") + (crlf ? "_crlf" : "") + (content_length ? "_cl" : ""), [&](const fs::path& p) {
        td::BulkOptions o;
        o.count = 4;
        o.message_size = 600;
        o.attachment_every = 2;
        o.crlf = crlf;
        o.content_length = content_length;
        td::write_bulk(p, o);
      });
    }
  }
  add("dateless", [](const fs::path& p) {
    td::MboxOptions o;
    o.from_line = "From - ";
    td::MboxWriter w(p, o);
    w.add(td::Message{});
    w.add(td::Message{});
  });
  add("unescaped", [](const fs::path& p) {
    td::MboxOptions o;
    o.escape_from = false;
    td::MboxWriter w(p, o);
    td::Message m;
    // The last line has the full shape of a separator, with sender and date, while the first only
    // starts like one and the third is already quoted. Adding the message twice puts this text
    // both before a real separator and at the end of the file.
    m.text_body = "From me\n\n>From you\nFrom a@b Mon Jan  2 10:00:00 2023\n";
    w.add(m);
    w.add(m);
  });
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_seeds <corpus folder>\n", stderr);
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path scratch = root / "scratch";
  // Made before the first put, which needs its folder. Existing folders are kept, so a second run
  // replaces seeds of the same name and leaves other corpus files alone.
  for (const char* d : {"mbox_scanner", "json_writer", "engine_output", "message", "scratch"}) fs::create_directories(root / d);

  tamlo::RecordMaker maker;
  std::string lines;
  for (const auto& [name, bytes] : mailboxes(scratch)) {
    put(root / "mbox_scanner", name, bytes);
    // The records the engine makes of it, as item lines with progress between.
    std::FILE* f = std::fopen((scratch / name).c_str(), "rb");
    tamlo::MboxScanner scanner(fileno(f), bytes.size(), true);
    // The same records are collected in two forms, as PROGRESS and ITEM lines and as one JSON
    // reply. If start() finds no mailbox, both are still written: the first empty, the second with
    // an empty Messages array.
    std::string item_lines, reply = "{\"FolderId\":\"root\",\"Messages\":[";
    if (scanner.start() == tamlo::MboxKind::Mailbox) {
      tamlo::MessageSpan span;
      std::string_view view;
      int n = 0;
      while (scanner.next(span, &view)) {
        std::string record;
        maker.make("root", span, view, record);
        put(root / "message", name + "_" + std::to_string(n), std::string(view));
        item_lines += "PROGRESS:" + std::to_string(n) + ":9:Reading messages\nITEM:" + record + "\n";
        // The increment comes last because the file name and the progress line above use the same
        // number. It also places the commas: none before record 0, one before each later record.
        reply += (n++ ? "," : "") + record;
      }
    }
    std::fclose(f);
    put(root / "engine_output", name + "_items", item_lines);
    put(root / "engine_output", name + "_reply", "log line\n" + reply + "],\"TotalMessages\":1,\"Success\":true}\n");
  }
  // Inputs that found faults before, replayed by every run.
  put(root / "mbox_scanner", "find_empty_message", "From sender@example.com Mon Jan  2 10:00:00 2023");
  put(root / "mbox_scanner", "find_dateless", "From - \nSubject: a\n\nFrom here on\ntext\n\nFrom 1@xxx\nTo: b\n\nx");
  // The explicit length of 31 keeps what follows the first NUL; built from the pointer alone, the
  // string would end after "Fr".
  put(root / "mbox_scanner", "find_header_nul", std::string("From - \nFr\0om: a\nSubject: b\0c\n\n", 31));
  put(root / "mbox_scanner", "find_spellings_disagree",
      "From - \nSubject: =?ISO-8859-5?B?v+D=?= =?ISO8859-5?B?3u==?=\nFrom: =?utf-8?Q?Joe_:)?= <j@x.org>\n\nx\n");
  // Forms the readers learnt later: charset labels in other spellings, an invalid type
  // with a charset, a related root named by start, Base64 past its padding.
  put(root / "mbox_scanner", "forms",
      "From - \nSubject: =?koi8_r?B?8NLJ18XU?= =?us-ascii?Q?don=92t?=\nContent-Type: text; charset=koi8_r\n\n\xF0\xD2\n\n"
      "From - \nContent-Type: multipart/related; boundary=b; start=\"<r@x>\"\n\n--b\nContent-Type: text/plain\n\n"
      "one\xE3\x80\x80\xE3\x80\x80two\n--b\nContent-Type: text/html; charset=latin1\nContent-ID: <r@x>\n\n<p>\x93r\x94</p>\n"
      "--b\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n\nYWJj\nZA==\nZGVm\n--b--\n");

  put(root / "engine_output", "find_string_reply", "\"e{rror\"");
  put(root / "engine_output", "error", "{\"error\":\"Folder not found: root/x\"}\n");
  // 1e400 is beyond the range of a double, and 18446744073709551616 is one more than the largest
  // unsigned 64-bit integer.
  put(root / "engine_output", "number", "ITEM:{\"Size\":1e400}\n{\"Size\":18446744073709551616}\n");

  std::string nested;
  for (int i = 0; i < 40; ++i) nested += static_cast<char>(i % 2 ? 4 : 5);
  put(root / "json_writer", "nested", nested);
  put(root / "json_writer", "strings", std::string("\x04\x03key\x00\x05text\x06\x05\x02\xC3\xA9\xFF", 17));
  // Has to wait until here, because the loop above opens the scratch files a second time for the
  // scanner.
  fs::remove_all(scratch);
  return 0;
}

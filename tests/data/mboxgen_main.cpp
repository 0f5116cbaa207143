// mboxgen: writes test mailboxes from the command line.
//   mboxgen bulk <file> [--count N] [--size BYTES] [--attachment-every K] [--crlf] [--content-length] [--seed S]
//   mboxgen charsets <file>
//   mboxgen languages <file> [bulk options]   (bulk mail in many charsets and encodings)
//   mboxgen tree <root-file> [--count N]   (root with Inbox.sbd-style subfolders)
//   mboxgen realworld <file>   (malformed and unusual real-world messages, one form each)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mbox_gen.h"

namespace td = radevodad::testdata;

static int usage() {
  std::fputs(
      "usage: mboxgen bulk <file> [--count N] [--size BYTES] [--attachment-every K] [--crlf] [--content-length] [--seed S]\n"
      "       mboxgen charsets <file>\n"
      "       mboxgen languages <file> [--count N] [--size BYTES] [--attachment-every K] [--crlf] [--content-length] [--seed S]\n"
      "       mboxgen tree <root-file> [--count N]\n"
      "       mboxgen realworld <file>\n",
      stderr);
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string_view verb = argv[1];
  std::string file = argv[2];
  td::BulkOptions bulk;
  for (int i = 3; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> unsigned long long {
      if (i + 1 >= argc) std::exit(usage());
      return std::strtoull(argv[++i], nullptr, 10);
    };
    if (a == "--count") bulk.count = value();
    else if (a == "--size") bulk.message_size = value();
    else if (a == "--attachment-every") bulk.attachment_every = value();
    else if (a == "--seed") bulk.seed = static_cast<std::uint32_t>(value());
    else if (a == "--crlf") bulk.crlf = true;
    else if (a == "--content-length") bulk.content_length = true;
    else return usage();
  }
  try {
    if (verb == "bulk") {
      auto bytes = td::write_bulk(file, bulk);
      std::printf("%zu messages, %llu bytes\n", bulk.count, static_cast<unsigned long long>(bytes));
    } else if (verb == "languages") {
      auto bytes = td::write_languages(file, bulk);
      std::printf("%zu messages, %llu bytes\n", bulk.count, static_cast<unsigned long long>(bytes));
    } else if (verb == "charsets") {
      td::MboxWriter w(file);
      for (const auto& c : td::charset_subjects()) {
        td::Message m;
        m.subject = c.header;
        m.text_body = c.charset_label + "\n";
        w.add(m);
      }
      std::printf("%zu messages\n", w.count());
    } else if (verb == "realworld") {
      std::printf("%zu messages\n", td::write_realworld(file));
    } else if (verb == "tree") {
      td::write_tree(file, bulk.count,
                     {{"Inbox", bulk.count, {{"Work", bulk.count, {}}, {"Family", 1, {}}}}, {"Sent", 2, {}}});
    } else {
      return usage();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mboxgen: %s\n", e.what());
    return 1;
  }
  return 0;
}

// Every part of a message survives PST and MSG: attachments without a file name,
// empty ones, and the pictures an HTML body shows by cid: that are no attachment
// of their own. Each output is read back by readpst, pffexport and msgconvert.
#include <gmime/gmime.h>

#include <map>

#include "mail/mime_summary.h"
#include "pst_common.h"

namespace td = radevodad::testdata;
namespace fs = std::filesystem;
using namespace engine_test;
using namespace pst_test;
using nlohmann::json;

namespace {

// One attachment or picture that must come back from the readers. An empty content_id means that
// no id is checked.
struct Part {
  std::string bytes;
  std::string content_id;  // a picture of the HTML body: the id its cid: link names
};

// A source message and the parts expected from it. The subject is also the key under which a
// reader's output is found again, so it must be unique.
struct Case {
  std::string subject;
  std::string body;  // the MIME body below the header, Content-Type included
  std::vector<Part> parts;
};

std::string b64(std::string_view bytes) { return td::base64_mime(bytes); }

std::vector<Case> cases() {
  // The four contents differ in length, so a part can be recognised by its bytes even when a
  // reader invents its name.
  const std::string pdf = "%PDF-1.4 no name\n" + td::known_bytes(900, 1);
  const std::string png = td::known_bytes(700, 2);
  const std::string gif = td::known_bytes(300, 3);
  const std::string jpg = td::known_bytes(500, 4);
  // The pictures are linked in different ways: a plain cid: link, an upper-case scheme with a
  // percent-encoded character (pic2%24x stands for pic2$x), and a url() in a style. The newline
  // before a boundary belongs to the boundary, so the CSV part is "a,b" without a line end.
  return {
      {"Nameless attachment",
       "Content-Type: multipart/mixed; boundary=\"b\"\n\n"
       "--b\nContent-Type: text/plain\n\nsee the file\n"
       "--b\nContent-Type: application/pdf\nContent-Disposition: attachment\nContent-Transfer-Encoding: base64\n\n" +
           b64(pdf) +
           "--b\nContent-Type: application/octet-stream; name=\"named.bin\"\n"
           "Content-Disposition: attachment; filename=\"named.bin\"\nContent-Transfer-Encoding: base64\n\n" +
           b64("named bytes") + "--b--\n",
       {{pdf, ""}, {"named bytes", ""}}},
      {"Empty attachments",
       "Content-Type: multipart/mixed; boundary=\"b\"\n\n"
       "--b\nContent-Type: text/plain\n\ntwo empty files\n"
       "--b\nContent-Type: text/plain; name=\"empty.txt\"\nContent-Disposition: attachment; filename=\"empty.txt\"\n\n"
       "--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment\n"
       "Content-Transfer-Encoding: base64\n\n"
       "--b--\n",
       {{"", ""}, {"", ""}}},
      {"Inline pictures",
       "Content-Type: multipart/related; boundary=\"r\"\n\n"
       "--r\nContent-Type: text/html; charset=utf-8\n\n"
       "<html><body><img src=\"cid:pic1@example.com\"><img src='CID:pic2%24x@example.com'>"
       "<div style=\"background:url(cid:pic3@example.com)\"></div></body></html>\n"
       "--r\nContent-Type: image/png\nContent-ID: <pic1@example.com>\nContent-Transfer-Encoding: base64\n\n" +
           b64(png) +
           "--r\nContent-Type: image/gif\nContent-ID: <pic2$x@example.com>\nContent-Disposition: inline\n"
           "Content-Transfer-Encoding: base64\n\n" +
           b64(gif) +
           "--r\nContent-Type: image/jpeg\nContent-ID: <pic3@example.com>\nContent-Transfer-Encoding: base64\n\n" +
           b64(jpg) + "--r--\n",
       {{png, "pic1@example.com"}, {gif, "pic2$x@example.com"}, {jpg, "pic3@example.com"}}},
      {"Inline picture beside an attachment",
       "Content-Type: multipart/mixed; boundary=\"m\"\n\n"
       "--m\nContent-Type: multipart/alternative; boundary=\"a\"\n\n"
       "--a\nContent-Type: text/plain\n\nplain\n"
       "--a\nContent-Type: multipart/related; boundary=\"r\"\n\n"
       "--r\nContent-Type: text/html\n\n<p>logo <img src=\"cid:logo\"></p>\n"
       "--r\nContent-Type: image/png\nContent-ID: <logo>\nContent-Transfer-Encoding: base64\n\n" +
           b64(png) +
           "--r--\n--a--\n"
           "--m\nContent-Type: text/csv; name=\"n.csv\"\nContent-Disposition: attachment; filename=\"n.csv\"\n\na,b\n"
           "--m--\n",
       {{png, "logo"}, {"a,b", ""}}},
  };
}

// The number becomes the last digit of the minute, so it has to stay between 0 and 9: 3 gives
// 10:03:00. The header is left open on purpose: the body starts with its own Content-Type line and
// brings the blank line that ends the header.
std::string message_text(const Case& c, int n) {
  return "From: Ann <ann@example.com>\nTo: Bo <bo@example.com>\nSubject: " + c.subject +
         "\nDate: Mon, 02 Jan 2023 10:0" + std::to_string(n) + ":00 +0000\nMessage-ID: <part" + std::to_string(n) +
         "@example.com>\nMIME-Version: 1.0\n" + c.body;
}

// What a reader gives back of one message: its attachments, by name.
struct Back {
  std::string name;
  std::string bytes;
  std::string content_id;
};

std::string strip_brackets(std::string s) {
  // Only a full pair is removed: "<logo>" gives "logo", while a lone bracket is left as it is.
  if (s.size() >= 2 && s.front() == '<' && s.back() == '>') s = s.substr(1, s.size() - 2);
  return s;
}

std::string decoded(GMimePart* part) {
  // The wrapper is borrowed from the part and must not be released here. A part without content
  // counts as empty.
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  GMimeStream* mem = g_mime_stream_mem_new();
  // Writing through the wrapper undoes the transfer encoding, so base64 parts come out as their
  // raw bytes.
  g_mime_data_wrapper_write_to_stream(content, mem);
  GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  // The byte array belongs to the stream, so it is copied before the stream is released.
  std::string out(reinterpret_cast<const char*>(a->data), a->len);
  g_object_unref(mem);
  return out;
}

// The subject and the parts of a reader's .eml that carry a file name.
std::pair<std::string, std::vector<Back>> eml_parts(const std::string& raw) {
  tamlo::MimeReader reader;
  tamlo::ParsedMessage parsed;
  std::vector<Back> out;
  // A file that can't be parsed gives an empty subject, and the caller then reports the expected
  // message as lacking.
  if (!reader.parse_exact(raw, parsed) || !parsed) return {};
  const char* subject = g_mime_message_get_subject(parsed.get());
  GMimePartIter* it = g_mime_part_iter_new(GMIME_OBJECT(parsed.get()));
  for (bool more = g_mime_part_iter_is_valid(it); more; more = g_mime_part_iter_next(it)) {
    GMimeObject* o = g_mime_part_iter_get_current(it);
    // The iterator also visits containers such as multipart nodes, which hold no bytes of their
    // own.
    if (!GMIME_IS_PART(o)) continue;
    const char* name = g_mime_part_get_filename(GMIME_PART(o));
    // Skips the body texts, which have no name. An attachment that came back nameless is skipped
    // too, and expect_parts then reports it missing.
    if (!name) continue;
    const char* cid = g_mime_object_get_content_id(o);
    // Name and id point into the parsed message, so they are copied into strings while it is still
    // alive.
    out.push_back({name, decoded(GMIME_PART(o)), cid ? strip_brackets(cid) : ""});
  }
  g_mime_part_iter_free(it);
  return {subject ? subject : "", out};
}

// Each part of the source is there once, named, with its bytes (and its content id
// where the reader shows one); nothing else is.
void expect_parts(const std::string& reader, const Case& c, std::vector<Back> got, bool shows_ids) {
  SCOPED_TRACE(reader + ": " + c.subject);
  EXPECT_EQ(got.size(), c.parts.size());
  for (const Part& want : c.parts) {
    // Parts are matched by content, not by name or order, because a nameless part has no name to
    // compare. The id counts only if the reader shows ids and the source has one.
    auto it = std::find_if(got.begin(), got.end(), [&](const Back& b) {
      return b.bytes == want.bytes && (!shows_ids || want.content_id.empty() || b.content_id == want.content_id);
    });
    if (it == got.end()) {
      ADD_FAILURE() << "part missing: " << want.bytes.size() << " bytes, content id [" << want.content_id << "]";
      continue;
    }
    EXPECT_FALSE(it->name.empty());
    // Each part found is used up. The message with two empty attachments therefore needs two empty
    // parts back; a single one can't satisfy both.
    got.erase(it);
  }
}

class EveryPart : public ::testing::Test {
 protected:
  void SetUp() override { init(); }
};

}  // namespace

TEST_F(EveryPart, NamelessEmptyAndInlinePartsSurvivePstThroughBothReaders) {
  TempDir dir;
  AppData app(dir / "appdata");
  const std::vector<Case> all = cases();
  {
    // The writer lives only in this block, so it is destroyed before the engine opens the mailbox.
    td::MboxWriter w(dir / "Parts.mbox");
    for (std::size_t i = 0; i < all.size(); ++i) w.add_raw(message_text(all[i], static_cast<int>(i)));
  }
  EngineRun run = run_engine(pst_args(dir / "Parts.mbox", dir / "out"));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.reply()["Success"], true) << run.out;
  std::vector<fs::path> psts = pst_files(dir / "out");
  // All the messages must land in a single PST, which is the one both readers are given.
  ASSERT_EQ(psts.size(), 1u);

  // readpst: one .eml per message.
  const fs::path rp = dir / "readpst";
  fs::create_directories(rp);
  // With -e each message becomes a file of its own with an extension, which the .eml filter below
  // relies on. With -b readpst does not add the RTF body as an attachment, which would upset the
  // part count.
  ASSERT_EQ(run_program({"readpst", "-q", "-j", "0", "-8", "-e", "-b", "-o", rp.string(), psts[0].string()},
                        dir / "readpst.log"),
            0)
      << read_file(dir / "readpst.log");
  std::map<std::string, std::vector<Back>> by_subject;
  // insert keeps the first entry of a subject, so a later file with the same subject would not
  // replace it.
  for (auto& e : fs::recursive_directory_iterator(rp))
    if (e.path().extension() == ".eml") by_subject.insert(eml_parts(read_file(e.path())));
  for (const Case& c : all) {
    // Checked first because operator[] below would quietly create an empty entry for a message
    // that is not there.
    ASSERT_TRUE(by_subject.count(c.subject)) << "readpst lacks " << c.subject;
    expect_parts("readpst", c, by_subject[c.subject], true);
  }

  // pffexport: a folder per message, its attachments as files.
  Tree tree;
  std::string error;
  ASSERT_TRUE(read_with_pffexport(psts[0], dir / "pff", tree, error)) << error;
  std::map<std::string, std::vector<Back>> pff;
  for (const auto& [folder, items] : tree)
    for (const Item& item : items) {
      // The entry is made even for an item without attachments, so the check below can tell a
      // missing message from one that lost its parts.
      std::vector<Back>& parts = pff[item.subject];
      // No content id is taken from this reader, so the comparison below is told not to look at
      // ids.
      for (const Attached& a : item.attachments) parts.push_back({a.name, a.bytes, ""});
    }
  for (const Case& c : all) {
    ASSERT_TRUE(pff.count(c.subject)) << "pffexport lacks " << c.subject;
    expect_parts("pffexport", c, pff[c.subject], false);
  }
}

TEST_F(EveryPart, NamelessEmptyAndInlinePartsSurviveMsgThroughMsgconvert) {
  TempDir dir;
  AppData app(dir / "appdata");
  const std::vector<Case> all = cases();
  {
    td::MboxWriter w(dir / "Parts.mbox");
    for (std::size_t i = 0; i < all.size(); ++i) w.add_raw(message_text(all[i], static_cast<int>(i)));
  }
  // The pause file named here does not exist, so the conversion finds no request to pause.
  EngineRun run = run_engine({"convert", (dir / "Parts.mbox").string(), "MSG", (dir / "out").string(), "all",
                              "--pause-file", "/nonexistent/pause"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  json reply = run.reply();
  EXPECT_EQ(reply["Success"], true) << run.out;
  // One MSG file per message. The count must be settled before the loop, which indexes the list by
  // message number.
  ASSERT_EQ(reply["ConvertedFiles"].size(), all.size()) << run.out;
  std::map<std::string, std::vector<Back>> by_subject;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The number in the name keeps the outputs apart, so no message overwrites another.
    const fs::path eml = dir / ("back" + std::to_string(i) + ".eml");
    ASSERT_EQ(run_program({"msgconvert", "--outfile", eml.string(), reply["ConvertedFiles"][i].get<std::string>()},
                          dir / "msgconvert.log"),
              0)
        << read_file(dir / "msgconvert.log");
    // Results are filed by subject, so the check does not depend on the order in which the engine
    // lists its files.
    by_subject.insert(eml_parts(read_file(eml)));
  }
  for (const Case& c : all) {
    ASSERT_TRUE(by_subject.count(c.subject)) << "msgconvert lacks " << c.subject;
    expect_parts("msgconvert", c, by_subject[c.subject], true);
  }
}

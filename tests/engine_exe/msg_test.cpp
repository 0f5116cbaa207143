// MSG output read back by an independent reader (msgconvert), and the property
// streams themselves read with libgsf: every message, folder and attachment.
#include <gtest/gtest.h>
#include <gmime/gmime.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-utils.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>

#include "engine_runner.h"
#include "mbox_gen.h"
#include "mail/mime_summary.h"

// Mail is rendered to raw text, written into mailboxes and converted by the engine, and each
// resulting file is then compared with what went in. One path turns the file back into mail with
// msgconvert and passes it and the source through the same see(), so two readings are compared
// rather than two byte layouts. The other flattens the compound file into a map from stream path
// to bytes, from which single properties are picked by name or tag. The first test checks many
// properties of small mixed messages in two folders; the parameterised one checks whole contents
// of large messages, with olefile as a further reader when it is installed.
extern char** environ;

namespace td = radevodad::testdata;
namespace fs = std::filesystem;
using namespace engine_test;
using nlohmann::json;

namespace {

std::string addresses(InternetAddressList* list) {
  std::string out;
  if (!list) return out;
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
    const char* name = internet_address_get_name(a);
    if (!out.empty()) out += ", ";
    out += std::string(name ? name : "") + " <" + internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)) + ">";
  }
  return out;
}

// What a reader shows of one message.
struct Seen {
  std::string subject, from, to, cc, date, text, html;
  std::vector<std::pair<std::string, std::string>> attachments;  // name, bytes
};

// A failed parse is recorded as a test failure and gives an empty Seen. ASSERT cannot be used
// here, since it returns without a value and this function has one to return.
Seen see(std::string_view message) {
  tamlo::MimeReader reader;
  tamlo::ParsedMessage parsed;
  Seen s;
  EXPECT_TRUE(reader.parse_exact(message, parsed));
  if (!parsed) return s;
  tamlo::MessageSummary sum;
  tamlo::summarize(parsed.get(), sum);
  s.subject = sum.subject;
  s.date = sum.date;
  s.from = addresses(g_mime_message_get_from(parsed.get()));
  s.to = addresses(g_mime_message_get_to(parsed.get()));
  s.cc = addresses(g_mime_message_get_cc(parsed.get()));
  tamlo::body_texts(parsed.get(), s.text, s.html);
  for (const tamlo::AttachmentEntry& e : tamlo::list_attachments(parsed.get()))
    s.attachments.emplace_back(e.file_name, tamlo::attachment_bytes(e));
  return s;
}

// Trailing line ends are the reader's to choose.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The streams of one storage of a compound file, by name; storages recursed as "dir/name".
void streams(GsfInfile* dir, const std::string& prefix, std::map<std::string, std::string>& out) {
  for (int i = 0; i < gsf_infile_num_children(dir); ++i) {
    GsfInput* child = gsf_infile_child_by_index(dir, i);
    std::string name = prefix + gsf_infile_name_by_index(dir, i);
    // Only a child that has children of its own is entered. An empty storage falls to the other
    // branch and is recorded under its name with no bytes, just like an empty stream.
    if (GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0 &&
        gsf_input_size(child) == 0 && gsf_infile_num_children(GSF_INFILE(child)) > 0) {
      streams(GSF_INFILE(child), name + "/", out);
    } else {
      std::string bytes(static_cast<std::size_t>(gsf_input_size(child)), '\0');
      if (!bytes.empty()) gsf_input_read(child, bytes.size(), reinterpret_cast<guint8*>(bytes.data()));
      out[name] = bytes;
    }
    // The child handed out by index is a reference owned by this loop, so it is released on both
    // branches.
    g_object_unref(child);
  }
}

// Keys are full paths such as "__attach_version1.0_#00000000/__substg1.0_37010102"; streams of the
// root have no prefix. A file that does not open as a compound file fails the test and gives an
// empty map.
std::map<std::string, std::string> msg_streams(const std::string& file) {
  gsf_init();
  std::map<std::string, std::string> out;
  // FALSE leaves the buffer with the caller: libgsf reads straight from `file`, which therefore
  // has to outlive both objects released below.
  GsfInput* in = gsf_input_memory_new(reinterpret_cast<const guint8*>(file.data()), file.size(), FALSE);
  GsfInfile* ole = gsf_infile_msole_new(in, nullptr);
  EXPECT_NE(ole, nullptr);
  if (ole) {
    streams(ole, "", out);
    g_object_unref(ole);
  }
  g_object_unref(in);
  return out;
}

// Takes the stream's bytes as UTF-16 in the machine's own byte order, two bytes to a unit. Text
// that cannot be converted comes back empty, as does a stream missing from the map, so either one
// fails against a non-empty expectation.
std::string from_utf16(const std::string& s) {
  gchar* u = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(s.data()), static_cast<glong>(s.size() / 2), nullptr,
                             nullptr, nullptr);
  std::string out = u ? u : "";
  g_free(u);
  return out;
}

// Reads four bytes, lowest first: 01 02 00 00 gives 0x0201, or 513. The caller must make sure that
// at + 4 does not pass the end of the string.
std::uint32_t u32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The fixed-size value of `tag` in a property stream with a header of `header` bytes.
std::optional<std::uint64_t> fixed_property(const std::string& stream, std::size_t header, std::uint32_t tag) {
  // Entries are 16 bytes: the tag at 0 and the value at 8, low half first. An incomplete entry at
  // the end is not read. All eight value bytes are returned, so a smaller value matches only if
  // the rest are zero.
  for (std::size_t at = header; at + 16 <= stream.size(); at += 16)
    if (u32(stream, at) == tag) return u32(stream, at + 8) | static_cast<std::uint64_t>(u32(stream, at + 12)) << 32;
  return std::nullopt;
}

// Three messages that differ in shape: both bodies with encoded headers and two attachments, plain
// text alone, and HTML alone with a picture. The test below relies on there being three per folder
// and on the first one's exact contents.
std::vector<td::Message> mixed_messages(const std::string& folder) {
  std::vector<td::Message> out;
  td::Message a;
  a.from = td::encoded_word_q("utf-8", "Jörg Müller") + " <joerg@example.com>";
  a.to = "Bob Example <bob@example.com>, carol@example.com";
  a.extra_headers = {{"Cc", "Dave <dave@example.com>"}, {"Bcc", "erin@example.com"}};
  a.subject = td::encoded_word_b("utf-8", "Grüße aus " + folder + " – 日本語");
  a.date = "Tue, 03 Jan 2023 11:22:33 +0100";
  a.text_body = "Hällo plain\nsecond line\n";
  a.html_body = "<p>Hällo <b>html</b></p>";
  // 70000 bytes lie above the 4096-byte cutoff of the mini stream and the 18 bytes of notes.txt
  // below it, so one message uses both kinds of storage.
  a.attachments.push_back({"data.bin", "application/octet-stream", td::known_bytes(70000, 3)});
  a.attachments.push_back({"notes.txt", "text/plain", "line one\nline two\n"});
  out.push_back(a);

  td::Message b;
  b.subject = "Plain only in " + folder;
  b.text_body = "Just text\n";
  out.push_back(b);

  td::Message c;
  c.subject = "HTML only";
  c.html_body = "<html><body><p>Only <i>HTML</i></p></body></html>";
  c.attachments.push_back({"tiny.png", "image/png", td::known_bytes(100, 9)});
  out.push_back(c);
  return out;
}

}  // namespace

TEST(ConvertMsg, EveryMessageFolderAndAttachmentReadsBackThroughMsgconvert) {
  tamlo::mime_init();
  TempDir dir;
  // The engine inherits this variable, which keeps its checkpoints inside the temporary directory.
  setenv("APPDATA", (dir / "appdata").c_str(), 1);
  std::vector<std::string> sources;  // in conversion order: root, then the subfolder
  for (const auto& [path, folder] : std::vector<std::pair<fs::path, std::string>>{
           {dir / "Inbox.mbox", "Inbox"}, {dir / "Inbox.mbox.sbd" / "Sub", "Sub"}}) {
    // The .sbd directory that holds the subfolder does not exist yet; for Inbox.mbox this is the
    // temporary directory itself.
    fs::create_directories(path.parent_path());
    td::MboxWriter w(path);
    for (const td::Message& m : mixed_messages(folder)) {
      // The same rendered text goes into the mailbox and into `sources`, so the reference is
      // exactly what the engine was given.
      std::string raw = td::render_message(m);
      w.add_raw(raw);
      sources.push_back(raw);
    }
  }

  EngineRun run = run_engine({"convert", (dir / "Inbox.mbox").string(), "MSG", (dir / "out").string(), "all",
                              "--pause-file", "/nonexistent/pause"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  json reply = run.reply();
  EXPECT_EQ(reply["Success"], true);
  // Asserted, because the loop pairs ConvertedFiles[i] with sources[i] and needs equal lengths and
  // the same order.
  ASSERT_EQ(reply["ConvertedFiles"].size(), sources.size()) << run.out;

  for (std::size_t i = 0; i < sources.size(); ++i) {
    fs::path msg = reply["ConvertedFiles"][i].get<std::string>();
    SCOPED_TRACE(msg.string());
    EXPECT_EQ(msg.extension(), ".msg");
    // Indexes 0 to 2 are the Inbox messages and 3 to 5 those of Sub.
    EXPECT_EQ(msg.parent_path().filename(), i < 3 ? "Inbox" : "Sub");
    fs::path eml = dir / ("back" + std::to_string(i) + ".eml");
    ASSERT_EQ(run_tool({"msgconvert", "--outfile", eml.string(), msg.string()}), 0);
    Seen want = see(sources[i]);
    Seen got = see(read_file(eml));
    EXPECT_EQ(got.subject, want.subject);
    EXPECT_EQ(got.from, want.from);
    EXPECT_EQ(got.to, want.to);
    EXPECT_EQ(got.cc, want.cc);
    EXPECT_EQ(got.date, want.date);
    EXPECT_EQ(trimmed(got.text), trimmed(want.text));
    EXPECT_EQ(trimmed(got.html), trimmed(want.html));
    EXPECT_EQ(got.attachments, want.attachments);
  }
  // Literal values as well: the loop reads both sides with one parser, so a mistake that parser
  // makes on both would go unnoticed there. The date 11:22:33 +0100 becomes 10:22:33Z.
  Seen first = see(read_file(dir / "back0.eml"));
  EXPECT_EQ(first.subject, "Grüße aus Inbox – 日本語");
  EXPECT_EQ(first.from, "Jörg Müller <joerg@example.com>");
  EXPECT_EQ(first.date, "2023-01-03T10:22:33Z");
  ASSERT_EQ(first.attachments.size(), 2u);
  EXPECT_EQ(first.attachments[0].second, td::known_bytes(70000, 3));

  // The properties themselves, not only the transport headers a reader may copy.
  auto s = msg_streams(read_file(reply["ConvertedFiles"][0].get<std::string>()));
  EXPECT_EQ(from_utf16(s["__substg1.0_0037001F"]), "Grüße aus Inbox – 日本語");
  EXPECT_EQ(from_utf16(s["__substg1.0_001A001F"]), "IPM.Note");
  EXPECT_EQ(from_utf16(s["__substg1.0_0C1F001F"]), "joerg@example.com");
  EXPECT_EQ(from_utf16(s["__substg1.0_0C1A001F"]), "Jörg Müller");
  // Display names joined by "; ", with the address standing in for carol, who has no name.
  EXPECT_EQ(from_utf16(s["__substg1.0_0E04001F"]), "Bob Example; carol@example.com");
  EXPECT_EQ(from_utf16(s["__substg1.0_0E03001F"]), "Dave");
  EXPECT_EQ(trimmed(from_utf16(s["__substg1.0_1000001F"])), "Hällo plain\nsecond line");
  // Compared as stored bytes, without conversion from UTF-16 and without trimming.
  EXPECT_EQ(s["__substg1.0_10130102"], "<p>Hällo <b>html</b></p>");
  EXPECT_NE(from_utf16(s["__substg1.0_007D001F"]).find("Message-ID: <"), std::string::npos);
  // The reference stays valid although later s[...] lookups may insert missing names, because
  // inserting into a std::map does not move its elements.
  const std::string& top = s["__properties_version1.0"];
  // The header of the top-level stream is 32 bytes. The two counts are read from inside it by u32,
  // which does not check bounds.
  ASSERT_GE(top.size(), 32u);
  EXPECT_EQ(u32(top, 16), 4u);  // recipients
  EXPECT_EQ(u32(top, 20), 2u);  // attachments
  // 2023-01-03T10:22:33Z as 100 ns units since 1601.
  EXPECT_EQ(fixed_property(top, 32, 0x00390040), (1672741353ULL + 11644473600ULL) * 10000000ULL);
  EXPECT_EQ(fixed_property(top, 32, 0x0E1B000B), 1u);
  const std::pair<const char*, std::uint32_t> recipients[] = {
      {"bob@example.com", 1}, {"carol@example.com", 1}, {"dave@example.com", 2}, {"erin@example.com", 3}};
  // Recipients are numbered in the order To, Cc, Bcc, in eight upper-case hex digits: r = 3 gives
  // "__recip_version1.0_#00000003/". Their property streams have a header of 8 bytes, not 32.
  for (std::size_t r = 0; r < 4; ++r) {
    char dir_name[40];
    std::snprintf(dir_name, sizeof dir_name, "__recip_version1.0_#%08zX/", r);
    std::string d = dir_name;
    EXPECT_EQ(from_utf16(s[d + "__substg1.0_3003001F"]), recipients[r].first);
    EXPECT_EQ(fixed_property(s[d + "__properties_version1.0"], 8, 0x0C150003), recipients[r].second);
  }
  EXPECT_EQ(s["__attach_version1.0_#00000000/__substg1.0_37010102"], td::known_bytes(70000, 3));
  EXPECT_EQ(from_utf16(s["__attach_version1.0_#00000001/__substg1.0_3707001F"]), "notes.txt");
  // count() rather than s[...], which would create the entry and could not tell a missing stream
  // from an empty one.
  EXPECT_TRUE(s.count("__nameid_version1.0/__substg1.0_00020102"));
}

// Hundreds of attachment storages in one file; in others, more data than the
// header's 109 FAT sectors map (about 7 MB), from a few large parts or from many
// parts either side of the mini stream's cutoff, so they need DIFAT sectors; and
// a message past the keep limit with an attachment past it and a long body.
// One message per case, each converted on its own: every reader takes minutes over the
// large ones on a loaded machine.
class ConvertMsgReadBack : public ::testing::TestWithParam<std::size_t> {};

// Builds all four cases, keeps the one the parameter selects, and compares its body and
// attachments in full through msgconvert and libgsf, and its attachments again through olefile if
// Python can import it.
TEST_P(ConvertMsgReadBack, WholeInEveryReader) {
  tamlo::mime_init();
  TempDir dir;
  setenv("APPDATA", (dir / "appdata").c_str(), 1);
  using Parts = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string subject;
    Parts parts;
    // Set for cases whose file must outgrow the header's own FAT list; the size and the DIFAT
    // count are then checked too.
    bool difat = false;
    std::string body = "See the attachments.\n";
  };
  // The order here is tied to the names in read_back_case_name and to the range in the
  // instantiation; a new case needs all three changed.
  std::vector<Case> messages(4);
  messages[0].subject = "Many parts";
  // Sizes run from 1 to at most 9000: i = 4 gives 3909 and i = 5 gives 4886. With 300 parts the
  // storage numbers also go past two hex digits.
  for (std::uint32_t i = 0; i < 300; ++i)  // sizes either side of the mini stream's 4096-byte cutoff
    messages[0].parts.emplace_back("part-" + std::to_string(i) + ".bin", td::known_bytes(1 + (i * 977) % 9000, i));
  messages[1].subject = "Large parts";
  messages[1].difat = true;
  // Together 7,708,192 bytes, above the 7,143,424 that 109 FAT sectors map; 4095 and 4096 sit on
  // the two sides of the cutoff.
  for (std::size_t size : {4'000'000, 4095, 3'700'001, 4096})
    messages[1].parts.emplace_back("large-" + std::to_string(size) + ".bin", td::known_bytes(size, size));
  messages[2].subject = "Parts that need DIFAT sectors";
  messages[2].difat = true;
  // The 150 odd parts of 48,000 bytes make 7,200,000 and so pass the FAT limit by themselves; the
  // even ones stay in the mini stream.
  for (std::uint32_t i = 0; i < 300; ++i)
    messages[2].parts.emplace_back("p" + std::to_string(i) + ".bin", td::known_bytes(i % 2 ? 48'000 : 3'500, i));
  messages[3].subject = "Past the keep limit";
  messages[3].parts.emplace_back("large.bin", td::known_bytes(1'500'000, 5));
  // Drops the default body. Each line added below carries the length so far, so no two are alike
  // and a lost, repeated or swapped block shows up.
  messages[3].body.clear();
  while (messages[3].body.size() < 3'000'000) messages[3].body += "Grüße 日本語 😀 line " + std::to_string(messages[3].body.size()) + "\n";
  // From here on the vector holds one message, so the loops below run once.
  messages = {messages[GetParam()]};
  {
    td::MboxWriter w(dir / "Inbox.mbox");
    for (const Case& c : messages) {
      td::Message m;
      m.subject = c.subject;
      m.text_body = c.body;
      for (const auto& [name, bytes] : c.parts) m.attachments.push_back({name, "application/octet-stream", bytes});
      w.add_raw(td::render_message(m));
    }
  }
  // Messages past the limit are read into a region of their own.
  setenv("TAMLO_KEEP_LIMIT", "1048576", 1);
  EngineRun run = run_engine({"convert", (dir / "Inbox.mbox").string(), "MSG", (dir / "out").string(), "all",
                              "--pause-file", "/nonexistent/pause"});
  // Removed at once, so that later tests in this process do not start the engine with the lowered
  // limit.
  unsetenv("TAMLO_KEEP_LIMIT");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  json reply = run.reply();
  ASSERT_EQ(reply["ConvertedFiles"].size(), messages.size()) << run.out;
  const bool olefile = run_tool({"/usr/bin/python3", "-c", "import olefile"}) == 0;

  for (std::size_t k = 0; k < messages.size(); ++k) {
    const std::string& subject = messages[k].subject;
    const Parts& want = messages[k].parts;
    SCOPED_TRACE(subject);
    const std::string msg = reply["ConvertedFiles"][k].get<std::string>();
    const std::string file = read_file(msg);
    if (messages[k].difat) {
      // 109 sectors of 128 entries, each entry mapping a 512-byte sector. A smaller file would
      // need no DIFAT sectors, and the check on the header's count would mean nothing.
      ASSERT_GT(file.size(), 109u * 128 * 512);
      EXPECT_GT(u32(file, 72), 0u) << "DIFAT sectors";
    }

    fs::path eml = dir / ("back" + std::to_string(k) + ".eml");
    ASSERT_EQ(run_tool({"msgconvert", "--outfile", eml.string(), msg}), 0);
    Seen got = see(read_file(eml));
    EXPECT_EQ(got.subject, subject);
    // EXPECT_TRUE on a comparison, here and below, keeps megabytes of text or binary out of the
    // failure output.
    EXPECT_TRUE(trimmed(got.text) == trimmed(messages[k].body)) << "msgconvert, body";
    ASSERT_EQ(got.attachments.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got.attachments[i].first, want[i].first);
      EXPECT_TRUE(got.attachments[i].second == want[i].second) << "msgconvert, attachment " << i;
    }

    auto s = msg_streams(file);
    EXPECT_TRUE(trimmed(from_utf16(s["__substg1.0_1000001F"])) == trimmed(messages[k].body)) << "libgsf, body";
    for (std::size_t i = 0; i < want.size(); ++i) {
      char storage[40];
      // The number is hexadecimal: i = 299 gives "__attach_version1.0_#0000012B/".
      std::snprintf(storage, sizeof storage, "__attach_version1.0_#%08zX/", i);
      EXPECT_TRUE(s[storage + std::string("__substg1.0_37010102")] == want[i].second) << "libgsf, attachment " << i;
      EXPECT_EQ(fixed_property(s[storage + std::string("__properties_version1.0")], 8, 0x0E200003), want[i].second.size())
          << "attachment " << i << "'s size";
    }

    if (!olefile) continue;
    fs::path parts = dir / ("olefile" + std::to_string(k));
    fs::create_directories(parts);
    // The script leaves each attachment as "<index>.bin" and their names, one to a line, in
    // names.txt in the directory passed to it.
    ASSERT_EQ(run_tool({"/usr/bin/python3", RADEVODAD_SOURCE_DIR "/tests/engine_exe/msg_olefile_dump.py", msg,
                        parts.string()}),
              0);
    std::string names;
    for (std::size_t i = 0; i < want.size(); ++i) {
      names += want[i].first + "\n";
      EXPECT_TRUE(read_file(parts / (std::to_string(i) + ".bin")) == want[i].second) << "olefile, attachment " << i;
    }
    EXPECT_EQ(read_file(parts / "names.txt"), names);
  }
  // Comes last so that the msgconvert and libgsf checks have already run; a failure among them
  // still counts as a failure, not as a skip.
  if (!olefile) GTEST_SKIP() << "olefile is not installed (python3-olefile)";
}

std::string read_back_case_name(const ::testing::TestParamInfo<std::size_t>& info) {
  static const char* const names[] = {"ManyParts", "LargeParts", "DifatParts", "PastTheKeepLimit"};
  return names[info.param];
}

// The end of the range is exclusive, giving the indexes 0 to 3.
INSTANTIATE_TEST_SUITE_P(Messages, ConvertMsgReadBack, ::testing::Range<std::size_t>(0, 4), read_back_case_name);

// explore: exact counts without a MIME parse, Thunderbird .sbd trees, stable ids.
#include <gtest/gtest.h>

#include "engine_runner.h"
#include "mbox_gen.h"

namespace td = radevodad::testdata;
namespace fs = std::filesystem;
using namespace engine_test;

namespace {

nlohmann::json explore_ok(const fs::path& box) {
  EngineRun run = run_engine({"explore", box.string()});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  nlohmann::json reply = run.reply();
  EXPECT_TRUE(reply.is_object());
  EXPECT_EQ(reply.value("Success", false), true) << run.out;
  return reply;
}

std::int64_t root_count(const fs::path& box) { return explore_ok(box)["Folders"][0]["ContentCount"]; }

TEST(Explore, CountsEveryMessageOfBulkMailboxes) {
  TempDir dir;
  for (std::size_t count : {1u, 2u, 99u, 1000u}) {
    for (bool crlf : {false, true}) {
      td::BulkOptions o;
      o.count = count;
      o.message_size = 2000;
      o.attachment_every = 7;
      o.crlf = crlf;
      fs::path box = dir / ("bulk" + std::to_string(count) + (crlf ? "crlf" : "") + ".mbox");
      td::write_bulk(box, o);
      EXPECT_EQ(root_count(box), static_cast<std::int64_t>(count)) << box;
    }
  }
}

TEST(Explore, RootFolderIsTheFileNamedWithoutExtension) {
  TempDir dir;
  td::MboxWriter(dir / "Archive 2023.mbox").add(td::Message{});
  nlohmann::json root = explore_ok(dir / "Archive 2023.mbox")["Folders"][0];
  EXPECT_EQ(root["Id"], "root");
  EXPECT_EQ(root["DisplayName"], "Archive 2023");
  EXPECT_EQ(root["ContentCount"], 1);
  EXPECT_EQ(root["HasSubFolders"], false);
  EXPECT_TRUE(root["SubFolders"].empty());
}

struct LayoutCase {
  const char* name;
  std::string bytes;
  std::int64_t count;
};

class Layouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layouts, CountMessagesAsReadersDo) {
  TempDir dir;
  write_file(dir / "box.mbox", GetParam().bytes);
  EXPECT_EQ(root_count(dir / "box.mbox"), GetParam().count);
}

const std::string kFrom1 = "From a@example.com Mon Jan  2 10:00:00 2023\n";
const std::string kFrom2 = "From - Tue, 03 Jan 2023 11:22:33 +0100\n";
const std::string kMsg = "Subject: x\n\nbody\n";

INSTANTIATE_TEST_SUITE_P(
    Mbox, Layouts,
    ::testing::Values(
        LayoutCase{"empty_file", "", 0},
        LayoutCase{"blank_file", "\n\n  \n", 0},
        LayoutCase{"one", kFrom1 + kMsg, 1},
        LayoutCase{"two_with_separator", kFrom1 + kMsg + "\n" + kFrom2 + kMsg + "\n", 2},
        LayoutCase{"two_without_separator", kFrom1 + kMsg + kFrom2 + kMsg, 2},
        LayoutCase{"byte_order_mark", "\xEF\xBB\xBF" + kFrom1 + kMsg + "\n" + kFrom1 + kMsg, 2},
        LayoutCase{"leading_blank_lines", "\n\n" + kFrom1 + kMsg, 1},
        // Headers before the first From_ line: a message whose From_ line was lost.
        LayoutCase{"leading_headers", kMsg + "\n" + kFrom1 + kMsg, 2},
        // Junk before the first From_ line is skipped.
        LayoutCase{"leading_junk", "%%% not mail %%%\n\n" + kFrom1 + kMsg, 1},
        // Body lines that start with "From " but carry no date are text.
        LayoutCase{"unescaped_from_text", kFrom1 + "Subject: x\n\nFrom here on, we agree.\n\nFrom me\n", 1},
        LayoutCase{"escaped_from", kFrom1 + "Subject: x\n\n>From a@example.com Mon Jan  2 10:00:00 2023\n", 1},
        LayoutCase{"lenient_first_line", "From someone\n" + kMsg + "\n" + kFrom1 + kMsg, 2},
        LayoutCase{"crlf", "From a@example.com Mon Jan  2 10:00:00 2023\r\nSubject: x\r\n\r\nbody\r\n\r\n" + kFrom1 +
                               kMsg, 2},
        LayoutCase{"no_final_newline", kFrom1 + "Subject: x\n\nbody", 1},
        // From_ line forms of common writers.
        LayoutCase{"from_line_forms",
                   kFrom1 + kMsg + "\nFrom MAILER-DAEMON Fri Jul  8 12:08:34 2011\n" + kMsg +
                       "\nFrom 1601234567890123456@xxx Tue Jan 01 00:00:00 +0000 2020\n" + kMsg +
                       "\nFrom user@host  Sat Jan  3 01:05 MET DST 1996\n" + kMsg +
                       "\nFrom  Mon Jan  2 10:00:00 2023\n" + kMsg,
                   5},
        // Dateless From_ lines after a blank line and before a header field.
        LayoutCase{"netscape_dashes",
                   "From - \nX-Mozilla-Status: 0001\n" + kMsg + "\nFrom - \nX-Mozilla-Status: 0001\n" + kMsg +
                       "\nFrom - \n" + kMsg,
                   3},
        LayoutCase{"dateless_ids", "From 1@xxx\n" + kMsg + "\nFrom 2@xxx\n" + kMsg + "\nFrom 3@xxx\n" + kMsg, 3},
        LayoutCase{"dateless_crlf", "From 1@xxx\r\nSubject: x\r\n\r\nbody\r\n\r\nFrom 2@xxx\r\nSubject: y\r\n\r\nb\r\n",
                   2},
        // Also right after a body line, and before a field in the obsolete form ("Subject :").
        LayoutCase{"dateless_after_body_line", "From 1@xxx\n" + kMsg + "From 2@xxx\n" + kMsg, 2},
        LayoutCase{"netscape_after_body_line", kFrom1 + kMsg + "From - \n" + kMsg + "From - \nX-Mozilla-Status: 0001\n" + kMsg, 3},
        LayoutCase{"dateless_obsolete_field", "From 1@xxx\n" + kMsg + "\nFrom 2@xxx\nSubject : y\n\nb\n" +
                                                  "From 3@xxx\nSubject\t: z\n\nc\n", 3},
        // Without a header field after it, it is text.
        LayoutCase{"dateless_needs_header", "From 1@xxx\n" + kMsg + "\nFrom 2@xxx\nbody text\n", 1},
        LayoutCase{"dateless_needs_field_name", kFrom1 + kMsg + "From me\n: not a field\nFrom us\nTwo words: no\n", 1},
        // Month names in any case and spelt out, the day before or after the month, one-digit
        // hours; a date past the line's 16th token does not count, nor a nine-letter month
        // word that is not a letter word or a month of more than nine letters.
        LayoutCase{"from_line_dates",
                   kFrom1 + "Subject: x\n\ntext\n\nFrom a@b MON JAN 2 1:05 2023\ntext\n\nFrom a@b 2 january 2023 10:00\n"
                            "text\n\nFrom a@b Sun, 1 dec 2024 23:59:59 +0000\ntext\n\n"
                            "From a b c d e f g h i j k l m n Jan 2 10:00 2023\ntext\n\nFrom a@b Jan2 2 10:00 2023\n"
                            "text\n\nFrom a@b Januaryyyy 2 10:00 2023\ntext\n\nFrom a@b Jan 2 10:0 2023\ntext\n\n"
                            "From a@b Jan 123 10:00 2023\ntext\n",
                   4},
        // Body text that starts with "From " and holds dates or times is not a From_ line.
        LayoutCase{"from_text_with_dates",
                   kFrom1 + "Subject: x\n\nFrom May 2023 onwards we meet at 10:00.\n\n"
                            "From 10:30 to 12:00 in room 2045\n\nFrom: Jan, 12:00 2023\n",
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Explore, ContentLengthSkipsUnescapedFromLinesAndIsIgnoredWhenWrong) {
  // Bodies holding full From_ lines, as written by a writer that relies on
  // Content-Length instead of escaping.
  std::string body = "Forwarded:\n\nFrom b@example.com Mon Jan  2 10:00:00 2023\nSubject: inner\n\ntext\n";
  auto message = [&](std::size_t length) {
    return kFrom1 + "Subject: outer\nContent-Length: " + std::to_string(length) + "\n\n" + body + "\n";
  };
  TempDir dir;
  write_file(dir / "good.mbox", message(body.size()) + message(body.size()));
  EXPECT_EQ(root_count(dir / "good.mbox"), 2);
  // Body length without its final line end: still consistent.
  write_file(dir / "short.mbox", message(body.size() - 1) + message(body.size() - 1));
  EXPECT_EQ(root_count(dir / "short.mbox"), 2);
  // The field's name in any case.
  std::string lower = message(body.size());
  lower.replace(lower.find("Content-Length"), 14, "content-LENGTH");
  write_file(dir / "lower.mbox", lower + lower);
  EXPECT_EQ(root_count(dir / "lower.mbox"), 2);
  // Pointing into the middle of a line or beyond the file: fall back to From_ lines.
  write_file(dir / "wrong.mbox", message(5) + message(100000));
  EXPECT_EQ(root_count(dir / "wrong.mbox"), 4);

  td::BulkOptions o;
  o.count = 300;
  o.message_size = 1500;
  o.content_length = true;
  td::write_bulk(dir / "bulk.mbox", o);
  EXPECT_EQ(root_count(dir / "bulk.mbox"), 300);
  o.crlf = true;
  td::write_bulk(dir / "bulkcrlf.mbox", o);
  EXPECT_EQ(root_count(dir / "bulkcrlf.mbox"), 300);
}

TEST(Explore, FromLinesAcrossReadChunksAreFound) {
  // Messages around the 1 MiB read size, so From_ lines straddle the chunks.
  TempDir dir;
  td::MboxWriter w(dir / "box.mbox");
  for (int i = 0; i < 12; ++i) {
    td::Message m;
    m.text_body = std::string((1 << 20) / 3 + i * 977, 'x');
    w.add(m);
  }
  w.close();
  EXPECT_EQ(root_count(dir / "box.mbox"), 12);
}

TEST(Explore, ThunderbirdTreeGivesSubfoldersWithExactCounts) {
  TempDir dir;
  fs::path root = dir / "Local Folders" / "Inbox";
  fs::create_directories(root.parent_path());
  td::write_tree(root, 3, {{"Work", 5, {{"Projects", 2, {}}}}, {"archive", 0, {}}, {"Bills", 1, {}}});
  // Things Thunderbird keeps beside mailboxes, or strangers, that are no folders.
  write_file(root.string() + ".sbd/.hidden", "From a@b Mon Jan  2 10:00:00 2023\n\n");
  write_file(root.string() + ".sbd/notes.txt", "not a mailbox\n");
  write_file(root.string() + ".sbd/Bills.msf", "// mork\n");
  // A .sbd folder without its mailbox file is still a folder.
  fs::create_directories(root.string() + ".sbd/Old.sbd");
  td::MboxWriter(root.string() + ".sbd/Old.sbd/2019").add(td::Message{});

  nlohmann::json folders = explore_ok(root)["Folders"];
  ASSERT_EQ(folders.size(), 1u);
  nlohmann::json inbox = folders[0];
  EXPECT_EQ(inbox["DisplayName"], "Inbox");
  EXPECT_EQ(inbox["ContentCount"], 3);
  EXPECT_EQ(inbox["HasSubFolders"], true);
  std::vector<std::string> names;
  for (const auto& f : inbox["SubFolders"]) names.push_back(f["DisplayName"]);
  EXPECT_EQ(names, (std::vector<std::string>{"archive", "Bills", "Old", "Work"}));
  const nlohmann::json& archive = inbox["SubFolders"][0];
  EXPECT_EQ(archive["ContentCount"], 0);
  EXPECT_EQ(archive["HasSubFolders"], false);
  const nlohmann::json& old = inbox["SubFolders"][2];
  EXPECT_EQ(old["ContentCount"], 0);
  ASSERT_EQ(old["SubFolders"].size(), 1u);
  EXPECT_EQ(old["SubFolders"][0]["ContentCount"], 1);
  const nlohmann::json& work = inbox["SubFolders"][3];
  EXPECT_EQ(work["Id"], "root/Work");
  EXPECT_EQ(work["ContentCount"], 5);
  ASSERT_EQ(work["SubFolders"].size(), 1u);
  EXPECT_EQ(work["SubFolders"][0]["Id"], "root/Work/Projects");
  EXPECT_EQ(work["SubFolders"][0]["ContentCount"], 2);

  // Every folder id reaches its own messages.
  EngineRun projects = run_engine({"extract", root.string(), "root/Work/Projects"});
  ASSERT_EQ(projects.exit_code, 0) << projects.out;
  ASSERT_EQ(projects.reply()["Messages"].size(), 2u);
  EXPECT_EQ(projects.reply()["Messages"][0]["Subject"], "Projects message 1");
  EngineRun old_folder = run_engine({"extract", root.string(), "root/Old"});
  EXPECT_EQ(old_folder.exit_code, 0);
  EXPECT_TRUE(old_folder.reply()["Messages"].empty());
  EXPECT_EQ(run_engine({"extract", root.string(), "root/notes.txt"}).reply()["error"],
            "Folder not found: root/notes.txt");
  EXPECT_EQ(run_engine({"extract", root.string(), "root/Bills.msf"}).reply()["error"],
            "Folder not found: root/Bills.msf");
}

TEST(Explore, IdsAreStableAcrossRunsAndMoves) {
  TempDir dir;
  fs::path root = dir / "a" / "Mail";
  fs::create_directories(root.parent_path());
  td::write_tree(root, 2, {{"Sub Folder", 1, {{"Zürich #1", 1, {}}}}});
  EngineRun first = run_engine({"explore", root.string()});
  EngineRun second = run_engine({"explore", root.string()});
  EXPECT_EQ(first.out, second.out);
  fs::rename(dir / "a", dir / "b");
  EngineRun moved = run_engine({"explore", (dir / "b" / "Mail").string()});
  EXPECT_EQ(first.out, moved.out);

  // Names with blanks, '%', '/'-free non-ASCII: ids escape them and still resolve.
  nlohmann::json deep = moved.reply()["Folders"][0]["SubFolders"][0]["SubFolders"][0];
  EXPECT_EQ(deep["DisplayName"], "Zürich #1");
  std::string id = deep["Id"];
  EXPECT_EQ(id.find(' '), std::string::npos);
  EngineRun extract = run_engine({"extract", (dir / "b" / "Mail").string(), id});
  EXPECT_EQ(extract.exit_code, 0) << extract.out;
  EXPECT_EQ(extract.reply()["Messages"].size(), 1u);
}

TEST(Explore, LinkLoopInTreeEnds) {
  TempDir dir;
  fs::path root = dir / "Mail";
  td::write_tree(root, 1, {{"Sub", 1, {}}});
  fs::create_directory_symlink(root.string() + ".sbd", root.string() + ".sbd/Sub.sbd");
  nlohmann::json reply = explore_ok(root);
  EXPECT_EQ(reply["Folders"][0]["SubFolders"][0]["DisplayName"], "Sub");
  // Only the ids explore lists resolve: not the ones through the loop.
  EXPECT_EQ(run_engine({"extract", root.string(), "root/Sub"}).exit_code, 0);
  for (const char* id : {"root/Sub/Sub", "root/Sub/Sub/Sub"})
    EXPECT_EQ(run_engine({"extract", root.string(), id}).reply()["error"], std::string("Folder not found: ") + id);
}

TEST(Explore, FolderIdsResolveOnlyInTheSpellingExploreLists) {
  TempDir dir;
  fs::path root = dir / "Mail";
  td::write_tree(root, 1, {{"Caf\xC3\xA9 Box", 1, {}}, {"A", 1, {}}, {".hidden", 1, {}}});
  nlohmann::json subs = explore_ok(root)["Folders"][0]["SubFolders"];
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[1]["Id"], "root/Caf%C3%A9%20Box");
  EXPECT_EQ(run_engine({"extract", root.string(), "root/Caf%C3%A9%20Box"}).exit_code, 0);
  for (const char* id : {"root/Caf%c3%a9%20Box", "root/Caf\xC3\xA9 Box", "root/Caf%C3%A9 Box", "root/%41", "root/.hidden",
                         "root/%2Ehidden", "root/A/", "root//A", "rootA", "root/"})
    EXPECT_EQ(run_engine({"extract", root.string(), id}).reply()["error"], std::string("Folder not found: ") + id) << id;
}

TEST(Explore, DeepTreeGivesValidJsonWithEveryFolderAndMessage) {
  // 40 levels below the file: one folder per level, level n holding n messages.
  TempDir dir;
  fs::path root = dir / "Mail";
  std::vector<td::FolderSpec> chain;
  for (int level = 40; level >= 1; --level) {
    td::FolderSpec f{"L" + std::to_string(level), static_cast<std::size_t>(level), {}};
    if (!chain.empty()) f.children = chain;
    chain = {f};
  }
  td::write_tree(root, 1, chain);
  EngineRun run = run_engine({"explore", root.string()});
  ASSERT_EQ(run.exit_code, 0);
  nlohmann::json reply = nlohmann::json::parse(run.out_lines().back(), nullptr, false);
  ASSERT_FALSE(reply.is_discarded()) << run.out.substr(0, 2000);
  EXPECT_EQ(reply["TotalMessages"], 1 + 40 * 41 / 2);
  nlohmann::json node = reply["Folders"][0];
  std::string id = "root";
  for (int level = 1; level <= 40; ++level) {
    ASSERT_EQ(node["SubFolders"].size(), 1u) << level;
    node = node["SubFolders"][0];
    id += "/L" + std::to_string(level);
    EXPECT_EQ(node["Id"], id);
    EXPECT_EQ(node["ContentCount"], level);
  }
  EXPECT_EQ(node["HasSubFolders"], false);
  // The deepest folder's messages are reachable by its id.
  EngineRun deepest = run_engine({"extract", root.string(), id});
  ASSERT_EQ(deepest.exit_code, 0) << deepest.out.substr(0, 300);
  EXPECT_EQ(deepest.reply()["Messages"].size(), 40u);
}

}  // namespace

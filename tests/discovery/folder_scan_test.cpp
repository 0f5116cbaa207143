#include "discovery/folder_scan.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "discovery/commands.h"
#include "temp_tree.h"

using discovery::PstFileInfo;
using discovery_test::TempTree;
namespace fs = std::filesystem;

namespace {

std::vector<PstFileInfo> detection_scan(const std::string& folder, const std::string& id = "scan") {
  std::vector<PstFileInfo> out;
  discovery::scan_dir_for_detection(folder, out, 0, 2, id);
  return out;
}

std::vector<PstFileInfo> import_scan(const std::string& folder) {
  std::vector<PstFileInfo> out;
  discovery::scan_dir_for_import(folder, out, 0);
  return out;
}

std::set<std::string> names(const std::vector<PstFileInfo>& list) {
  std::set<std::string> out;
  for (auto& r : list) out.insert(r.name);
  return out;
}

// Paths below `root`, in the order found.
std::vector<std::string> relative_paths(const std::vector<PstFileInfo>& list,
                                        const std::string& root) {
  std::vector<std::string> out;
  for (auto& r : list) {
    EXPECT_EQ(r.path.rfind(root + "/", 0), 0u) << r.path;
    out.push_back(r.path.substr(root.size() + 1));
  }
  return out;
}

std::multiset<std::string> sorted(std::vector<std::string> v) { return {v.begin(), v.end()}; }

}  // namespace

TEST(FolderScan, ExtensionsOfEachScan) {
  struct Case {
    const char* name;
    bool detection, import;
  };
  const Case cases[] = {
      {"Inbox.mbox", true, true},    {"Inbox.MBOX", true, true},
      {"x.MBOX", true, true},        {"Inbox.mbx", true, false},
      {"Inbox.mb", true, false},     {"Inbox.MailBox", true, false},
      {"Inbox.MBX", true, false},    {".old.mbox", true, true},
      {"..mbox", true, true},        {".mbox", false, false},
      {".MB", false, false},         {"mbox", false, false},
      {"Inbox.mbox.", false, false}, {"Inbox.mbox.bak", false, false},
      {"Inbox.pst", false, false},   {"Inbox.mboxx", false, false},
      {"Inbox.xmbox", false, false}, {"Inbox.mbox ", false, false},
  };
  TempTree tree;
  std::set<std::string> want_detection, want_import;
  for (const Case& c : cases) {
    tree.file(c.name, 3);
    if (c.detection) want_detection.insert(c.name);
    if (c.import) want_import.insert(c.name);
  }
  tree.folder("Folder.mbox");  // a folder is never taken as a file
  EXPECT_EQ(names(detection_scan(tree.path())), want_detection);
  EXPECT_EQ(names(import_scan(tree.path())), want_import);
}

TEST(FolderScan, DepthLimits) {
  TempTree tree;
  for (const char* f : {"0.mbox", "a/1.mbox", "a/b/2.mbox", "a/b/c/3.mbox", "a/b/c/d/4.mbox"})
    tree.file(f);
  EXPECT_EQ(sorted(relative_paths(detection_scan(tree.path()), tree.path())),
            sorted({"0.mbox", "a/1.mbox", "a/b/2.mbox"}));
  EXPECT_EQ(sorted(relative_paths(import_scan(tree.path()), tree.path())),
            sorted({"0.mbox", "a/1.mbox", "a/b/2.mbox", "a/b/c/3.mbox"}));

  // A caller's own depth counts against the limit.
  std::vector<PstFileInfo> out;
  discovery::scan_dir_for_detection(tree.path(), out, 1, 2, "scan");
  EXPECT_EQ(sorted(relative_paths(out, tree.path())), sorted({"0.mbox", "a/1.mbox"}));
  out.clear();
  discovery::scan_dir_for_detection(tree.path(), out, 3, 2, "scan");
  EXPECT_TRUE(out.empty());
}

// Depth first, pre-order, each folder in the order the file system lists it.
TEST(FolderScan, RecordsComeDepthFirstInListingOrder) {
  TempTree tree;
  for (const char* f : {"m1.mbox", "d1/n1.mbox", "d1/n2.mbox", "d1/e/o.mbox", "m2.mbox",
                        "d2/p.mbox", "m3.mbox", "d3/q.mbox", "d3/r.mbox"})
    tree.file(f);
  std::vector<std::string> expected;
  std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& dir,
                                                                      const std::string& rel) {
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      const std::string r = rel.empty() ? name : rel + "/" + name;
      if (e.is_directory())
        walk(e.path(), r);
      else
        expected.push_back(r);
    }
  };
  walk(tree.path(), "");
  EXPECT_EQ(relative_paths(import_scan(tree.path()), tree.path()), expected);
  EXPECT_EQ(relative_paths(detection_scan(tree.path()), tree.path()), expected);
}

TEST(FolderScan, FoldersPassedOverByName) {
  struct Case {
    const char* folder;
    bool detection, import;  // entered by the scan
  };
  const Case cases[] = {
      {".thunderbird", false, false},
      {".Hidden", false, false},
      {"Program Files", false, true},
      {"Program Files (x86)", false, true},
      {"Windows", false, true},
      {"$Recycle.Bin", false, true},
      {"System Volume Information", false, true},
      {"node_modules", false, false},
      {"Cache", false, false},
      {"TEMP", false, false},
      {"tmp", false, false},
      {"TMP", false, false},
      {"Temporary", true, true},
      {"cache2", true, true},
      {"AppData", true, true},
      {"AppData-Temp", false, false},
      {"MyAppDataLocal", false, false},
      {"appdata roaming", true, true},
      {"Local", true, true},
      {"Windows.old", true, true},
  };
  TempTree tree;
  std::set<std::string> want_detection, want_import;
  for (const Case& c : cases) {
    const std::string rel = std::string(c.folder) + "/in.mbox";
    tree.file(rel);
    if (c.detection) want_detection.insert(rel);
    if (c.import) want_import.insert(rel);
  }
  auto as_set = [&](const std::vector<PstFileInfo>& l) {
    auto v = relative_paths(l, tree.path());
    return std::set<std::string>(v.begin(), v.end());
  };
  EXPECT_EQ(as_set(detection_scan(tree.path())), want_detection);
  EXPECT_EQ(as_set(import_scan(tree.path())), want_import);
}

TEST(FolderScan, NameTestsApplyToEachSubfolderNotToTheStart) {
  TempTree tree;
  tree.file("chosen/AppData/a.mbox");
  tree.file("chosen/AppData/Local/b.mbox");
  tree.file("chosen/AppData/Local/Temp/c.mbox");
  tree.file("Temp/t.mbox");
  tree.file(".hidden/h.mbox");
  tree.file("node_modules/n.mbox");
  EXPECT_EQ(sorted(relative_paths(import_scan(tree.path("chosen")), tree.path("chosen"))),
            sorted({"AppData/a.mbox", "AppData/Local/b.mbox"}));
  // A start folder is listed whatever its name.
  for (const char* start : {"Temp", ".hidden", "node_modules"}) {
    EXPECT_EQ(import_scan(tree.path(start)).size(), 1u) << start;
    EXPECT_EQ(detection_scan(tree.path(start)).size(), 1u) << start;
  }
}

TEST(FolderScan, RecordHoldsNameJoinedPathSizeAndWholeSeconds) {
  TempTree tree;
  const std::string file = tree.file("Mail/Inbox.mbox", 1234);
  timespec times[2] = {{1700000000, 0}, {1700000000, 999999999}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const std::string old = tree.file("Mail/Old.mbox", 5);
  timespec before_1970[2] = {{-86400, 0}, {-86400, 500000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), before_1970, 0), 0);

  auto list = import_scan(tree.path("Mail"));
  std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (PstFileInfo{"Inbox.mbox", file, 1234, 1700000000}));
  EXPECT_EQ(list[1], (PstFileInfo{"Old.mbox", old, 5, 0}));

  // The start path is used as given: a trailing separator is not doubled, a relative
  // path stays relative.
  EXPECT_EQ(import_scan(tree.path("Mail") + "/").front().path.find("//"), std::string::npos);
  const auto cwd = fs::current_path();
  fs::current_path(tree.path());
  const auto relative = import_scan("Mail");
  fs::current_path(cwd);
  ASSERT_EQ(relative.size(), 2u);
  EXPECT_EQ(relative[0].path, "Mail/" + relative[0].name);
}

TEST(FolderScan, NamesThatAreNotUtf8CarryReplacementCharacters) {
  TempTree tree;
  tree.file(
      "F\xff/In\xfe"
      "box.mbox",
      1);
  const auto list = detection_scan(tree.path());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name,
            "In\xEF\xBF\xBD"
            "box.mbox");
  EXPECT_EQ(list[0].path, tree.path() +
                              "/F\xEF\xBF\xBD/In\xEF\xBF\xBD"
                              "box.mbox");
  // The bytes on disk are still what the walk follows.
  EXPECT_EQ(import_scan(tree.path()).size(), 1u);
}

TEST(FolderScan, LinksAreFollowedAndAFileLinkShowsItsTarget) {
  TempTree tree;
  const std::string real = tree.file("outside/real.mbox", 4096);
  timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, real.c_str(), times, 0), 0);
  tree.file("outside/folder/inner.mbox", 10);
  tree.link("start/linked.mbox", "../outside/real.mbox");
  tree.link("start/shortcut", "../outside/folder");
  tree.link("start/gone.mbox", "../outside/missing.mbox");           // dangling: passed over
  tree.link("start/Temp", "../outside/folder");                      // a link's own name is tested
  ASSERT_EQ(mkfifo(tree.path("start/pipe.mbox").c_str(), 0600), 0);  // neither file nor folder
  tree.link("start/pipe-link.mbox", "pipe.mbox");

  for (const auto& list : {detection_scan(tree.path("start")), import_scan(tree.path("start"))}) {
    EXPECT_EQ(sorted(relative_paths(list, tree.path("start"))),
              sorted({"linked.mbox", "shortcut/inner.mbox"}));
    for (const auto& r : list) {
      if (r.name != "linked.mbox") continue;
      // The size and time of the file the link names, not the link's own.
      EXPECT_EQ(r.size, 4096u);
      EXPECT_EQ(r.last_modified, 1600000000u);
    }
  }
}

// Each real folder is listed once per walk: a link back to an ancestor or to a folder
// already listed is not followed.
TEST(FolderScan, LinksToFoldersAlreadyListedAreNotFollowed) {
  TempTree tree;
  tree.file("start/x.mbox");
  tree.link("start/loop", ".");
  tree.link("start/sub/up", "../..");
  tree.file("start/sub/y.mbox");
  tree.link("start/again", "sub");
  for (const auto& list : {detection_scan(tree.path("start")), import_scan(tree.path("start"))}) {
    const auto got = sorted(relative_paths(list, tree.path("start")));
    // "again" and "sub" are one folder: whichever the listing gives first is walked.
    EXPECT_TRUE(got == sorted({"x.mbox", "sub/y.mbox"}) || got == sorted({"x.mbox", "again/y.mbox"}))
        << ::testing::PrintToString(got);
  }
}

// Eighty links to the folder itself and to its parent: each mailbox once, and the walk
// lists only the real folders (a walk that followed them would list 80^depth folders).
TEST(FolderScan, SelfLinksListEachMailboxOnce) {
  TempTree tree;
  tree.file("start/a.mbox");
  tree.file("start/inner/b.mbox");
  for (int i = 0; i < 80; ++i) {
    tree.link("start/self-" + std::to_string(i), ".");
    tree.link("start/inner/up-" + std::to_string(i), "..");
  }
  for (const auto& list : {detection_scan(tree.path("start")), import_scan(tree.path("start"))})
    EXPECT_EQ(sorted(relative_paths(list, tree.path("start"))),
              sorted({"a.mbox", "inner/b.mbox"}));
  std::vector<PstFileInfo> store;
  discovery::scan_mail_store_for_detection(tree.path("start"), store, "scan");
  EXPECT_EQ(sorted(relative_paths(store, tree.path("start"))), sorted({"a.mbox", "inner/b.mbox"}));
}

constexpr const char* kFromLine = "From someone@example.com Sat Jan  1 00:00:00 2000\n";
const std::string kMessage = std::string(kFromLine) + "Subject: hi\n\nbody\n";

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A file without an extension is a mailbox when its first line is a From_ line.
TEST(FolderScan, FilesWithoutAnExtensionAreReadForAFromLine) {
  struct Case {
    const char* name;
    std::string content;
    bool taken;
  };
  const Case cases[] = {
      {"Inbox", kMessage, true},
      {"Sent", "\xEF\xBB\xBF\r\n\n" + kMessage, true},  // byte-order mark, blank lines
      {"Empty", "", false},
      {"Headers", "Subject: x\n\nbody\n", false},
      {"Colon", "From: a@example.com\nSubject: x\n\n", false},
      {"NoSender", "From  \nx\n", false},
      {"Unended", "From " + std::string(5000, 'a'), false},  // no line end in 4 KiB
      {".hidden", kMessage, false},
      {"lock", kMessage, false},
      {"Inbox.msf", kMessage, false},
      {"msgFilterRules.dat", kMessage, false},
      {"folderTree.json", kMessage, false},
      {"global-messages-db.sqlite", kMessage, false},
      {"Notes.2024", kMessage, false},  // an extension, and no index beside it
  };
  TempTree tree;
  std::set<std::string> want;
  for (const Case& c : cases) {
    write_file(tree.file(c.name), c.content);
    if (c.taken) want.insert(c.name);
  }
  EXPECT_EQ(names(detection_scan(tree.path())), want);
  EXPECT_EQ(names(import_scan(tree.path())), want);
}

// A Thunderbird profile's local folders: each top mailbox once, its subfolders reached
// through its own folder tree, and no index, filter, database or lock file.
TEST(FolderScan, ThunderbirdLocalFoldersGiveTheirTopMailboxes) {
  TempTree tree;
  auto write = [&](const std::string& rel, const std::string& content) {
    write_file(tree.file(rel), content);
  };
  const std::string base = "Mail/Local Folders/";
  write(base + "Inbox", kMessage);
  write(base + "Inbox.msf", "// index");
  write(base + "Inbox.sbd/Work", kMessage);
  write(base + "Inbox.sbd/Work.msf", "");
  write(base + "Inbox.sbd/Work.sbd/Deep", kMessage);
  write(base + "Trash", "");  // empty, no subfolders: nothing to offer
  write(base + "Trash.msf", "");
  write(base + "Archives", "");  // empty, but holding subfolders
  write(base + "Archives.sbd/2024", kMessage);
  write(base + "Lists.v2", kMessage);  // a folder name with a dot, beside its index
  write(base + "Lists.v2.msf", "");
  write(base + "msgFilterRules.dat", kMessage);
  write(base + "popstate.dat", "");
  write(base + "folderTree.json", "{}");
  write(base + "Orphan.sbd/Kept", kMessage);  // subfolders without their mailbox file
  tree.link(base + "lock", "127.0.0.1:+1234");
  write(base + ".parentlock", "");

  const std::vector<std::string> want = {"Archives", "Inbox", "Lists.v2", "Orphan.sbd/Kept"};
  const std::string local = tree.path("Mail/Local Folders");
  EXPECT_EQ(sorted(relative_paths(import_scan(local), local)), sorted(want));
  std::vector<PstFileInfo> store;
  discovery::scan_mail_store_for_detection(tree.path("Mail"), store, "scan");
  std::vector<std::string> in_store;
  for (auto& w : want) in_store.push_back("Local Folders/" + w);
  EXPECT_EQ(sorted(relative_paths(store, tree.path("Mail"))), sorted(in_store));
}

TEST(FolderScan, OneMailboxFileAsALocation) {
  TempTree tree;
  const std::string spool = tree.file("spool/ann");
  write_file(spool, kMessage);
  write_file(tree.file("spool/bob"), "Subject: x\n\n");
  tree.link("linked", "spool/ann");
  struct Case {
    std::string path;
    size_t found;
  };
  const Case cases[] = {{spool, 1},
                        {tree.path("spool/bob"), 0},
                        {tree.path("linked"), 1},
                        {tree.path("spool"), 0},
                        {tree.path("missing"), 0}};
  for (const Case& c : cases) {
    std::vector<PstFileInfo> out;
    discovery::add_mailbox_file_for_detection(c.path, out);
    ASSERT_EQ(out.size(), c.found) << c.path;
    if (c.found) {
      EXPECT_EQ(out[0].size, kMessage.size());
    }
  }
}

// Folders and starts that cannot be listed give nothing and stop nothing.
TEST(FolderScan, UnlistableFoldersArePassedOver) {
  TempTree tree;
  tree.file("start/a.mbox");
  tree.file("start/locked/b.mbox");
  tree.file("start/ok/c.mbox");
  const std::string a_file = tree.file("plain.mbox");

  EXPECT_TRUE(import_scan(tree.path("missing")).empty());
  EXPECT_TRUE(import_scan(a_file).empty());
  EXPECT_TRUE(import_scan("").empty());
  EXPECT_TRUE(detection_scan(a_file).empty());

  // Permissions do not stop root, so the scan runs as an unprivileged user in a child.
  ASSERT_EQ(chmod(tree.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(tree.path("start/locked").c_str(), 0), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    if (geteuid() == 0 &&
        (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
      _exit(2);
    std::string found;
    for (const auto& r : import_scan(tree.path("start"))) found += r.name + "\n";
    found += "|";
    for (const auto& r : detection_scan(tree.path("start/locked"))) found += r.name + "\n";
    (void)!write(out[1], found.data(), found.size());
    _exit(0);
  }
  close(out[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not drop privileges";
  const std::string listed = got.substr(0, got.find('|'));
  EXPECT_NE(listed.find("a.mbox\n"), std::string::npos) << got;
  EXPECT_NE(listed.find("c.mbox\n"), std::string::npos) << got;
  EXPECT_EQ(listed.find("b.mbox"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.find('|') + 1), "") << "a start that cannot be listed gives nothing";
}

TEST(FolderScan, CancelledDetectionScanAppendsNothingAndKeepsWhatIsThere) {
  TempTree tree;
  tree.file("a.mbox");
  tree.file("sub/b.mbox");
  ASSERT_TRUE(discovery::cancel_detection("scan-cancelled"));
  std::vector<PstFileInfo> out{{"earlier.mbox", "/x/earlier.mbox", 1, 2}};
  discovery::scan_dir_for_detection(tree.path(), out, 0, 2, "scan-cancelled");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "earlier.mbox");
  // Another id is not affected; the import scan knows no cancellation.
  EXPECT_EQ(detection_scan(tree.path(), "scan-cancelled-not").size(), 2u);
}

// A cancel that comes while a folder is being listed stops the scan at its next entry,
// not only at the next folder. The kernel reports the listing's start (inotify), so the
// cancel lands early in a long listing.
TEST(FolderScan, CancelInsideAFolderStopsAtTheNextEntry) {
  TempTree tree;
  constexpr size_t kFiles = 5000;
  const std::string big = tree.folder("big");
  for (size_t i = 0; i < kFiles; ++i) {
    const std::string name = big + "/" + std::to_string(i) + ".mbox";
    const int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }

  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, big.c_str(), IN_ACCESS), 0);
  static int run = 0;  // an id stays cancelled: a fresh one for each run of the test
  const std::string id = "scan-cancelled-inside-" + std::to_string(++run);
  std::vector<PstFileInfo> out;
  std::thread scanner([&] { discovery::scan_dir_for_detection(big, out, 0, 2, id); });
  pollfd p{watch, POLLIN, 0};
  const bool listing_started = poll(&p, 1, 10000) == 1;
  // The scan itself takes the lock for a moment before each entry: try again then.
  while (!discovery::cancel_detection(id)) std::this_thread::yield();
  scanner.join();
  close(watch);
  ASSERT_TRUE(listing_started) << "no listing event from the kernel";
  EXPECT_LT(out.size(), kFiles / 2) << "the scan went on listing after the cancel";
}

TEST(ScanFolderCommand, AnswersRecordsWithKeysInDeclaredOrder) {
  TempTree tree;
  const std::string file = tree.file("Inbox.mbox", 7);
  timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  tree.file("Inbox.mbx");  // detection only

  auto r = discovery::scan_folder_for_pst_files(tree.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text(), "[{\"name\":\"Inbox.mbox\",\"path\":" + common::dump_json(file) +
                           ",\"size\":7,\"last_modified\":1600000000}]");

  for (const std::string& bad : {std::string(), tree.path("missing"), file}) {
    auto empty = discovery::scan_folder_for_pst_files(bad);
    ASSERT_TRUE(empty) << bad;
    EXPECT_EQ(empty->text(), "[]") << bad;
  }
}

// Stopped runs resumed: kills at every stage, full disks (ext4 and tmpfs), mailboxes
// of one name, a resume after a restart, merges that fail or are killed, messages cut
// short, and exports onto exFAT and NTFS (FUSE). Each case ends with exactly the
// files of an uninterrupted run.
#include <glib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "engine_runner.h"
#include "mbox_gen.h"

namespace td = radevodad::testdata;
namespace fs = std::filesystem;
using namespace engine_test;
using nlohmann::json;

namespace {

const char* const kFormats[] = {"PST", "EML", "EMLX", "MBOX", "MSG", "PDF", "CSV", "HTML"};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

fs::path checkpoint_of(const fs::path& app, const std::string& stem) {
  return app / "Ferrowind" / "checkpoints" / (stem + "_checkpoint.json");
}

std::vector<std::string> convert_args(const fs::path& box, const std::string& format, const fs::path& out,
                                      bool resume, const fs::path& pause = "/nonexistent/pause") {
  std::vector<std::string> a{"convert",      box.string(),  format, out.string(), "all", "--pause-file",
                             pause.string(), "--save-attachments-separately", "true"};
  if (resume) a.insert(a.end(), {"--resume", "true"});
  return a;
}

td::Message message(int i, std::size_t body = 600) {
  td::Message m;
  m.subject = "Message " + std::to_string(i);
  m.date = "Mon, " + std::to_string(10 + i % 18) + " Jan 2023 10:00:00 +0000";
  m.message_id = "<m" + std::to_string(i) + "@example.com>";
  m.text_body = "Body " + std::to_string(i) + "\n" + std::string(body, 'a' + i % 26) + "\n";
  if (i % 5 == 0) m.attachments.push_back({"file" + std::to_string(i) + ".bin", "application/octet-stream",
                                            td::known_bytes(2000 + i, i)});
  return m;
}

void write_mailbox(const fs::path& path, int count, int salt = 0) {
  fs::create_directories(path.parent_path());
  td::MboxWriter w(path);
  for (int i = 0; i < count; ++i) w.add(message(i + salt));
}

std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
  return out;
}

// A PDF's bytes without the moment it was made, and without the file identifier that
// the rewrite embedding its attachments derives from that moment.
std::string pdf_without_date(const std::string& bytes) {
  static const std::regex date(R"(/(CreationDate|ModDate) \(D:[0-9]{14}[^)]*\))");
  static const std::regex id(R"(/ID \[<[0-9a-f]+><[0-9a-f]+>\])");
  return std::regex_replace(std::regex_replace(bytes, date, "/$1 (D:0)"), id, "/ID [<0><0>]");
}

// Without attachments saved; `format` may be followed by flags the run sets true
// ("PDF save-attachments-separately").
std::vector<std::string> plain_convert_args(const fs::path& box, const std::string& format, const fs::path& out,
                                            bool resume, const fs::path& pause = "/nonexistent/pause") {
  std::istringstream words(format);
  std::string word;
  words >> word;
  std::vector<std::string> a{"convert", box.string(), word, out.string(), "all", "--pause-file", pause.string()};
  while (words >> word) a.insert(a.end(), {"--" + word, "true"});
  if (resume) a.insert(a.end(), {"--resume", "true"});
  return a;
}

// Two uninterrupted runs of one conversion: what every other run must give. A PST
// carries a random store key: its bytes may differ only where the two differ.
struct Reference {
  std::map<std::string, std::string> first, second;
  json reply;
};

// `separate`: with the run's attachments saved beside its files.
Reference make_reference(const fs::path& work, const fs::path& box, const std::string& format,
                         bool separate = true) {
  Reference r;
  for (int i = 0; i < 2; ++i) {
    ScopedEnv app("APPDATA", (work / ("ref-app" + std::to_string(i))).string());
    const fs::path out = work / ("ref" + std::to_string(i));
    fs::remove_all(out);
    std::vector<std::string> args = convert_args(box, format, out, false);
    if (!separate) args = plain_convert_args(box, format, out, false);
    EngineRun run = run_engine(args);
    EXPECT_EQ(run.exit_code, 0) << run.out;
    (i ? r.second : r.first) = tree(out);
    if (i == 0) r.reply = run.reply();
  }
  return r;
}

bool same_file(const std::string& name, const std::string& got, const Reference& ref) {
  const std::string& want = ref.first.at(name);
  if (got == want) return true;
  if (name.ends_with(".pdf")) return pdf_without_date(got) == pdf_without_date(want);
  if (!name.ends_with(".pst") || got.size() != want.size() || !ref.second.count(name)) return false;
  const std::string& other = ref.second.at(name);
  std::vector<std::size_t> varies;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (want[i] != other[i]) varies.push_back(i);
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] == want[i]) continue;
    auto it = std::lower_bound(varies.begin(), varies.end(), i >= 16 ? i - 16 : 0);
    if (it == varies.end() || *it > i + 16) return false;
  }
  return true;
}

// Names and bytes of `dir` are the reference's; `partial`: files may be missing and
// hidden ones (a stopped run's temporary files) are passed over.
void expect_reference(const fs::path& dir, const Reference& ref, bool partial = false) {
  const auto got = tree(dir);
  for (auto& [name, bytes] : got) {
    if (partial && fs::path(name).filename().string()[0] == '.') continue;
    if (!ref.first.count(name)) {
      ADD_FAILURE() << "extra file " << name;
      continue;
    }
    EXPECT_TRUE(same_file(name, bytes, ref)) << name << " differs";
  }
  if (!partial)
    for (auto& [name, bytes] : ref.first) EXPECT_TRUE(got.count(name)) << "missing " << name;
}

// A file system of its own, made and mounted in a temporary folder, unmounted at the end.
class Mount {
 public:
  Mount(const std::string& kind, const fs::path& work, int megabytes) : dir_(work / (kind + "-mnt")) {
    fs::create_directories(dir_);
    const fs::path image = work / (kind + ".img");
    const std::string img = "'" + image.string() + "'", at = "'" + dir_.string() + "'";
    const std::string size = std::to_string(megabytes) + "M";
    std::string make;
    if (kind == "tmpfs") make = "mount -t tmpfs -o size=" + size + " tmpfs " + at;
    else if (kind == "ext4") make = "truncate -s " + size + " " + img + " && mkfs.ext4 -q -F -m 0 " + img + " && mount -o loop " + img + " " + at;
    // exfat-fuse run as root wants a block device: a loop device over the image.
    else if (kind == "exfat")
      make = "truncate -s " + size + " " + img + " && mkfs.exfat " + img + " && dev=$(losetup -f --show " + img +
             ") && echo $dev > " + img + ".dev && mount.exfat-fuse $dev " + at;
    else if (kind == "ntfs") make = "truncate -s " + size + " " + img + " && mkntfs -q -F -f " + img + " && ntfs-3g -o windows_names " + img + " " + at;
    if (::geteuid() != 0) {
      why_ = "mounting needs root";
      return;
    }
    mounted_ = std::system(("(" + make + ") >/dev/null 2>&1").c_str()) == 0;
    std::error_code ec;
    if (fs::exists(image.string() + ".dev", ec)) {
      loop_ = read_file(image.string() + ".dev");
      while (!loop_.empty() && loop_.back() == '\n') loop_.pop_back();
    }
    if (!mounted_) why_ = "cannot mount " + kind + " here (" + make + ")";
  }
  ~Mount() {
    if (mounted_) std::system(("umount '" + dir_.string() + "' >/dev/null 2>&1").c_str());
    if (!loop_.empty()) std::system(("losetup -d '" + loop_ + "' >/dev/null 2>&1").c_str());
  }
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string why_, loop_;
};

// Calls `f` with each kind of file system mounted in turn; one that cannot be mounted
// here is passed over with the reason.
void on_each_mounted(std::initializer_list<const char*> kinds, const fs::path& work, int megabytes,
                     const std::function<void(const char*, const Mount&)>& f) {
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    Mount disk(kind, work, megabytes);
    if (!disk.ok()) {
      std::cout << "[  SKIPPED ] " << kind << ": " << disk.why() << "\n";
      continue;
    }
    f(kind, disk);
  }
}

// Leaves about `free_bytes` free on the file system of `dir`: filled to its last
// block, then that much given back.
void fill(const fs::path& dir, std::uint64_t free_bytes) {
  ::sync();  // blocks of files removed just before count as free only once written out
  const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::string block(1 << 16, 'x');
  std::uint64_t size = 0;
  for (std::size_t chunk = block.size(); chunk > 0;) {
    const ssize_t n = ::write(fd, block.data(), chunk);
    if (n > 0) size += static_cast<std::uint64_t>(n);
    else chunk /= 2;  // the last blocks: smaller writes until none fits
  }
  ASSERT_GT(size, free_bytes);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size - free_bytes)), 0);
  ::fsync(fd);
  ::close(fd);
  ::sync();
}

std::uint64_t total_size(const std::map<std::string, std::string>& files) {
  std::uint64_t n = 0;
  for (auto& [name, bytes] : files) n += bytes.size();
  return n;
}

// A run held at `stage` (TAMLO_TEST_HOLD) and killed there.
void kill_at(const std::vector<std::string>& args, const std::string& stage, const fs::path& hold,
             std::string* out = nullptr) {
  write_file(hold, "");
  ScopedEnv env("TAMLO_TEST_HOLD", stage + ":" + hold.string());
  LiveEngine engine(args);
  ASSERT_TRUE(engine.wait_line("HOLD:" + stage)) << stage;
  engine.kill9();
  if (out) *out = engine.out();
  fs::remove(hold);
}

// Held at message `at`, then paused there (a pause writes a checkpoint), then killed.
void kill_paused_at(const std::vector<std::string>& args, int at, const fs::path& hold, const fs::path& pause) {
  write_file(hold, "");
  ScopedEnv env("TAMLO_TEST_HOLD", "message-" + std::to_string(at) + ":" + hold.string());
  LiveEngine engine(args);
  ASSERT_TRUE(engine.wait_line("HOLD:message-" + std::to_string(at)));
  write_file(pause, "");
  fs::remove(hold);
  ASSERT_TRUE(engine.wait_progress(0, 0, true));
  engine.kill9();
  fs::remove(pause);
}

// `work`/box.mbox of 40 messages, its reference in `format`, and a run of it into `out`
// stopped at message 20.
Reference stopped_run(const fs::path& work, const std::string& format, const fs::path& out) {
  const fs::path box = work / "box.mbox";
  write_mailbox(box, 40);
  Reference ref = make_reference(work, box, format);
  kill_paused_at(convert_args(box, format, out, false, work / "pause"), 20, work / "hold", work / "pause");
  return ref;
}

}  // namespace

// Kills while paused (a checkpoint), between checkpoints, after the last file was
// written, after the run was recorded finished and after its reply: each resume goes
// on, and the end is the uninterrupted run's files, in every format.
TEST(Resume, KilledAtEveryStageGivesTheFilesOfAnUninterruptedRun) {
  TempDir dir;
  const fs::path box = dir / "box.mbox";
  write_mailbox(box, 40);
  const fs::path hold = dir / "hold", pause = dir / "pause";
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    const Reference ref = make_reference(dir.path(), box, format);
    const fs::path app = dir / (std::string("app-") + format);
    ScopedEnv env("APPDATA", app.string());
    const fs::path out = dir / (std::string("out-") + format);
    kill_paused_at(convert_args(box, format, out, false, pause), 20, hold, pause);
    expect_reference(out, ref, true);
    ASSERT_TRUE(fs::exists(checkpoint_of(app, "box")));
    kill_at(convert_args(box, format, out, true, pause), "message-30", hold);
    expect_reference(out, ref, true);
    for (const char* stage : {"written", "finished"}) {
      SCOPED_TRACE(stage);
      kill_at(convert_args(box, format, out, true, pause), stage, hold);
      expect_reference(out, ref, true);
      ASSERT_TRUE(fs::exists(checkpoint_of(app, "box")));
    }
    // Killed after its reply: the reply stands, and the resume after it writes nothing.
    std::string replied;
    kill_at(convert_args(box, format, out, true, pause), "replied", hold, &replied);
    EXPECT_NE(replied.find("\"Success\":true"), std::string::npos) << replied;
    EngineRun last = run_engine(convert_args(box, format, out, true, pause));
    ASSERT_EQ(last.exit_code, 0) << last.out;
    EXPECT_EQ(last.reply()["Success"], true);
    EXPECT_EQ(last.reply()["TotalConverted"], ref.reply["TotalConverted"]);
    EXPECT_EQ(last.reply()["ConvertedFiles"].size(), ref.reply["ConvertedFiles"].size());
    expect_reference(out, ref);
    EXPECT_FALSE(fs::exists(checkpoint_of(app, "box")));

    // A whole run killed after its reply, without any kill before.
    const fs::path again = dir / (std::string("again-") + format);
    kill_at(convert_args(box, format, again, false, pause), "replied", hold);
    EngineRun resumed = run_engine(convert_args(box, format, again, true, pause));
    ASSERT_EQ(resumed.exit_code, 0) << resumed.out;
    expect_reference(again, ref);
    EXPECT_FALSE(fs::exists(checkpoint_of(app, "box")));
  }
}

// A full disk ends the run with an error and keeps it resumable; with room again the
// resume gives the uninterrupted run's files. Merges fail whole and leave nothing.
TEST(Resume, AFullDiskThenResumeGivesTheFilesOfAnUninterruptedRun) {
  TempDir dir;
  const fs::path box = dir / "box.mbox";
  write_mailbox(box, 40);
  write_mailbox(dir / "other.mbox", 10, 100);
  on_each_mounted({"tmpfs", "ext4"}, dir.path(), 24, [&](const char* kind, const Mount& disk) {
    for (const char* format : kFormats) {
      SCOPED_TRACE(format);
      const Reference ref = make_reference(dir.path(), box, format);
      const fs::path app = dir / (std::string("app-") + kind + format);
      ScopedEnv env("APPDATA", app.string());
      const fs::path out = disk.path() / format;
      fs::create_directories(out);
      // A quarter of what the run writes fits (a PST's file may have holes).
      fill(disk.path(), total_size(ref.first) / 4);
      EngineRun failed = run_engine(convert_args(box, format, out, false));
      EXPECT_NE(failed.exit_code, 0) << failed.out;
      EXPECT_TRUE(failed.reply().contains("error")) << failed.out;
      EXPECT_NE(failed.reply().value("Success", false), true);
      expect_reference(out, ref, true);
      EXPECT_TRUE(fs::exists(checkpoint_of(app, "box")));
      fs::remove(disk.path() / "filler");
      EngineRun resumed = run_engine(convert_args(box, format, out, true));
      ASSERT_EQ(resumed.exit_code, 0) << resumed.out;
      expect_reference(out, ref);
      EXPECT_FALSE(fs::exists(checkpoint_of(app, "box")));
      fs::remove_all(out);
    }
    // The merge: no output and no temporary file after the failure; then whole.
    const fs::path merged = disk.path() / "merged.mbox";
    const std::vector<std::string> merge{"merge", merged.string(), box.string(), (dir / "other.mbox").string()};
    fill(disk.path(), fs::file_size(box) / 2);
    EngineRun failed = run_engine(merge);
    EXPECT_NE(failed.exit_code, 0);
    EXPECT_TRUE(failed.reply().contains("error")) << failed.out;
    fs::remove(disk.path() / "filler");
    EXPECT_TRUE(tree(disk.path()).empty());
    EngineRun whole = run_engine(merge);
    ASSERT_EQ(whole.exit_code, 0) << whole.out;
    EXPECT_EQ(read_file(merged), read_file(box) + read_file(dir / "other.mbox"));
  });
}

// x/Inbox and y/Inbox, and one mailbox into two formats, one after the other and at
// once: each stopped run resumes into its own folder, none over another's files.
TEST(Resume, RunsOfMailboxesWithOneNameKeepTheirOwnCheckpoints) {
  TempDir dir;
  const fs::path x = dir / "x" / "Inbox", y = dir / "y" / "Inbox";
  write_mailbox(x, 40);
  write_mailbox(y, 30, 50);
  const Reference ref_x = make_reference(dir.path(), x, "EML"), ref_y = make_reference(dir.path(), y, "EML");
  const Reference ref_x_mbox = make_reference(dir.path(), x, "MBOX");
  const fs::path app = dir / "app";
  ScopedEnv env("APPDATA", app.string());
  const fs::path hold = dir / "hold", pause = dir / "pause";

  // One after the other: y runs whole while x is stopped, then x resumes.
  kill_paused_at(convert_args(x, "EML", dir / "out-x", false, pause), 20, hold, pause);
  EngineRun run = run_engine(convert_args(y, "EML", dir / "out-y", false));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_TRUE(fs::exists(checkpoint_of(app, "Inbox")));
  run = run_engine(convert_args(x, "EML", dir / "out-x", true));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  expect_reference(dir / "out-x", ref_x);
  expect_reference(dir / "out-y", ref_y);
  EXPECT_FALSE(fs::exists(checkpoint_of(app, "Inbox")));

  // At once: both held mid-run, both killed, both resumed side by side.
  {
    write_file(hold, "");
    ScopedEnv held("TAMLO_TEST_HOLD", "message-10:" + hold.string());
    LiveEngine a(convert_args(x, "EML", dir / "both-x", false)), b(convert_args(y, "EML", dir / "both-y", false));
    ASSERT_TRUE(a.wait_line("HOLD:message-10"));
    ASSERT_TRUE(b.wait_line("HOLD:message-10"));
    a.kill9();
    b.kill9();
    fs::remove(hold);
  }
  {
    LiveEngine a(convert_args(x, "EML", dir / "both-x", true)), b(convert_args(y, "EML", dir / "both-y", true));
    EXPECT_EQ(a.wait(), 0) << a.out();
    EXPECT_EQ(b.wait(), 0) << b.out();
  }
  expect_reference(dir / "both-x", ref_x);
  expect_reference(dir / "both-y", ref_y);
  EXPECT_FALSE(fs::exists(checkpoint_of(app, "Inbox")));

  // One mailbox in two formats: a resume that names neither run says so and writes nothing.
  kill_paused_at(convert_args(x, "EML", dir / "two-eml", false, pause), 20, hold, pause);
  kill_paused_at(convert_args(x, "MBOX", dir / "two-mbox", false, pause), 20, hold, pause);
  run = run_engine(convert_args(x, "PST", dir / "elsewhere", true));
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.reply()["error"].get<std::string>().find("Cannot resume: 2 stopped conversions"), std::string::npos)
      << run.out;
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "Inbox"));
  for (auto [format, out, ref] : {std::tuple{"MBOX", dir / "two-mbox", &ref_x_mbox}, {"EML", dir / "two-eml", &ref_x}}) {
    run = run_engine(convert_args(x, format, out, true));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    expect_reference(out, *ref);
  }
  EXPECT_FALSE(fs::exists(checkpoint_of(app, "Inbox")));
}

// After a restart the page asks with its default folder and format: the resume goes
// on in the stopped run's own folder and says which; nothing lands in the other.
TEST(Resume, AfterARestartTheResumeGoesOnInTheStoppedRunsFolder) {
  TempDir dir;
  const fs::path box = dir / "box.mbox", app = dir / "app";
  ScopedEnv env("APPDATA", app.string());
  const Reference ref = stopped_run(dir.path(), "PDF", dir / "chosen");
  EngineRun run = run_engine(convert_args(box, "PST", dir / "default", true));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.reply()["OutputDirectory"], (dir / "chosen").string());
  EXPECT_EQ(run.reply()["Success"], true);
  expect_reference(dir / "chosen", ref);
  EXPECT_TRUE(tree(dir / "default").empty());
  EXPECT_FALSE(fs::exists(checkpoint_of(app, "box")));

  // A resume after its checkpoint is gone writes nothing twice.
  kill_paused_at(convert_args(box, "EML", dir / "lost", false, dir / "pause"), 20, dir / "hold", dir / "pause");
  const auto before = tree(dir / "lost");
  fs::remove(checkpoint_of(app, "box"));
  run = run_engine(convert_args(box, "EML", dir / "lost", true));
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.reply()["error"].get<std::string>().find("is gone"), std::string::npos) << run.out;
  EXPECT_EQ(tree(dir / "lost"), before);
  // Also with the whole checkpoint folder gone: the output folder knows.
  fs::remove_all(app / "Ferrowind" / "checkpoints");
  run = run_engine(convert_args(box, "EML", dir / "lost", true));
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.reply()["error"].get<std::string>().find("is gone"), std::string::npos) << run.out;
  EXPECT_EQ(tree(dir / "lost"), before);
}

// A checkpoint written before runs were told apart (one run, its fields at the top,
// its journal beside it) is resumed as before.
TEST(Resume, ACheckpointOfTheFirstLayoutIsStillResumed) {
  TempDir dir;
  const fs::path box = dir / "box.mbox", app = dir / "app";
  ScopedEnv env("APPDATA", app.string());
  const Reference ref = stopped_run(dir.path(), "MBOX", dir / "out");
  const fs::path cp = checkpoint_of(app, "box");
  json runs = json::parse(read_file(cp))["Runs"];
  ASSERT_EQ(runs.size(), 1u);
  json record = runs.begin().value();
  const fs::path journal = cp.parent_path() / record["Journal"].get<std::string>();
  fs::rename(journal, cp.parent_path() / "box_checkpoint.journal");
  record.erase("Journal");
  record["Version"] = 1;
  write_file(cp, record.dump());
  EngineRun run = run_engine(convert_args(box, "MBOX", dir / "out", true));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  expect_reference(dir / "out", ref);
  EXPECT_TRUE(tree(cp.parent_path()).empty());
}

// An input cut while the merge runs, and a kill in the middle: no output, no
// temporary file. An existing output file is never replaced.
TEST(Merge, AChangedInputOrAKillLeavesNoOutputAndAnOutputIsNeverReplaced) {
  TempDir dir;
  write_mailbox(dir / "a.mbox", 30);
  write_mailbox(dir / "b.mbox", 30, 40);
  const fs::path hold = dir / "hold";
  for (const char* cut : {"a.mbox", "b.mbox"}) {
    SCOPED_TRACE(cut);
    fs::copy_file(dir / cut, dir / "saved", fs::copy_options::overwrite_existing);
    const fs::path out = dir / "out" / "merged.mbox";
    fs::create_directories(out.parent_path());
    write_file(hold, "");
    ScopedEnv env("TAMLO_TEST_HOLD", "merged-input:" + hold.string());
    LiveEngine engine({"merge", out.string(), (dir / "a.mbox").string(), (dir / "b.mbox").string()});
    ASSERT_TRUE(engine.wait_line("HOLD:merged-input"));
    ASSERT_EQ(::truncate((dir / cut).c_str(), static_cast<off_t>(fs::file_size(dir / cut) / 2)), 0);
    fs::remove(hold);
    const std::string text = engine.out();
    EXPECT_NE(engine.wait(), 0) << text;
    EXPECT_NE(text.find("changed while it was merged"), std::string::npos) << text;
    EXPECT_EQ(text.find("Successfully merged"), std::string::npos) << text;
    EXPECT_TRUE(tree(dir / "out").empty());
    fs::rename(dir / "saved", dir / cut);
  }
  kill_at({"merge", (dir / "out" / "killed.mbox").string(), (dir / "a.mbox").string(), (dir / "b.mbox").string()},
          "merged-input", hold);
  EXPECT_TRUE(tree(dir / "out").empty());
  write_file(dir / "out" / "kept.mbox", "someone's file");
  EngineRun run =
      run_engine({"merge", (dir / "out" / "kept.mbox").string(), (dir / "a.mbox").string(), (dir / "b.mbox").string()});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.reply()["error"].get<std::string>().find("exists already"), std::string::npos) << run.out;
  EXPECT_EQ(read_file(dir / "out" / "kept.mbox"), "someone's file");
}

// On file systems without unnamed files, no-replace renames or (exFAT) links, the
// merged file still appears whole under its name, as on any other, nothing else is
// left beside it, and an existing file is never taken.
TEST(Merge, OntoExfatAndNtfsTheMergedFileAppearsWholeAndNeverReplacesOne) {
  TempDir dir;
  write_mailbox(dir / "a.mbox", 30);
  write_mailbox(dir / "b.mbox", 30, 40);
  const std::vector<std::string> inputs = {(dir / "a.mbox").string(), (dir / "b.mbox").string()};
  auto merge = [&](const fs::path& out) {
    std::vector<std::string> args = {"merge", out.string()};
    args.insert(args.end(), inputs.begin(), inputs.end());
    return run_engine(args);
  };
  EngineRun reference = merge(dir / "reference.mbox");
  ASSERT_EQ(reference.exit_code, 0) << reference.out;
  on_each_mounted({"exfat", "ntfs"}, dir.path(), 64, [&](const char*, const Mount& disk) {
    EngineRun run = merge(disk.path() / "merged.mbox");
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(read_file(disk.path() / "merged.mbox"), read_file(dir / "reference.mbox"));
    write_file(disk.path() / "kept.mbox", "someone's file");
    EngineRun again = merge(disk.path() / "kept.mbox");
    EXPECT_NE(again.exit_code, 0) << again.out;
    EXPECT_EQ(read_file(disk.path() / "kept.mbox"), "someone's file");
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(disk.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"kept.mbox", "merged.mbox"}));
  });
}

// A message that the mailbox's new end cuts fails by its number and leaves no file;
// the messages before it are whole.
TEST(Convert, AMessageCutShortByAShrinkingMailboxFailsNamedAndIsNotWritten) {
  TempDir dir;
  ScopedEnv app("APPDATA", (dir / "app").string());
  const fs::path box = dir / "box.mbox";
  std::vector<std::string> raws;
  std::uint64_t cut = 0;
  {
    td::MboxWriter w(box);
    for (int i = 0; i < 30; ++i) {
      td::Message m = message(i, 200000);
      m.attachments.clear();
      raws.push_back(td::render_message(m));
      w.add_raw(raws.back());
    }
  }
  // The middle of message 21's body (the first separator starts message 2).
  {
    const std::string all = read_file(box);
    std::size_t at = 0;
    for (int n = 0; n < 21; ++n) at = all.find("\nFrom ", at + 1);
    cut = at + 100000;
  }
  const fs::path hold = dir / "hold";
  write_file(hold, "");
  ScopedEnv env("TAMLO_TEST_HOLD", "message-5:" + hold.string());
  LiveEngine engine({"convert", box.string(), "EML", (dir / "out").string(), "all", "--pause-file", "/nonexistent"});
  ASSERT_TRUE(engine.wait_line("HOLD:message-5"));
  ASSERT_EQ(::truncate(box.c_str(), static_cast<off_t>(cut)), 0);
  fs::remove(hold);
  const std::string text = engine.out();
  EXPECT_EQ(engine.wait(), 0) << text;
  const json reply = json::parse(text.substr(text.rfind('{')), nullptr, false);
  EXPECT_EQ(reply["Success"], false);
  EXPECT_EQ(reply["TotalConverted"], 21) << reply.dump();
  EXPECT_NE(reply.dump().find("message 22: cut short"), std::string::npos) << reply.dump();
  const auto files = tree(dir / "out");
  EXPECT_EQ(files.size(), 21u);
  std::set<std::string> whole(raws.begin(), raws.end());
  for (auto& [name, bytes] : files) EXPECT_TRUE(whole.count(bytes)) << name << " is not a whole message";
}

// Attachment names that are Windows device names, case twins and names ending in
// dots or blanks, exported onto exFAT and NTFS with Windows' rules: every message
// converted, every name valid there.
TEST(Convert, ExportsOntoExfatAndNtfsConvertEveryMessageUnderNamesValidThere) {
  TempDir dir;
  const fs::path box = dir / "box.mbox";
  const std::vector<std::string> names = {"aux.txt", "CON",        "nul.tar.gz",     "Com1.log",        "lpt9",
                                          "conin$",  "Report.pdf", "report.PDF",     "REPORT.pdf",      "dot.",
                                          "blank ",  "dots...",    "prn .txt",       "Stra\xC3\x9F" "e.txt"};
  int attachments = 0;
  {
    td::MboxWriter w(box);
    for (int i = 0; i < 6; ++i) {
      td::Message m;
      // Two subjects per date that differ only in case: case twins among message files.
      m.subject = i % 2 ? "Hello" : "HELLO";
      m.date = "Mon, 02 Jan 2023 10:00:0" + std::to_string(i / 2) + " +0000";
      m.message_id = "<n" + std::to_string(i) + "@example.com>";
      m.text_body = "Body " + std::to_string(i) + "\n";
      for (const std::string& n : names) {
        m.attachments.push_back({n, "text/plain", "bytes of " + n + "\n"});
        ++attachments;
      }
      w.add(m);
    }
  }
  on_each_mounted({"exfat", "ntfs"}, dir.path(), 64, [&](const char* kind, const Mount& disk) {
    for (const char* format : kFormats) {
      SCOPED_TRACE(format);
      ScopedEnv app("APPDATA", (dir / (std::string("app-") + kind + format)).string());
      const fs::path out = disk.path() / format;
      EngineRun run = run_engine(convert_args(box, format, out, false));
      ASSERT_EQ(run.exit_code, 0) << run.out;
      const json reply = run.reply();
      EXPECT_EQ(reply["Success"], true) << reply.dump();
      EXPECT_EQ(reply["TotalConverted"], 6);
      std::map<std::string, std::set<std::string>> folded;  // folder -> names, folded
      int saved = 0;
      for (auto& e : fs::recursive_directory_iterator(out)) {
        const std::string name = e.path().filename().string();
        std::string upper = name;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string base = upper.substr(0, upper.find('.'));
        while (!base.empty() && base.back() == ' ') base.pop_back();
        static const std::regex device(R"(CON|PRN|AUX|NUL|CONIN\$|CONOUT\$|(COM|LPT)[0-9])");
        EXPECT_FALSE(std::regex_match(base, device)) << e.path();
        EXPECT_FALSE(name.back() == '.' || name.back() == ' ') << e.path();
        EXPECT_EQ(name.find_first_of("<>:\"|?*\\"), std::string::npos) << e.path();
        gchar* f = g_utf8_casefold(name.c_str(), -1);
        EXPECT_TRUE(folded[e.path().parent_path().string()].insert(f).second) << "case twin " << e.path();
        g_free(f);
        if (e.is_regular_file() && e.path().parent_path().filename().string().find("_attachments") != std::string::npos) ++saved;
      }
      EXPECT_EQ(saved, attachments);

      // Stopped between checkpoints and after its last file was renamed in (there
      // without links or no-replace renames: onto its placeholder), then resumed:
      // the files of an uninterrupted run.
      const Reference ref = make_reference(dir.path(), box, format);
      const fs::path resumed = disk.path() / (std::string(format) + "-resumed");
      kill_at(convert_args(box, format, resumed, false), "message-3", dir / "hold");
      kill_at(convert_args(box, format, resumed, true), "written", dir / "hold");
      EngineRun last = run_engine(convert_args(box, format, resumed, true));
      ASSERT_EQ(last.exit_code, 0) << last.out;
      expect_reference(resumed, ref);
    }
  });
}

namespace {

// The formats whose messages are made on several workers, each followed by the flags
// its run sets true.
const char* const kParallelFormats[] = {"PDF", "HTML", "MSG", "PST", "PDF save-attachments-separately",
                                        "MSG save-attachments-separately"};

// The reply's files relative to `out`, in the reply's order.
std::vector<std::string> listed(const json& reply, const fs::path& out) {
  std::vector<std::string> files;
  for (const auto& f : reply["ConvertedFiles"]) files.push_back(fs::relative(f.get<std::string>(), out).string());
  return files;
}

// The done counts of the progress lines, in order; false when one went back or past the
// total. `last`, `total`: those of the last line.
bool progress_in_order(const std::string& err, std::int64_t& last, std::int64_t& last_total) {
  static const std::regex line(R"(PROGRESS:(-?[0-9]+):(-?[0-9]+):Converting messages)");
  last = -1;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it) {
    const std::int64_t done = std::stoll((*it)[1]), total = std::stoll((*it)[2]);
    if (done < last || done > total) return false;
    last = done;
    last_total = total;
  }
  return true;
}

}  // namespace

// With several workers a run gives the files of a run on one: the same names (taken in
// message order), the same bytes, the same reply in the same order, and progress that
// counts messages in mailbox order.
TEST(Workers, ManyWorkersGiveTheFilesAndReplyOfOne) {
  TempDir dir;
  const fs::path data = fs::path(RADEVODAD_SOURCE_DIR) / "tests" / "engine_exe" / "data";
  // Many messages of one subject and date: every name after the first takes a number.
  const fs::path same = dir / "same.mbox";
  {
    td::MboxWriter w(same);
    for (int i = 0; i < 60; ++i) {
      td::Message m = message(i, 200 + 97 * (i % 7));
      m.subject = "Same";
      m.date = "Mon, 9 Jan 2023 10:00:00 +0000";
      if (i % 4 == 0) m.html_body = "<p>Hello <b>" + std::to_string(i) + "</b></p>";
      w.add(m);
    }
  }
  for (const fs::path& box : {data / "varied.mbox", data / "varied-crlf.mbox", same}) {
    for (const char* format : kParallelFormats) {
      SCOPED_TRACE(box.filename().string() + " " + format);
      ScopedEnv app("APPDATA", (dir / "app").string());
      Reference ref;
      {
        ScopedEnv one("TAMLO_WORKERS", "1");
        ref = make_reference(dir.path(), box, format, false);
      }
      ASSERT_FALSE(ref.first.empty());
      for (const char* workers : {"3", "8"}) {
        SCOPED_TRACE(std::string("workers ") + workers);
        ScopedEnv env("TAMLO_WORKERS", workers);
        const fs::path out = dir / (std::string("out-") + workers);
        fs::remove_all(out);
        EngineRun run = run_engine(plain_convert_args(box, format, out, false));
        ASSERT_EQ(run.exit_code, 0) << run.out;
        expect_reference(out, ref);
        const json reply = run.reply();
        EXPECT_EQ(listed(reply, out), listed(ref.reply, dir / "ref0"));
        EXPECT_EQ(reply["TotalConverted"], ref.reply["TotalConverted"]);
        EXPECT_EQ(reply["Errors"], ref.reply["Errors"]);
        EXPECT_EQ(reply["Success"], ref.reply["Success"]);
        std::int64_t last = -1, total = -2;
        EXPECT_TRUE(progress_in_order(run.err, last, total)) << run.err;
        EXPECT_EQ(last, total) << run.err;
        fs::remove_all(out);
      }
    }
  }
}

// Killed while workers are busy (held at a message, paused there, killed after a
// checkpoint and between checkpoints), every resume with many workers ends with the
// files of an uninterrupted run on one worker.
TEST(Workers, KillsWhileWorkersAreBusyResumeToTheFilesOfAnUninterruptedRun) {
  TempDir dir;
  const fs::path box = dir / "box.mbox";
  {
    td::MboxWriter w(box);
    for (int i = 0; i < 80; ++i) {
      td::Message m = message(i, 300 + 50 * (i % 9));
      if (i % 3 == 0) m.subject = "Repeated";
      w.add(m);
    }
  }
  const fs::path hold = dir / "hold", pause = dir / "pause";
  for (const char* format : kParallelFormats) {
    SCOPED_TRACE(format);
    Reference ref;
    {
      ScopedEnv one("TAMLO_WORKERS", "1");
      ref = make_reference(dir.path(), box, format, false);
    }
    ScopedEnv env("TAMLO_WORKERS", "6");
    const fs::path app = dir / (std::string("app-") + format);
    ScopedEnv app_env("APPDATA", app.string());
    const fs::path out = dir / (std::string("out-") + format);
    // Killed before any checkpoint but the first: what the workers wrote is undone.
    kill_at(plain_convert_args(box, format, out, false, pause), "message-12", hold);
    expect_reference(out, ref, true);
    kill_paused_at(plain_convert_args(box, format, out, true, pause), 30, hold, pause);
    expect_reference(out, ref, true);
    kill_at(plain_convert_args(box, format, out, true, pause), "message-55", hold);
    expect_reference(out, ref, true);
    kill_at(plain_convert_args(box, format, out, true, pause), "written", hold);
    expect_reference(out, ref, true);
    EngineRun last = run_engine(plain_convert_args(box, format, out, true, pause));
    ASSERT_EQ(last.exit_code, 0) << last.out;
    EXPECT_EQ(last.reply()["Success"], true);
    EXPECT_EQ(last.reply()["TotalConverted"], ref.reply["TotalConverted"]);
    EXPECT_EQ(listed(last.reply(), out), listed(ref.reply, dir / "ref0"));
    expect_reference(out, ref);
    EXPECT_FALSE(fs::exists(checkpoint_of(app, "box")));
  }
}

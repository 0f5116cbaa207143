// Detection over a generated profile folder of 100,000 files, timed against a plain
// `find <tree> -type f` over the same tree in the same run. The tree is made once in the
// build folder and reused.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "discovery/commands.h"
#include "discovery/detection.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const fs::path kTree = fs::path(RADEVODAD_BENCH_DATA_DIR) / "discovery-profile";
const fs::path kHome = kTree / "home";
constexpr size_t kFiles = 100'000;

// Where the files go: location, folders at level 1, folders at level 2 below each, files
// in each level-2 folder. Everything lies within the detection's depth limit, so both
// sides walk the same files.
struct Area {
  const char* location;
  int level1, level2, files;
};
constexpr Area kAreas[] = {
    {"Documents/Outlook Files", 1, 5, 100},           //   500
    {"AppData/Roaming/Microsoft/Outlook", 2, 5, 50},  //   500
    {"Documents", 40, 25, 40},                        // 40,000
    {"Desktop", 10, 20, 50},                          // 10,000
    {"Downloads", 25, 20, 50},                        // 25,000
    {"OneDrive", 18, 20, 65},                         // 23,400
};

// Three Thunderbird profiles of 200 files each (600 in all): local folders and an IMAP
// account, each mailbox beside its .msf index, subfolders in Inbox.sbd, and the
// profile's own files. A profile gives 60 mailboxes: Inbox.sbd's are reached through
// Inbox's folder tree.
constexpr int kProfiles = 3;
constexpr int kLocalMailboxes = 20, kSubfolders = 20, kImapMailboxes = 40, kProfileFiles = 40;
constexpr size_t kProfileTotal =
    kProfiles * 2 * (kLocalMailboxes + kSubfolders + kImapMailboxes) + kProfiles * kProfileFiles;

constexpr const char* kExtensions[] = {".txt", ".pdf", ".jpg", ".docx", ".eml", ".png", ".csv"};
constexpr const char* kMailbox[] = {".mbox", ".mbx", ".MBOX", ".mb", ".mailbox"};

void write(const fs::path& p, const std::string& text) {
  const int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("cannot write " + p.string());
  ::close(fd);
}

void touch(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + p.string());
  ::close(fd);
}

size_t make_tree() {
  const fs::path done = kTree / ".complete-v2";
  size_t mailboxes = 0, files = 0;
  const bool reuse = fs::exists(done);
  if (!reuse) fs::remove_all(kTree);
  for (const Area& a : kAreas)
    for (int i = 0; i < a.level1; ++i)
      for (int j = 0; j < a.level2; ++j) {
        const fs::path dir =
            kHome / a.location / ("project-" + std::to_string(i)) / ("part " + std::to_string(j));
        if (!reuse) fs::create_directories(dir);
        for (int k = 0; k < a.files; ++k, ++files) {
          const bool mailbox = files % 200 == 0;
          const std::string ext = mailbox ? kMailbox[(files / 200) % 5] : kExtensions[files % 7];
          mailboxes += mailbox;
          if (!reuse) touch(dir / ("file-" + std::to_string(k) + ext));
        }
      }
  const std::string message = "From a@example.com Sat Jan  1 00:00:00 2000\nSubject: x\n\nbody\n";
  std::string ini;
  for (int p = 0; p < kProfiles; ++p) {
    const std::string name = "p" + std::to_string(p) + ".default";
    ini += "[Profile" + std::to_string(p) + "]\nName=" + name + "\nIsRelative=1\nPath=" + name + "\n\n";
    const fs::path profile = kHome / ".thunderbird" / name;
    const fs::path local = profile / "Mail" / "Local Folders";
    const fs::path sub = local / "Inbox.sbd";
    const fs::path imap = profile / "ImapMail" / "imap.example.com";
    auto mailbox = [&](const fs::path& dir, const std::string& box) {
      if (!reuse) {
        write(dir / box, message);
        touch(dir / (box + ".msf"));
      }
      files += 2;
    };
    if (!reuse) {
      fs::create_directories(sub);
      fs::create_directories(imap);
    }
    for (int i = 0; i < kLocalMailboxes; ++i) mailbox(local, i == 0 ? "Inbox" : "Folder " + std::to_string(i));
    for (int i = 0; i < kSubfolders; ++i) mailbox(sub, "Sub " + std::to_string(i));
    for (int i = 0; i < kImapMailboxes; ++i) mailbox(imap, "Box " + std::to_string(i));
    mailboxes += kLocalMailboxes + kImapMailboxes;
    for (int i = 0; i < kProfileFiles; ++i, ++files)
      if (!reuse) touch(profile / ("state-" + std::to_string(i) + (i % 2 ? ".json" : ".sqlite")));
  }
  if (!reuse) write(kHome / ".thunderbird" / "profiles.ini", ini);
  ++files;  // profiles.ini
  if (files != kFiles + 1 || kProfileTotal + 1 + 99'400 != files)
    throw std::logic_error("tree layout does not give 100,000 files");
  if (!reuse) touch(done);
  return mailboxes;
}

void run_find() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string tree = kTree.string();
  char* argv[] = {const_cast<char*>("find"), tree.data(), const_cast<char*>("-type"),
                  const_cast<char*>("f"), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "find", &actions, nullptr, argv, environ) != 0)
    throw std::runtime_error("cannot start find");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("find failed");
}

// Events go nowhere: the benchmark measures the walk, not the interface.
class NullApp : public webshell::App {
 public:
  std::shared_ptr<webshell::Window> get_window(std::string_view) override { return nullptr; }
  webshell::Result<void> emit(const std::string&, const webshell::json&) override { return {}; }
  webshell::Result<std::vector<std::string>> pick(const webshell::FileDialog&) override {
    return std::vector<std::string>{};
  }
  webshell::Result<void> open_url(const std::string&) override { return {}; }
  [[noreturn]] void exit(int) override { std::abort(); }
};

size_t g_mailboxes = 0;

void BM_FindTypeF(benchmark::State& state) {
  for (auto _ : state) run_find();
  state.counters["files"] = kFiles;
}

// The same walk in process, without the detection's rules: every regular file counted.
void BM_PlainWalk(benchmark::State& state) {
  size_t files = 0;
  for (auto _ : state) {
    files = 0;
    for (const auto& e : fs::recursive_directory_iterator(kTree)) files += e.is_regular_file();
  }
  state.counters["files"] = static_cast<double>(files);
}

void BM_Detection(benchmark::State& state) {
  NullApp app;
  setenv("HOME", kHome.c_str(), 1);
  unsetenv("PUBLIC");
  // The detection's console lines would drown the report.
  fflush(stderr);
  const int saved = dup(2);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, 2);
  size_t found = 0;
  int run = 0;
  for (auto _ : state) {
    (void)discovery::clear_pst_cache();  // every run scans
    // Every location below the generated home; the machine's own mail spool stays out.
    discovery::DetectionSetup setup;
    setup.locations = [] {
      std::vector<discovery::DetectionLocation> all;
      for (auto& l : discovery::detection_locations()) all.emplace_back(l);
      for (auto& l : discovery::linux_mail_locations(kHome.string(), "")) all.push_back(l);
      return all;
    };
    auto r = discovery::run_detection(app, "bench-" + std::to_string(++run), setup);
    if (!r) state.SkipWithError(r.error().c_str());
    found = common::json::parse(r->text()).size();
  }
  dup2(saved, 2);
  ::close(saved);
  ::close(null);
  state.counters["found"] = static_cast<double>(found);
  if (found != g_mailboxes) state.SkipWithError("detection found an unexpected number of files");
}

BENCHMARK(BM_FindTypeF)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Detection)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The console report, and the ratio of the two sides at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration) ms_[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto find = ms_.find("BM_FindTypeF"), walk = ms_.find("BM_PlainWalk"),
               det = ms_.find("BM_Detection");
    if (find == ms_.end() || walk == ms_.end() || det == ms_.end()) return;
    std::printf(
        "\n%zu files, %zu mailboxes: find -type f %.1f ms, plain walk %.1f ms, detection %.1f ms;"
        " detection / find = %.2f, detection / plain walk = %.2f\n",
        kFiles, g_mailboxes, find->second, walk->second, det->second, det->second / find->second,
        det->second / walk->second);
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  g_mailboxes = make_tree();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

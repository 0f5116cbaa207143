/*
 * Runs selected tests of this executable in a child process, from a throwaway folder that may also
 * hold a scripted engine. Registration happens in every process that calls `register_inner`, but
 * takes effect only where an environment variable is present; `Folder::run` sets it before
 * spawning, so the child lists the inner tests. The child's output and exit code come back as an
 * `InnerRun`, which `expect_inner_tests_pass` turns into test expectations. The counting functions
 * at the end read `/proc` and so need Linux.
 */
#include "standin.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "platform/process.h"

namespace standin {

namespace {

// Only the presence of this variable is tested, not its value.
constexpr const char* kInnerRun = "RADEVODAD_STANDIN_INNER";
constexpr int kInnerLimitSeconds = 240;

class InnerTest : public testing::Test {
 public:
  explicit InnerTest(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

fs::path make_unique_dir(const char* stem) {
  // Beside the build's bin folder: same file system, so the executable can be hard-linked.
  fs::path base = fs::path(RADEVODAD_BIN_DIR).parent_path() / "test-tmp";
  fs::create_directories(base);
  // `mkdtemp` overwrites the six X characters in place, so it needs this writable string;
  // afterwards `templ` holds the real path.
  std::string templ = (base / (std::string(stem) + "-XXXXXX")).string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  return templ;
}

}  // namespace

bool register_inner(const char* suite, const char* name, const char* file, int line,
                    void (*body)()) {
  if (!std::getenv(kInnerRun)) return false;
  // GoogleTest owns the object the factory returns and deletes it after the test. Registration
  // must come before the tests are run.
  testing::RegisterTest(suite, name, nullptr, nullptr, file, line,
                        [body]() -> testing::Test* { return new InnerTest(body); });
  return true;
}

Folder::Folder(const std::string& script) : dir_(make_unique_dir("standin")) {
  auto self = platform::current_exe_path();
  if (!self) throw std::runtime_error(self.error());
  const fs::path copy = dir_ / self->filename();
  std::error_code ec;
  fs::create_hard_link(*self, copy, ec);
  if (ec) fs::copy_file(*self, copy);
  if (!script.empty()) {
    const fs::path engine = dir_ / "tamloEngine.exe";
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before it becomes executable.
    std::ofstream(engine) << "#!/bin/bash\n" << script;
    fs::permissions(engine, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
}

Folder::~Folder() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

InnerRun Folder::run(const std::string& filter) const {
  auto self = platform::current_exe_path();
  const fs::path copy = dir_ / self->filename();
  // The child inherits the environment: this marks it as an inner run.
  setenv(kInnerRun, "1", 1);
  auto child = platform::spawn_process(copy, {"--gtest_filter=" + filter, "--gtest_brief=1"},
      {platform::Stdio::Null, platform::Stdio::Pipe, platform::Stdio::Pipe});
  if (!child) return {-1, child.error()};
  // A hung inner run is ended rather than left behind.
  std::mutex m;
  std::condition_variable cv;
  bool done = false, timed_out = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    // The predicate covers a child that finishes before this wait begins: `done` is already true
    // and the wait returns at once, even though the notification was missed.
    if (!cv.wait_for(lock, std::chrono::seconds(kInnerLimitSeconds), [&] { return done; })) {
      timed_out = true;
      (void)(*child)->kill();
    }
  });
  auto out = (*child)->take_stdout(), err = (*child)->take_stderr();
  // Both pipes are drained together and before `wait`. A child blocked on a full pipe would
  // otherwise never exit.
  auto both = platform::read_both_to_end(out.get(), err.get());
  auto code = (*child)->wait();
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  // Joining also orders the watchdog's write to `timed_out` before the read below.
  watchdog.join();
  InnerRun r;
  r.exit_code = code ? static_cast<int>(*code) : -1;
  if (both) r.output = both->out + both->err;
  if (timed_out)
    r.output += "\n(inner run ended after " + std::to_string(kInnerLimitSeconds) +
                " s without finishing)";
  return r;
}

void expect_inner_tests_pass(const std::string& script, const std::string& filter) {
  Folder folder(script);
  const InnerRun r = folder.run(filter);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // A filter that matches nothing passes silently; make sure something ran.
  EXPECT_EQ(r.output.find("] 0 tests"), std::string::npos) << r.output;
}

TempDir::TempDir() : dir_(make_unique_dir("tmp")) {}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// The iterator's own open directory is counted too, so compare two results rather than reading one
// as exact.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

size_t own_children() {
  size_t n = 0;
  const std::string self = std::to_string(getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // Entries that are not processes, and processes that vanish during the scan, give no line and
    // are skipped.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold blanks, so read after the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    // For "12 (a) b) S 7 ..." the text after the last parenthesis gives state S and parent 7.
    std::string state, ppid;
    rest >> state >> ppid;
    n += ppid == self;
  }
  return n;
}

}  // namespace standin

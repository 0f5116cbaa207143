// The engine ends with the program that started it, also when the program is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_runner.h"

// These tests start the engine through bash and check whether it ends according to the process
// named in RADEVODAD_PARENT_PID. Both feed it from a FIFO that the test holds open, so end of
// input can't be what stops it. The first kills the bash that launched the engine; the second
// names either a wrong parent or the real one. Each opens a pidfd right after the start, and later
// waits and signals go through it.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kGenerousMs = 60000;

int pidfd_of(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Starts `argv` with `env` added to this environment; its standard output is piped back.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* out_fd) {
  // Close-on-exec keeps both pipe ends out of the child; the dup2 action's copy on standard output
  // stays open.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> env_items = env;
  // An inherited value is dropped, so the child sees this variable only if `env` or its own shell
  // command sets it.
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("RADEVODAD_PARENT_PID=", 0) != 0) env_items.emplace_back(*e);
  // Pointers are taken only once the strings are all in place, because a growing vector would move
  // them.
  std::vector<char*> envp, args;
  for (auto& e : env_items) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int e = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With the write end closed here, a reader gets end of file once the child side has closed its
  // copies.
  close(out[1]);
  if (e != 0) {
    close(out[0]);
    return -1;
  }
  *out_fd = out[0];
  return pid;
}

// A pidfd turns readable when its process exits, even if that process is not a child of the
// caller, where waitpid would fail. A wait of 0 just samples the state.
bool ended(int pidfd, int wait_ms) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, wait_ms) == 1;
}

// The engine has started its own code and waits (for its input).
bool engine_waiting(pid_t pid) {
  std::error_code ec;
  // Until exec has happened this link still names bash, so a sleeping shell is not mistaken for
  // the engine.
  if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != engine_test::engine_path()) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may itself contain spaces or parentheses, so the last one counts: in
  // "12 (a) b) S 1" the state S is two characters after it.
  const auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] == 'S';
}

}  // namespace

TEST(EngineLifetime, EndsWhenItsParentIsKilled) {
  engine_test::TempDir dir;
  const fs::path fifo = dir / "input";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing and never written: the engine's input never ends by itself.
  const int hold = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(hold, 0);
  // The parent starts the engine as the program does, naming itself, and waits.
  int out = -1;
  // `$$` stays the pid of the main bash even in the background job, and `$!` reports the engine's
  // pid on the pipe.
  const pid_t parent = start({"/bin/bash", "-c", R"(RADEVODAD_PARENT_PID=$$ "$0" --json - < "$1" & echo $!; wait)",
                              engine_test::engine_path().string(), fifo.string()},
                             {}, &out);
  ASSERT_GT(parent, 0);
  std::string pid_text;
  char c;
  while (read(out, &c, 1) == 1 && c != '\n') pid_text += c;
  close(out);
  const pid_t engine = static_cast<pid_t>(std::stol(pid_text));
  const int engine_fd = pidfd_of(engine);
  ASSERT_GE(engine_fd, 0);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
  while (!engine_waiting(engine) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(engine_waiting(engine));
  // Still running here, so an end seen later follows the kill.
  EXPECT_FALSE(ended(engine_fd, 0));

  ASSERT_EQ(kill(parent, SIGKILL), 0);
  waitpid(parent, nullptr, 0);
  const bool gone = ended(engine_fd, kGenerousMs);
  EXPECT_TRUE(gone) << "the engine outlived its parent";
  if (!gone) syscall(SYS_pidfd_send_signal, engine_fd, SIGKILL, nullptr, 0);
  close(engine_fd);
  close(hold);
}

TEST(EngineLifetime, AParentThatIsNotItsParentEndsItAtOnce) {
  engine_test::TempDir dir;
  const fs::path fifo = dir / "input";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int hold = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(hold, 0);
  struct Case {
    const char* parent;  // the value of RADEVODAD_PARENT_PID
    bool ends;
  } cases[] = {{"1", true}, {"self", false}};
  for (const auto& k : cases) {
    // "self" works because the test process spawns bash directly and `exec` keeps both pid and
    // parent.
    const std::string value = std::string(k.parent) == "self" ? std::to_string(getpid()) : k.parent;
    int out = -1;
    const pid_t engine = start({"/bin/bash", "-c", R"(exec "$0" --json - < "$1")", engine_test::engine_path().string(),
                                fifo.string()},
                               {"RADEVODAD_PARENT_PID=" + value}, &out);
    ASSERT_GT(engine, 0);
    close(out);
    const int fd = pidfd_of(engine);
    ASSERT_GE(fd, 0);
    if (k.ends) {
      EXPECT_TRUE(ended(fd, kGenerousMs)) << k.parent;
      int status = 0;
      waitpid(engine, &status, 0);
      // The engine must exit by itself with 137, which is 128 + 9 as shells report SIGKILL; a real
      // signal death would fail WIFEXITED.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 137) << k.parent;
    } else {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
      while (!engine_waiting(engine) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_TRUE(engine_waiting(engine)) << k.parent;
      // The open FIFO would keep this engine waiting, so it is killed before waitpid.
      syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      waitpid(engine, nullptr, 0);
    }
    close(fd);
  }
  close(hold);
}

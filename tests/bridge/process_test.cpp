/*
 * Runs real child processes through platform::spawn_process and checks what they receive, what
 * they return and how they end, then tests LineReader over a plain pipe. Most process tests start
 * a shell script with sh, drain its output with read_both and only then wait for the exit code.
 * That order matters, because a child blocked on a full pipe would never exit. Several tests
 * change the state of the test process itself, such as its environment or signal handling, before
 * the child starts.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace {

// A failed start is recorded as a test failure and gives a null pointer.
std::shared_ptr<platform::Process> sh(const std::string& script,
                                      platform::SpawnOptions options = {}) {
  auto p = platform::spawn_process("/bin/sh", {"-c", script}, options);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
  return p.ok() ? *p : nullptr;
}

// Takes both output ends from the process and reads them together until each reaches its end, so
// neither pipe can fill up while the other is being read. A failed read gives empty streams.
platform::BothStreams read_both(platform::Process& p) {
  auto out = p.take_stdout(), err = p.take_stderr();
  auto both = platform::read_both_to_end(out.get(), err.get());
  EXPECT_TRUE(both.ok());
  return both.ok() ? *both : platform::BothStreams{};
}

}  // namespace

// A child ended by a signal reports 128 plus the signal number, so kill -9 gives 137 and TERM
// gives 143.
TEST(Process, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    uint32_t code;
  } cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255},
      {"kill -9 $$", 128 + 9}, {"kill -TERM $$", 128 + 15},
  };
  for (const auto& c : cases) {
    auto p = sh(c.script);
    read_both(*p);
    auto code = p->wait();
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, c.code) << c.script;
    // The kernel hands out an exit status once, so the object has to remember it.
    EXPECT_EQ(*p->wait(), c.code) << "a second wait gives the same code";
  }
}

TEST(Process, BothPipesPastAMegabyteWithoutDeadlock) {
  // stderr is filled first: a reader that drained stdout alone would hang here.
  auto p = sh("head -c 1500000 /dev/zero | tr '\\0' e >&2; head -c 1300000 /dev/zero | tr '\\0' o;"
              " printf end");
  auto both = read_both(*p);
  EXPECT_EQ(*p->wait(), 0u);
  EXPECT_EQ(both.err.size(), 1500000u);
  // 1300000 filler bytes plus the three of "end".
  EXPECT_EQ(both.out.size(), 1300003u);
  EXPECT_EQ(both.out.substr(both.out.size() - 3), "end");
}

TEST(Process, ArgumentsArriveAsSeparateItemsUnchanged) {
  // With sh -c, the item after the script becomes $0. The "sh" fills that place, and "$@" starts
  // at index 3, where the loop below starts too.
  const std::vector<std::string> args = {"-c", "printf '%s\\0' \"$@\"", "sh",
                                         "a b", "", "\"q\" \\ $HOME * ;|", "{\"k\":\"v w\"}"};
  auto p = platform::spawn_process("/bin/sh", args);
  ASSERT_TRUE(p.ok());
  auto both = read_both(**p);
  std::string expected;
  for (size_t i = 3; i < args.size(); ++i) expected += args[i] + '\0';
  EXPECT_EQ(both.out, expected);
}

TEST(Process, EnvironmentAndWorkingFolderAreInherited) {
  setenv("RADEVODAD_PROCESS_TEST", "inherited value", 1);
  auto p = sh("printf '%s|%s' \"$RADEVODAD_PROCESS_TEST\" \"$(pwd -P)\"");
  auto both = read_both(*p);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // pwd -P prints the path with symbolic links resolved, so our side is made canonical before
  // comparing.
  EXPECT_EQ(both.out, std::string("inherited value|") + std::filesystem::canonical(cwd).string());

  // Nothing added, changed or removed: the child's whole environment is ours.
  auto env = platform::spawn_process("/usr/bin/env", {"-0"});
  ASSERT_TRUE(env.ok()) << env.error();
  const auto listed = read_both(**env);
  std::string ours;
  for (char** e = environ; e && *e; ++e) ours += std::string(*e) + '\0';
  EXPECT_EQ(listed.out, ours);
}

TEST(Process, ChildGetsOnlyItsStandardStreams) {
  // A descriptor of ours without close-on-exec must not leak either.
  const int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto p = sh("ls /proc/self/fd | sort -n | tr '\\n' ' '");
  auto both = read_both(*p);
  close(leaky);
  // 0 1 2, plus the descriptor ls uses to read the folder.
  EXPECT_EQ(both.out.rfind("0 1 2 ", 0), 0u) << both.out;
  // Leaves room for a single one-digit descriptor. A leaked one would make the list longer than
  // the 8 characters of "0 1 2 3 ".
  EXPECT_LE(both.out.size(), std::string("0 1 2 3 ").size()) << both.out;
}

TEST(Process, StandardInputIsAtEndOrAPipe) {
  // cat ends only at end of input, so "done" shows that the default stdin gives it at once.
  auto null_in = sh("cat; echo done");
  EXPECT_EQ(read_both(*null_in).out, "done\n");

  auto piped = sh("tr a-z A-Z", {platform::Stdio::Pipe, platform::Stdio::Pipe, platform::Stdio::Pipe});
  {
    // The block closes our end of the pipe when it ends. Without that, tr would keep waiting for
    // input and read_both would never see the end of its output.
    auto in = piped->take_stdin();
    ASSERT_TRUE(platform::write_all(in.get(), "hello").ok());
  }
  EXPECT_EQ(read_both(*piped).out, "HELLO");
}

TEST(Process, SigpipeIsDefaultInTheChild) {
  // The program ignores SIGPIPE; its children must not inherit that.
  signal(SIGPIPE, SIG_IGN);
  auto p = sh("grep SigIgn /proc/self/status");
  const std::string out = read_both(*p).out;
  // Restored before the assertions, so a failure cannot leave SIGPIPE ignored for later tests.
  signal(SIGPIPE, SIG_DFL);
  // SIGPIPE is signal 13: bit 12 of the mask.
  ASSERT_GE(out.size(), 8u);
  // The line holds the mask in hex after the colon; stoull skips the tab in front. An ignored
  // SIGPIPE would show as 0x1000.
  const unsigned long long mask = std::stoull(out.substr(out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << 12), 0u) << out;
}

TEST(Process, KillEndsTheChildAndNeverAReapedOne) {
  // exec lets sleep take over the shell's process, so the kill reaches it directly. A sleep left
  // running as the shell's child would hold the pipes open and keep the reader waiting.
  auto p = sh("exec sleep 600");
  EXPECT_FALSE(p->has_exited());
  // Reads while the child is still alive, so the kill has to work alongside a blocked reader and
  // also release it.
  std::thread waiter([&] { read_both(*p); });
  ASSERT_TRUE(p->kill().ok());
  waiter.join();
  EXPECT_EQ(*p->wait(), 128u + 9);
  EXPECT_TRUE(p->has_exited());
  // Reaped: its pid may belong to another process now; the pidfd refuses.
  EXPECT_FALSE(p->kill().ok());
}

TEST(Process, HasExitedBeforeTheWait) {
  auto p = sh("exit 4");
  read_both(*p);
  // The end of the output can come shortly before the process has exited, so this polls for about
  // a second at most (500 times 2 ms).
  for (int i = 0; i < 500 && !p->has_exited(); ++i) usleep(2000);
  EXPECT_TRUE(p->has_exited());
  EXPECT_EQ(*p->wait(), 4u) << "has_exited must leave the exit status to wait";
}

// A program that cannot be executed must be reported by the spawn call itself, with the system's
// error text, and not as an exit code of a child.
TEST(Process, StartFailuresAreValues) {
  auto missing = platform::spawn_process("/nonexistent/tamloEngine.exe", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
  // The length is given because the constructor would otherwise stop at the NUL; the 8 bytes are
  // a, NUL and --flag.
  auto nul = platform::spawn_process("/bin/echo", {std::string("a\0--flag", 8)});
  ASSERT_FALSE(nul.ok()) << "an item cut at its NUL would run on other input";
  EXPECT_NE(nul.error().find("Invalid argument"), std::string::npos) << nul.error();
  auto folder = platform::spawn_process("/tmp", {});
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().find("Permission denied"), std::string::npos) << folder.error();
}

// Feeds each text through a pipe and compares the lines that come out. Just one CR directly before
// the line feed is removed, and a last line counts without a line feed. The long cases pass the
// larger buffer's size, and one has 8192 characters before its CR LF, so the line ending falls
// just past a full buffer.
TEST(LineReader, SplitsAtLineFeedsAndKeepsBytes) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> lines;
  } cases[] = {
      {"plain", "a\nb\n", {"a", "b"}},
      {"last line without line feed", "a\nb", {"a", "b"}},
      {"one CR before LF removed", "a\r\nb\r\r\n", {"a", "b\r"}},
      {"empty lines count", "\n\nx\n", {"", "", "x"}},
      {"empty stream", "", {}},
      {"invalid UTF-8 kept as bytes", "\xFF\xFE\n\xC3(\n", {"\xFF\xFE", "\xC3("}},
      {"line longer than the buffer", std::string(20000, 'x') + "\ny",
       {std::string(20000, 'x'), "y"}},
      {"long lines ending in CR LF", std::string(9000, 'x') + "\r\n" + std::string(8192, 'y') + "\r\nz\r\n",
       {std::string(9000, 'x'), std::string(8192, 'y'), "z"}},
      {"long last line without line feed", "a\n" + std::string(12000, 'q'), {"a", std::string(12000, 'q')}},
  };
  // Both ways of reading, with a buffer far smaller than the lines and one larger, the
  // writer handing the bytes over a few at a time so lines straddle the reads.
  for (const size_t buffer : {size_t{7}, size_t{8192}}) {
    for (const bool views : {false, true}) {
      for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::thread writer([&] {
          // The first piece has 3 bytes and the later ones up to 5000; substr shortens the last
          // one.
          for (size_t at = 0, n = 3; at < c.data.size(); at += n, n = 5000)
            (void)platform::write_all(fds[1], c.data.substr(at, n));
          // Closing the write end is what gives the reader its end of stream.
          close(fds[1]);
        });
        platform::LineReader reader(platform::UniqueFd(fds[0]), buffer);
        std::vector<std::string> got;
        for (;;) {
          if (views) {
            auto line = reader.next_view();
            ASSERT_TRUE(line.ok());
            // An empty optional means the end of the stream, while an empty line is a value of
            // length zero.
            if (!*line) break;
            // Copied at once, since a view does not own its bytes and the next read may reuse
            // them.
            got.emplace_back(**line);
          } else {
            auto line = reader.next_line();
            ASSERT_TRUE(line.ok());
            if (!*line) break;
            got.push_back(**line);
          }
        }
        // The writer refers to fds and c by reference, so it has to finish before this round ends.
        writer.join();
        EXPECT_EQ(got, c.lines) << c.name << ", buffer " << buffer << (views ? ", views" : ", lines");
      }
    }
  }
}

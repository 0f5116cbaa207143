// Times the real engine on a mailbox of at least 1 GiB, against a plain scan
// of the same file, in one run:
//   grep -c '^From '          the floor for finding message boundaries
//   tamloEngine.exe explore   target: within 2x of the grep scan
//   tamloEngine.exe extract   target: at least 20,000 messages per second
// then, in turns for ENGINE_BENCH_ROUNDS rounds (default 9), `wc -l`, `cat` (to
// /dev/null) and explore, and explore of the engine at ENGINE_BENCH_OTHER when set (an
// earlier build, say): medians, and explore against `wc -l` (target: within 1.2x).
// The mailbox is generated under the build folder once and reused.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mbox_gen.h"

extern char** environ;
namespace fs = std::filesystem;
namespace td = radevodad::testdata;

namespace {

constexpr std::size_t kMessages = 270000;  // of about 4 KiB: a little over 1 GiB
constexpr std::size_t kMessageSize = 4096;
std::uint64_t g_out_bytes = 0;
std::uint64_t g_err_bytes = 0;

fs::path mailbox_path() { return fs::path(RADEVODAD_BENCH_DATA_DIR) / "bench-1gib.mbox"; }
fs::path engine() { return fs::path(RADEVODAD_BIN_DIR) / "tamloEngine.exe"; }

const fs::path& mailbox() {
  static const fs::path path = [] {
    fs::path p = mailbox_path();
    fs::path done = p;
    done += ".done";
    if (!fs::exists(done) || !fs::exists(p) || fs::file_size(p) < (1ull << 30)) {
      fs::create_directories(p.parent_path());
      std::fprintf(stderr, "generating %s ...\n", p.c_str());
      td::BulkOptions o;
      o.count = kMessages;
      o.message_size = kMessageSize;
      o.attachment_every = 20;
      td::write_bulk(p, o);
      std::ofstream(done) << kMessages << "\n";
    }
    // Read it once so every contender finds it in the page cache.
    std::vector<char> buf(1 << 20);
    int fd = ::open(p.c_str(), O_RDONLY);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
    return p;
  }();
  return path;
}

// Runs a program with stdout and stderr on pipes that are read and counted, as
// the program reads the engine (grep also skips its work when its output is
// /dev/null); gives seconds of wall time. With `stdout_to_null`, standard output goes to
// /dev/null instead.
double run_seconds(const std::vector<std::string>& args, bool stdout_to_null = false) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_to_null) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) return -1;
  std::vector<char> buf(1 << 16);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (pollfd& f : fds) {
      if (f.fd < 0 || !f.revents) continue;
      ssize_t n = ::read(f.fd, buf.data(), buf.size());
      if (n > 0) {
        (f.fd == out[0] ? g_out_bytes : g_err_bytes) += static_cast<std::uint64_t>(n);
      } else {
        ::close(f.fd);
        f.fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

std::map<std::string, double>& best() {
  static std::map<std::string, double> b;
  return b;
}

void timed(benchmark::State& state, const std::string& name, const std::vector<std::string>& args) {
  const fs::path& box = mailbox();
  for (auto _ : state) {
    g_out_bytes = g_err_bytes = 0;
    double s = run_seconds(args);
    if (s < 0) {
      state.SkipWithError("run failed");
      return;
    }
    state.SetIterationTime(s);
    auto it = best().find(name);
    if (it == best().end() || s < it->second) best()[name] = s;
  }
  state.counters["stdout_MiB"] = static_cast<double>(g_out_bytes) / (1 << 20);
  state.counters["stderr_MiB"] = static_cast<double>(g_err_bytes) / (1 << 20);
  state.counters["MiB/s"] = benchmark::Counter(static_cast<double>(fs::file_size(box)) / (1 << 20),
                                               benchmark::Counter::kIsIterationInvariantRate);
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(kMessages), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GrepFromLines(benchmark::State& state) {
  timed(state, "grep", {"grep", "-c", "^From ", mailbox().string()});
}
void BM_EngineExplore(benchmark::State& state) {
  timed(state, "explore", {engine().string(), "explore", mailbox().string()});
}
void BM_EngineExtract(benchmark::State& state) {
  timed(state, "extract", {engine().string(), "extract", mailbox().string(), "root"});
}

BENCHMARK(BM_GrepFromLines)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineExplore)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineExtract)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Explore beside `wc -l` and `cat`, in turns, so that the machine's load falls on all alike.
void explore_rounds() {
  const char* rounds_env = std::getenv("ENGINE_BENCH_ROUNDS");
  const int rounds = rounds_env && std::atoi(rounds_env) > 0 ? std::atoi(rounds_env) : 9;
  const char* other = std::getenv("ENGINE_BENCH_OTHER");
  const std::string box = mailbox().string();
  struct Contender {
    std::string name;
    std::vector<std::string> args;
    bool to_null;
    std::vector<double> seconds;
  };
  std::vector<Contender> all = {{"wc -l", {"wc", "-l", box}, false, {}},
                                {"cat > /dev/null", {"cat", box}, true, {}},
                                {"explore", {engine().string(), "explore", box}, false, {}}};
  if (other && *other) all.push_back({"explore (other)", {other, "explore", box}, false, {}});
  for (int r = 0; r < rounds; ++r) {
    for (Contender& c : all) {
      double s = run_seconds(c.args, c.to_null);
      if (s >= 0) c.seconds.push_back(s);
    }
  }
  std::printf("\nin turns, %d rounds, %u cores online:\n", rounds, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
  const double wc = median(all[0].seconds);
  for (const Contender& c : all) {
    if (c.seconds.empty()) {
      std::printf("  %-16s failed\n", c.name.c_str());
      continue;
    }
    auto [lo, hi] = std::minmax_element(c.seconds.begin(), c.seconds.end());
    std::printf("  %-16s median %.3f s (%.3f-%.3f)   %.2f x wc -l\n", c.name.c_str(), median(c.seconds), *lo, *hi,
                median(c.seconds) / wc);
  }
  std::printf("  target: explore within 1.20 x wc -l\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& b = best();
  std::printf("\nmailbox: %s, %.2f GiB, %zu messages\n", mailbox().c_str(),
              static_cast<double>(fs::file_size(mailbox())) / (1 << 30), kMessages);
  if (b.count("grep") && b.count("explore")) {
    std::printf("grep -c '^From ': %.3f s   explore: %.3f s   explore/grep: %.2f (target <= 2.00)\n", b["grep"],
                b["explore"], b["explore"] / b["grep"]);
  }
  if (b.count("extract")) {
    std::printf("extract: %.3f s = %.0f messages/s (target >= 20000)", b["extract"], kMessages / b["extract"]);
    if (b.count("grep")) std::printf("   extract/grep: %.1f", b["extract"] / b["grep"]);
    std::printf("\n");
  }
  explore_rounds();
  return 0;
}

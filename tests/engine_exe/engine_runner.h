// Runs the real tamloEngine.exe and captures what it prints.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace engine_test {

struct EngineRun {
  int exit_code = -1;      // -1 when ended by a signal
  std::string out;         // stdout bytes
  std::string err;         // stderr bytes
  // The engine's own peak resident set (VmHWM, sampled while it runs). The
  // wait4 figure is not used: after posix_spawn it also holds the spawning
  // test process's footprint from before exec.
  long peak_rss_kb = 0;
  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;
  // The last stdout line as JSON (discarded value when it does not parse).
  nlohmann::json reply() const;
};

std::filesystem::path engine_path();
EngineRun run_engine(const std::vector<std::string>& args, const std::string& stdin_text = "");

// A fresh folder under the test's temporary space, removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A running engine whose standard error is read line by line; killed at destruction
// if still running. `shell_prefix` runs it through bash after those words (for
// example "ulimit -f 64;").
class LiveEngine {
 public:
  explicit LiveEngine(const std::vector<std::string>& args, const std::string& shell_prefix = "");
  ~LiveEngine();
  LiveEngine(const LiveEngine&) = delete;
  LiveEngine& operator=(const LiveEngine&) = delete;
  // Reads standard error until a PROGRESS line with done >= `at_least` (and below
  // `below`) or a "Paused" line; false once past `below`, at end of stream or after
  // two minutes.
  bool wait_progress(long at_least, long below, bool paused = false);
  // Reads standard error until a line that is exactly `line`; false at end of stream.
  bool wait_line(const std::string& line);
  void kill9();
  // The exit code; -1 when ended by a signal. Reads both streams to their ends first
  // (standard output stays for out()).
  int wait();
  bool running();
  // Standard output to its end.
  std::string out();

 private:
  // `match`: 1 found, -1 never to come, 0 read on.
  bool wait_for(const std::function<int(const std::string&)>& match);
  int pid_ = -1;
  void drain();

  int out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
  std::size_t scan_ = 0;
};

// Runs a tool (found on PATH) with its output going where the test's goes; its exit
// status, -1 when it could not start or ended by a signal.
int run_tool(const std::vector<std::string>& args);

// Records of every message of the mailbox `box`, made both ways (read directly and
// through GMime); a difference fails the calling test.
std::vector<nlohmann::json> records_both_ways(const std::filesystem::path& box);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);
// Bytes of `utf8` in `charset`; a charset iconv lacks or a character it cannot hold fails
// the calling test.
std::string in_charset(const std::string& utf8, const char* charset);
// `bytes` in quoted-printable: lines kept, every byte outside printable ASCII (and '=')
// escaped, soft breaks before column 72.
std::string qp_of(const std::string& bytes);

}  // namespace engine_test

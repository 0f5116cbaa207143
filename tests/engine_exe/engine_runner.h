// Runs the real tamloEngine.exe and captures what it prints.
#pragma once

#include <filesystem>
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

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

}  // namespace engine_test

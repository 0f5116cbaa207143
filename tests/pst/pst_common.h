// What the PST tests share: running a conversion, finding its files, reading
// them back with both readers and comparing with the source tree.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine_exe/engine_runner.h"
#include "mbox_gen.h"
#include "pst_readback.h"

namespace pst_test {

// An attachment of the given bytes, Base64 in the mailbox.
inline radevodad::testdata::Attachment attachment(std::string name, std::string type, std::string bytes) {
  radevodad::testdata::Attachment a;
  a.file_name = std::move(name);
  a.media_type = std::move(type);
  a.bytes = std::move(bytes);
  return a;
}

// Every test has its own application-data folder, so checkpoints never meet.
class AppData {
 public:
  explicit AppData(const std::filesystem::path& dir) : dir_(dir) {
    if (const char* old = std::getenv("APPDATA")) old_ = old;
    setenv("APPDATA", dir.c_str(), 1);
  }
  ~AppData() {
    if (old_) setenv("APPDATA", old_->c_str(), 1);
    else unsetenv("APPDATA");
  }
  std::filesystem::path checkpoint(const std::string& stem) const {
    return dir_ / "Ferrowind" / "checkpoints" / (stem + "_checkpoint.json");
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

inline std::vector<std::string> pst_args(const std::filesystem::path& box, const std::filesystem::path& out,
                                         std::vector<std::string> flags = {},
                                         const std::filesystem::path& pause = "/nonexistent/pause") {
  std::vector<std::string> a{"convert", box.string(), "PST", out.string(), "all", "--pause-file", pause.string()};
  a.insert(a.end(), flags.begin(), flags.end());
  return a;
}

// True when the engine answered that it has no PST writer yet.
inline bool pst_unavailable(const engine_test::EngineRun& run) {
  nlohmann::json reply = run.reply();
  if (!reply.is_object()) return false;
  for (const char* key : {"error", "Message"}) {
    if (reply.contains(key) && reply[key].is_string() &&
        reply[key].get<std::string>().find("not available yet") != std::string::npos)
      return true;
  }
  for (const auto& e : reply.value("Errors", nlohmann::json::array()))
    if (e.is_string() && e.get<std::string>().find("not available yet") != std::string::npos) return true;
  return false;
}

#define SKIP_WITHOUT_PST_WRITER(run)                                                          \
  do {                                                                                        \
    if (::pst_test::pst_unavailable(run))                                                     \
      GTEST_SKIP() << "the engine does not write PST yet: " << (run).out.substr(0, 200);      \
  } while (0)

// The finished PST files below `out` (hidden work files left out), sorted.
inline std::vector<std::filesystem::path> pst_files(const std::filesystem::path& out) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::exists(out)) return files;
  for (auto& e : std::filesystem::recursive_directory_iterator(out)) {
    std::string name = e.path().filename().string();
    if (e.is_regular_file() && e.path().extension() == ".pst" && name[0] != '.') files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

inline void report(const std::string& reader, const std::vector<std::string>& diffs) {
  std::string text;
  for (std::size_t i = 0; i < diffs.size() && i < 40; ++i) text += "  " + diffs[i] + "\n";
  if (diffs.size() > 40) text += "  ... " + std::to_string(diffs.size() - 40) + " more\n";
  ADD_FAILURE() << reader << " differs from the source:\n" << text;
}

// Reads `pst` with both readers below `work` and compares each with `want`.
// The readers' output is removed afterwards unless `keep` is set.
inline void expect_reads_back(const std::filesystem::path& pst, const Tree& want, const std::filesystem::path& work,
                              const CompareOptions& readpst_options = {}, const CompareOptions& pff_options = {},
                              bool keep = false) {
  SCOPED_TRACE(pst.string());
  Tree a, b;
  std::string error;
  if (!read_with_readpst(pst, work / "readpst", a, error)) ADD_FAILURE() << error;
  else if (auto d = compare(want, a, readpst_options); !d.empty()) report("readpst", d);
  if (!keep) std::filesystem::remove_all(work / "readpst");
  CompareOptions pff = pff_options;
  pff.empty_folders = true;
  if (!read_with_pffexport(pst, work / "pffexport", b, error)) ADD_FAILURE() << error;
  else if (auto d = compare(want, b, pff); !d.empty()) report("pffexport", d);
  if (!keep) std::filesystem::remove_all(work / "pffexport");
}

inline std::size_t message_count(const Tree& t) {
  std::size_t n = 0;
  for (const auto& [path, items] : t) n += items.size();
  return n;
}

}  // namespace pst_test

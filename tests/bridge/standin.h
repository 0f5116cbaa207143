// Runs tests of this executable beside a scripted stand-in engine.
//
// The engine is found beside the running program, so a test that needs exact engine
// behaviour makes a folder holding a link to this test executable and a bash script
// named tamloEngine.exe, and runs the linked copy with a filter that selects its inner
// tests. Inner tests (INNER_TEST) exist only in such a run: a normal run does not list them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace standin {

namespace fs = std::filesystem;

// Registers an inner test when this process is an inner run; see INNER_TEST.
bool register_inner(const char* suite, const char* name, const char* file, int line,
                    void (*body)());

#define INNER_TEST(suite, name)                                                        \
  static void suite##_##name##_inner();                                                \
  [[maybe_unused]] static const bool suite##_##name##_registered =                     \
      standin::register_inner(#suite, #name, __FILE__, __LINE__, &suite##_##name##_inner); \
  static void suite##_##name##_inner()

struct InnerRun {
  int exit_code = -1;
  std::string output;  // standard output and error of the inner run
};

class Folder {
 public:
  // `script` is the stand-in's bash body, or empty for a folder without an engine.
  explicit Folder(const std::string& script);
  ~Folder();
  const fs::path& path() const { return dir_; }
  // Runs the inner tests matching `filter` in the linked copy.
  InnerRun run(const std::string& filter) const;

 private:
  fs::path dir_;
};

// Runs `filter` beside `script` and expects all of its inner tests to pass.
void expect_inner_tests_pass(const std::string& script, const std::string& filter);

// Open descriptors of this process, and processes whose parent it is (zombies included).
size_t open_descriptors();
size_t own_children();

// A fresh empty folder for one test's own files, removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

}  // namespace standin

// The engine's log of one run, a text file in <APPDATA>/Ferrowind/logs. Lines
// carry paths, counts and error texts; no request that could hold a secret is
// ever written here.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tamlo::convert {

class RunLog {
 public:
  explicit RunLog(std::string_view verb);
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;
  void line(std::string_view text);

 private:
  std::FILE* file_ = nullptr;
};

// For tests of kills at a given moment: with TAMLO_TEST_HOLD set to
// "<stage>:<path>", the run writes "HOLD:<stage>" on standard error when it
// reaches `stage` and waits while <path> exists.
void test_hold(std::string_view stage);
bool test_holds();
// True when TAMLO_TEST_HOLD names `stage`.
bool test_hold_at(std::string_view stage);

}  // namespace tamlo::convert

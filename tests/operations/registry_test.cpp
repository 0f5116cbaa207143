// Operation ids, pause files and the running-operations table, through the dispatcher.
#include "operations/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "../bridge/standin.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "support/recording_shell.h"

namespace fs = std::filesystem;
using support::call;
using support::json;

namespace {

// Every test gets its own private temporary folder.
class PrivateTemp : public testing::Test {
 protected:
  // Runs before each test body, so pause files land in this test's folder and not in the user's
  // real runtime folder.
  void SetUp() override { setenv("XDG_RUNTIME_DIR", temp_.path().c_str(), 1); }
  // Spells out the expected name independently of the code under test: id conv_7 gives
  // pst_pause_conv_7.
  fs::path pause_file(const std::string& id) { return temp_.path() / ("pst_pause_" + id); }
  standin::TempDir temp_;
};

// Ten minutes outlasts any test here, so a sleeper that ends early was killed.
std::shared_ptr<platform::Process> start_sleeper() {
  auto p = platform::spawn_process("/bin/sleep", {"600"});
  EXPECT_TRUE(p.ok());
  return *p;
}

// Takes the table's mutex itself, so call it without holding that lock.
bool in_table(const std::string& id) {
  auto& t = operations::RUNNING_OPERATIONS();
  std::lock_guard lock(t.mutex);
  return t.ops.count(id) != 0;
}

}  // namespace

TEST(OperationIds, FormAndStrictOrderUnderABurst) {
  const uint64_t before = platform::unix_millis();
  constexpr int kThreads = 8, kPerThread = 2000;
  // Sized before the threads start, and each thread appends only to its own list, so the lists
  // need no lock.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(*operations::make_operation_id("conv_"));
    });
  for (auto& th : threads) th.join();

  std::set<std::string> all;
  for (const auto& list : ids) {
    // Order is checked within one thread's list, as calls from different threads interleave.
    // Repeats across threads are caught by the set.
    uint64_t last = 0;
    for (const auto& id : list) {
      ASSERT_EQ(id.rfind("conv_", 0), 0u) << id;
      const std::string digits = id.substr(5);
      // Thirteen digits is the width of a present-day time in milliseconds, such as 1700000000000.
      ASSERT_EQ(digits.size(), 13u) << id;
      ASSERT_NE(digits[0], '0');
      ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << id;
      const uint64_t ms = std::stoull(digits);
      EXPECT_GT(ms, last) << "ids of one kind must increase strictly";
      // In a burst the ids may run ahead of the clock, since each needs a new millisecond, but
      // they never lie before the start.
      EXPECT_GE(ms, before);
      last = ms;
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread}) << "no id may repeat";

  // Each kind counts on its own: another kind may reuse the same millisecond.
  const auto send = *operations::make_operation_id("send_");
  const auto extract = *operations::make_operation_id("extract_");
  EXPECT_EQ(send.rfind("send_", 0), 0u);
  EXPECT_EQ(extract.rfind("extract_", 0), 0u);
  // All the conv_ ids have the same prefix and 13 digits, so the last in text order is also the
  // largest number. The send id may lie at most 1000 ms past it.
  EXPECT_LE(std::stoull(send.substr(5)), std::stoull(all.rbegin()->substr(5)) + 1000);
}

TEST(OperationIds, FileNameSafety) {
  // Letters, digits and underscores pass, and so does the empty id.
  for (const char* ok : {"conv_1700000000000", "send_1", "extract_2", "ABC_xyz_09", ""})
    EXPECT_TRUE(operations::is_file_name_safe_id(ok)) << ok;
  for (const char* bad : {"..", "../x", "a/b", "a\\b", "a b", "a.b", "a-b", "é", "a\nb"})
    EXPECT_FALSE(operations::is_file_name_safe_id(bad)) << bad;
  // The length is given because a view made from the plain literal would end at the zero byte and
  // test only "a".
  EXPECT_FALSE(operations::is_file_name_safe_id(std::string_view("a\0b", 3)));
}

TEST_F(PrivateTemp, PauseAndResumeAnswerBySituation) {
  const std::string id = "conv_1700000000001";
  const json arg = {{"conversionId", id}};
  struct Step {
    const char* command;
    const char* answer;
    bool file_after;
  } steps[] = {
      {"pst_resume", "Conversion was not paused", false},
      {"pst_pause", "Conversion paused", true},
      {"pst_pause", "Conversion paused", true},  // an existing pause file is emptied again
      {"pst_resume", "Conversion resumed", false},
      {"pst_resume", "Conversion was not paused", false},
      {"pst_pause", "Conversion paused", true},
  };
  // The order of the steps matters: each starts from the pause file, or the lack of one, that the
  // step before left behind.
  for (const auto& s : steps) {
    auto r = call(s.command, arg);
    EXPECT_TRUE(r.ok) << s.command << " " << r.value;
    EXPECT_EQ(r.value, s.answer) << s.command;
    EXPECT_EQ(fs::exists(pause_file(id)), s.file_after) << s.command;
  }
  struct stat st {};
  // The last step was a pause, so the file is there to look at. lstat describes the entry itself,
  // so a symbolic link would not pass as a regular file.
  ASSERT_EQ(lstat(pause_file(id).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_uid, getuid());
}

TEST_F(PrivateTemp, PauseFilesLiveInThePrivateFolder) {
  // XDG_RUNTIME_DIR that is not private to the user is passed over for a folder of our own.
  standin::TempDir shared;
  // Mode 0755 lets group and others in, which is enough for the folder to be refused.
  chmod(shared.path().c_str(), 0755);
  setenv("XDG_RUNTIME_DIR", shared.path().c_str(), 1);
  auto r = call("pst_pause", {{"conversionId", "send_5"}});
  EXPECT_EQ(r.value, "Conversion paused");
  EXPECT_FALSE(fs::exists(shared.path() / "pst_pause_send_5"));
  // Asked while the variable still names the shared folder, so it gives the same fallback the
  // command used.
  auto dir = platform::user_temp_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(fs::exists(*dir / "pst_pause_send_5"));
  struct stat st {};
  ASSERT_EQ(lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Also cleans up, as the fallback folder is not one of this test's temporary folders.
  EXPECT_EQ(call("pst_resume", {{"conversionId", "send_5"}}).value, "Conversion resumed");
}

TEST_F(PrivateTemp, IdsThatCannotNameAFileTouchNothing) {
  // A file outside the folder that a path-like id would reach.
  const fs::path outside = temp_.path().parent_path() / "pst_pause_victim";
  // The stream is a temporary and closes at the end of the statement, so the four bytes are in the
  // file before any command runs.
  std::ofstream(outside) << "keep";
  for (const std::string id : {"../victim", "../../pst_pause_victim", "a/b", "a\\b", "..", "x y"}) {
    auto pause = call("pst_pause", {{"conversionId", id}});
    EXPECT_FALSE(pause.ok) << id;
    // The two commands treat such an id differently: pause rejects it with this prefix, while
    // resume answers as if there were simply no pause file.
    EXPECT_EQ(pause.value.get<std::string>().rfind("Failed to create pause file: ", 0), 0u) << id;
    auto resume = call("pst_resume", {{"conversionId", id}});
    EXPECT_TRUE(resume.ok) << id;
    EXPECT_EQ(resume.value, "Conversion was not paused") << id;
  }
  EXPECT_TRUE(fs::is_empty(temp_.path()));
  ASSERT_TRUE(fs::exists(outside));
  EXPECT_EQ(fs::file_size(outside), 4u);
  fs::remove(outside);
}

TEST_F(PrivateTemp, PauseNeverFollowsAPlantedLink) {
  const fs::path target = temp_.path() / "target";
  std::ofstream(target) << "data";
  // The link sits exactly where the pause file would be created.
  fs::create_symlink(target, pause_file("conv_7"));
  // A regular pause file answers "Conversion paused" again, but a link in its place is left alone
  // and reported as already paused.
  EXPECT_EQ(call("pst_pause", {{"conversionId", "conv_7"}}).value, "Conversion already paused");
  EXPECT_EQ(fs::file_size(target), 4u) << "the link's target must not be emptied";
  EXPECT_EQ(call("pst_resume", {{"conversionId", "conv_7"}}).value, "Conversion resumed");
  EXPECT_TRUE(fs::exists(target)) << "resume removes the link, not its target";
}

TEST_F(PrivateTemp, ResumeFailureText) {
  // A directory in the pause file's place exists but is not removed as a file would be, which
  // brings out the failure text.
  fs::create_directory(pause_file("conv_8"));
  auto r = call("pst_resume", {{"conversionId", "conv_8"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value.get<std::string>().rfind("Failed to remove pause file: ", 0), 0u) << r.value;
}

TEST(Cancel, EndsTheRunningEngineOnceAndOnlyOnce) {
  auto sleeper = start_sleeper();
  const std::string id = *operations::make_operation_id("extract_");
  // Puts the sleeper into the table under this id, where pst_cancel finds it, and takes it out
  // again at the end of the scope.
  operations::RunningOperationEntry entry(id, sleeper);
  {
    auto& t = operations::RUNNING_OPERATIONS();
    std::lock_guard lock(t.mutex);
    EXPECT_EQ(t.ops.at(id).pid, sleeper->pid());
  }
  auto first = call("pst_cancel", {{"conversionId", id}});
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.value, "Operation cancelled");
  // A process ended by a signal reports 128 plus the signal's number; SIGKILL is 9, so 137.
  EXPECT_EQ(*sleeper->wait(), 128u + 9);
  // The entry object is still in scope here, so it was the cancel that removed the id from the
  // table.
  EXPECT_FALSE(in_table(id));
  auto second = call("pst_cancel", {{"conversionId", id}});
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value, "No active operation found for the given ID");
}

TEST(Cancel, UnknownAndAlreadyEndedOperations) {
  EXPECT_EQ(call("pst_cancel", {{"conversionId", "conv_0"}}).value,
            "No active operation found for the given ID");

  // Ended on its own, entry still present: nothing to end, and the entry is gone after.
  auto done = platform::spawn_process("/bin/true", {});
  ASSERT_TRUE(done.ok());
  const std::string id = *operations::make_operation_id("conv_");
  operations::RunningOperationEntry entry(id, *done);
  while (!(*done)->has_exited()) usleep(1000);
  auto r = call("pst_cancel", {{"conversionId", id}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Failed to cancel operation: taskkill unsuccessful");
  EXPECT_FALSE(in_table(id));
  // The exit status is still that of /bin/true, so the cancel changed nothing about a process that
  // had already ended.
  EXPECT_EQ(*(*done)->wait(), 0u);

  // Reaped: its pid may be someone else's now; the pidfd still refuses it.
  auto reaped = platform::spawn_process("/bin/true", {});
  ASSERT_TRUE(reaped.ok());
  (void)(*reaped)->wait();
  const std::string id2 = *operations::make_operation_id("conv_");
  operations::RunningOperationEntry entry2(id2, *reaped);
  EXPECT_EQ(call("pst_cancel", {{"conversionId", id2}}).value,
            "Failed to cancel operation: taskkill unsuccessful");
}

// Covers the exit by exception, where unwinding destroys the entry, and the case of two entries
// that share one id.
TEST(RunningOperations, EntryLeavesOnEveryWayOut) {
  const std::string id = *operations::make_operation_id("send_");
  auto sleeper = start_sleeper();
  try {
    operations::RunningOperationEntry entry(id, sleeper);
    EXPECT_TRUE(in_table(id));
    throw std::runtime_error("a way out");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(in_table(id));

  // Leaving does not take out an entry that another process holds under the same id.
  {
    operations::RunningOperationEntry first(id, sleeper);
    auto other = start_sleeper();
    // The same id now stands for the other process, so leaving through the first entry must
    // compare the process as well as the id. The second entry goes at the end of the block.
    operations::RunningOperationEntry second(id, other);
    first.leave();
    EXPECT_TRUE(in_table(id));
    (void)other->kill();
    (void)other->wait();
  }
  EXPECT_FALSE(in_table(id));
  (void)sleeper->kill();
  (void)sleeper->wait();
}

// An id that names no running operation is not found, whatever its prefix: only the
// conversions, sends and extractions enter the table.
TEST(Cancel, AnIdThatNamesNoRunningOperation) {
  // Includes an empty id and one shaped like a path; both get the same answer as a well-formed id
  // that is not running.
  for (const char* id : {"conv_1", "send_1", "extract_9", "merge_1", "validate_1", "validate_../x", "", "x"})
    EXPECT_EQ(call("pst_cancel", {{"conversionId", id}}).value, "No active operation found for the given ID") << id;
}

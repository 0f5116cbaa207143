// Control commands beside many running engines, and the runs that are no operations:
// a merge and a credential check. The stand-in engine blocks on a FIFO (its
// "gate") until the test opens it, so a run lasts exactly as long as the test wants.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "../bridge/standin.h"
#include "operations/registry.h"
#include "support/recording_shell.h"

namespace fs = std::filesystem;
using support::json;

namespace {

const char* kScript = R"(
case "$STANDIN_MODE" in
  block)
    read -r _ < "$STANDIN_GATE"
    printf '{"Success":true}\n' ;;
  started-block)
    echo >> "$STANDIN_STARTS"
    read -r _ < "$STANDIN_GATE"
    printf '{"Success":true}\n' ;;
  validate-block)
    cat > /dev/null
    if [ -n "$STANDIN_STARTS" ]; then echo >> "$STANDIN_STARTS"; fi
    read -r _ < "$STANDIN_GATE"
    printf '{"Success":true}\n' ;;
esac
)";

// The FIFO the stand-in waits on. Once opened it stays open with a line for every run,
// so a run that reaches the gate only later passes it too.
class Gate {
 public:
  explicit Gate(const fs::path& dir) : path_(dir / "gate") {
    EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
    setenv("STANDIN_GATE", path_.c_str(), 1);
  }
  ~Gate() {
    open();
    if (fd_ >= 0) ::close(fd_);
  }
  void open() {
    if (fd_ >= 0) return;
    // Read and write: never blocks, whether or not a run waits yet.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    const std::string lines(1024, '\n');
    EXPECT_EQ(::write(fd_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// A control command's answer. The runs it controls never end on their own while the
// gate is shut, so an answer at all shows that the command waited on none of them.
support::Outcome control_call(const std::string& command, json args) {
  auto responder = support::start(command, std::move(args));
  EXPECT_TRUE(responder);
  if (!responder) return {};
  EXPECT_TRUE(responder->wait(std::chrono::seconds(60))) << command << " gave no answer";
  return support::finish(*responder);
}

std::vector<std::string> ids_of(const std::string& event, const char* key) {
  std::vector<std::string> ids;
  for (const auto& e : support::app().events_named(event)) ids.push_back(e.payload[key]);
  return ids;
}

bool entered(const std::string& id) {
  auto& t = operations::RUNNING_OPERATIONS();
  std::lock_guard lock(t.mutex);
  return t.ops.count(id) != 0;
}

// Polls `done` until it holds; false after a generous limit.
template <typename Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

INNER_TEST(ControlBesideStandIn, CancelAndCloseAnswerWhileManyRunsWait) {
  standin::TempDir temp;
  setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
  setenv("STANDIN_MODE", "block", 1);
  Gate gate(temp.path());
  // More runs than the runtime has workers.
  const size_t runs = std::max<size_t>(20, 2 * std::thread::hardware_concurrency() + 4);
  std::vector<std::shared_ptr<support::Responder>> calls;
  for (size_t i = 0; i < runs; ++i)
    calls.push_back(support::start("pst_convert", {{"pstFilePath", "/mail/" + std::to_string(i) + ".mbox"},
                                                   {"format", "EML"},
                                                   {"outputDirectory", temp.path().string()},
                                                   {"messageId", "all"}}));
  ASSERT_TRUE(support::app().wait_for([&] { return ids_of("convert-started", "conversionId").size() == runs; }));
  const std::string last = ids_of("convert-started", "conversionId").back();

  const auto cancel = control_call("pst_cancel", {{"conversionId", last}});
  EXPECT_TRUE(cancel.ok) << cancel.value;
  EXPECT_EQ(cancel.value, "Operation cancelled");
  const auto close = control_call("cancel_close_app", json::object());
  EXPECT_TRUE(close.ok);
  const std::string first = ids_of("convert-started", "conversionId").front();
  const auto pause = control_call("pst_pause", {{"conversionId", first}});
  EXPECT_EQ(pause.value, "Conversion paused");
  // Every other run is still held at the gate: the answers came while they waited.
  for (const auto& id : ids_of("convert-started", "conversionId"))
    if (id != last) EXPECT_TRUE(entered(id)) << id;

  // Every run still answers once its engine ends; none is left behind.
  gate.open();
  for (auto& c : calls) {
    ASSERT_TRUE(c);
    const auto outcome = support::finish(*c);
    EXPECT_TRUE(outcome.ok) << outcome.value;
  }
  EXPECT_TRUE(eventually([] { return standin::own_children() == 0; }));
}

// A merge is no operation: no id, no entry, no event, so pst_cancel cannot reach it and
// a pause only makes a file; it runs to its end and answers as the engine says.
INNER_TEST(ControlBesideStandIn, AMergeIsNoOperation) {
  standin::TempDir temp;
  setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
  setenv("STANDIN_MODE", "started-block", 1);
  const fs::path starts = temp.path() / "starts";
  setenv("STANDIN_STARTS", starts.c_str(), 1);
  Gate gate(temp.path());
  support::app().clear();
  const fs::path out = temp.path() / "merged.mbox";
  auto merge = support::start("pst_merge", {{"inputFiles", {"a.mbox", "b.mbox"}}, {"outputFilePath", out.string()}});
  ASSERT_TRUE(eventually([&] { return fs::exists(starts); }));

  {
    auto& t = operations::RUNNING_OPERATIONS();
    std::lock_guard lock(t.mutex);
    EXPECT_TRUE(t.ops.empty()) << "a merge has no entry";
  }
  for (const char* id : {"merge_1", "conv_1", "send_1", "extract_1", "validate_1", ""}) {
    const auto cancel = control_call("pst_cancel", {{"conversionId", id}});
    EXPECT_FALSE(cancel.ok) << id;
    EXPECT_EQ(cancel.value, "No active operation found for the given ID") << id;
  }
  EXPECT_EQ(control_call("pst_pause", {{"conversionId", "merge_1"}}).value, "Conversion paused");
  EXPECT_EQ(control_call("pst_resume", {{"conversionId", "merge_1"}}).value, "Conversion resumed");

  gate.open();
  const auto answer = support::finish(*merge);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, (json{{"Success", true}}));
  EXPECT_TRUE(support::app().events().empty()) << "a merge emits no event";
  unsetenv("STANDIN_STARTS");
}

// A credential check is no operation either: pst_cancel does not find it, whatever id
// the page names, and the check runs on to its engine's answer. A key that no argument
// names (a former check id) changes nothing.
INNER_TEST(ControlBesideStandIn, ACredentialCheckRunsToItsEnd) {
  standin::TempDir temp;
  setenv("STANDIN_MODE", "validate-block", 1);
  const fs::path starts = temp.path() / "starts";
  setenv("STANDIN_STARTS", starts.c_str(), 1);
  Gate gate(temp.path());
  support::app().clear();
  json account{{"emailService", "imap"}, {"username", "u"}, {"password", "p"}, {"server", "s"},
               {"destinationFolder", "Inbox"}, {"tenantId", ""}, {"clientId", ""}, {"clientSecret", ""},
               {"port", "993"}, {"useSsl", true}, {"useOauth", false}, {"oauthToken", ""}, {"refreshToken", ""},
               {"validationId", "validate_7"}};
  auto check = support::start("validate_credentials", account);
  ASSERT_TRUE(eventually([&] { return fs::exists(starts); }));
  for (const char* id : {"validate_7", "validate_1", "conv_1"}) {
    const auto cancel = control_call("pst_cancel", {{"conversionId", id}});
    EXPECT_FALSE(cancel.ok) << id;
    EXPECT_EQ(cancel.value, "No active operation found for the given ID") << id;
  }
  {
    auto& t = operations::RUNNING_OPERATIONS();
    std::lock_guard lock(t.mutex);
    EXPECT_TRUE(t.ops.empty()) << "a credential check has no entry";
  }
  gate.open();
  const auto answer = support::finish(*check);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, (json{{"Success", true}}));
  EXPECT_TRUE(support::app().events().empty());
  unsetenv("STANDIN_STARTS");
}

TEST(Control, BesideAStandInEngine) {
  standin::expect_inner_tests_pass(kScript, "ControlBesideStandIn.*");
}

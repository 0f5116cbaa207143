// Control commands beside many running engines, and the operations that can be
// stopped: a merge and a credential check. The stand-in engine blocks on a FIFO (its
// "gate") until the test opens it, so a run lasts exactly as long as the test wants.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "../bridge/standin.h"
#include "core/state.h"
#include "support/recording_shell.h"

namespace fs = std::filesystem;
using support::json;

namespace {

const char* kScript = R"(
case "$STANDIN_MODE" in
  block)
    read -r _ < "$STANDIN_GATE"
    printf '{"Success":true}\n' ;;
  merge-block)
    # Writes where the real engine writes its partial output, then waits.
    out="$2"
    printf 'From a\n' > "$(dirname "$out")/.$(basename "$out").$$.part"
    read -r _ < "$STANDIN_GATE"
    mv "$(dirname "$out")/.$(basename "$out").$$.part" "$out"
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
  auto& t = shell::RUNNING_OPERATIONS();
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

INNER_TEST(ControlBesideStandIn, MergeCancelEndsTheMergeAndRemovesItsPartialOutput) {
  standin::TempDir temp;
  setenv("STANDIN_MODE", "merge-block", 1);
  Gate gate(temp.path());
  const fs::path out = temp.path() / "merged.mbox";
  // Another run's partial file is not this merge's to remove.
  const fs::path other = temp.path() / ".merged.mbox.1.part";
  std::ofstream(other) << "x";
  auto merge = support::start("pst_merge", {{"inputFiles", {"a.mbox"}}, {"outputFilePath", out.string()}});
  ASSERT_TRUE(support::app().wait_for([] { return !ids_of("merge-started", "mergeId").empty(); }));
  const std::string id = ids_of("merge-started", "mergeId").back();
  EXPECT_EQ(id.rfind("merge_", 0), 0u) << id;
  EXPECT_EQ(support::app().events_named("merge-started").back().payload["outputFilePath"], out.string());
  auto parts = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(temp.path())) n += e.path().extension() == ".part";
    return n;
  };
  ASSERT_TRUE(eventually([&] { return parts() == 2; }));

  const auto pause = support::call("pst_pause", {{"conversionId", id}});
  EXPECT_FALSE(pause.ok);
  EXPECT_EQ(pause.value, "A merge cannot be paused");
  EXPECT_EQ(support::call("pst_cancel", {{"conversionId", id}}).value, "Operation cancelled");
  const auto answer = support::finish(*merge);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, (json{{"error", "Merge cancelled"}}));
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(parts(), 1u);
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE(entered(id));

  // A merge left alone finishes and is reported as the engine says.
  gate.open();
  EXPECT_EQ(support::call("pst_merge", {{"inputFiles", {"a.mbox"}}, {"outputFilePath", out.string()}}).value,
            (json{{"Success", true}}));
  EXPECT_TRUE(fs::exists(out));
}

INNER_TEST(ControlBesideStandIn, ACredentialCheckWithAnIdCanBeCancelled) {
  setenv("STANDIN_MODE", "validate-block", 1);
  standin::TempDir temp;
  Gate gate(temp.path());
  json account{{"emailService", "imap"}, {"username", "u"}, {"password", "p"}, {"server", "s"},
               {"destinationFolder", "Inbox"}, {"tenantId", ""}, {"clientId", ""}, {"clientSecret", ""},
               {"port", "993"}, {"useSsl", true}, {"useOauth", false}, {"oauthToken", ""}, {"refreshToken", ""}};
  json named = account;
  named["validationId"] = "validate_7";
  auto check = support::start("validate_credentials", named);
  ASSERT_TRUE(eventually([] { return entered("validate_7"); }));

  // An id in use, or one that could name another operation, is refused.
  struct Case {
    json id;
    std::string text;
  } refused[] = {
      {"validate_7", "An operation with this ID is already running"},
      {"conv_1", "The validation ID must start with validate_ and hold only ASCII letters, digits and underscores"},
      {"validate_../x", "The validation ID must start with validate_ and hold only ASCII letters, digits and underscores"},
  };
  for (const auto& c : refused) {
    json args = account;
    args["validationId"] = c.id;
    const auto r = support::call("validate_credentials", args);
    EXPECT_FALSE(r.ok) << c.id;
    EXPECT_EQ(r.value, c.text) << c.id;
  }

  EXPECT_EQ(support::call("pst_cancel", {{"conversionId", "validate_7"}}).value, "Operation cancelled");
  const auto answer = support::finish(*check);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, (json{{"error", "Credential check cancelled"}}));
  EXPECT_FALSE(entered("validate_7"));

  // Without an id the check answers as before.
  gate.open();
  EXPECT_EQ(support::call("validate_credentials", account).value, (json{{"Success", true}}));
}

INNER_TEST(ControlBesideStandIn, ACheckCancelledBeforeItCameStartsNoEngine) {
  setenv("STANDIN_MODE", "validate-block", 1);
  standin::TempDir temp;
  Gate gate(temp.path());
  const fs::path starts = temp.path() / "starts";
  setenv("STANDIN_STARTS", starts.c_str(), 1);
  json named{{"emailService", "imap"}, {"username", "u"}, {"password", "p"}, {"server", "s"},
             {"destinationFolder", "Inbox"}, {"tenantId", ""}, {"clientId", ""}, {"clientSecret", ""},
             {"port", "993"}, {"useSsl", true}, {"useOauth", false}, {"oauthToken", ""}, {"refreshToken", ""},
             {"validationId", "validate_8"}};

  // The page's cancel overtook its check: the check answers as cancelled.
  EXPECT_EQ(support::call("pst_cancel", {{"conversionId", "validate_8"}}).value, "Operation cancelled");
  EXPECT_EQ(support::call("validate_credentials", named).value, (json{{"error", "Credential check cancelled"}}));
  EXPECT_FALSE(fs::exists(starts)) << "no engine may start for a cancelled check";
  EXPECT_FALSE(entered("validate_8"));

  // The cancel counts once: the id runs again afterwards.
  gate.open();
  EXPECT_EQ(support::call("validate_credentials", named).value, (json{{"Success", true}}));
  EXPECT_TRUE(fs::exists(starts));
  unsetenv("STANDIN_STARTS");
}

TEST(Control, BesideAStandInEngine) {
  standin::expect_inner_tests_pass(kScript, "ControlBesideStandIn.*");
}

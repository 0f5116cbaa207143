// The engine service end to end: the real engine, and scripted stand-ins where exact
// misbehaviour is needed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "bridge/standin.h"
#include "engine/backend_service.h"
#include "engine/commands.h"
#include "engine/service_health.h"
#include "engine/service_tasks.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "service/support.h"

namespace {

using namespace std::chrono_literals;
using engine::json;
using service_test::eventually;
using service_test::run;
using service_test::StderrCapture;

[[maybe_unused]] const bool kNoSigpipe = (platform::ignore_sigpipe(), true);

std::shared_ptr<platform::Process> running_engine() {
  auto guard = run(engine::BACKEND_SERVICE().lock.read());
  auto& slot = engine::BACKEND_SERVICE().service;
  return slot ? slot->child : nullptr;
}

json health_or_null() {
  auto r = engine::get_service_health();
  return r.ok() ? r->value : json();
}

std::string health_error() {
  auto r = engine::get_service_health();
  return r.ok() ? std::string("(healthy answer)") : r.error();
}

uint64_t restarts() { return engine::SERVICE_STATS().restarts.load(); }

// ---- With the real engine ------------------------------------------------------------

TEST(Service, StartsAnswersPingsAndStopsGracefully) {
  StderrCapture err;
  EXPECT_EQ(health_error(), "Backend service not running");
  ASSERT_TRUE(run(engine::start_backend_service()).ok());
  EXPECT_TRUE(err.wait_for("Enhanced backend service initialized successfully\n"));
  auto child = running_engine();
  ASSERT_TRUE(child);

  json h = health_or_null();
  EXPECT_EQ(h["healthy"], true);
  EXPECT_EQ(h["last_heartbeat_secs"], 0);
  EXPECT_EQ(h["stats"]["total_requests"], 0);
  EXPECT_EQ(common::dump_json(h).substr(0, 40), R"({"healthy":true,"last_heartbeat_secs":0,)");

  // The first ping goes out at once; the engine's answer is an answer, not a bare marker.
  ASSERT_TRUE(err.wait_for("Backend service started: tamloEngine service ready\n"));
  ASSERT_TRUE(err.wait_for("Backend response: {\"id\":\"ping_"));
  EXPECT_EQ(err.count("Ping response received"), 0u);

  // A second start leaves the running service alone.
  ASSERT_TRUE(run(engine::start_backend_service()).ok());
  EXPECT_EQ(running_engine(), child);
  EXPECT_EQ(err.count("Enhanced backend service initialized successfully"), 1u);

  run(engine::stop_backend_service());
  EXPECT_TRUE(child->has_exited());
  EXPECT_EQ(err.count("Backend service stopped gracefully\n"), 1u);
  EXPECT_EQ(health_error(), "Backend service not running");
  EXPECT_TRUE(err.wait_for("Backend service stdout reader ended\n"));

  // A stop with nothing running writes nothing.
  const std::string before = err.text();
  run(engine::stop_backend_service());
  EXPECT_EQ(err.text(), before);
}

TEST(Service, RestartCountsAndTheSlotIsEmptyDuringThePause) {
  StderrCapture err;
  ASSERT_TRUE(run(engine::start_backend_service()).ok());
  auto old_engine = running_engine();
  const uint64_t before = restarts();

  auto restarted = std::async(std::launch::async, [] { return engine::restart_backend(); });
  // Between the stop and the start, health finds no service.
  EXPECT_TRUE(eventually([] { return health_error() == "Backend service not running"; }));
  auto r = restarted.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->value, "Backend service restarted successfully");
  EXPECT_EQ(restarts(), before + 1);
  EXPECT_EQ(err.count("Manual restart requested...\n"), 1u);
  EXPECT_TRUE(old_engine->has_exited());
  auto new_engine = running_engine();
  ASSERT_TRUE(new_engine);
  EXPECT_NE(new_engine, old_engine);
  json h = health_or_null();
  EXPECT_EQ(h["healthy"], true);
  EXPECT_EQ(h["last_heartbeat_secs"], 0);
  EXPECT_EQ(h["stats"]["restarts"], before + 1);
  EXPECT_EQ(h["stats"]["avg_response_time_ms"], 0);

  // Two restarts at once both count, and one service runs at the end.
  auto a = std::async(std::launch::async, [] { return engine::restart_backend(); });
  auto b = std::async(std::launch::async, [] { return engine::restart_backend(); });
  EXPECT_TRUE(a.get().ok());
  EXPECT_TRUE(b.get().ok());
  EXPECT_EQ(restarts(), before + 3);
  auto last = running_engine();
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->has_exited());
  EXPECT_TRUE(new_engine->has_exited());

  run(engine::stop_backend_service());
  EXPECT_TRUE(last->has_exited());
}

TEST(Service, StartAndStopTasksOfTheProgram) {
  StderrCapture err;
  engine::start_service_on_setup();
  ASSERT_TRUE(eventually([] { return running_engine() != nullptr; }));
  auto child = running_engine();
  engine::stop_service_on_close();
  ASSERT_TRUE(eventually([] { return running_engine() == nullptr; }));
  EXPECT_TRUE(err.wait_for("Backend service stopped gracefully\n"));
  EXPECT_TRUE(child->has_exited());
}

// ---- Beside stand-ins ---------------------------------------------------------------

// Runs the inner tests `filter` beside the engine `script`.
void beside(const std::string& script, const std::string& filter) {
  standin::expect_inner_tests_pass(script, filter);
}

// Reads its requests, the exit request among them, and never answers or ends by itself.
constexpr const char* kSilent = R"(echo "stand-in ready"
while read -r line; do :; done
)";

// Likewise, and notes on its standard error each request it reads.
constexpr const char* kSilentNoting = R"(echo "stand-in ready"
while read -r line; do echo "read $line" >&2; done
)";

INNER_TEST(IgnoresExit, IsKilledAfterFiveSeconds) {
  StderrCapture err;
  ASSERT_TRUE(run(engine::start_backend_service()).ok());
  auto child = running_engine();
  ASSERT_TRUE(err.wait_for("Backend service started: stand-in ready\n"));
  const auto t0 = std::chrono::steady_clock::now();
  auto stopping = asio::co_spawn(core::runtime(), engine::stop_backend_service(), asio::use_future);
  // The exit request reaches the engine only once the stop holds the service: a health
  // query from then on waits for the stop instead of failing at once.
  ASSERT_TRUE(err.wait_for("\"command\":\"exit\""));
  auto health = std::async(std::launch::async, [] { return health_error(); });
  EXPECT_EQ(health.wait_for(1s), std::future_status::timeout);
  stopping.get();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(health.get(), "Backend service not running");
  EXPECT_GE(took, 5s);
  EXPECT_TRUE(child->has_exited());
  EXPECT_EQ(err.count("Backend service did not stop in time, killing...\n"), 1u);
  EXPECT_EQ(err.count("stopped gracefully"), 0u);
  EXPECT_EQ(health_error(), "Backend service not running");
}
TEST(ServiceBesideStandIn, AnEngineThatIgnoresExitIsKilledAfterFiveSeconds) {
  beside(kSilentNoting, "IgnoresExit.*");
}

constexpr const char* kDies = R"(echo "stand-in ready"
exit 3
)";

INNER_TEST(Dies, WritesFailWithoutACrash) {
  StderrCapture err;
  engine::service_settings().timings.ping_period = 20ms;
  ASSERT_TRUE(run(engine::start_backend_service()).ok());
  auto child = running_engine();
  ASSERT_TRUE(err.wait_for("Backend service stdout reader ended\n"));
  ASSERT_TRUE(eventually([&] { return err.count("Failed to write request: Broken pipe\n") >= 3; }));

  // A request that waits for its answer learns why none will come.
  engine::MadeRequest work = engine::make_request({"job", "work", json::object(), 1}, {});
  {
    auto guard = run(engine::BACKEND_SERVICE().lock.read());
    ASSERT_TRUE(engine::BACKEND_SERVICE().service->request_sender.send(std::move(work.queued)));
  }
  auto answer = run(work.response.receive());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->error(), "Failed to send request: Broken pipe");

  // The dead engine stays in the slot until it is stopped.
  EXPECT_EQ(health_or_null()["healthy"], true);
  run(engine::stop_backend_service());
  EXPECT_EQ(err.count("Backend service stopped gracefully\n"), 1u);
  EXPECT_TRUE(child->has_exited());

  // Nothing of the stopped start is written any more.
  const std::string after_stop = err.text();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(err.text(), after_stop);
}
TEST(ServiceBesideStandIn, ADeadEngineGivesWriteErrorsNotACrash) { beside(kDies, "Dies.*"); }

INNER_TEST(Silent, TurnsUnhealthyAtThirtySeconds) {
  StderrCapture err;
  auto clock = std::make_shared<platform::ManualClock>();
  engine::service_settings().clock = clock;
  engine::service_settings().timings.heartbeat_check = 5ms;
  engine::service_settings().timings.stop_wait = 100ms;
  ASSERT_TRUE(run(engine::start_backend_service()).ok());
  EXPECT_EQ(health_or_null()["healthy"], true);

  // The monitor runs every 5 ms here; a few of its checks pass in each wait below.
  clock->advance(29999ms);
  std::this_thread::sleep_for(60ms);
  json h = health_or_null();
  EXPECT_EQ(h["healthy"], true);
  EXPECT_EQ(h["last_heartbeat_secs"], 29);
  EXPECT_EQ(err.count("WARNING"), 0u);

  clock->advance(1ms);
  ASSERT_TRUE(eventually([] { return health_or_null()["healthy"] == false; }));
  EXPECT_EQ(health_or_null()["last_heartbeat_secs"], 30);
  EXPECT_TRUE(err.wait_for("WARNING: Backend service appears unhealthy (no heartbeat for 30s)\n"));

  clock->advance(1002300us);
  EXPECT_TRUE(err.wait_for("WARNING: Backend service appears unhealthy (no heartbeat for 31.0023s)\n"));
  EXPECT_EQ(health_or_null()["last_heartbeat_secs"], 31);

  // A restart brings a new engine that is healthy at first.
  engine::service_settings().timings.restart_pause = 1ms;
  ASSERT_TRUE(engine::restart_backend().ok());
  h = health_or_null();
  EXPECT_EQ(h["healthy"], true);
  EXPECT_EQ(h["last_heartbeat_secs"], 0);
  const std::string reader_ended = "Backend service stdout reader ended\n";
  const size_t readers_ended = err.count(reader_ended);
  run(engine::stop_backend_service());
  // The killed engine's reader says it ended once it reads the end of the pipe, which a
  // busy machine may bring after the stop returns; after that, nothing more is logged.
  ASSERT_TRUE(eventually([&] { return err.count(reader_ended) == readers_ended + 1; }));
  const std::string after_stop = err.text();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(err.text(), after_stop);
}
TEST(ServiceBesideStandIn, AnEngineThatStopsAnsweringTurnsUnhealthy) { beside(kSilent, "Silent.*"); }

INNER_TEST(NoEngine, StartAndRestartFailWithTheEnginePath) {
  StderrCapture err;
  const std::string missing =
      (platform::current_exe_path()->parent_path() / "tamloEngine.exe").string();
  auto started = run(engine::start_backend_service());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Ferrocore not found at " + missing);
  EXPECT_EQ(health_error(), "Backend service not running");

  const uint64_t before = restarts();
  auto r = engine::restart_backend();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Ferrocore not found at " + missing);
  EXPECT_EQ(restarts(), before + 1);
  EXPECT_EQ(err.count("Manual restart requested...\n"), 1u);

  // An engine path that cannot be started: the start-up task's line repeats the prefix.
  std::filesystem::create_directory(missing);
  engine::start_service_on_setup();
  ASSERT_TRUE(err.wait_for("Failed to start backend service: Failed to start backend service: "));
  EXPECT_EQ(health_error(), "Backend service not running");
}
TEST(ServiceBesideStandIn, WithoutAnEngineStartsFail) { beside("", "NoEngine.*"); }

}  // namespace

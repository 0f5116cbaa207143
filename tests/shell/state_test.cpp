/*
 * Checks that the process-wide state accessors hand the same object to every thread that asks, and
 * that the state starts out empty.
 */
#include "shell/close_confirmation.h"
#include "discovery/cancellation.h"
#include "discovery/detection_cache.h"
#include "engine/backend_service.h"
#include "engine/service_health.h"
#include "operations/registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(ProcessWideState, CreatedOnceAndShared) {
  std::vector<operations::RunningOperations*> seen(8);
  std::vector<std::thread> threads;
  // A thread writes only its own slot of a vector sized beforehand, so the writes need no lock.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = &operations::RUNNING_OPERATIONS(); });
  // The joins must come before the comparison, which reads what the threads wrote.
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(ProcessWideState, InitialValues) {
  EXPECT_FALSE(shell::CLOSE_CONFIRMATION_PENDING().load());
  EXPECT_FALSE(discovery::DETECTION_CACHE().content.has_value());
  EXPECT_FALSE(engine::BACKEND_SERVICE().service.has_value());
  EXPECT_TRUE(discovery::CANCELLED_DETECTIONS().ids.empty());
  auto& s = engine::SERVICE_STATS();
  // The counters are compared as one sum, so a failure shows that some counter moved but not
  // which.
  EXPECT_EQ(s.total_requests + s.successful_requests + s.failed_requests +
                s.total_response_time_ms + s.restarts,
            0u);
}

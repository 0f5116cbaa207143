/*
 * Runs bodies on threads of a set stack size and checks the three results: finished, ended by an
 * exception, or never started.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>

TEST(FixedStackThread, RunsWithExactlyTheStackAndNameAsked) {
  size_t stack = 0;
  std::string name;
  auto r = platform::run_on_thread("gen-context", 8 * 1024 * 1024, [&] {
    pthread_attr_t attr;
    // A failed ASSERT only leaves the lambda; stack then stays 0 and the check after the join
    // fails as well.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    // Linux limits thread names to 16 bytes with the NUL; "gen-context" takes 12.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, platform::ThreadOutcome::Finished);
  EXPECT_EQ(stack, 8u * 1024 * 1024);
  EXPECT_EQ(name, "gen-context");
}

TEST(FixedStackThread, AnExceptionInTheBodyIsReportedNotThrown) {
  auto r = platform::run_on_thread("x", 1 << 20, [] { throw std::runtime_error("bad constant"); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, platform::ThreadOutcome::Panicked);
}

TEST(FixedStackThread, AStackTooSmallFailsWithTheSystemsReason) {
  // One byte is below the system's minimum stack, so the thread can't be created.
  auto r = platform::run_on_thread("x", 1, [] {});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
}

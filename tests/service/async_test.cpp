// The runtime's coroutine lock, mutex and channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "service/support.h"
#include "core/async.h"

namespace {

using namespace std::chrono_literals;
using service_test::eventually;
using service_test::run;

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

TEST(AsyncRwLock, ReadersShareWritersExcludeAndWaitersKeepTheirOrder) {
  core::AsyncRwLock lock;
  std::mutex m;
  std::vector<std::string> events;
  const auto note = [&](std::string e) {
    std::lock_guard l(m);
    events.push_back(std::move(e));
  };
  std::atomic<int> inside{0}, max_readers{0};
  std::atomic<bool> first_may_go{false};

  // W1 holds the lock until every other one waits for it.
  auto writer = [&](std::string name) -> asio::awaitable<void> {
    auto g = co_await lock.write();
    note(name + "+");
    EXPECT_EQ(inside.fetch_add(100), 0);
    if (name == "W1")
      for (int i = 0; i < 12000 && !first_may_go; ++i) co_await sleep_ms(5);
    else
      co_await sleep_ms(20);
    inside.fetch_sub(100);
    note(name + "-");
  };
  // R1 and R2 stay until both are inside, which only a shared hold allows.
  auto reader = [&](std::string name) -> asio::awaitable<void> {
    auto g = co_await lock.read();
    note(name + "+");
    const int now = inside.fetch_add(1) + 1;
    EXPECT_LT(now, 100);
    int seen = max_readers.load();
    while (now > seen && !max_readers.compare_exchange_weak(seen, now)) {
    }
    if (name != "R3")
      for (int i = 0; i < 12000 && max_readers < 2; ++i) co_await sleep_ms(5);
    inside.fetch_sub(1);
    note(name + "-");
  };

  // W1 holds the lock; R1 and R2 queue, then W2, then R3, which must wait for W2.
  std::vector<std::future<void>> done;
  done.push_back(asio::co_spawn(core::runtime(), writer("W1"), asio::use_future));
  ASSERT_TRUE(eventually([&] { std::lock_guard l(m); return !events.empty(); }));
  done.push_back(asio::co_spawn(core::runtime(), reader("R1"), asio::use_future));
  done.push_back(asio::co_spawn(core::runtime(), reader("R2"), asio::use_future));
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));
  done.push_back(asio::co_spawn(core::runtime(), writer("W2"), asio::use_future));
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 3; }));
  done.push_back(asio::co_spawn(core::runtime(), reader("R3"), asio::use_future));
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 4; }));
  first_may_go = true;
  for (auto& f : done) f.get();

  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(events[0], "W1+");
  EXPECT_EQ(events[1], "W1-");
  // R1 and R2 run together before W2, R3 only after it.
  EXPECT_EQ(max_readers.load(), 2);
  const auto pos = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(pos("R1-"), pos("W2+"));
  EXPECT_LT(pos("R2-"), pos("W2+"));
  EXPECT_LT(pos("W2-"), pos("R3+"));
}

TEST(AsyncMutex, WaitersDoNotHoldAThread) {
  // Far more waiters than worker threads: if a waiter blocked its thread, the holder
  // could never be resumed to let go.
  core::AsyncMutex mutex;
  std::atomic<int> count{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 200; ++i)
    done.push_back(asio::co_spawn(
        core::runtime(),
        [&]() -> asio::awaitable<void> {
          auto g = co_await mutex.lock();
          const int before = count.load();
          co_await sleep_ms(0);
          count.store(before + 1);  // lost updates would show without exclusion
        },
        asio::use_future));
  for (auto& f : done) f.get();
  EXPECT_EQ(count.load(), 200);
}

TEST(Channel, OrderClosingAndAGoneReceiver) {
  auto [tx, rx] = core::Channel<int>::make();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx2.send(2));
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_FALSE(rx.closed());
  {
    auto gone = std::move(tx);
  }
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  EXPECT_FALSE(rx.closed());  // tx2 is still there
  {
    auto gone = std::move(tx2);
  }
  EXPECT_TRUE(rx.closed());

  auto [tx3, rx3] = core::Channel<std::string>::make();
  {
    auto gone = std::move(rx3);
  }
  EXPECT_FALSE(tx3.send("lost"));
}

TEST(OneShot, ValueOrWordThatNoneWillCome) {
  {
    auto [tx, rx] = core::OneShot<int>::make();
    auto waiting = asio::co_spawn(core::runtime(), rx.receive(), asio::use_future);
    std::this_thread::sleep_for(5ms);
    tx.send(7);
    EXPECT_EQ(waiting.get(), 7);
  }
  {
    auto [tx, rx] = core::OneShot<int>::make();
    tx.send(8);  // before anyone waits
    EXPECT_EQ(run(rx.receive()), 8);
  }
  {
    auto [tx, rx] = core::OneShot<int>::make();
    auto waiting = asio::co_spawn(core::runtime(), rx.receive(), asio::use_future);
    std::this_thread::sleep_for(5ms);
    { auto gone = std::move(tx); }
    EXPECT_EQ(waiting.get(), std::nullopt);
  }
  {
    // Replacing a sender drops the older one: its waiter learns no answer will come.
    auto [a, ra] = core::OneShot<int>::make();
    auto [b, rb] = core::OneShot<int>::make();
    a = std::move(b);
    EXPECT_EQ(run(ra.receive()), std::nullopt);
    a.send(3);
    EXPECT_EQ(run(rb.receive()), 3);
  }
  {
    auto [tx, rx] = core::OneShot<int>::make();
    { auto gone = std::move(rx); }
    tx.send(1);  // lost without harm
  }
}

}  // namespace

// Coroutine primitives of the asynchronous runtime: a read-write lock, a mutex, an
// unbounded channel and a one-shot channel. A waiter is suspended and resumed on its own
// executor; no thread ever blocks on them. Their internal std::mutex is held only for a
// few instructions, never across a suspension.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace core {

namespace detail {

// Turns a move-only completion handler into a copyable callable that, when called,
// posts the handler (with `args`) to the handler's own executor.
template <typename Handler, typename... Args>
std::function<void(Args...)> parked(Handler&& handler) {
  auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  return [h](Args... args) mutable {
    auto ex = asio::get_associated_executor(*h);
    asio::post(ex, [h, args...]() mutable { std::move(*h)(std::move(args)...); });
  };
}

}  // namespace detail

// A first-come-first-served read-write lock: readers share it, a writer has it alone,
// and a waiting writer holds back readers that come after it.
class AsyncRwLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(AsyncRwLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), exclusive_(o.exclusive_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
        exclusive_ = o.exclusive_;
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->release(exclusive_);
    }

   private:
    AsyncRwLock* lock_ = nullptr;
    bool exclusive_ = false;
  };

  asio::awaitable<Guard> read();
  asio::awaitable<Guard> write();

  // How many wait for the lock now.
  std::size_t waiting() const {
    std::lock_guard l(mutex_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    bool exclusive;
    std::function<void()> resume;
  };

  bool free_for(bool exclusive) const {
    return exclusive ? !writer_ && readers_ == 0 : !writer_;
  }

  template <typename Token>
  auto acquire(bool exclusive, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this, exclusive](auto handler) {
          std::unique_lock l(mutex_);
          if (waiters_.empty() && free_for(exclusive)) {
            take(exclusive);
            l.unlock();
            detail::parked(std::move(handler))();
          } else {
            waiters_.push_back({exclusive, detail::parked(std::move(handler))});
          }
        },
        token);
  }

  void take(bool exclusive) {
    if (exclusive)
      writer_ = true;
    else
      ++readers_;
  }

  void release(bool exclusive) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard l(mutex_);
      if (exclusive)
        writer_ = false;
      else
        --readers_;
      while (!waiters_.empty() && free_for(waiters_.front().exclusive)) {
        take(waiters_.front().exclusive);
        wake.push_back(std::move(waiters_.front().resume));
        waiters_.pop_front();
      }
    }
    for (auto& w : wake) w();
  }

  mutable std::mutex mutex_;
  bool writer_ = false;
  std::size_t readers_ = 0;
  std::deque<Waiter> waiters_;
};

inline asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::read() {
  co_await acquire(false, asio::use_awaitable);
  co_return Guard(this, false);
}

inline asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::write() {
  co_await acquire(true, asio::use_awaitable);
  co_return Guard(this, true);
}

// Mutual exclusion for coroutines, first come first served.
class AsyncMutex {
 public:
  using Guard = AsyncRwLock::Guard;
  asio::awaitable<Guard> lock() { return lock_.write(); }

 private:
  AsyncRwLock lock_;
};

// An unbounded first-in-first-out channel with any number of senders and one receiver.
// Sending never waits. A send fails once the receiver is gone; the channel is closed for
// the receiver once every sender is gone and nothing is left in it.
template <typename T>
class Channel {
  struct State {
    std::mutex mutex;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { add(); }
    Sender(const Sender& o) : s_(o.s_) { add(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() {
      if (!s_) return;
      std::lock_guard l(s_->mutex);
      --s_->senders;
    }
    // False (and `item` dropped) when the receiver is gone.
    bool send(T item) const {
      std::lock_guard l(s_->mutex);
      if (!s_->receiver_alive) return false;
      s_->items.push_back(std::move(item));
      return true;
    }

   private:
    void add() {
      if (!s_) return;
      std::lock_guard l(s_->mutex);
      ++s_->senders;
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!s_) return;
      std::deque<T> dropped;
      std::lock_guard l(s_->mutex);
      s_->receiver_alive = false;
      dropped.swap(s_->items);
    }
    // The oldest item, or nothing when the channel is empty for now.
    std::optional<T> try_receive() {
      std::lock_guard l(s_->mutex);
      if (s_->items.empty()) return std::nullopt;
      T item = std::move(s_->items.front());
      s_->items.pop_front();
      return item;
    }
    // True when no sender is left and everything sent has been received.
    bool closed() const {
      std::lock_guard l(s_->mutex);
      return s_->senders == 0 && s_->items.empty();
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

// Carries at most one value from a sender to a receiver. The receiver learns when the
// sender is dropped without a value; a value sent after the receiver is gone is lost.
template <typename T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;  // a value was sent, or the sender is gone
    std::function<void()> waiter;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        finish(std::nullopt);
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Sender() { finish(std::nullopt); }
    void send(T value) { finish(std::move(value)); }

   private:
    void finish(std::optional<T> value) {
      if (!s_) return;
      std::function<void()> wake;
      {
        std::lock_guard l(s_->mutex);
        if (value) s_->value = std::move(value);
        s_->sender_done = true;
        wake = std::move(s_->waiter);
      }
      s_.reset();
      if (wake) wake();
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
   private:
    template <typename Token>
    auto wait(Token&& token) {
      return asio::async_initiate<Token, void()>(
          [this](auto handler) {
            auto resume = detail::parked(std::move(handler));
            {
              std::lock_guard l(s_->mutex);
              if (!s_->sender_done) {
                s_->waiter = std::move(resume);
                return;
              }
            }
            resume();
          },
          token);
    }

   public:
    // The value, or nothing when the sender was dropped without one.
    asio::awaitable<std::optional<T>> receive() {
      co_await wait(asio::use_awaitable);
      std::lock_guard l(s_->mutex);
      co_return std::move(s_->value);
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace core

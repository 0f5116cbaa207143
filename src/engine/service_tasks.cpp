/*
 * Carries the traffic with a running engine over its three pipes. Requests, pings among them,
 * arrive on one channel; the writer sorts them, registers a waiter under each id except for pings,
 * and writes the lines. The stdout reader finds the waiter by the answer's id and refreshes the
 * heartbeat, which the monitor turns into the health flag. Waiters and heartbeat are shared
 * between tasks and each is reached under its own mutex. The stop signal ends the three timed
 * tasks, while the two readers end with their pipes.
 */
#include "engine/service_tasks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace engine {

namespace {

using asio::use_awaitable;

// Lines of a pipe through one fixed buffer. A line ends at '\n'; that byte and one '\r'
// before it are dropped. Bytes that are not UTF-8 become U+FFFD, so a stray byte does not
// cost the rest of the stream.
class AsyncLineReader {
 public:
  AsyncLineReader(const asio::any_io_executor& ex, platform::UniqueFd fd) : sd_(ex, fd.release()) {}

  // The next line; nothing at the end of the stream or at a read error.
  asio::awaitable<std::optional<std::string>> next_line() {
    // Kept across refills, so a line may be longer than the buffer: one of 10000 bytes is gathered
    // from at least two reads.
    std::string line;
    for (;;) {
      const char* start = buf_.data() + begin_;
      if (const void* nl = std::memchr(start, '\n', end_ - begin_)) {
        const size_t n = static_cast<const char*>(nl) - start;
        line.append(start, n);
        // What follows the newline stays in the buffer and is served by the next call before
        // anything is read.
        begin_ += n + 1;
        // Tested on the joined line, so a '\r' is found even when its '\n' came with a later read.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return common::to_utf8_lossy(line);
      }
      line.append(start, end_ - begin_);
      begin_ = end_ = 0;
      if (eof_) {
        // A last line without a newline is still handed out; the call after it gives nothing.
        if (line.empty()) co_return std::nullopt;
        co_return common::to_utf8_lossy(line);
      }
      asio::error_code ec;
      const size_t got =
          co_await sd_.async_read_some(asio::buffer(buf_), asio::redirect_error(use_awaitable, ec));
      end_ = got;
      if (ec) eof_ = true;  // end of stream and read errors both end the reader
    }
  }

 private:
  asio::posix::stream_descriptor sd_;
  std::array<char, kLineBufferSize> buf_{};
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
};

// A timer whose ticks fall on fixed instants, the first at once; a late task takes the
// missed ticks one after another. Stop wakes it.
class PeriodicTimer {
 public:
  PeriodicTimer(const asio::any_io_executor& ex, std::chrono::nanoseconds period,
                const std::shared_ptr<StopSignal>& stop)
      : timer_(std::make_shared<asio::steady_timer>(ex)),
        period_(period),
        next_(std::chrono::steady_clock::now()) {
    // The handler owns a share of the timer, so it stays valid after the PeriodicTimer is gone.
    // The cancel is posted to the task's executor instead of running on the thread that stops.
    stop->on_stop([t = timer_, ex] { asio::post(ex, [t] { t->cancel(); }); });
  }

  asio::awaitable<void> tick() {
    // The instants do not shift with the work done between them. With a period of 100 ms and a
    // task busy from 0 to 250 ms, the ticks for 100 and 200 return at once and the next waits for
    // 300.
    timer_->expires_at(next_);
    next_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period_);
    asio::error_code ec;
    // The error is dropped, so a cancelled wait looks like a tick; callers must test stopped()
    // after each one.
    co_await timer_->async_wait(asio::redirect_error(use_awaitable, ec));
  }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
};

asio::awaitable<void> store_heartbeat(LastHeartbeat& hb) {
  // Read before waiting for the lock, so that the wait does not make the sign of life look newer
  // than it is.
  const MonoTime now = hb.clock->monotonic_now();
  auto guard = co_await hb.mutex.lock();
  hb.at = now;
}

// Removes the waiter under `id` and, when there was one, gives it `value`.
asio::awaitable<void> answer_waiter(PendingResponses& pending, const std::string& id,
                                    ResponseValue value) {
  auto guard = co_await pending.mutex.lock();
  // An id without an entry is ignored, as for an answer to a ping. The entry is erased under the
  // same lock that found it, so a waiter gets one value at most.
  auto it = pending.waiters.find(id);
  if (it == pending.waiters.end()) co_return;
  ResponseChannel::Sender sender = std::move(it->second);
  pending.waiters.erase(it);
  sender.send(std::move(value));
}

}  // namespace

asio::awaitable<void> read_service_stdout(platform::UniqueFd out,
                                          std::shared_ptr<PendingResponses> pending,
                                          std::shared_ptr<LastHeartbeat> last_heartbeat) {
  AsyncLineReader reader(co_await asio::this_coro::executor, std::move(out));
  // The banner: written, never read as an answer or a sign of life.
  if (auto first = co_await reader.next_line()) {
    service_log("Backend service started: " + *first);
    while (auto line = co_await reader.next_line()) {
      service_log("Backend response: " + *line);
      // The order of the tests matters: a line that parses as an answer goes to its waiter even if
      // it contains kSignOfLife. Any parsed answer counts as a sign of life, also one that reports
      // failure or has no waiter.
      if (auto response = parse_service_response(*line)) {
        co_await store_heartbeat(*last_heartbeat);
        ResponseValue value = response->success
                                  ? ResponseValue(std::move(response->data))
                                  : ResponseValue(common::fail(response->error.value_or("Unknown error")));
        co_await answer_waiter(*pending, response->id, std::move(value));
      } else if (line->find(kSignOfLife) != std::string::npos) {
        co_await store_heartbeat(*last_heartbeat);
        service_log("Ping response received, service is healthy");
      } else if (line->starts_with(kProgressPrefix)) {
        service_log("Progress: " + *line);
      }
    }
  }
  service_log("Backend service stdout reader ended");
}

asio::awaitable<void> log_service_stderr(platform::UniqueFd err) {
  AsyncLineReader reader(co_await asio::this_coro::executor, std::move(err));
  while (auto line = co_await reader.next_line()) service_log("Backend stderr: " + *line);
}

std::vector<QueuedRequest> take_batch(std::deque<QueuedRequest>& queue, size_t max) {
  std::vector<QueuedRequest> all(std::make_move_iterator(queue.begin()),
                                 std::make_move_iterator(queue.end()));
  queue.clear();
  // The stable sort keeps arrival order among equals. With max 2 and a:0, b:5, c:0, d:5, the batch
  // is b, d and the queue keeps a, c, ahead of later arrivals of the same priority.
  std::stable_sort(all.begin(), all.end(), [](const QueuedRequest& a, const QueuedRequest& b) {
    return a.priority > b.priority;
  });
  const size_t n = std::min(max, all.size());
  for (size_t i = n; i < all.size(); ++i) queue.push_back(std::move(all[i]));
  all.erase(all.begin() + static_cast<std::ptrdiff_t>(n), all.end());
  return all;
}

asio::awaitable<void> write_service_requests(platform::UniqueFd in, RequestChannel::Receiver requests,
                                             std::shared_ptr<PendingResponses> pending,
                                             std::shared_ptr<StopSignal> stop,
                                             std::chrono::nanoseconds tick) {
  const auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor sd(ex, in.release());
  PeriodicTimer timer(ex, tick, stop);
  std::deque<QueuedRequest> queue;
  for (;;) {
    co_await timer.tick();
    // Tested right after the wake, so no further batch is started once stop is set.
    if (stop->stopped()) break;
    // Requests that came since the last tick join the queue in their order of arrival.
    while (auto r = requests.try_receive()) queue.push_back(std::move(*r));
    if (queue.empty()) continue;
    for (QueuedRequest& q : take_batch(queue)) {
      const std::string id = q.request.id;
      if (q.request.command != "ping") {
        // Registered before any byte is written, so no answer can come before its entry.
        auto guard = co_await pending->mutex.lock();
        // A repeated id replaces the earlier waiter. The lock ends with this block, before the
        // write, so the reader can go on answering while a write waits on a full pipe.
        pending->waiters.insert_or_assign(id, std::move(q.response_sender));
      } else {
        // A ping has no waiter; its sender dies at the closing brace.
        ResponseChannel::Sender dropped = std::move(q.response_sender);
      }
      auto text = serialize_service_request(q.request);
      if (!text) {
        stop->log("Failed to serialize request: " + text.error());
        // The waiter is already registered, so the failure must be delivered through it; for a
        // ping this finds no entry and does nothing.
        co_await answer_waiter(*pending, id, common::fail("Failed to serialize request: " + text.error()));
        continue;
      }
      asio::error_code ec;
      const size_t n = co_await asio::async_write(sd, asio::buffer(*text),
                                                  asio::redirect_error(use_awaitable, ec));
      if (ec || n == 0) {
        const std::string message = ec ? ec.message() : "wrote no bytes";
        stop->log("Failed to write request: " + message);
        co_await answer_waiter(*pending, id, common::fail("Failed to send request: " + message));
        continue;
      }
      // The newline ends the request, as the serialized text has none of its own.
      co_await asio::async_write(sd, asio::buffer("\n", 1), asio::redirect_error(use_awaitable, ec));
      if (ec) {
        stop->log("Failed to write newline: " + ec.message());
        continue;
      }
      // The pipe has no buffer of ours: once written, the line is with the engine.
    }
  }
}

asio::awaitable<void> monitor_service_heartbeat(std::shared_ptr<LastHeartbeat> last_heartbeat,
                                                std::shared_ptr<std::atomic<bool>> healthy,
                                                std::shared_ptr<StopSignal> stop,
                                                std::chrono::nanoseconds period) {
  PeriodicTimer timer(co_await asio::this_coro::executor, period, stop);
  for (;;) {
    co_await timer.tick();
    if (stop->stopped()) break;
    std::chrono::nanoseconds elapsed;
    {
      auto guard = co_await last_heartbeat->mutex.lock();
      elapsed = last_heartbeat->clock->monotonic_now() - last_heartbeat->at;
    }
    const bool ok = healthy_after(elapsed);
    // Stored on every tick, so a fresh heartbeat makes the service healthy again without a
    // restart. The warning likewise repeats on each unhealthy tick.
    healthy->store(ok);
    if (!ok)
      stop->log("WARNING: Backend service appears unhealthy (no heartbeat for " +
                format_elapsed(elapsed) + ")");
  }
}

asio::awaitable<void> send_service_pings(RequestChannel::Sender requests,
                                         std::shared_ptr<const Clock> clock,
                                         std::shared_ptr<StopSignal> stop,
                                         std::chrono::nanoseconds period) {
  PeriodicTimer timer(co_await asio::this_coro::executor, period, stop);
  for (;;) {
    // The first tick returns at once, so a ping is queued right at the start.
    co_await timer.tick();
    if (stop->stopped()) break;
    (void)requests.send(make_ping(*clock).queued);  // a closed channel drops the ping
  }
}

MadeRequest make_request(ServiceRequest request, MonoTime now) {
  auto [sender, receiver] = ResponseChannel::make();
  // Read before the request is moved away below. A missing priority sorts as 0 but stays missing
  // in the request, so it is not written to the line.
  const uint8_t priority = request.priority.value_or(0);
  return {QueuedRequest{std::move(request), now, std::move(sender), priority}, std::move(receiver)};
}

MadeRequest make_ping(const Clock& clock) {
  // The wall clock only makes the id; the queue time comes from the monotonic clock.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      clock.wall_now().time_since_epoch())
                      .count();
  // Before the epoch there is no non-negative count; such a clock pings as "ping_0".
  const uint64_t since_epoch = ns < 0 ? 0 : static_cast<uint64_t>(ns);
  return make_request({"ping_" + std::to_string(since_epoch), "ping", json::object(), kPingPriority},
                      clock.monotonic_now());
}

// Unlike a ping, this gets a waiter when written, under the fixed id "exit".
MadeRequest make_exit(MonoTime now) {
  return make_request({"exit", "exit", json::object(), kExitPriority}, now);
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() < 0) elapsed = std::chrono::nanoseconds(0);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  uint64_t frac = static_cast<uint64_t>((elapsed - secs).count());
  std::string out = std::to_string(secs.count());
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Leading zeros restore the nine places: for 31.0023 s the fraction is 2300000 ns, padded to
    // "002300000" and then cut to "0023". A nonzero fraction guarantees that the cutting stops.
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += '.' + digits;
  }
  return out + 's';
}

// The limit itself is already unhealthy, since the comparison is strict.
bool healthy_after(std::chrono::nanoseconds elapsed) { return elapsed < kUnhealthyAfter; }

}  // namespace engine

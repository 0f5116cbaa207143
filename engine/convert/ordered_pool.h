// Worker threads that run jobs while the caller goes on, handing them back in
// the order they were given. At most two jobs per worker wait or run at once,
// so memory stays about that many jobs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tamlo::convert {

template <typename Job>
class OrderedPool {
 public:
  // `run` is called on a worker with the job and the worker's number (0 to threads - 1).
  OrderedPool(unsigned threads, std::function<void(Job&, unsigned)> run)
      : run_(std::move(run)), limit_(2 * static_cast<std::size_t>(threads)) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this, i] { work(i); });
  }
  ~OrderedPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  void submit(std::unique_ptr<Job> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back({std::move(job), false});
    wake_.notify_one();
  }
  bool full() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size() >= limit_;
  }
  // The first job once it is done (with `wait`, waits for it); null when none.
  std::unique_ptr<Job> take(bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait) done_.wait(lock, [&] { return jobs_.empty() || jobs_.front().done; });
    if (jobs_.empty() || !jobs_.front().done) return nullptr;
    std::unique_ptr<Job> job = std::move(jobs_.front().job);
    jobs_.pop_front();
    --started_;
    return job;
  }
  // Jobs given and not taken back.
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size();
  }

 private:
  struct Entry {
    std::unique_ptr<Job> job;
    bool done;
  };
  void work(unsigned index) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return closing_ || started_ < jobs_.size(); });
      if (closing_) return;
      // Stays where it is: a deque keeps its elements in place as others come and
      // go at its ends, and this one is not taken back until it is done.
      Entry* entry = &jobs_[started_++];
      lock.unlock();
      run_(*entry->job, index);
      lock.lock();
      entry->done = true;
      done_.notify_all();
    }
  }

  std::function<void(Job&, unsigned)> run_;
  mutable std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<Entry> jobs_;  // in order; the first `started_` are taken by workers
  std::size_t started_ = 0;
  std::size_t limit_;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tamlo::convert

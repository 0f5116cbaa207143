#include "convert/file_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd_write.h"

namespace tamlo::convert {

DirHandle::~DirHandle() {
  if (fd >= 0) ::close(fd);
}

FileQueue::FileQueue(unsigned threads, bool link_by_proc) : link_by_proc_(link_by_proc), threads_(threads ? threads : 1) {
  for (unsigned i = 0; i < threads_; ++i) workers_.emplace_back([this] { work(); });
}

FileQueue::~FileQueue() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    failed_at_ = 0;  // what has not started is dropped
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

bool FileQueue::empty() const {
  std::lock_guard lock(mutex_);
  return jobs_.empty();
}

void FileQueue::submit(std::vector<Job>& jobs) {
  if (jobs.empty()) return;
  std::size_t bytes = 0;
  for (const Job& j : jobs) bytes += j.bytes.size();
  {
    std::unique_lock lock(mutex_);
    // The budget holds back the reader, not the workers: one batch always goes in.
    finished_.wait(lock, [&] { return bytes_ == 0 || bytes_ + bytes <= kByteBudget; });
    for (Job& j : jobs) {
      j.seq = submitted_++;
      jobs_.push_back(std::move(j));
    }
    bytes_ += bytes;
  }
  jobs.clear();
  wake_.notify_all();
}

std::vector<FileQueue::Job> FileQueue::reap(bool all) {
  std::vector<Job> done;
  std::unique_lock lock(mutex_);
  while (true) {
    while (!jobs_.empty() && jobs_.front().outcome != Job::Outcome::Pending) {
      done.push_back(std::move(jobs_.front()));
      jobs_.pop_front();
      --next_;
    }
    if (!all || jobs_.empty()) break;
    finished_.wait(lock);
  }
  return done;
}

void FileQueue::work() {
  std::vector<Job*> batch;
  std::vector<Result> results;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return closing_ || next_ < jobs_.size(); });
    if (next_ >= jobs_.size()) return;  // closing, nothing left
    // Several jobs per round of the lock, yet no more than a share of those
    // waiting, so that every worker has some. Deque elements stay put while
    // others are added, and a job is reaped only once its outcome is set,
    // which happens under the lock below.
    const std::size_t waiting = jobs_.size() - next_;
    const std::size_t take = std::clamp<std::size_t>(waiting / threads_, 1, kJobsPerRound);
    batch.clear();
    for (std::size_t i = 0; i < take; ++i) batch.push_back(&jobs_[next_++]);
    lock.unlock();
    results.assign(batch.size(), Result{});
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // A batch is in submission order: once past the failed job, the rest is dropped.
      if (batch[i]->seq >= failed_at_.load(std::memory_order_relaxed)) break;
      results[i] = write_one(*batch[i]);
      // A name someone else took is the caller's to mend; anything else ends the run.
      if (results[i].outcome == Job::Outcome::Failed && !(results[i].link_failed && results[i].error == EEXIST)) {
        std::uint64_t at = failed_at_.load();
        while (batch[i]->seq < at && !failed_at_.compare_exchange_weak(at, batch[i]->seq)) {
        }
      }
    }
    lock.lock();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      Job& job = *batch[i];
      // Done jobs leave the budget at once: the submitter may be waiting, and it is
      // also the one that reaps.
      bytes_ -= job.bytes.size();
      job.error = results[i].error;
      job.link_failed = results[i].link_failed;
      job.outcome = results[i].outcome;
    }
    finished_.notify_all();
  }
}

FileQueue::Result FileQueue::write_one(const Job& job) const {
  Result r;
  const int fd = ::openat(job.dir->fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    r.error = errno;
    r.outcome = Job::Outcome::Unsupported;  // the caller writes it the other way
    return r;
  }
  std::string_view rest = job.bytes;
  if (const int e = write_fully(fd, rest)) {
    r.error = e;
    r.outcome = Job::Outcome::Failed;
    ::close(fd);
    return r;
  }
  int rc;
  if (link_by_proc_) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    rc = ::linkat(AT_FDCWD, proc.c_str(), job.dir->fd, job.name.c_str(), AT_SYMLINK_FOLLOW);
  } else {
    rc = ::linkat(fd, "", job.dir->fd, job.name.c_str(), AT_EMPTY_PATH);
  }
  if (rc != 0) {
    r.error = errno;
    r.link_failed = true;
    r.outcome = r.error == EEXIST ? Job::Outcome::Failed : Job::Outcome::Unsupported;
    ::close(fd);
    return r;
  }
  if (::close(fd) != 0) {
    r.error = errno;
    ::unlinkat(job.dir->fd, job.name.c_str(), 0);
    r.outcome = Job::Outcome::Failed;
    return r;
  }
  r.outcome = Job::Outcome::Linked;
  return r;
}

}  // namespace tamlo::convert

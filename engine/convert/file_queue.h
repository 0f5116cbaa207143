// Small files written by worker threads while the converter reads on: each job
// becomes an unnamed file in its folder (O_TMPFILE), linked under its final name
// once whole. The caller journals jobs before it submits them and takes their
// results back in submission order, so what is recorded and listed stays in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tamlo::convert {

// An open folder descriptor, shared by the jobs that write into it.
struct DirHandle {
  explicit DirHandle(int descriptor) : fd(descriptor) {}
  ~DirHandle();
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  int fd;
};

class FileQueue {
 public:
  struct Job {
    std::shared_ptr<const DirHandle> dir;
    std::string name;   // the file's name in `dir`
    std::string key;    // its path relative to the output folder
    std::string bytes;  // the file's contents
    std::uint64_t group = 0;  // the message it belongs to (the caller's number)
    // The outcome, set by the worker.
    enum class Outcome { Pending, Linked, Failed, Unsupported, Dropped } outcome = Outcome::Pending;
    int error = 0;             // errno of the failed step
    bool link_failed = false;  // the failed step was the link: `error` EEXIST means the name was taken
    std::uint64_t seq = 0;     // its place in submission order, set by submit()
  };

  // `link_by_proc`: link through /proc/self/fd (linkat with AT_EMPTY_PATH is refused here).
  FileQueue(unsigned threads, bool link_by_proc);
  ~FileQueue();  // jobs not yet linked are dropped: their unnamed files vanish
  FileQueue(const FileQueue&) = delete;
  FileQueue& operator=(const FileQueue&) = delete;

  // Hands the jobs on; waits while more than the byte budget is not yet written.
  void submit(std::vector<Job>& jobs);
  // Finished jobs from the front, in submission order; with `all`, waits for every job.
  std::vector<Job> reap(bool all);
  bool empty() const;

  // After a failure the workers drop every job submitted after the failed one (the
  // run ends): nothing more appears under a final name, and what came before is whole. A link refused because the name exists is
  // not such a failure.
  static constexpr std::size_t kByteBudget = 32u << 20;

 private:
  struct Result {
    Job::Outcome outcome = Job::Outcome::Dropped;
    int error = 0;
    bool link_failed = false;
  };
  void work();
  // Reads only the job's inputs: its outcome is set under the lock.
  Result write_one(const Job& job) const;

  // Jobs a worker takes at most per round of the lock.
  static constexpr std::size_t kJobsPerRound = 16;

  bool link_by_proc_;
  const unsigned threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;      // workers: a job, or the end
  std::condition_variable finished_;  // the caller: a job done, or room for more
  std::deque<Job> jobs_;              // in flight, in submission order
  std::size_t next_ = 0;              // index in jobs_ of the next job to start
  std::size_t bytes_ = 0;             // bytes of the jobs not yet done
  // The first failed job's place; jobs after it are dropped. Read by workers between jobs.
  std::atomic<std::uint64_t> failed_at_{std::numeric_limits<std::uint64_t>::max()};
  std::uint64_t submitted_ = 0;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tamlo::convert

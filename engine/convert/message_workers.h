// Messages made on worker threads: a worker parses its own copy of a stored
// message and makes its files in memory; the reading thread then commits them
// in message order, so names, files and the list of converted files are those
// of a run on one thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "convert/format_writer.h"
#include "convert/ordered_pool.h"
#include "convert/output_folder.h"
#include "mail/message_view.h"

namespace tamlo::convert {

struct MessageJob {
  // Given by the reading thread.
  std::string stored, from_line;  // the message as stored (From_ line apart)
  const FolderInfo* folder = nullptr;
  std::int64_t number = 0;  // its place in its folder, from 1 (for error texts)
  std::string stem;         // message_stem() of its header fields; empty: the worker finds it
  // Its own name, when the writer's bytes name it and it is reserved before they
  // are made; empty: reserved when the files are committed.
  fs::path name;
  // The worker reserves `name` before the message is made, in message order.
  bool name_in_turn = false;
  std::uint64_t turn = 0;  // its place among such jobs, set by MessagePool::submit

  // Made by the worker.
  struct File {
    fs::path path;
    std::string bytes;
    bool own_name = false;      // goes under the name reserved at commit
  };
  std::vector<File> files;     // in the order the writer committed them
  OutputContext::InOrder in_order;  // what the writer left to run in message order
  bool own_name_asked = false;  // the writer took its own name: reserved at commit
  WriteOutcome outcome;
  bool output_failed = false;
};

// The workers of a run: messages handed on in small batches, so a worker is woken
// once per batch rather than once per message (a wake costs the reading thread
// about as much as reading a small message), and taken back one at a time in order.
class MessagePool {
 public:
  using Step = std::function<void(MessageJob&, unsigned)>;
  using Names = std::function<void(const std::vector<MessageJob*>&)>;
  // `make` makes a message on worker number n. For jobs whose name is taken in turn,
  // `stem` first finds it (on the job's worker) and `reserve` takes the names of jobs
  // in the order they were submitted, those ready one after another at once, on
  // whichever worker finds the stems that let the next names be taken; a batch's jobs
  // all have their names before the first is made, so a worker waits only while an
  // earlier job's stem is still being found.
  MessagePool(unsigned threads, Step make, Step stem = {}, Names reserve = {});
  // Held until its batch is full, or until take() would wait for it.
  void submit(std::unique_ptr<MessageJob> job);
  // No more should be submitted before one is taken.
  bool full() const { return pool_.full(); }
  // The next message in order once it is made (with `wait`, waits for it); null when none.
  std::unique_ptr<MessageJob> take(bool wait);
  // Messages given and not taken back.
  std::size_t size() const { return size_; }

 private:
  struct Batch {
    std::vector<std::unique_ptr<MessageJob>> jobs;
  };
  void send();
  void run(Batch& batch, unsigned worker);

  Step make_, stem_;
  Names reserve_;
  std::vector<MessageJob*> naming_;  // the jobs take_ready_names() names at once
  // Takes the names of the ready jobs from next_turn_ on; under turn_mutex_.
  void take_ready_names();

  std::mutex turn_mutex_;
  // Jobs whose stem is found and whose name is not taken yet, by turn from next_turn_.
  std::deque<MessageJob*> ready_;
  // A worker waiting for the names up to turn t waits on slot (t + 1) % kTurnSlots,
  // woken when next_turn_ passes t: not every worker at every turn.
  static constexpr std::size_t kTurnSlots = 64;
  std::condition_variable turn_done_[kTurnSlots];
  std::uint64_t next_turn_ = 0;   // the turn whose name is to be taken next
  std::uint64_t turns_given_ = 0;
  OrderedPool<Batch> pool_;  // after what its workers use
  std::unique_ptr<Batch> filling_, taking_;
  std::size_t filling_bytes_ = 0, next_ = 0, size_ = 0;
};

// On a worker: the job's stem from its header fields, read with `builder`.
void find_stem(MessageJob& job, MessageViewBuilder& builder, OutputContext& out);

// On a worker: parses the job's message with `builder` (set as the reading
// thread's) and has `writer` make its files, names other than its own reserved in
// `out` under `names`, the lock the reading thread holds while it uses `out`.
void make_message(MessageJob& job, MessageViewBuilder& builder, bool strip, FormatWriter& writer,
                  OutputContext& out, std::mutex& names);

// On the reading thread: the writer's step in message order run (its answer
// becomes the job's), then the job's files handed to the file writers in order,
// its own name reserved first when it was not yet. False with `error` when the
// step failed fatally or a file cannot be written; a file that fails later makes
// the message lost (take_lost).
bool commit_made(MessageJob& job, OutputFolder& out, std::string_view extension, std::string& error);

// Reads the whole of a file back from its start.
bool read_whole(int fd, std::string& bytes, std::string& why);

}  // namespace tamlo::convert

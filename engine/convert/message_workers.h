// Messages made on worker threads: a worker parses its own copy of a stored
// message and makes its files in memory; the reading thread then commits them
// in message order, so names, files and the list of converted files are those
// of a run on one thread.
#pragma once

#include <cstdint>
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
  std::string stem;         // message_stem() of its header fields
  // Its own name, when the writer's bytes name it and it is reserved before they
  // are made; empty: reserved when the files are committed.
  fs::path name;

  // Made by the worker.
  struct File {
    fs::path path;
    std::string bytes;
    bool own_name = false;      // goes under the name reserved at commit
  };
  std::vector<File> files;     // in the order the writer committed them
  bool own_name_asked = false;  // the writer took its own name: reserved at commit
  bool ok = false, fatal = false, output_failed = false;
  std::string why;
};

// The workers of a run: messages handed on in small batches, so a worker is woken
// once per batch rather than once per message (a wake costs the reading thread
// about as much as reading a small message), and taken back one at a time in order.
class MessagePool {
 public:
  MessagePool(unsigned threads, std::function<void(MessageJob&, unsigned)> make);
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

  OrderedPool<Batch> pool_;
  std::unique_ptr<Batch> filling_, taking_;
  std::size_t filling_bytes_ = 0, next_ = 0, size_ = 0;
};

// On a worker: parses the job's message with `builder` (set as the reading
// thread's) and has `writer` make its files, names other than its own reserved in
// `out` under `names`, the lock the reading thread holds while it uses `out`.
void make_message(MessageJob& job, MessageViewBuilder& builder, bool strip, FormatWriter& writer,
                  OutputContext& out, std::mutex& names);

// On the reading thread: the job's files handed to the file writers in order, its
// own name reserved first when it was not yet. False with `error` when a file
// cannot be written; a file that fails later makes the message lost (take_lost).
bool commit_made(MessageJob& job, OutputFolder& out, std::string_view extension, std::string& error);

// Reads the whole of a file back from its start.
bool read_whole(int fd, std::string& bytes, std::string& why);

}  // namespace tamlo::convert

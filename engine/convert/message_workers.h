// Messages made on worker threads: a worker parses its own copy of a stored
// message and makes its files in memory; the reading thread then commits them
// in message order, so names, files and the list of converted files are those
// of a run on one thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "convert/format_writer.h"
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
    bool message_file = false;  // commit_message_file(), else commit_file()
    bool own_name = false;      // goes under the name reserved at commit
  };
  std::vector<File> files;     // in the order the writer committed them
  OutputContext::InOrder in_order;  // what the writer left to run in message order
  bool own_name_asked = false;  // the writer took its own name: reserved at commit
  WriteOutcome outcome;
  bool output_failed = false;
};

// On a worker: parses the job's message with `builder` (set as the reading
// thread's) and has `writer` make its files, names other than its own reserved in
// `out` under `names`, the lock the reading thread holds while it uses `out`.
void make_message(MessageJob& job, MessageViewBuilder& builder, bool strip, FormatWriter& writer,
                  OutputContext& out, std::mutex& names);

// On the reading thread: the writer's step in message order run (its answer
// becomes the job's), then the job's files committed in order, its own name
// reserved first when it was not yet. False with `error` when the step failed
// fatally or a file cannot be written.
bool commit_made(MessageJob& job, OutputContext& out, std::string_view extension, std::string& error);

// Reads the whole of a file back from its start.
bool read_whole(int fd, std::string& bytes, std::string& why);

}  // namespace tamlo::convert

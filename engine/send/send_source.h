// The messages of a mailbox tree in send order: the root mailbox first, then each
// subfolder depth-first, as explore lists them. A message's index counts from the start
// of that order, so a resumed send can skip the ones an earlier run reached.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mailbox_file.h"
#include "mail/mbox_scanner.h"

namespace tamlo {

struct SourceFolder {
  std::vector<std::string> names;  // folder names below the root ([] for the root)
  std::string mailbox_path;
  std::int64_t count = 0;
};

// The messages a send takes by date: UTC days since 1970-01-01, both ends included, as
// the conversion's date filter counts them. With either end set, a message without a
// readable Date header is left out; with neither, every message goes.
struct DayRange {
  std::optional<std::int64_t> first, last;
  bool active() const { return first.has_value() || last.has_value(); }
  // `stored`: the message's bytes as the mailbox holds them.
  bool takes(std::string_view stored) const;
};

// The UTC day of the message's Date header; nothing when it has none that reads as a date.
std::optional<std::int64_t> message_day(std::string_view stored);

// False with `error` when the root is not a readable mailbox.
bool list_source_folders(const std::string& root_path, std::vector<SourceFolder>& folders,
                         std::int64_t& total, std::string& error);

// Reads one folder's messages with their From_ lines.
class FolderReader {
 public:
  bool open(const std::string& path, std::string& error);
  // The next message's stored bytes and its From_ line; false at the end or on error.
  bool next(std::string_view& stored, std::string& from_line);
  const std::string& error() const { return error_; }

 private:
  MailboxFile file_;
  std::unique_ptr<MboxScanner> scanner_;
  std::string error_;
};

}  // namespace tamlo

/*
 * Turns a mailbox tree into a flat list of folders and reads one folder's messages at a time, with
 * a filter by UTC day beside it. The list order fixes the message indexes, so a folder is added
 * before its children. A FolderReader must be opened before next() yields anything.
 */
#include "send/send_source.h"

#include <unistd.h>

#include "mail/folder_tree.h"
#include "mail/message.h"
#include "send/outgoing_message.h"

namespace tamlo {
namespace {

// A folder without a mailbox file gets no entry of its own, yet its children are still walked.
void flatten(const Folder& folder, std::vector<std::string> names, std::vector<SourceFolder>& out,
             std::int64_t& total) {
  if (!folder.mailbox_path.empty()) {
    out.push_back({names, folder.mailbox_path, folder.count});
    total += folder.count;
  }
  for (const auto& child : folder.children) {
    auto sub = names;
    sub.push_back(child.display_name);
    flatten(child, std::move(sub), out, total);
  }
}

}  // namespace

std::optional<std::int64_t> message_day(std::string_view stored) {
  // The date as exports read it (and filter by it), days counted in UTC.
  thread_local Message message;
  message.open(stored, {});
  const bool dated = !message.date_iso().empty();
  const std::int64_t t = message.date_unix();
  message.open({}, {});
  if (!dated) return std::nullopt;
  // Division truncates toward zero, so negative times are shifted to round down: t = -1 gives
  // -86400 / 86400 = day -1, not day 0.
  return t >= 0 ? t / 86400 : (t - 86399) / 86400;
}

bool DayRange::takes(std::string_view stored) const {
  if (!active()) return true;
  const auto day = message_day(stored);
  return day && (!first || *day >= *first) && (!last || *day <= *last);
}

bool list_source_folders(const std::string& root_path, std::vector<SourceFolder>& folders,
                         std::int64_t& total, std::string& error) {
  Folder root;
  if (!explore_tree(root_path, root, error)) return false;
  folders.clear();
  total = 0;
  flatten(root, {}, folders, total);
  return true;
}

bool FolderReader::open(const std::string& path, std::string& error) {
  scanner_.reset();
  if (!file_.open(path, error)) return false;
  scanner_ = std::make_unique<MboxScanner>(file_.fd(), file_.size(), true);
  // open() still succeeds here; next() then returns false at once and error() gains nothing.
  if (scanner_->start() != MboxKind::Mailbox) scanner_.reset();  // empty: nothing to read
  return true;
}

bool FolderReader::next(std::string_view& stored, std::string& from_line) {
  if (!scanner_) return false;
  MessageSpan span;
  if (!scanner_->next(span, &stored)) {
    error_ = scanner_->error();
    return false;
  }
  // The From_ line is the gap between the span's start and its data; a short read shrinks the
  // string to what was read.
  from_line.assign(span.data_offset - span.offset, '\0');
  if (!from_line.empty()) {
    ssize_t n = ::pread(file_.fd(), from_line.data(), from_line.size(), static_cast<off_t>(span.offset));
    from_line.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return true;
}

}  // namespace tamlo

#include "convert/source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "convert/safe_names.h"
#include "mail/folder_tree.h"

namespace tamlo::convert {
namespace {

constexpr std::uint64_t kKeepLimit = 8ull << 20;
// Header bytes read for a message that is copied in blocks.
constexpr std::size_t kHeaderLimit = 8u << 20;

void flatten(const Folder& f, const fs::path& parent, bool is_root, SourceFolders& out) {
  FolderInfo info;
  info.id = f.id;
  info.display_name = f.display_name;
  info.relative_dir = parent / safe_component(f.display_name, is_root ? "Mailbox" : "Folder");
  info.message_count = f.count;
  out.folders.push_back(info);
  out.paths.push_back(f.mailbox_path);
  for (const Folder& c : f.children) flatten(c, info.relative_dir, false, out);
}

// The From_ line without its line end.
void drop_line_end(std::string& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

}  // namespace

bool read_folders(const std::string& mailbox, SourceFolders& source, std::string& error) {
  Folder tree;
  if (!explore_tree(mailbox, tree, error, false)) return false;
  flatten(tree, fs::path(), true, source);
  return true;
}

std::uint64_t keep_limit() {
  const char* text = std::getenv("TAMLO_KEEP_LIMIT");
  if (!text || !*text || text[0] == '-') return kKeepLimit;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  return errno != 0 || *end != '\0' ? kKeepLimit : v;
}

MessageCounter::~MessageCounter() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void MessageCounter::start(std::vector<std::string> paths) {
  thread_ = std::thread([this, paths = std::move(paths)] {
    std::int64_t sum = 0;
    for (const std::string& path : paths) {
      std::int64_t n = 0;
      std::string ignored;  // the run itself reports what it cannot read
      count_mailbox(path, n, ignored, &stop_);
      sum += n;
    }
    total_ = sum;
    done_ = true;
  });
}

std::optional<std::int64_t> MessageCounter::total(bool wait) {
  if (!done_ && !(wait && thread_.joinable())) return std::nullopt;
  if (thread_.joinable()) thread_.join();
  return total_;
}

bool StoredItem::build(MessageViewBuilder& builder, bool parts, bool strip, MessageView& view,
                       std::string& why) const {
  if (streamed) {
    const bool ok = builder.build(header, from_line, false, false, view, why);
    view.stored_size = span.data_length;
    view.stored = &stored;
    return ok;
  }
  if (exact.data() == nullptr) return builder.build(bytes, from_line, parts, strip, view, why);
  const bool ok = builder.build_exact(exact, from_line, parts, strip, view, why);
  view.stored_size = span.data_length;
  return ok;
}

void FolderReader::start(const FolderInfo& folder, std::int64_t skip_to, bool jump, const MessageIdParts* only) {
  scanner_.emplace(file_.fd(), file_.size(), true, keep_);
  folder_id_ = folder.id;
  only_ = only;
  skip_to_ = skip_to;
  position_.next_index = 0;
  if (jump && skip_to > 0) {
    // Straight to the last message before the checkpoint, which is passed over.
    started_ = scanner_->start_at(position_.last_offset);
    MessageSpan s;
    started_ = started_ && scanner_->next(s);
    position_.next_index = skip_to;
  } else if (only) {
    started_ = scanner_->start_at(only->offset);
  } else {
    started_ = scanner_->start() == MboxKind::Mailbox;
  }
}

bool FolderReader::cut_short(const MessageSpan& span) const {
  // A message that ends where a file now shorter than when it was opened ends: the
  // reader met the new end inside it (messages read before the cut are whole).
  struct stat st {};
  if (::fstat(file_.fd(), &st) != 0) return false;  // a failed read reports itself
  const auto now = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t end = span.data_offset + span.data_length;
  return now < file_.size() && end <= now && end + 2 >= now;
}

FolderReader::Step FolderReader::next(StoredItem& item, std::string& why) {
  if (!started_) return Step::End;
  item.replaying = replaying();
  if (!scanner_->next(item.span, &item.bytes)) return Step::End;
  const MessageSpan& span = item.span;
  ++position_.next_index;
  if (!item.replaying) position_.last_offset = span.offset;
  if (only_) {
    if (span.offset != only_->offset || message_check(folder_id_, span.offset, span.data_length) != only_->check)
      return Step::End;
    only_found_ = true;
  }
  if (!item.replaying && cut_short(span)) return Step::CutShort;

  item.from_line.clear();
  if (std::string_view kept = scanner_->kept_from_line(); !kept.empty()) {
    item.from_line.assign(kept);  // in the buffer already: no read
  } else if (span.data_offset > span.offset) {
    item.from_line.resize(static_cast<std::size_t>(span.data_offset - span.offset));
    ssize_t n = ::pread(file_.fd(), item.from_line.data(), item.from_line.size(), static_cast<off_t>(span.offset));
    item.from_line.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  drop_line_end(item.from_line);

  item.exact = {};
  item.streamed = copy_large_ && scanner_->bytes_dropped();
  if (item.streamed) {
    // Only its header is read now; the writer copies the rest.
    big_.reset();
    item.stored = StoredRange{file_.fd(), span.data_offset, span.data_length, {}};
    if (!read_stored_header(item.stored, kHeaderLimit, item.header, why)) return Step::Failed;
  } else if (scanner_->bytes_dropped()) {
    // Read into a region of its own, its escapes undone in place, and parsed there.
    if (!big_.map(file_.fd(), span.data_offset, span.data_length, why)) return Step::Failed;
    item.exact = std::string_view(big_.data(), unescape_exact_in_place(big_.data(), big_.size()));
  }
  return Step::Message;
}

}  // namespace tamlo::convert

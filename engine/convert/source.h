// The source of a conversion: the mailbox's folders in tree order, and the stored
// messages of one folder, read from where a resumed run stands.
//
// Messages up to the keep limit are read into the scanner's buffer; larger ones
// into a region of their own, their escapes undone there, so memory stays about
// one message, never two. For a writer that copies stored bytes (EML, EMLX,
// MBOX) a larger one is read as its header block alone and copied in blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "convert/checkpoint.h"
#include "convert/format_writer.h"
#include "mail/mailbox_file.h"
#include "mail/mbox_scanner.h"
#include "mail/message_id.h"
#include "mail/message_view.h"

namespace tamlo::convert {

// The mailbox's folders in tree order, each with its mailbox file (empty for a
// folder that has none).
struct SourceFolders {
  std::vector<FolderInfo> folders;
  std::vector<std::string> paths;
};
bool read_folders(const std::string& mailbox, SourceFolders& source, std::string& error);

// The keep limit: TAMLO_KEEP_LIMIT (bytes) from the environment, else 8 MiB.
std::uint64_t keep_limit();

// Counts the messages of the folders a run converts, beside the run: the total
// is known for progress soon after the start, and the mailbox is not read whole
// once more before the first message is written.
class MessageCounter {
 public:
  ~MessageCounter();
  void start(std::vector<std::string> paths);
  // The total once counted; with `wait`, waits for it.
  std::optional<std::int64_t> total(bool wait);

 private:
  std::atomic<bool> stop_{false}, done_{false};
  std::int64_t total_ = 0;  // written before done_ is set
  std::thread thread_;
};

// One stored message as a FolderReader gives it; valid until its next message.
struct StoredItem {
  MessageSpan span;
  bool replaying = false;  // handled before the checkpoint: read again only to be known
  std::string from_line;   // without its line end; empty when the mailbox had none
  std::string_view bytes;  // the message as stored, in the scanner's buffer
  std::string_view exact;  // or: a large one in a region of its own, escapes undone
  bool streamed = false;   // or: too large to hold, `header` read and `stored` to copy from
  StoredRange stored;
  std::string header;

  bool in_buffer() const { return !streamed && exact.data() == nullptr; }
  // The message's header fields (with `parts`, its parts too, without attachments
  // when `strip`) into `view`.
  bool build(MessageViewBuilder& builder, bool parts, bool strip, MessageView& view, std::string& why) const;
};

class FolderReader {
 public:
  // `position` is the run's: its message count and last offset follow the reading.
  FolderReader(RunPosition& position, std::uint64_t keep_limit, bool copy_large)
      : position_(position), keep_(keep_limit), copy_large_(copy_large) {}

  bool open(const std::string& path, std::string& error) { return file_.open(path, error); }
  // Starts the folder. `skip_to`: messages handled before the checkpoint, read
  // again without being handled; with `jump`, read from the last one of them
  // (the position's last offset), which is passed over. With `only`, at that message.
  void start(const FolderInfo& folder, std::int64_t skip_to, bool jump, const MessageIdParts* only);

  enum class Step {
    Message,   // `item` is the next message
    CutShort,  // the mailbox shrank under the reader: the message ends where the file now does
    End,       // no more messages (or, with `only`, not the one asked for)
    Failed,    // the message could not be read: `why`
  };
  Step next(StoredItem& item, std::string& why);
  // Whether the next message is one handled before the checkpoint.
  bool replaying() const { return position_.next_index < skip_to_; }
  // With `only`, whether the message was met.
  bool only_found() const { return only_found_; }
  bool changed() const { return file_.changed(); }
  const std::string& error() const { return scanner_->error(); }

 private:
  bool cut_short(const MessageSpan& span) const;

  RunPosition& position_;
  std::uint64_t keep_;
  bool copy_large_;
  MailboxFile file_;
  std::optional<MboxScanner> scanner_;
  bool started_ = false, only_found_ = false;
  std::int64_t skip_to_ = 0;
  const MessageIdParts* only_ = nullptr;
  std::string folder_id_;
  MappedRegion big_;  // a large message's region, kept until the next one
};

}  // namespace tamlo::convert

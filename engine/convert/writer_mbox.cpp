// MBOX (mboxrd): one file per folder, in the folder's path ("Inbox.mbox",
// "Inbox/Work.mbox"), as the other formats keep the folder tree; a mailbox file
// holds no subfolders, so the tree cannot go into one file. Each message keeps its
// From_ line, or gets one made from its sender and date; lines matching ^>*From
// get one more '>'.
#include <cstring>
#include <ctime>

#include "convert/format_writer.h"
#include "convert/stream_file.h"

namespace tamlo::convert {
namespace {

std::string made_from_line(const MessageView& m) {
  std::string sender = m.sender_address.empty() ? "MAILER-DAEMON" : m.sender_address;
  for (char& c : sender)
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') c = '_';
  std::time_t t = m.date_iso.empty() ? 0 : static_cast<std::time_t>(m.date_unix);
  std::tm tm {};
  gmtime_r(&t, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &tm);
  return "From " + sender + " " + date;
}

class MboxWriter : public StreamFileWriter {
 public:
  std::string_view extension() const override { return ".mbox"; }
  bool needs_mime() const override { return false; }
  // The sender is needed only for a made From_ line, and then it is decoded.
  bool needs_addresses() const override { return false; }
  bool copies_stored() const override { return true; }
  bool file_per_folder(const ConvertOptions&) const override { return true; }

  WriteOutcome write_message(const MessageView& m, const FolderInfo& folder, OutputContext& out) override {
    std::string& bytes = scratch_;  // kept for its capacity
    bytes.assign(m.from_line.empty() ? made_from_line(m) : std::string(m.from_line));
    if (bytes.ends_with('\r')) bytes.pop_back();
    bytes += '\n';
    if (m.stored) return write_stored(m, folder, out);
    mail::append_quoted(bytes, m.raw);
    if (!m.raw.empty() && m.raw.back() != '\n') bytes += '\n';
    bytes += '\n';
    return append_message(bytes, m, folder, out);
  }

 private:
  // The same for a message too large to hold: its bytes quoted as they are copied.
  WriteOutcome write_stored(const MessageView& m, const FolderInfo& folder, OutputContext& out) {
    std::string error;
    const std::uint64_t start = file_length();
    if (!append_part(scratch_, error)) return WriteOutcome::fatal(std::move(error));
    char last = 0;
    std::string read_error;
    const bool ok = copy_stored(
        *m.stored, FromQuoting::Mboxrd,
        [&](std::string_view block) {
          last = block.back();
          return append_part(block, error);
        },
        read_error);
    if (!ok) {
      // A failed write ends the run; a failed read (the mailbox changed) leaves no
      // part of the message in the file.
      if (error.empty()) {
        m.stored->read_error = read_error;
        error = read_error;
        if (cut_to(start, error)) return WriteOutcome::failed(std::move(error));
      }
      return WriteOutcome::fatal(std::move(error));
    }
    scratch_.clear();
    if (m.stored->length > 0 && last != '\n') scratch_ += '\n';
    scratch_ += '\n';
    return append_message(scratch_, m, folder, out);
  }

  std::string scratch_;
};

const WriterRegistration registration("MBOX", [] { return std::make_unique<MboxWriter>(); });

}  // namespace
}  // namespace tamlo::convert

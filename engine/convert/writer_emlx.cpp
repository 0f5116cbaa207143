// EMLX: the message's byte count on the first line, the message, then a property
// list with the flags, subject, sender and date, as desktop mail stores keep it.
#include <cstdio>

#include "convert/format_writer.h"

namespace tamlo::convert {
namespace {

void append_xml(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default:
        // XML 1.0 allows no control characters but tab, line feed and carriage return.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          out += ' ';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

// The property list that follows the message.
void append_plist(std::string& bytes, const MessageView& m) {
  bytes +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  if (!m.date_iso.empty()) {
    // Seconds since 2001-01-01, the property list epoch.
    bytes += "\t<key>date-sent</key>\n\t<real>" + std::to_string(m.date_unix - 978307200) + "</real>\n";
  }
  bytes += "\t<key>flags</key>\n\t<integer>1</integer>\n";
  if (!m.sender_address.empty()) {
    bytes += "\t<key>sender</key>\n\t<string>";
    append_xml(bytes, m.from);
    bytes += "</string>\n";
  }
  bytes += "\t<key>subject</key>\n\t<string>";
  append_xml(bytes, m.subject);
  bytes += "</string>\n</dict>\n</plist>\n";
}

class EmlxWriter : public FormatWriter {
 public:
  std::string_view extension() const override { return ".emlx"; }
  bool needs_mime() const override { return false; }
  bool needs_recipients() const override { return false; }
  bool copies_stored() const override { return true; }

  WriteOutcome write_message(const MessageView& m, const FolderInfo& folder, OutputContext& out) override {
    if (m.stored) {
      // The length comes first: one pass counts it, a second copies the message.
      std::uint64_t size = 0;
      if (!stored_copy_size(*m.stored, FromQuoting::Undo, size, m.stored->read_error))
        return WriteOutcome::failed(m.stored->read_error);
      const std::string head = std::to_string(size) + '\n';
      std::string tail;
      append_plist(tail, m);
      return write_message_file(m, folder, out, extension(), message_fill(m, head, tail));
    }
    std::string bytes = std::to_string(m.raw.size());
    bytes += '\n';
    bytes.append(m.raw);
    append_plist(bytes, m);
    return write_message_file(m, folder, out, extension(), bytes);
  }
};

const WriterRegistration registration("EMLX", [] { return std::make_unique<EmlxWriter>(); });

}  // namespace
}  // namespace tamlo::convert

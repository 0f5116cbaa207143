// EML: one RFC 5322 file per message, the message's bytes as the mailbox holds
// them (From_ line dropped, mboxrd escapes undone).
#include "convert/format_writer.h"

namespace tamlo::convert {
namespace {

class EmlWriter : public FormatWriter {
 public:
  std::string_view extension() const override { return ".eml"; }
  bool needs_mime() const override { return false; }
  bool needs_addresses() const override { return false; }
  bool copies_stored() const override { return true; }

  WriteOutcome write_message(const MessageView& m, const FolderInfo& folder, OutputContext& out) override {
    if (m.stored) return write_message_file(m, folder, out, extension(), message_fill(m, {}, {}));
    return write_message_file(m, folder, out, extension(), m.raw);
  }
};

const WriterRegistration registration("EML", [] { return std::make_unique<EmlWriter>(); });

}  // namespace
}  // namespace tamlo::convert

// EML: one RFC 5322 file per message, the message's bytes as the mailbox holds
// them (From_ line dropped, mboxrd escapes undone).
#include "format_writer.h"

namespace tamlo::convert {
namespace {

class EmlWriter : public FormatWriter {
 public:
  std::string_view extension() const override { return ".eml"; }
  bool needs_mime() const override { return false; }
  bool needs_addresses() const override { return false; }

  bool write_message(const MessageView& m, const FolderInfo& folder, OutputContext& out, std::string& error,
                     bool& fatal) override {
    std::string stem = out.message_stem(m);
    fs::path path = out.unique_path(folder.relative_dir, stem, extension());
    if (!out.commit_file(path, m.raw, error)) {
      fatal = true;
      return false;
    }
    if (out.options().save_attachments_separately && !m.attachments.empty()) {
      out.save_attachments(m, folder.relative_dir, path.stem().string(), error);
    }
    return error.empty();
  }
};

const WriterRegistration registration("EML", [] { return std::make_unique<EmlWriter>(); });

}  // namespace
}  // namespace tamlo::convert

// CSV: one row per message (date, from, to, cc, subject, size, attachment
// names), RFC 4180 quoting and CR LF rows, UTF-8 with a byte-order mark so
// spreadsheet programs read it. One file for the mailbox, or one per folder
// with --split-by-folder.
#include "format_writer.h"
#include "stream_file.h"

namespace tamlo::convert {
namespace {

void append_field(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(text);
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

class CsvWriter : public FormatWriter {
 public:
  std::string_view extension() const override { return ".csv"; }

  bool begin_folder(const FolderInfo& folder, OutputContext& out, std::string& error) override {
    if (file_.is_open()) return true;
    fs::path path = out.unique_path(folder.relative_dir.parent_path(), folder.relative_dir.filename().string(),
                                    extension());
    if (!file_.open(out, path, error)) return false;
    file_.append("\xEF\xBB\xBF" "Date,From,To,Cc,Subject,Size,Attachments\r\n");
    return true;
  }

  bool write_message(const MessageView& m, const FolderInfo& folder, OutputContext& out, std::string& error,
                     bool& fatal) override {
    std::string row;
    append_field(row, m.date_iso);
    row += ',';
    append_field(row, m.from);
    row += ',';
    append_field(row, m.to);
    row += ',';
    append_field(row, m.cc);
    row += ',';
    append_field(row, m.subject);
    row += ',';
    row += std::to_string(m.stored_size);
    row += ',';
    std::string names;
    for (const AttachmentView& a : m.attachments) {
      if (!names.empty()) names += "; ";
      names += a.file_name;
    }
    append_field(row, names);
    row += "\r\n";
    file_.append(row);
    if (!file_.flush(error)) {
      fatal = true;
      return false;
    }
    if (out.options().save_attachments_separately && !m.attachments.empty())
      out.save_attachments(m, folder.relative_dir, out.message_stem(m), error);
    return error.empty();
  }

  bool end_folder(const FolderInfo&, OutputContext& out, std::string& error) override {
    if (!out.options().split_by_folder) return true;
    return file_.commit(out, error);
  }
  bool finish(OutputContext& out, std::string& error) override {
    if (!file_.is_open()) return true;
    return file_.commit(out, error);
  }
  bool flush(std::string& error) override { return file_.flush(error, true); }
  nlohmann::json save_state() const override { return file_.state(); }
  bool restore(const nlohmann::json& state, OutputContext& out, std::string& error) override {
    return file_.restore(out, state, error);
  }
  void abandon(OutputContext& out) override { file_.abandon(out); }

 private:
  StreamFile file_;
};

const WriterRegistration registration("CSV", [] { return std::make_unique<CsvWriter>(); });

}  // namespace
}  // namespace tamlo::convert

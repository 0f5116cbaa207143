// CSV: one row per message (date, from, to, cc, subject, size, attachment
// names), RFC 4180 quoting and CR LF rows, UTF-8 with a byte-order mark so
// spreadsheet programs read it. One file for the mailbox, or one per folder
// with --split-by-folder.
#include "convert/format_writer.h"
#include "convert/stream_file.h"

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

class CsvWriter : public StreamFileWriter {
 public:
  std::string_view extension() const override { return ".csv"; }
  bool needs_bodies() const override { return false; }

  WriteOutcome write_message(const MessageView& m, const FolderInfo& folder, OutputContext& out) override {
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
    for (std::size_t i = 0; i < m.attachments.size(); ++i) {
      if (!names.empty()) names += "; ";
      names += attachment_name(m.attachments[i], i);  // a nameless one as the other formats name it
    }
    append_field(row, names);
    row += "\r\n";
    return append_message(row, m, folder, out);
  }

 protected:
  std::string_view file_header() const override { return "\xEF\xBB\xBF" "Date,From,To,Cc,Subject,Size,Attachments\r\n"; }
};

const WriterRegistration registration("CSV", [] { return std::make_unique<CsvWriter>(); });

}  // namespace
}  // namespace tamlo::convert

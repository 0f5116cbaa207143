// The table of format words and their writers.
#include <algorithm>
#include <cctype>
#include <map>

#include "format_writer.h"

namespace tamlo::convert {
namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::map<std::string, WriterFactory>& table() {
  static std::map<std::string, WriterFactory> t;
  return t;
}

}  // namespace

WriterRegistration::WriterRegistration(std::string format_word, WriterFactory factory) {
  table()[upper(format_word)] = std::move(factory);
}

std::unique_ptr<FormatWriter> make_writer(std::string_view format_word) {
  auto it = table().find(upper(format_word));
  if (it == table().end()) return nullptr;
  return it->second();
}

bool write_message_file(const MessageView& m, const FolderInfo& folder, OutputContext& out,
                        std::string_view extension, std::string_view bytes, std::string& error, bool& fatal) {
  fs::path path = out.unique_path(folder.relative_dir, out.message_stem(m), extension);
  if (!out.commit_message_file(path, bytes, error)) {
    fatal = true;
    return false;
  }
  if (out.options().save_attachments_separately && !m.attachments.empty())
    out.save_attachments(m, folder.relative_dir, path.stem().string(), error);
  return error.empty();
}

}  // namespace tamlo::convert

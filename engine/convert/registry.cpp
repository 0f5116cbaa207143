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

}  // namespace tamlo::convert

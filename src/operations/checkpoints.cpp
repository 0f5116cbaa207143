// checkpoint_file_path, pst_resume_available and pst_read_logs: looking up what the
// engine leaves under the application-data folder. Nothing here writes.
#include "operations/checkpoints.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/app_paths.h"
#include "operations/commands.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace operations {
namespace fs = std::filesystem;

namespace {

// Takes one character per turn: lead byte, length, continuation bytes, then the ranges that the
// bit patterns alone would let through. An empty string is valid.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xE2 >> 4 is 14, so 3 bytes. A stray continuation
    // byte such as 0x80 matches no pattern and gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    // 0xC0 and 0xC1 would spell an ASCII character in two bytes.
    if (n == 2 && c < 0xC2) return false;
    if (n == 3) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      // After 0xE0 a second byte below 0xA0 is an overlong form; after 0xED one from 0xA0 up is a
      // surrogate, U+D800 to U+DFFF.
      if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0)) return false;
    }
    if (n == 4) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      // Refuses overlong forms of characters below U+10000 and values beyond U+10FFFF, the last
      // code point.
      if ((c == 0xF0 && d < 0x90) || c > 0xF4 || (c == 0xF4 && d >= 0x90)) return false;
    }
    i += n;
  }
  return true;
}

// The application-data folder as text; nothing when it is unknown or not valid UTF-8.
std::optional<std::string> app_data_text() {
  auto dir = platform::app_data_dir();
  if (!dir || !valid_utf8(dir->native())) return std::nullopt;
  return dir->native();
}

}  // namespace

common::Result<std::string> checkpoint_file_path(std::string_view pst_file_path) {
  auto stem = tamlo::file_stem(pst_file_path);
  if (!stem || !valid_utf8(*stem)) return common::fail("Invalid PST file path");
  auto base = app_data_text();
  if (!base) return common::fail("APPDATA not set");
  return tamlo::checkpoint_file(*base, *stem).string();
}

// With a known folder and a valid stem this is the path checkpoint_file_path gives, so
// pst_resume_available looks where the conversion said.
std::string conversion_checkpoint_path(std::string_view pst_file_path) {
  return tamlo::checkpoint_file(app_data_text().value_or(""), tamlo::file_stem(pst_file_path).value_or("unknown"))
      .string();
}

std::vector<std::string> split_log_lines(std::string_view content) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) {
      // An unfinished last line keeps its carriage return: "a\r\nb\r" gives "a" and "b\r".
      lines.emplace_back(content.substr(pos));
      break;
    }
    std::string_view line = content.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    pos = nl + 1;
  }
  return lines;
}

CommandResult pst_resume_available(const std::string& pst_file_path) {
  auto path = checkpoint_file_path(pst_file_path);
  if (!path) return path.failure();
  struct stat st {};
  // Whatever makes stat fail, not only a missing file, answers null: nothing to resume from.
  if (::stat(path->c_str(), &st) != 0) return json(nullptr);
  return json(*path);
}

CommandResult pst_read_logs() {
  auto base = app_data_text();
  if (!base) return common::fail("APPDATA not set");
  const fs::path dir = tamlo::logs_dir(*base);
  struct stat st {};
  // A logs folder that cannot be found is an empty list, not a failure.
  if (::stat(dir.c_str(), &st) != 0) return json::array();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return common::fail(ec.message());
  std::optional<fs::path> newest;
  struct timespec newest_time {};
  // A failed increment turns the iterator into the end iterator, so the loop stops and the test of
  // ec after it reports the error.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return common::fail(ec.message());
    const fs::path entry = it->path();
    struct stat est {};
    if (::stat(entry.c_str(), &est) != 0 || !S_ISREG(est.st_mode)) continue;
    const struct timespec t = est.st_mtim;
    // Whole seconds decide first, then nanoseconds; on an equal time the entry met first stays.
    if (!newest || t.tv_sec > newest_time.tv_sec ||
        (t.tv_sec == newest_time.tv_sec && t.tv_nsec > newest_time.tv_nsec)) {
      newest = entry;
      newest_time = t;
    }
  }
  if (ec) return common::fail(ec.message());
  if (!newest) return json::array();
  std::ifstream in(*newest, std::ios::binary);
  if (!in) return common::fail(platform::system_error_text(errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return common::fail(platform::system_error_text(errno));
  const std::string content = buffer.str();
  // One invalid byte refuses the whole log, so no partial list of lines is answered.
  if (!valid_utf8(content)) return common::fail("stream did not contain valid UTF-8");
  json lines = json::array();
  for (auto& l : split_log_lines(content)) lines.push_back(std::move(l));
  return lines;
}

}  // namespace operations

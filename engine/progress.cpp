#include "progress.h"

#include <string>

#include "json_out.h"

namespace tamlo {

void write_progress(std::int64_t current, std::int64_t total, std::string_view message) {
  std::string line = "PROGRESS:";
  append_json_int(line, current);
  line += ':';
  append_json_int(line, total);
  line += ':';
  for (char c : message) line += (c == ':' || c == '\n' || c == '\r') ? ' ' : c;
  write_stderr_line(line);
}

}  // namespace tamlo

/*
 * Reduces one engine run to a single JSON answer, trying the cheapest way first. engine_reply_text
 * hands back the trimmed standard output when it is already canonical, and otherwise
 * build_engine_reply parses it. Whatever parses wins over the exit code and standard error. Only
 * when nothing parses does the exit code choose the error text.
 */
#include "engine/output.h"

#include <cstdio>

#include "common/json_text.h"

namespace engine {

namespace {

// The first `count` characters of valid UTF-8 (all of it when shorter).
std::string_view first_chars(std::string_view utf8, size_t count) {
  size_t i = 0;
  for (size_t n = 0; i < utf8.size() && n < count; ++n) {
    // Continuation bytes (10xxxxxx) are taken along with their lead byte, so the cut never splits
    // a character: a count of 1 on "éa" gives the two bytes of "é".
    ++i;
    while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
  }
  return utf8.substr(0, i);
}

}  // namespace

common::Result<common::json> parse_engine_output(std::string_view stdout_bytes) {
  // Must outlive the parsing below: trimmed and each line are views into this string.
  const std::string text = common::to_utf8_lossy(stdout_bytes);
  const std::string_view trimmed = common::trim_unicode_white_space(text);

  auto whole = common::parse_json(trimmed);
  if (whole) return std::move(whole).value();

  size_t start = 0;
  // Empty output gets one pass with an empty line; after the last line, end + 1 exceeds the size
  // and the loop ends before substr could throw.
  while (start <= trimmed.size()) {
    size_t end = trimmed.find('\n', start);
    if (end == std::string_view::npos) end = trimmed.size();
    const std::string_view line = common::trim_unicode_white_space(trimmed.substr(start, end - start));
    if (!line.empty() && line.front() == '{' && line.back() == '}') {
      auto value = common::parse_json(line);
      if (value) return std::move(value).value();
      const std::string diagnostic = "Failed to parse potential JSON line: " + std::string(line) +
                                     ". Error: " + value.error() + "\n";
      std::fwrite(diagnostic.data(), 1, diagnostic.size(), stderr);
    }
    start = end + 1;
  }

  return common::fail("Failed to parse backend output as JSON: " + whole.error() +
                      ". Output start: '" + std::string(first_chars(trimmed, 200)) + "'");
}

common::json engine_error_reply(std::string text) {
  common::json reply = common::json::object();
  reply["error"] = std::move(text);
  return reply;
}

common::json build_engine_reply(uint32_t exit_code, std::string_view stdout_bytes,
                                std::string_view stderr_bytes) {
  auto parsed = parse_engine_output(stdout_bytes);
  if (parsed) return std::move(parsed).value();
  if (exit_code == 0) return engine_error_reply(parsed.error());
  return engine_error_reply("Backend command failed: " + common::to_utf8_lossy(stderr_bytes));
}

}  // namespace engine

namespace engine {

std::string engine_reply_text(uint32_t exit_code, std::string stdout_bytes,
                              std::string_view stderr_bytes) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t begin = 0, end = stdout_bytes.size();
  while (begin < end && blank(stdout_bytes[begin])) ++begin;
  while (end > begin && blank(stdout_bytes[end - 1])) --end;
  if (common::is_canonical_json(std::string_view(stdout_bytes).substr(begin, end - begin))) {
    // Trimmed in place: a reply of many megabytes is not copied.
    stdout_bytes.erase(end);
    // The tail is cut first because removing the head would shift the bytes that end counts: with
    // begin 2 and end 4, four bytes are kept, then two dropped.
    stdout_bytes.erase(0, begin);
    return stdout_bytes;
  }
  return common::dump_json(build_engine_reply(exit_code, stdout_bytes, stderr_bytes));
}

}  // namespace engine

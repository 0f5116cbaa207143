// Message ids: "<check>-<offset>-<folder id>". The offset of the message's
// From_ line lets extract-attachment reach it directly; the check (a hash of
// folder, offset and length) tells a stale or mistyped id from a real one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamlo {

std::string make_message_id(std::string_view folder_id, std::uint64_t offset, std::uint64_t length);

struct MessageIdParts {
  std::string folder_id;
  std::uint64_t offset = 0;
  std::uint32_t check = 0;
};
bool parse_message_id(std::string_view id, MessageIdParts& parts);
std::uint32_t message_check(std::string_view folder_id, std::uint64_t offset, std::uint64_t length);

}  // namespace tamlo

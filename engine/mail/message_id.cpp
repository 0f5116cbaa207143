/*
 * Makes and reads message ids, whose first part is a 32-bit hash over the folder id, the offset
 * and the length. parse_message_id() splits the text but does not verify the hash: its caller has
 * to recompute it with message_check() once the length at that offset is known.
 */
#include "mail/message_id.h"

#include <charconv>

namespace tamlo {

std::uint32_t message_check(std::string_view folder_id, std::uint64_t offset, std::uint64_t length) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  auto mix = [&](unsigned char c) {
    h ^= c;
    h *= 16777619u;
  };
  for (char c : folder_id) mix(static_cast<unsigned char>(c));
  // Both numbers go in as eight bytes, lowest first, by shifts, so the hash does not depend on the
  // machine's byte order.
  for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(offset >> (8 * i)));
  for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(length >> (8 * i)));
  return h;
}

std::string make_message_id(std::string_view folder_id, std::uint64_t offset, std::uint64_t length) {
  // "<check as 8 hex digits>-<offset>-<folder id>", made for every record: no printf.
  static constexpr char kHex[] = "0123456789abcdef";
  char head[32];
  const std::uint32_t check = message_check(folder_id, offset, length);
  for (int i = 0; i < 8; ++i) head[i] = kHex[(check >> (28 - 4 * i)) & 15];
  head[8] = '-';
  char* end = std::to_chars(head + 9, head + sizeof head - 1, offset).ptr;
  *end++ = '-';
  std::string id;
  id.reserve(static_cast<std::size_t>(end - head) + folder_id.size());
  id.append(head, end).append(folder_id);
  return id;
}

bool parse_message_id(std::string_view id, MessageIdParts& parts) {
  // Twelve is the shortest id: eight hex digits, '-', one digit, '-' and one character of folder
  // id.
  if (id.size() < 12 || id[8] != '-') return false;
  std::uint32_t check = 0;
  for (int i = 0; i < 8; ++i) {
    char c = id[i];
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    check = check * 16 + static_cast<std::uint32_t>(d);
  }
  std::size_t i = 9;
  std::uint64_t offset = 0;
  std::size_t digits = 0;
  // Nineteen digits cannot overflow 64 bits. A twentieth stays unread, so the test for '-' below
  // refuses the id.
  while (i < id.size() && id[i] >= '0' && id[i] <= '9' && digits < 19) {
    offset = offset * 10 + static_cast<std::uint64_t>(id[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0 || i >= id.size() || id[i] != '-' || i + 1 == id.size()) return false;
  parts.check = check;
  parts.offset = offset;
  parts.folder_id = std::string(id.substr(i + 1));
  return true;
}

}  // namespace tamlo

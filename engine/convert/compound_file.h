// A writer of compound files (OLE2 structured storage, version 3: 512-byte
// sectors), the container of Outlook message files. Storages and streams are
// added in any order; write() lays the whole file out in one pass: each
// storage's children as a balanced red-black tree, streams under 4096 bytes in
// the mini stream, then the directory, the MiniFAT, the FAT and, past 109 FAT
// sectors, DIFAT sectors. Every chain is contiguous, so the file is written
// front to back. Cost is linear in the entries (plus a sort per storage).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace tamlo::convert {

class CompoundFile {
 public:
  using Id = std::uint32_t;
  static constexpr Id kRoot = 0;

  explicit CompoundFile(const std::array<std::uint8_t, 16>& root_class = {});

  // Names are ASCII, 1 to 31 characters, without '/', '\\', ':' or '!', unique
  // in their storage (case-insensitively); write() fails otherwise.
  Id add_storage(Id parent, std::string_view name);
  // `bytes` is not copied: it must stay valid until write().
  void add_stream(Id parent, std::string_view name, std::string_view bytes);
  // The same for bytes the file keeps.
  void add_stream(Id parent, std::string_view name, std::string&& bytes);

  // The whole file appended to `out`; false with `error` on a name that cannot be
  // stored or a stream too large for the format (2 GiB).
  bool write(std::string& out, std::string& error) const;

 private:
  struct Entry {
    std::string name;
    std::uint8_t type = 0;  // 1 storage, 2 stream, 5 root
    std::string_view data;
    std::vector<Id> children;
  };
  Id add(Id parent, std::string_view name, std::uint8_t type);

  std::vector<Entry> entries_;
  std::deque<std::string> owned_;
  std::array<std::uint8_t, 16> root_class_;
  bool bad_parent_ = false;
};

}  // namespace tamlo::convert

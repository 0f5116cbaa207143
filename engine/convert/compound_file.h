// A writer of compound files (OLE2 structured storage, version 3: 512-byte
// sectors), the container of Outlook message files, that writes as it goes.
// A stream of 4096 bytes or more goes to sectors of its own as its bytes come;
// smaller ones go to the mini stream, whose sectors are written as they fill.
// Only the directory, the MiniFAT and the FAT (4 bytes a sector) are kept, and
// finish() writes them last (the directory with each storage's children as a
// balanced red-black tree), then DIFAT sectors past 109 FAT sectors, then the
// header at the file's start. Memory is the directory (128 bytes an entry)
// plus a few bytes a sector, whatever the streams' sizes; cost is linear in the
// bytes and the entries (plus a sort per storage).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tamlo::convert {

class CompoundFile {
 public:
  using Id = std::uint32_t;
  static constexpr Id kRoot = 0;

  // The file appended to `out`.
  explicit CompoundFile(std::string& out, const std::array<std::uint8_t, 16>& root_class = {});
  // The file written to `fd` (a regular file) from offset 0, by pwrite.
  explicit CompoundFile(int fd, const std::array<std::uint8_t, 16>& root_class = {});
  CompoundFile(const CompoundFile&) = delete;
  CompoundFile& operator=(const CompoundFile&) = delete;

  // Names are ASCII, 1 to 31 characters, without '/', '\\', ':' or '!', unique
  // in their storage (case-insensitively); finish() fails otherwise.
  Id add_storage(Id parent, std::string_view name);
  // A stream in one piece.
  void add_stream(Id parent, std::string_view name, std::string_view bytes);
  // A stream in pieces: open_stream(), then append() as often as needed; the
  // stream ends at the next call of another kind. Its size is stream_size().
  void open_stream(Id parent, std::string_view name);
  void append(std::string_view bytes);
  std::uint64_t stream_size() const { return size_; }

  // Writes the rest of the file; false with `error` on a name that cannot be
  // stored, a stream too large for the format (2 GiB) or a failed write. Call once.
  bool finish(std::string& error);

 private:
  Id add_entry(Id parent, std::string_view name, std::uint8_t type);
  void end_stream();
  void start(const std::array<std::uint8_t, 16>& root_class);
  void put_sectors(std::string_view whole_sectors);  // of the open big stream
  void put_mini_sector();
  std::uint32_t put_chain(std::string_view whole_sectors);  // new sectors in one chain; the first one
  void put_ids(const std::vector<std::uint32_t>& ids, std::size_t count);  // padded with free ids
  void emit(std::string_view bytes);
  void flush();
  void write_at(std::uint64_t offset, std::string_view bytes);
  void fail(std::string why);
  bool order_children(Id storage, std::vector<Id>& children);

  std::string* out_ = nullptr;
  int fd_ = -1;
  std::size_t base_ = 0;        // where the file starts in *out_
  std::uint64_t written_ = 0;   // bytes of the file emitted, header included
  std::string buffer_;          // not yet written to fd_

  std::string dir_;  // 128 bytes an entry
  std::unordered_map<Id, std::vector<Id>> children_;
  std::vector<std::uint32_t> fat_, minifat_;
  std::string mini_tail_;  // the mini stream's sector being filled
  std::uint32_t mini_first_ = 0xFFFFFFFE, mini_last_ = 0xFFFFFFFE;
  std::uint64_t mini_sectors_ = 0;

  // The open stream.
  Id stream_ = 0;
  bool open_ = false, big_ = false;
  std::uint64_t size_ = 0;
  std::string pending_;  // its bytes not yet in a sector of their own
  std::uint32_t first_ = 0xFFFFFFFE, last_ = 0xFFFFFFFE;

  std::string error_;
  bool finished_ = false;
};

}  // namespace tamlo::convert

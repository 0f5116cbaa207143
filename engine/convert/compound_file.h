// A writer of compound files (OLE2 structured storage, version 3: 512-byte
// sectors), the container of Outlook message files, that writes as it goes.
// A stream of 4096 bytes or more goes to sectors of its own as its bytes come;
// smaller ones go to the mini stream, and the directory's entries too, both in
// sectors written as they fill. A storage's children are linked as a balanced
// red-black tree once it is closed (entries already written are mended in
// place). finish() writes the MiniFAT and the FAT (kept at 4 bytes a sector),
// DIFAT sectors past 109 FAT sectors, then the header at the file's start.
// Memory is a few bytes a sector and the names of open storages' children,
// whatever the streams' sizes; cost is linear in the bytes and the entries
// (plus a sort per storage).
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
  // Ends a storage: nothing more goes below it. Storages still open are closed
  // by finish(); closing each one once it is whole keeps memory down.
  void close_storage(Id storage);

  // Writes the rest of the file; false with `error` on a name that cannot be
  // stored, a stream too large for the format (2 GiB) or a failed write. Call once.
  bool finish(std::string& error);
  // The failure was a write to the file (no space, say), not a limit of the format
  // or a name it cannot store.
  bool write_failed() const { return write_failed_; }

 private:
  Id add_entry(Id parent, std::string_view name, std::uint8_t type);
  void end_stream();
  void start(const std::array<std::uint8_t, 16>& root_class);
  void put_sectors(std::string_view whole_sectors);  // of the open big stream
  void put_mini_sector();
  std::uint32_t put_sector(std::string_view sector);
  void flush_directory();  // the whole sectors of dir_
  // Sets bytes of an entry, in memory or already written.
  void patch(Id id, std::size_t field, std::string_view bytes);
  void patch32(Id id, std::size_t field, std::uint32_t v);
  void put_ids(const std::vector<std::uint32_t>& ids, std::size_t count);  // padded with free ids
  void emit(std::string_view bytes);
  void flush();
  void write_at(std::uint64_t offset, std::string_view bytes);
  void fail(std::string why);
  struct Child {
    Id id;
    std::string name;
  };
  bool order_children(Id storage, std::vector<Child>& children);

  std::string* out_ = nullptr;
  int fd_ = -1;
  std::size_t base_ = 0;        // where the file starts in *out_
  std::uint64_t written_ = 0;   // bytes of the file emitted, header included
  std::string buffer_;          // not yet written to fd_

  std::string dir_;  // entries from dir_base_ on, 128 bytes each
  Id dir_base_ = 0;
  std::vector<std::uint32_t> dir_sectors_;  // where the directory's sectors went
  std::unordered_map<Id, std::vector<Child>> children_;  // of open storages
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
  bool write_failed_ = false;
  bool finished_ = false;
};

}  // namespace tamlo::convert

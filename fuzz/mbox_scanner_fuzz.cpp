// The MBOX scanner over arbitrary bytes, and every message it finds through the MIME
// summary into its record: the two scanning modes agree, spans stay inside the file and
// in order, and every record is valid JSON and the same whether the message is read
// directly or through GMime.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mail/mbox_scanner.h"
#include "mail/summary_pool.h"

namespace {

int file_of(const uint8_t* data, size_t size) {
  int fd = memfd_create("mbox", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  return fd;
}

std::vector<tamlo::MessageSpan> scan(int fd, uint64_t size, bool keep, std::vector<std::string>* bytes) {
  std::vector<tamlo::MessageSpan> spans;
  tamlo::MboxScanner scanner(fd, size, keep);
  if (scanner.start() != tamlo::MboxKind::Mailbox) return spans;
  tamlo::MessageSpan span;
  std::string_view view;
  while (scanner.next(span, keep ? &view : nullptr)) {
    spans.push_back(span);
    if (bytes) bytes->emplace_back(view);
  }
  return spans;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = file_of(data, size);
  std::vector<std::string> bytes;
  const auto kept = scan(fd, size, true, &bytes);
  const auto counted = scan(fd, size, false, nullptr);
  if (kept.size() != counted.size()) std::abort();  // explore and extract must agree

  static tamlo::RecordMaker maker;
  static tamlo::RecordMaker through_gmime(false);
  uint64_t previous_end = 0;
  std::string record;
  for (size_t i = 0; i < kept.size(); ++i) {
    const tamlo::MessageSpan& s = kept[i];
    if (s.offset != counted[i].offset || s.data_length != counted[i].data_length) std::abort();
    if (s.offset < previous_end || s.data_offset < s.offset || s.data_offset + s.data_length > size) std::abort();
    if (bytes[i] != std::string_view(reinterpret_cast<const char*>(data) + s.data_offset, s.data_length))
      std::abort();
    previous_end = s.data_offset + s.data_length;

    // start_at() finds every message that next() gave.
    tamlo::MboxScanner at(fd, size, false);
    tamlo::MessageSpan again;
    if (!at.start_at(s.offset) || !at.next(again) || again.data_length != s.data_length) std::abort();

    record.clear();
    maker.make("root", s, bytes[i], record);
    if (!nlohmann::json::accept(record)) std::abort();
    std::string full;
    through_gmime.make("root", s, bytes[i], full);
    if (full != record) std::abort();
  }
  close(fd);
  return 0;
}

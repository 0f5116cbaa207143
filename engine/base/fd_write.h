// Whole writes to a file descriptor, retried over EINTR and short writes, and
// whole reads at an offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tamlo {

// Writes `rest` to `fd`, taking what was written off its front. Gives 0 when all
// of it was written, else the errno of the failure (ENOSPC for a write that took
// nothing); `rest` then holds what was not written.
int write_fully(int fd, std::string_view& rest);

// The same at offset `at` (pwrite), moved past what was written.
int pwrite_fully(int fd, std::string_view& rest, std::uint64_t& at);

// Reads `size` bytes of `fd` at offset `at` into `out`, retried over EINTR and
// short reads. Gives 0 when all came, else the errno of the failure (ENODATA when
// the file ended first).
int pread_fully(int fd, char* out, std::size_t size, std::uint64_t at);

}  // namespace tamlo

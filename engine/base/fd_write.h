// Whole writes to a file descriptor, retried over EINTR and short writes.
#pragma once

#include <cstdint>
#include <string_view>

namespace tamlo {

// Writes `rest` to `fd`, taking what was written off its front. Gives 0 when all
// of it was written, else the errno of the failure (ENOSPC for a write that took
// nothing); `rest` then holds what was not written.
int write_fully(int fd, std::string_view& rest);

// The same at offset `at` (pwrite), moved past what was written.
int pwrite_fully(int fd, std::string_view& rest, std::uint64_t& at);

}  // namespace tamlo

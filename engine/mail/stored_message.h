// A message too large to hold, copied from its mailbox in blocks: its bytes as
// MessageView::raw would hold them (mboxrd escapes undone), or quoted again for
// an mboxrd output, with memory of a few MiB whatever its size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mail/from_quoting.h"

namespace tamlo::convert {

// Where a message's stored bytes lie (after its From_ line, escapes still in).
struct StoredRange {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // Why a copy could not read the range (a writer's fill failed for its input).
  mutable std::string read_error;
};

using mail::FromQuoting;

// Hands the bytes to `sink` in blocks of about 1 MiB, in order. False when the
// file cannot be read (`error` set: "Read error: ...", or "The mailbox changed
// while it was read" when it ends early) or when `sink` returns false (`error`
// left as `sink` set it).
using BlockSink = std::function<bool(std::string_view block)>;
bool copy_stored(const StoredRange& range, FromQuoting quoting, const BlockSink& sink, std::string& error);

// The size of what copy_stored() gives, counted in one pass over the file.
bool stored_copy_size(const StoredRange& range, FromQuoting quoting, std::uint64_t& size, std::string& error);

// The first bytes of the message up to and including the blank line that ends
// its header, whole lines only, at most `limit` bytes (escapes still in).
bool read_stored_header(const StoredRange& range, std::size_t limit, std::string& header, std::string& error);

}  // namespace tamlo::convert

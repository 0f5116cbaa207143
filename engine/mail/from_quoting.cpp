/*
 * Adds or takes off the '>' before "From " lines, for whole buffers and for a stream. The buffer
 * functions see complete lines and copy them with at most one byte of change at the start.
 * FromQuoter must decide from partial lines, so feed() keeps an undecided line start as two
 * counters and sends the rest through put(), which gathers bytes in out_ until drain() hands them
 * to the sink. finish() has to follow the last feed(), or a held-back start and the last gathered
 * block never reach the sink.
 */
#include "mail/from_quoting.h"

#include <algorithm>
#include <cstring>

namespace tamlo::mail {
namespace {

constexpr std::string_view kFrom = "From ";

}  // namespace

std::ptrdiff_t from_line_quotes(std::string_view line) {
  std::size_t k = 0;
  while (k < line.size() && line[k] == '>') ++k;
  return line.substr(k).starts_with(kFrom) ? static_cast<std::ptrdiff_t>(k) : -1;
}

bool any_line_starts_quoted(std::string_view bytes) {
  for (std::size_t at = bytes.find('>'); at != std::string_view::npos; at = bytes.find('>', at + 1))
    if (at == 0 || bytes[at - 1] == '\n') return true;
  return false;
}

bool any_quoted_from_line(std::string_view bytes) {
  for (std::size_t at = bytes.find('>'); at != std::string_view::npos; at = bytes.find('>', at + 1))
    if ((at == 0 || bytes[at - 1] == '\n') && from_line_quotes(bytes.substr(at)) > 0) return true;
  return false;
}

// Copies `raw` in runs between the lines that need their '>' (only lines starting
// with '>' or 'F' are looked at).
void append_quoted(std::string& out, std::string_view raw) {
  std::size_t copied = 0, pos = 0;
  while (pos < raw.size()) {
    const char c = raw[pos];
    // ">From a" gives 1 and "From a" gives 0, and both need a '>'; ">x" gives -1 and simply stays
    // in the current run.
    if ((c == '>' || c == 'F') && from_line_quotes(raw.substr(pos)) >= 0) {
      out.append(raw.substr(copied, pos - copied));
      out += '>';
      // The line itself is not copied yet: it opens the next run, so it lands right behind its new
      // '>'.
      copied = pos;
    }
    const void* nl = std::memchr(raw.data() + pos, '\n', raw.size() - pos);
    if (!nl) break;
    pos = static_cast<std::size_t>(static_cast<const char*>(nl) - raw.data()) + 1;
  }
  out.append(raw.substr(copied));
}

std::size_t unquote(std::string_view in, char* out, bool strip_cr) {
  if (in.empty()) return 0;  // `out` may be null then
  char* o = out;
  std::size_t pos = 0;
  while (pos < in.size()) {
    const void* nl = std::memchr(in.data() + pos, '\n', in.size() - pos);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - in.data()) : in.size();
    std::string_view line = in.substr(pos, end - pos);
    if (!line.empty() && line[0] == '>' && from_line_quotes(line) > 0) line.remove_prefix(1);
    if (strip_cr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (o != line.data()) std::memmove(o, line.data(), line.size());  // `out` may be `in` itself
    o += line.size();
    if (nl) *o++ = '\n';
    // Without a newline `end` is in.size(), so this steps past the end and stops the loop.
    pos = end + 1;
  }
  return static_cast<std::size_t>(o - out);
}

// Lines already quoted stay as they are: unquoting and quoting again changes
// nothing else.
void append_requoted(std::string& out, std::string_view chunk, std::size_t consume, bool& line_start) {
  std::size_t pos = 0;
  while (pos < consume) {
    // Looks beyond `consume`, so a "From " cut by it is still seen: with "From x" and `consume` 2,
    // ">Fr" goes out and `line_start` turns false for the rest.
    if (line_start && chunk.substr(pos, kFrom.size()) == kFrom) out += '>';
    const void* nl = std::memchr(chunk.data() + pos, '\n', consume - pos);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data()) + 1 : consume;
    out.append(chunk.data() + pos, end - pos);
    line_start = chunk[end - 1] == '\n';
    pos = end;
  }
}

// `sink_` is a reference, so the Sink must outlive this object; a lambda passed directly would
// become a temporary that is gone after the constructor call. `block` must be above 0, as
// put_quotes() advances by at most that many bytes a turn.
FromQuoter::FromQuoter(FromQuoting quoting, const Sink& sink, std::size_t block)
    : quoting_(quoting), sink_(sink), block_(block) {
  out_.reserve(block_ + 64);
}

bool FromQuoter::feed(const char* p, std::size_t n) {
  const char* end = p + n;
  while (p < end) {
    if (in_body_) {
      const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      const char* stop = nl ? static_cast<const char*>(nl) + 1 : end;
      if (!put(p, static_cast<std::size_t>(stop - p))) return false;
      p = stop;
      if (nl) start_line();
      continue;
    }
    const char c = *p;
    if (matched_ == 0 && c == '>') {
      ++quotes_;
      ++p;
      continue;
    }
    // For ">Frost" the counters reach one quote and three matched bytes; 's' then fails against
    // 'm', release() writes ">Fro", and 's' is read again as body text.
    if (c == kFrom[matched_]) {
      ++p;
      if (++matched_ < kFrom.size()) continue;
      // A From line: its '>' count changes by one, or stays.
      std::uint64_t quotes = quotes_;
      // Undo turns ">>From " into ">From "; Mboxrd turns "From " into ">From " but leaves ">From "
      // alone.
      if (quoting_ == FromQuoting::Undo && quotes > 0) --quotes;
      if (quoting_ == FromQuoting::Mboxrd && quotes == 0) ++quotes;
      if (!put_quotes(quotes) || !put(kFrom.data(), kFrom.size())) return false;
      in_body_ = true;
      continue;
    }
    // Not a From line: what was held back goes out as it was, and `c` is body text.
    if (!release()) return false;
    in_body_ = true;
  }
  return true;
}

bool FromQuoter::finish() {
  // Input may end inside an undecided line start such as ">Fr"; it can no longer become a From
  // line, so it goes out unchanged.
  if (!in_body_ && !release()) return false;
  if (out_.empty()) return true;
  const bool ok = sink_(out_);
  out_.clear();
  return ok;
}

void FromQuoter::start_line() {
  in_body_ = false;
  quotes_ = 0;
  matched_ = 0;
}

bool FromQuoter::release() {
  // The held-back bytes were never stored: they equal a run of '>' and the first `matched_` bytes
  // of kFrom, so the counters suffice to write them again.
  if (!put_quotes(quotes_) || !put(kFrom.data(), matched_)) return false;
  quotes_ = 0;
  matched_ = 0;
  return true;
}

bool FromQuoter::put_quotes(std::uint64_t count) {
  while (count > 0) {
    // A run longer than a block goes out in pieces: 150 quotes with a block of 64 become 64, 64
    // and 22.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, block_));
    if (out_.size() + n > block_ && !drain()) return false;
    out_.append(n, '>');
    last_ = '>';
    count -= n;
  }
  return true;
}

bool FromQuoter::put(const char* p, std::size_t n) {
  if (n == 0) return true;
  if (out_.size() + n > block_ && !drain()) return false;
  // The gathered bytes have been drained by now, so a large piece can go to the sink uncopied
  // without overtaking them.
  if (n >= block_) {
    last_ = p[n - 1];
    return sink_(std::string_view(p, n));
  }
  out_.append(p, n);
  last_ = p[n - 1];
  return true;
}

bool FromQuoter::drain() {
  if (out_.empty()) return true;
  const bool ok = sink_(out_);
  out_.clear();
  return ok;
}

}  // namespace tamlo::mail

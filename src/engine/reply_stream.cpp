/*
 * Passes an engine's output to a sink piece by piece while it is still arriving, and keeps enough
 * of it to build a different answer at the end. read_all feeds take, which moves the stream from
 * Checking to Sending, and from there to Spooling or Holding when the text or the file fails it.
 * From Sending on, the raw bytes live in the spool file and pending_ is only the unsent rest; in
 * Checking and Holding, pending_ is the whole output. finish comes last and once, since it moves
 * pending_ away.
 */
#include "engine/reply_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/output.h"
#include "platform/paths.h"

namespace engine {

namespace {

constexpr const char* kBlanks = " \t\n\r";

}  // namespace

// A piece size of 0 is raised to 1: with 0, send_ready would find no cut and send nothing before
// finish.
ReplyStream::ReplyStream(Sink sink, size_t piece_bytes)
    : sink_(std::move(sink)), piece_bytes_(piece_bytes > 0 ? piece_bytes : 1) {}

bool ReplyStream::start_spool() {
  auto dir = platform::private_system_temp_dir();
  if (!dir) return false;
  // Never linked into the folder where that is possible; otherwise unlinked at once.
  int fd = ::open(dir->c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = (*dir / "reply-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    ::unlink(name.c_str());
  }
  spool_ = platform::UniqueFd(fd);
  spooled_ = 0;
  // pending_ still holds the whole output here, so the file starts at its first byte. On a failed
  // write the caller drops the file and goes on with pending_, which is untouched.
  return spool(pending_);
}

bool ReplyStream::spool(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(spool_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    spooled_ += static_cast<uint64_t>(n);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ReplyStream::spool_or_hold(std::string_view bytes) {
  const uint64_t before = spooled_;
  if (spool(bytes)) return true;
  // The file cannot take the rest: from here on the output is held in memory.
  const size_t written = static_cast<size_t>(spooled_ - before);
  hold();
  pending_.append(bytes.substr(written));
  return false;
}

void ReplyStream::hold() {
  std::string all;
  if (spool_.valid()) {
    all.resize(spooled_);
    size_t got = 0;
    while (got < all.size()) {
      const ssize_t n = ::pread(spool_.get(), all.data() + got, all.size() - got,
                                static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    all.resize(got);
    spool_.reset();
  }
  pending_ = std::move(all);
  mode_ = Mode::Holding;
}

void ReplyStream::take(std::string_view bytes) {
  if (bytes.empty()) return;
  switch (mode_) {
    case Mode::Holding:
      pending_.append(bytes);
      return;
    case Mode::Checking:
      pending_.append(bytes);
      if (!check_.feed(bytes)) {
        mode_ = Mode::Holding;
        return;
      }
      if (pending_.size() <= piece_bytes_) return;
      if (!start_spool()) {
        spool_.reset();
        mode_ = Mode::Holding;
        return;
      }
      mode_ = Mode::Sending;
      send_ready(false);
      return;
    case Mode::Sending:
    case Mode::Spooling: {
      // The raw bytes go to the file before the check sees them, so the file is complete whichever
      // way the check goes.
      if (!spool_or_hold(bytes)) return;
      if (mode_ == Mode::Spooling) return;
      if (!check_.feed(bytes)) {
        mode_ = Mode::Spooling;
        // Swapping frees the buffer, where clear() could keep its capacity; the file already has
        // these bytes.
        std::string().swap(pending_);
        return;
      }
      pending_.append(bytes);
      send_ready(false);
      return;
    }
  }
}

void ReplyStream::send_ready(bool last) {
  if (leading_) {
    const size_t start = pending_.find_first_not_of(kBlanks);
    if (start == std::string::npos) {
      pending_.clear();
      return;
    }
    pending_.erase(0, start);
    leading_ = false;
  }
  // Blanks at the end may be those after the value, which the answer leaves out.
  const size_t keep = pending_.find_last_not_of(kBlanks) + 1;  // 0 when all blanks
  if (last) {
    pending_.resize(keep);
    if (!pending_.empty()) sink_(std::move(pending_));
    pending_.clear();
    return;
  }
  size_t sent = 0;
  // With pieces of 4 and "abcdefgh" plus two blanks, keep is 8: "abcd" and "efgh" go out and the
  // blanks wait, to be sent only if more text follows.
  while (pending_.size() - sent >= piece_bytes_ && sent < keep) {
    size_t end = std::min(sent + piece_bytes_, keep);
    // Whole characters only: a cut before a character's first byte, and the last
    // character held back, as the read may have ended inside it.
    if (end == pending_.size()) --end;
    while (end > sent && (static_cast<unsigned char>(pending_[end]) & 0xC0) == 0x80) --end;
    // No whole character fits in the piece, so the bytes wait for a later call; going on would
    // send empty pieces without end.
    if (end == sent) break;
    sink_(pending_.substr(sent, end - sent));
    sent = end;
  }
  pending_.erase(0, sent);
}

StreamedReply ReplyStream::finish(uint32_t exit_code) {
  if (mode_ == Mode::Sending) {
    if (check_.finish()) {
      send_ready(true);
      return {true, {}};
    }
    if (!check_.failed() && exit_code != 0) {
      // Cut short inside the value: one line that is no JSON, so the failed run's reply.
      spool_.reset();
      return {false, common::dump_json(engine_error_reply("Backend command failed: "))};
    }
  }
  // In Checking and Holding there is no spool file, and hold() would replace the output in
  // pending_ with an empty text.
  if (mode_ != Mode::Checking && mode_ != Mode::Holding) hold();
  return {false, engine_reply_text(exit_code, std::move(pending_), "")};
}

common::Result<void> ReplyStream::read_all(int fd) {
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      take(std::string_view(buf.data(), static_cast<size_t>(n)));
    } else if (n == 0) {
      return {};
    } else if (errno != EINTR) {
      return common::fail(platform::system_error_text(errno));
    }
  }
}

}  // namespace engine

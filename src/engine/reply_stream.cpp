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

// Finds the array under one key of the top-level object in canonical text (which the
// stream's own check vouches for) and takes its elements out: no blanks, keys and
// strings as the writer writes them, so a key is the bytes between its quotes.
class ReplyStream::Elider {
 public:
  Elider(std::string key, uint64_t digest_key) : key_(std::move(key)), digest_(digest_key) {}

  // The bytes outside the array go to `kept`.
  void feed(std::string_view bytes, std::string& kept) {
    const char* p = bytes.data();
    const size_t n = bytes.size();
    size_t i = 0;
    if (phase_ == Phase::After) {
      kept.append(bytes);
      return;
    }
    size_t keep_from = 0;
    while (i < n) {
      if (phase_ == Phase::InArray) {
        i = array_bytes(p, n, i);
        keep_from = i;
        if (phase_ == Phase::After) {
          kept.append(p + i, n - i);
          return;
        }
        continue;
      }
      const char c = p[i++];
      if (in_string_) {
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          in_string_ = false;
          if (in_key_) {
            in_key_ = false;
            key_state_ = key_seen_ == key_ ? KeyState::Matched : KeyState::None;
          }
        } else if (in_key_ && key_seen_.size() <= key_.size()) {
          key_seen_ += c;
        }
        continue;
      }
      // Outside strings: the key just read must be followed by ':' and '['.
      const KeyState before = key_state_;
      key_state_ = KeyState::None;
      switch (c) {
        case '"':
          in_string_ = true;
          in_key_ = depth_ == 1 && top_object_ && key_next_;
          key_next_ = false;
          key_seen_.clear();
          break;
        case ':':
          if (before == KeyState::Matched) key_state_ = KeyState::Colon;
          break;
        case '{':
        case '[':
          if (depth_ == 0) top_object_ = c == '{';
          if (c == '[' && before == KeyState::Colon && depth_ == 1) {
            // The array itself is left out: its place is where the replacement goes.
            kept.append(p + keep_from, i - 1 - keep_from);
            keep_from = i;
            mark_ = kept.size();
            phase_ = Phase::InArray;
            continue;
          }
          ++depth_;
          key_next_ = depth_ == 1 && c == '{';
          break;
        case '}':
        case ']':
          --depth_;
          break;
        case ',':
          key_next_ = depth_ == 1;
          break;
        default:
          break;
      }
    }
    kept.append(p + keep_from, n - keep_from);
  }

  bool found() const { return phase_ == Phase::After; }
  size_t mark() const { return mark_; }
  uint64_t count() const { return count_; }
  common::TextDigest::Value digest() const { return digest_.value(); }

 private:
  enum class Phase { Seeking, InArray, After };
  enum class KeyState { None, Matched, Colon };

  // Inside the array from `i`: element bytes to the digest, up to the array's end or
  // the end of the bytes. Returns where it stopped.
  size_t array_bytes(const char* p, size_t n, size_t i) {
    size_t run = i;
    auto element_ends = [&](size_t end) {
      digest_.add(std::string_view(p + run, end - run));
      if (open_) {
        digest_.add("\n");
        ++count_;
      }
      open_ = false;
    };
    while (i < n) {
      const char c = p[i];
      if (in_string_) {
        // Plain text runs to the next quote or backslash.
        if (!escape_) i = common::plain_string_run(p, i, n);
        while (i < n && p[i] != '"' && p[i] != '\\' && !escape_) ++i;
        if (i == n) break;
        if (escape_) {
          escape_ = false;
        } else if (p[i] == '\\') {
          escape_ = true;
        } else {
          in_string_ = false;
        }
        ++i;
        continue;
      }
      if (inner_ == 0 && (c == ',' || c == ']')) {
        element_ends(i);
        ++i;
        run = i;
        if (c == ']') {
          phase_ = Phase::After;
          return i;
        }
        continue;
      }
      open_ = true;
      if (c == '"') in_string_ = true;
      else if (c == '{' || c == '[') ++inner_;
      else if (c == '}' || c == ']') --inner_;
      ++i;
    }
    digest_.add(std::string_view(p + run, i - run));
    return i;
  }

  const std::string key_;
  Phase phase_ = Phase::Seeking;
  int depth_ = 0;
  bool top_object_ = false;
  bool in_string_ = false, escape_ = false;
  bool in_key_ = false, key_next_ = false;
  KeyState key_state_ = KeyState::None;
  std::string key_seen_;
  size_t mark_ = 0;
  int inner_ = 0;      // nesting inside the current element
  bool open_ = false;  // an element has begun
  uint64_t count_ = 0;
  common::TextDigest digest_;
};

ReplyStream::ReplyStream(Sink sink, size_t piece_bytes)
    : sink_(std::move(sink)), piece_bytes_(piece_bytes > 0 ? piece_bytes : 1) {}

ReplyStream::~ReplyStream() = default;

void ReplyStream::elide_array(std::string key, uint64_t digest_key) {
  elider_ = std::make_unique<Elider>(std::move(key), digest_key);
}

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
      if (elider_) elider_->feed(bytes, kept_);
      if (pending_.size() <= piece_bytes_) return;
      if (!start_spool()) {
        spool_.reset();
        mode_ = Mode::Holding;
        return;
      }
      if (elider_ && kept_.size() <= piece_bytes_) {
        // All of it is in the file now; only what lies outside the array stays here.
        std::string().swap(pending_);
        mode_ = Mode::Eliding;
        return;
      }
      elider_.reset();
      std::string().swap(kept_);
      mode_ = Mode::Sending;
      send_ready(false);
      return;
    case Mode::Eliding: {
      if (!spool_or_hold(bytes)) return;
      if (!check_.feed(bytes)) {
        mode_ = Mode::Spooling;
        std::string().swap(kept_);
        return;
      }
      elider_->feed(bytes, kept_);
      // Other members as large as a piece: the reply goes ahead whole instead.
      if (kept_.size() > piece_bytes_) replay();
      return;
    }
    case Mode::Sending:
    case Mode::Spooling: {
      if (!spool_or_hold(bytes)) return;
      if (mode_ == Mode::Spooling) return;
      if (!check_.feed(bytes)) {
        mode_ = Mode::Spooling;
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
  while (pending_.size() - sent >= piece_bytes_ && sent < keep) {
    size_t end = std::min(sent + piece_bytes_, keep);
    // Whole characters only: a cut before a character's first byte, and the last
    // character held back, as the read may have ended inside it.
    if (end == pending_.size()) --end;
    while (end > sent && (static_cast<unsigned char>(pending_[end]) & 0xC0) == 0x80) --end;
    if (end == sent) break;
    sink_(pending_.substr(sent, end - sent));
    sent = end;
  }
  pending_.erase(0, sent);
}

void ReplyStream::replay() {
  elider_.reset();
  std::string().swap(kept_);
  mode_ = Mode::Sending;
  std::string chunk(piece_bytes_ < (1u << 16) ? (1u << 16) : piece_bytes_, '\0');
  uint64_t at = 0;
  while (at < spooled_) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), spooled_ - at));
    const ssize_t n = ::pread(spool_.get(), chunk.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The file cannot be read back: no more pieces; finish() answers from what it
      // can read, replacing those that went.
      mode_ = Mode::Spooling;
      return;
    }
    at += static_cast<uint64_t>(n);
    pending_.append(chunk.data(), static_cast<size_t>(n));
    send_ready(false);
  }
}

bool ReplyStream::complete() { return check_.finish(); }

std::optional<ReplyStream::Elided> ReplyStream::elided() {
  if (mode_ != Mode::Eliding || !elider_ || !elider_->found() || !complete()) return std::nullopt;
  return Elided{elider_->count(), elider_->digest()};
}

StreamedReply ReplyStream::finish_elided(std::string_view replacement) {
  std::string text = std::move(kept_);
  text.insert(elider_->mark(), replacement);
  const size_t start = text.find_first_not_of(kBlanks);
  text.erase(0, start == std::string::npos ? text.size() : start);
  text.resize(text.find_last_not_of(kBlanks) + 1);
  spool_.reset();
  elider_.reset();
  mode_ = Mode::Holding;
  return {false, std::move(text)};
}

StreamedReply ReplyStream::finish(uint32_t exit_code) {
  if (mode_ == Mode::Eliding) {
    // The caller wants the whole reply after all: from the file, as if sent all along.
    if (complete()) replay();
    else mode_ = Mode::Sending;
  }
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

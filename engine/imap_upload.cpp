#include "imap_upload.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "outgoing_message.h"

namespace tamlo {
namespace {

using std::chrono::milliseconds;

constexpr std::size_t kWindow = 64;                   // APPENDs awaiting their answer
constexpr std::size_t kMaxBytesInFlight = 16u << 20;  // and their bytes
constexpr int kMaxAttempts = 4;                       // per message
constexpr int kMaxReconnects = 5;                     // in a row
constexpr std::int64_t kFetchBatch = 500;             // messages per FETCH of their headers
constexpr std::size_t kHeaderLiteral = 64u << 10;     // the header fields of one message
constexpr std::size_t kMaxKeys = 2'000'000;           // messages of one folder told apart (16 MB)

milliseconds backoff(const ImapTimeouts& t, int attempt) {
  return std::min(t.retry * 16, t.retry * (1 << std::min(attempt - 1, 4)));
}

bool contains_nocase(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                        [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); });
  return it != text.end();
}

// A refusal worth another try later: the server is busy or throttling, not refusing
// the message itself.
bool retryable(std::string_view text) {
  for (std::string_view w : {"[UNAVAILABLE]", "[INUSE]", "[SERVERBUG]", "throttl", "try again", "too many",
                             "rate limit", "temporar"})
    if (contains_nocase(text, w)) return true;
  return false;
}

std::int64_t number_after(std::string_view text, std::string_view key) {
  auto pos = text.find(key);
  if (pos == std::string_view::npos) return -1;
  pos += key.size();
  std::int64_t n = 0;
  bool any = false;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') n = n * 10 + (text[pos++] - '0'), any = true;
  return any ? n : -1;
}

// What tells a message apart in a folder: its Message-ID, or without one its Date, From
// and Subject fields with its size. A digest, so that a folder of millions of messages
// costs eight bytes each.
std::uint64_t message_key(std::string_view message_id, std::string_view date, std::string_view from,
                          std::string_view subject, std::uint64_t size) {
  std::string text;
  if (!message_id.empty()) {
    text.append("I\n").append(message_id);
  } else {
    text.append("H\n").append(date).append("\n").append(from).append("\n").append(subject);
    text.append("\n").append(std::to_string(size));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::uint64_t key = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) == 1 && len >= sizeof key)
    std::memcpy(&key, md, sizeof key);
  return key;
}

std::uint64_t key_of_message(std::string_view bytes, std::string_view message_id) {
  if (!message_id.empty()) return message_key(message_id, {}, {}, {}, 0);
  return message_key({}, header_value(bytes, "Date"), header_value(bytes, "From"), header_value(bytes, "Subject"),
                     bytes.size());
}

// The keys of the messages in a folder, each to be matched once.
class FolderKeys {
 public:
  void assign(std::vector<std::uint64_t> keys) {
    keys_ = std::move(keys);
    std::sort(keys_.begin(), keys_.end());
    used_.assign(keys_.size(), false);
  }
  std::size_t count(std::uint64_t key) const {
    auto [a, b] = std::equal_range(keys_.begin(), keys_.end(), key);
    return static_cast<std::size_t>(b - a);
  }
  // Matches one not yet matched message of this key.
  bool take(std::uint64_t key) {
    auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    for (; it != keys_.end() && *it == key; ++it) {
      auto i = static_cast<std::size_t>(it - keys_.begin());
      if (!used_[i]) {
        used_[i] = true;
        return true;
      }
    }
    return false;
  }

 private:
  std::vector<std::uint64_t> keys_;
  std::vector<bool> used_;
};

struct Pending {
  std::int64_t index = 0;
  std::uint64_t key = 0;
  std::string target;  // quoted mailbox name
  OutgoingMessage msg;
  int attempts = 0;
  std::string tag;
  bool awaiting_continuation = false;
  std::chrono::steady_clock::time_point started;
};

struct FolderState {
  bool created = false;
  bool loaded = false;
  FolderKeys present;                                  // what the folder held when first reached
  std::unordered_map<std::uint64_t, std::uint32_t> stored;  // what this run added, by key
  std::unordered_set<std::uint64_t> sent_ids;          // Message-ID keys of this run
};

class Uploader {
 public:
  Uploader(const SendJob& job, const ImapEndpoint& endpoint, const ImapLogin& login,
           const ImapTimeouts& timeouts)
      : job_(job), endpoint_(endpoint), login_(login), timeouts_(timeouts),
        progress_(job.offset, job.total, "Sending messages") {}

  SendOutcome run();

 private:
  std::string target_of(const SourceFolder& folder) const;
  bool command(const std::string& text, ImapResponse& answer, std::vector<ImapResponse>& untagged,
               std::size_t literal_limit = ImapLimits::kLiteral);
  bool ensure_folder(const std::string& target);
  bool read_keys(const std::string& target, std::vector<std::uint64_t>& keys);
  bool load_folder(const std::string& target);
  void send_append(Pending& p);
  bool submit(Pending p);
  bool pump_once();
  bool drain();
  void handle(ImapResponse& r);
  bool recover(const std::string& why);
  void stored(const Pending& p);
  void refused(const Pending& p, const std::string& text);
  std::size_t bytes_in_flight() const;

  const SendJob& job_;
  ImapEndpoint endpoint_;
  ImapLogin login_;
  ImapTimeouts timeouts_;
  ImapClient client_;
  bool nonsync_literals_ = false;
  std::deque<Pending> inflight_;
  std::deque<Pending> resubmit_;
  std::map<std::string, FolderState> folders_;
  std::string line_error_;
  std::chrono::steady_clock::time_point last_answer_;
  ProgressTracker progress_;
  SendOutcome out_;
};

std::string Uploader::target_of(const SourceFolder& folder) const {
  const char sep = client_.separator();
  std::string name = job_.destination.empty() ? "INBOX" : job_.destination;
  if (job_.preserve_structure) {
    for (std::string part : folder.names) {
      std::replace(part.begin(), part.end(), sep, '_');
      name += sep;
      name += part;
    }
  }
  return imap_mailbox_name(name);
}

bool Uploader::command(const std::string& text, ImapResponse& answer, std::vector<ImapResponse>& untagged,
                       std::size_t literal_limit) {
  return client_.run(text, answer, untagged, line_error_, literal_limit);
}

bool Uploader::ensure_folder(const std::string& target) {
  FolderState& f = folders_[target];
  if (f.created) return true;
  if (contains_nocase(target, "\"INBOX\"") && target.size() == 7) {
    f.created = true;
    return true;
  }
  ImapResponse answer;
  std::vector<ImapResponse> untagged;
  // A folder that exists already answers NO; the APPEND tells if it is truly missing.
  if (!command("CREATE " + target, answer, untagged)) return false;
  f.created = true;
  return true;
}

// The keys of the messages in `target`, read in batches of header fields; none for a
// folder that cannot be opened (the APPEND tells whether it is truly missing).
bool Uploader::read_keys(const std::string& target, std::vector<std::uint64_t>& keys) {
  keys.clear();
  ImapResponse answer;
  std::vector<ImapResponse> untagged;
  if (!command("EXAMINE " + target, answer, untagged)) return false;
  if (answer.status() != "OK") return true;
  std::int64_t exists = 0;
  for (const auto& u : untagged)
    if (contains_nocase(u.text, " EXISTS")) exists = number_after(u.text, "* ");
  for (std::int64_t first = 1; first <= exists && keys.size() < kMaxKeys; first += kFetchBatch) {
    const std::int64_t last = std::min(exists, first + kFetchBatch - 1);
    untagged.clear();
    if (!command("FETCH " + std::to_string(first) + ":" + std::to_string(last) +
                     " (RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID DATE FROM SUBJECT)])",
                 answer, untagged, kHeaderLiteral))
      return false;
    std::size_t got = 0;
    for (const auto& u : untagged) {
      if (!contains_nocase(u.text, " FETCH ") || u.literals.empty()) continue;
      const std::string& fields = u.literals.back();
      const std::int64_t size = number_after(u.text, "RFC822.SIZE ");
      const std::string id = header_value(fields, "Message-ID");
      keys.push_back(id.empty() ? message_key({}, header_value(fields, "Date"), header_value(fields, "From"),
                                              header_value(fields, "Subject"), size < 0 ? 0 : size)
                                : message_key(id, {}, {}, {}, 0));
      ++got;
    }
    // A server that counts more messages than it gives stops the reading.
    if (answer.status() != "OK" || got == 0) break;
  }
  if (keys.size() > kMaxKeys) keys.resize(kMaxKeys);
  return true;
}

// What the folder holds before this run adds to it: a resumed send, or one into a folder
// with mail, leaves out each message already there.
bool Uploader::load_folder(const std::string& target) {
  FolderState& f = folders_[target];
  if (f.loaded) return true;
  std::vector<std::uint64_t> keys;
  if (!read_keys(target, keys)) return false;
  f.present.assign(std::move(keys));
  f.loaded = true;
  return true;
}

void Uploader::send_append(Pending& p) {
  p.tag = client_.next_tag();
  p.started = std::chrono::steady_clock::now();
  const std::size_t size = p.msg.bytes.size();
  const bool nonsync = nonsync_literals_ || (client_.has_capability("LITERAL-") && size <= 4096);
  std::string head = p.tag + " APPEND " + p.target;
  if (!p.msg.imap_flags.empty()) head += " (" + p.msg.imap_flags + ")";
  if (!p.msg.imap_date.empty()) head += " \"" + p.msg.imap_date + "\"";
  head += " {" + std::to_string(size) + (nonsync ? "+" : "") + "}\r\n";
  client_.queue(std::move(head));
  if (nonsync) {
    client_.queue(p.msg.bytes);
    client_.queue("\r\n");
  } else {
    p.awaiting_continuation = true;
  }
}

std::size_t Uploader::bytes_in_flight() const {
  std::size_t n = 0;
  for (const auto& p : inflight_) n += p.msg.bytes.size();
  return n;
}

bool Uploader::submit(Pending p) {
  send_append(p);
  inflight_.push_back(std::move(p));
  // A synchronizing literal goes out only after the server's go-ahead.
  while (std::any_of(inflight_.begin(), inflight_.end(), [](const Pending& x) { return x.awaiting_continuation; }))
    if (!pump_once()) return false;
  while (inflight_.size() >= kWindow || bytes_in_flight() > kMaxBytesInFlight)
    if (!pump_once()) return false;
  return true;
}

void Uploader::stored(const Pending& p) {
  ++out_.sent;
  ++folders_[p.target].stored[p.key];
  progress_.finish(p.index);
}

void Uploader::refused(const Pending& p, const std::string& text) {
  out_.errors.push_back(message_error(p.index, p.msg.message_id, text));
  progress_.finish(p.index);
}

void Uploader::handle(ImapResponse& r) {
  if (r.continuation()) {
    for (auto& p : inflight_) {
      if (!p.awaiting_continuation) continue;
      client_.queue(p.msg.bytes);
      client_.queue("\r\n");
      p.awaiting_continuation = false;
      break;
    }
    return;
  }
  const std::string_view tag = r.tag();
  if (tag.empty()) return;
  auto it = std::find_if(inflight_.begin(), inflight_.end(), [&](const Pending& p) { return p.tag == tag; });
  if (it == inflight_.end()) return;
  Pending p = std::move(*it);
  inflight_.erase(it);
  last_answer_ = std::chrono::steady_clock::now();
  if (r.status() == "OK") {
    stored(p);
    return;
  }
  const std::string text = std::string(r.rest());
  if (r.status() == "NO" && retryable(text) && ++p.attempts < kMaxAttempts) {
    std::this_thread::sleep_for(backoff(timeouts_, p.attempts));
    resubmit_.push_back(std::move(p));
    return;
  }
  refused(p, text.empty() ? "refused by the server" : text);
}

bool Uploader::pump_once() {
  while (!resubmit_.empty()) {
    Pending p = std::move(resubmit_.front());
    resubmit_.pop_front();
    send_append(p);
    inflight_.push_back(std::move(p));
    if (inflight_.back().awaiting_continuation) break;  // one go-ahead at a time
  }
  std::vector<ImapResponse> rs = client_.take_backlog();
  if (rs.empty() && !inflight_.empty()) {
    // The oldest APPEND's answer is due from when it went out or the one before it was
    // answered, whichever is later, with time for its bytes.
    const Pending& oldest = inflight_.front();
    client_.expect_by(std::max(oldest.started, last_answer_) + timeouts_.append_answer(oldest.msg.bytes.size()),
                      "its answer to an APPEND of " + std::to_string(oldest.msg.bytes.size()) + " bytes");
  }
  if (rs.empty()) {
    std::string err;
    if (!client_.pump(timeouts_.silence, !inflight_.empty(), rs, err)) return recover(err);
  }
  for (auto& r : rs) handle(r);
  progress_.report();
  return true;
}

bool Uploader::drain() {
  while (!inflight_.empty() || !resubmit_.empty())
    if (!pump_once()) return false;
  return true;
}

// The line failed: reconnect with backoff, then find out which of the unanswered
// messages the server stored before it went.
bool Uploader::recover(const std::string& why) {
  std::deque<Pending> uncertain = std::move(inflight_);
  inflight_.clear();
  std::string last = why;
  // A server that broke a limit would only break it again.
  for (int attempt = 1; attempt <= kMaxReconnects && !client_.refused_answer(); ++attempt) {
    std::this_thread::sleep_for(backoff(timeouts_, attempt));
    std::string err;
    if (!client_.open(endpoint_, login_, timeouts_, err)) {
      last = err;
      continue;
    }
    nonsync_literals_ = client_.has_capability("LITERAL+");
    // An unanswered message is stored when its folder now holds more of its key than the
    // folder held before plus what this run has stored there.
    std::map<std::string, FolderKeys> now;
    bool line_ok = true;
    while (!uncertain.empty()) {
      Pending& p = uncertain.front();
      if (!now.count(p.target)) {
        std::vector<std::uint64_t> keys;
        if (!read_keys(p.target, keys)) {
          line_ok = false;
          last = line_error_;
          break;
        }
        now[p.target].assign(std::move(keys));
      }
      FolderState& f = folders_[p.target];
      const bool found = now[p.target].count(p.key) > f.present.count(p.key) + f.stored[p.key];
      Pending done = std::move(p);
      uncertain.pop_front();
      if (found) {
        stored(done);
      } else if (++done.attempts >= kMaxAttempts) {
        refused(done, "not stored after " + std::to_string(kMaxAttempts) + " attempts: " + why);
      } else {
        resubmit_.push_back(std::move(done));
      }
    }
    if (line_ok) return true;
  }
  out_.fatal = client_.refused_answer() ? last : "Connection to " + endpoint_.host + " lost: " + last;
  resubmit_.clear();
  return false;
}

SendOutcome Uploader::run() {
  progress_.report(true);
  std::string error;
  if (!client_.open(endpoint_, login_, timeouts_, error)) {
    out_.fatal = error;
    return out_;
  }
  nonsync_literals_ = client_.has_capability("LITERAL+");

  // Runs a step that needs the line to itself, reconnecting when it fails.
  auto with_line = [&](auto&& step) {
    for (int attempt = 0; attempt <= kMaxReconnects; ++attempt) {
      if (!drain()) return false;
      if (step()) return true;
      if (!recover(line_error_)) return false;
    }
    out_.fatal = "Connection to " + endpoint_.host + " lost: " + line_error_;
    return false;
  };

  std::int64_t index = 0;
  for (const SourceFolder& folder : job_.folders) {
    if (index + folder.count <= job_.offset) {
      index += folder.count;  // reached by an earlier run
      continue;
    }
    FolderReader reader;
    if (!reader.open(folder.mailbox_path, error)) {
      out_.errors.push_back(error);
      index += folder.count;
      continue;
    }
    const std::string target = target_of(folder);
    bool folder_ready = false;
    std::string_view stored_bytes;
    std::string from_line;
    while (reader.next(stored_bytes, from_line)) {
      const std::int64_t i = index++;
      if (i < job_.offset) continue;
      if (!job_.pause_file.empty()) {
        if (::access(job_.pause_file.c_str(), F_OK) == 0) {
          if (!drain()) return out_;
          progress_.report(true);
          wait_while_paused(job_.pause_file);
        }
      }
      if (!job_.dates.takes(stored_bytes)) {
        progress_.begin(i);
        progress_.finish(i);
        progress_.report();
        continue;
      }
      Pending p;
      p.index = i;
      p.target = target;
      prepare_message(stored_bytes, from_line, job_.strip_attachments, p.msg);
      p.key = key_of_message(p.msg.bytes, p.msg.message_id);
      progress_.begin(i);
      if (!folder_ready) {
        if (!with_line([&] { return ensure_folder(target); })) return out_;
        if (!with_line([&] { return load_folder(target); })) return out_;
        folder_ready = true;
      }
      FolderState& f = folders_[target];
      const bool has_id = !p.msg.message_id.empty();
      if (f.present.take(p.key)) {
        ++out_.already_there;
        if (has_id) f.sent_ids.insert(p.key);
        progress_.finish(i);
        progress_.report();
        continue;
      }
      if (job_.remove_duplicates && has_id) {
        if (f.sent_ids.count(p.key) || f.present.count(p.key)) {
          ++out_.skipped;
          progress_.finish(i);
          progress_.report();
          continue;
        }
        // Counted at once, so a second copy later in the mailbox is left out even while
        // the first is still on its way.
        f.sent_ids.insert(p.key);
      }
      if (!submit(std::move(p))) return out_;
    }
    if (!reader.error().empty()) out_.errors.push_back(reader.error() + ": " + folder.mailbox_path);
  }
  if (!drain()) return out_;
  progress_.report(true);
  ImapResponse answer;
  std::vector<ImapResponse> untagged;
  (void)client_.run("LOGOUT", answer, untagged, error);
  return out_;
}

}  // namespace

SendOutcome upload_to_imap(const SendJob& job, const ImapEndpoint& endpoint, const ImapLogin& login,
                           const ImapTimeouts& timeouts) {
  Uploader uploader(job, endpoint, login, timeouts);
  return uploader.run();
}

}  // namespace tamlo

#include "send/imap_upload.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/ascii.h"
#include "send/outgoing_message.h"

namespace tamlo {
namespace {

using std::chrono::milliseconds;

constexpr std::size_t kWindow = 64;                   // APPENDs awaiting their answer
constexpr std::size_t kMaxBytesInFlight = 16u << 20;  // and their bytes
constexpr std::size_t kBatch = 16;                    // messages of one MULTIAPPEND (RFC 3502)
constexpr std::size_t kBatchBytes = 1u << 20;         // and their bytes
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

// What tells a message apart in a folder: its size and the start of its body, which
// servers keep as they got them (Cyrus rewrites 8-bit header bytes, Courier leaves out
// obsolete header syntax, many messages have no Message-ID). A digest, so that a folder of
// millions of messages costs eight bytes each.
constexpr std::size_t kBodyStart = 512;  // bytes of the body that go into a key

std::uint64_t digest64(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::uint64_t key = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) == 1 && len >= sizeof key)
    std::memcpy(&key, md, sizeof key);
  return key;
}

std::uint64_t content_key(std::uint64_t size, std::string_view body_start) {
  std::string text = std::to_string(size);
  text += '\n';
  text.append(body_start.substr(0, kBodyStart));
  return digest64(text);
}

// The body of CR LF message bytes: what follows the first empty line.
std::string_view body_of(std::string_view bytes) {
  if (bytes.substr(0, 2) == "\r\n") return bytes.substr(2);
  const auto end = bytes.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string_view() : bytes.substr(end + 4);
}

std::uint64_t key_of_message(std::string_view bytes) { return content_key(bytes.size(), body_of(bytes)); }

// Messages of one Message-ID, for "Remove duplicate messages".
std::uint64_t id_key(std::string_view message_id) { return digest64(std::string("I\n").append(message_id)); }

// The header written without the obsolete blanks before a field's colon ("Subject :"
// -> "Subject:"), which some servers refuse (Cyrus); "" when it has none.
std::string without_obsolete_fields(std::string_view bytes) {
  const auto end = bytes.find("\r\n\r\n");
  const std::size_t header_end = end == std::string_view::npos ? bytes.size() : end + 2;
  std::string out;
  bool changed = false;
  std::size_t line = 0;
  while (line < header_end) {
    std::size_t eol = bytes.find("\r\n", line);
    eol = eol == std::string_view::npos || eol > header_end ? header_end : eol + 2;
    std::string_view l = bytes.substr(line, eol - line);
    std::size_t name = 0;
    while (name < l.size() && l[name] > ' ' && l[name] < 0x7F && l[name] != ':') ++name;
    std::size_t colon = name;
    while (colon < l.size() && (l[colon] == ' ' || l[colon] == '\t')) ++colon;
    if (name > 0 && colon > name && colon < l.size() && l[colon] == ':') {
      out.append(l.substr(0, name)).append(l.substr(colon));
      changed = true;
    } else {
      out.append(l);
    }
    line = eol;
  }
  if (!changed) return "";
  out.append(bytes.substr(header_end));
  return out;
}

// The year of an INTERNALDATE ("02-Jan-2023 10:00:00 +0000").
int year_of(std::string_view imap_date) {
  return imap_date.size() >= 11 ? std::atoi(std::string(imap_date.substr(7, 4)).c_str()) : 0;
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
  std::uint64_t id = 0;  // of its Message-ID; 0 without one
  bool rewritten = false;  // sent again in current header syntax
  bool alone = false;      // sent in an APPEND of its own (after a MULTIAPPEND was refused)
  std::string target;  // quoted mailbox name
  OutgoingMessage msg;
  int attempts = 0;
  std::string tag;
  bool awaiting_continuation = false;
  std::chrono::steady_clock::time_point started;
};

struct FolderState {
  bool loaded = false;
  FolderKeys present;                                  // what the folder held when first reached
  std::unordered_map<std::uint64_t, std::uint32_t> stored;  // what this run added, by key
  std::unordered_set<std::uint64_t> sent_ids;          // Message-ID keys of this run
};

// Where the messages of one folder of the mailbox go; `failed` when the server would
// not make it.
struct Destination {
  std::string target;  // quoted mailbox name
  bool failed = false;
};

class Uploader {
 public:
  Uploader(const SendJob& job, const ImapEndpoint& endpoint, const ImapLogin& login,
           const ImapTimeouts& timeouts)
      : job_(job), endpoint_(endpoint), login_(login), timeouts_(timeouts),
        progress_(job.offset, job.total, "Sending messages") {}

  SendOutcome run();

 private:
  bool load_special_use();
  std::string base_name() const;
  bool mailbox_exists(const std::string& target, bool& exists);
  bool make_folder(const std::string& target, bool& made, std::string& why);
  bool resolve(const SourceFolder& folder, Destination& out);
  bool command(const std::string& text, ImapResponse& answer, std::vector<ImapResponse>& untagged,
               std::size_t literal_limit = ImapLimits::kLiteral);
  bool read_keys(const std::string& target, std::vector<std::uint64_t>& keys);
  bool load_folder(const std::string& target);
  void send_append(Pending& p);
  bool batchable(const Pending& p) const;
  void flush_batch();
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
  std::vector<Pending> batch_;  // waiting to go out in one MULTIAPPEND
  std::size_t batch_bytes_ = 0;
  std::map<std::string, FolderState> folders_;
  std::map<std::vector<std::string>, Destination> destinations_;
  std::map<std::string, std::string> special_use_;  // "\\Sent" -> the server's name for it
  bool special_use_loaded_ = false;
  std::string line_error_;
  std::chrono::steady_clock::time_point last_answer_;
  ProgressTracker progress_;
  SendOutcome out_;
};

bool Uploader::command(const std::string& text, ImapResponse& answer, std::vector<ImapResponse>& untagged,
                       std::size_t literal_limit) {
  return client_.run(text, answer, untagged, line_error_, literal_limit);
}

// The folders the server marks \Sent, \Drafts, \Archive ... (RFC 6154).
bool Uploader::load_special_use() {
  if (special_use_loaded_) return true;
  if (!client_.has_capability("SPECIAL-USE")) {
    special_use_loaded_ = true;
    return true;
  }
  ImapResponse answer;
  std::vector<ImapResponse> untagged;
  if (!command("LIST \"\" \"*\" RETURN (SPECIAL-USE)", answer, untagged)) return false;
  for (const auto& u : untagged) {
    // * LIST (\HasNoChildren \Sent) "/" "Sent Messages"
    if (!contains_nocase(u.text.substr(0, 8), "* LIST (")) continue;
    const auto close = u.text.find(')');
    if (close == std::string::npos) continue;
    std::size_t pos = close + 1;
    std::string sep, name;
    bool nil = false;
    if (!imap_read_string(u.text, pos, sep, nil)) continue;
    if (!u.literals.empty() && u.text.find('{', pos) != std::string::npos)
      name = u.literals.back();
    else if (!imap_read_string(u.text, pos, name, nil) || nil)
      continue;
    for (const char* use : {"\\Sent", "\\Drafts", "\\Archive", "\\Junk", "\\Trash"}) {
      const std::string flags = u.text.substr(0, close);
      for (std::size_t at = flags.find(use); at != std::string::npos; at = flags.find(use, at + 1)) {
        const char after = at + std::strlen(use) < flags.size() ? flags[at + std::strlen(use)] : ' ';
        if ((after == ' ' || after == ')') && !special_use_.count(use)) special_use_[use] = name;
      }
    }
  }
  special_use_loaded_ = true;
  return true;
}

// The destination as the server names it (modified UTF-7, unquoted): INBOX; the folder
// the server marks for "Sent", "Drafts", "Archive" ...; else the name inside the personal
// namespace.
std::string Uploader::base_name() const {
  const std::string& d = job_.destination;
  if (d.empty() || ascii_iequals(d, "INBOX")) return "INBOX";
  for (const char* use : {"Sent", "Drafts", "Archive", "Junk", "Trash"}) {
    if (!ascii_iequals(d, use)) continue;
    auto it = special_use_.find(std::string("\\") + use);
    if (it != special_use_.end()) return it->second;
  }
  const std::string name = imap_mailbox_utf7(d);
  const std::string& prefix = client_.personal_prefix();
  if (prefix.empty() || (name.size() >= prefix.size() && ascii_iequals(name.substr(0, prefix.size()), prefix)))
    return name;
  // "INBOX." servers: "Sent" is "INBOX.Sent" there.
  return prefix + name;
}

bool Uploader::mailbox_exists(const std::string& target, bool& exists) {
  ImapResponse answer;
  std::vector<ImapResponse> untagged;
  exists = false;
  if (!command("LIST \"\" " + target, answer, untagged)) return false;
  for (const auto& u : untagged)
    if (contains_nocase(u.text.substr(0, 8), "* LIST (") && !contains_nocase(u.text, "\\NonExistent") &&
        !contains_nocase(u.text, "\\Noselect"))
      exists = true;
  return true;
}

bool Uploader::make_folder(const std::string& target, bool& made, std::string& why) {
  made = false;
  if (!mailbox_exists(target, made)) return false;
  if (made) return true;
  ImapResponse answer;
  std::vector<ImapResponse> untagged;
  if (!command("CREATE " + target, answer, untagged)) return false;
  if (answer.status() == "OK") {
    made = true;
    return true;
  }
  why = std::string(answer.rest());
  // Made meanwhile by another client.
  return mailbox_exists(target, made);
}

// The target of a folder of the mailbox, made when missing. Subfolder names keep their
// characters where the server takes them; where it refuses one, the characters servers
// use as separators or refuse in names become '_'.
bool Uploader::resolve(const SourceFolder& folder, Destination& out) {
  const std::vector<std::string> key = job_.preserve_structure ? folder.names : std::vector<std::string>{};
  auto known = destinations_.find(key);
  if (known != destinations_.end()) {
    out = known->second;
    return true;
  }
  if (!load_special_use()) return false;
  const char sep = client_.separator();
  const std::string base = base_name();
  std::string why, shown;
  bool made = false;
  for (int mapped = 0; mapped < 2 && !made; ++mapped) {
    std::string name = base;
    for (std::string part : key) {
      std::replace(part.begin(), part.end(), sep, '_');
      if (mapped)
        for (char& c : part)
          if (c == '.' || c == '/' || c == '\\' || c == '%' || c == '*') c = '_';
      name += sep;
      name += imap_mailbox_utf7(part);
    }
    out.target = imap_quoted(name);
    if (shown.empty()) shown = name;
    if (ascii_iequals(name, "INBOX")) {
      made = true;
      break;
    }
    if (!make_folder(out.target, made, why)) return false;
    if (key.empty()) break;  // nothing of the user's own to map
  }
  out.failed = !made;
  if (out.failed)
    out_.errors.push_back("Folder \"" + shown + "\" could not be made on the server" +
                          (why.empty() ? std::string() : ": " + why));
  destinations_[key] = out;
  return true;
}

// The keys of the messages in `target`, read in batches; none for a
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
  const std::string part = "BODY[TEXT]<0>";
  for (std::int64_t first = 1; first <= exists && keys.size() < kMaxKeys; first += kFetchBatch) {
    const std::int64_t last = std::min(exists, first + kFetchBatch - 1);
    untagged.clear();
    if (!command("FETCH " + std::to_string(first) + ":" + std::to_string(last) + " (RFC822.SIZE BODY.PEEK[TEXT]<0." +
                     std::to_string(kBodyStart) + ">)",
                 answer, untagged, kHeaderLiteral))
      return false;
    std::size_t got = 0;
    for (const auto& u : untagged) {
      if (!contains_nocase(u.text, " FETCH ")) continue;
      const std::int64_t size = number_after(u.text, "RFC822.SIZE ");
      // The body's start as a literal, or as a quoted string where it is short and plain.
      std::string body;
      auto at = u.text.find(part);
      if (at == std::string::npos) continue;
      std::size_t pos = at + part.size();
      while (pos < u.text.size() && u.text[pos] == ' ') ++pos;
      if (pos < u.text.size() && u.text[pos] == '{') {
        // The literals come in the order of their markers; this one is the last before `pos`.
        std::size_t n = 0;
        for (std::size_t i = u.text.find('{'); i != std::string::npos && i <= pos; i = u.text.find('{', i + 1)) ++n;
        if (n == 0 || n > u.literals.size()) continue;
        body = u.literals[n - 1];
      } else {
        bool nil = false;
        if (!imap_read_string(u.text, pos, body, nil)) continue;
      }
      keys.push_back(content_key(size < 0 ? 0 : static_cast<std::uint64_t>(size), body));
      ++got;
    }
    // A server that counts more messages than it gives stops the reading.
    if (answer.status() != "OK" || got == 0) break;
  }
  if (keys.size() > kMaxKeys) keys.resize(kMaxKeys);
  // A folder left selected read-only refuses APPENDs on some servers (Courier).
  untagged.clear();
  if (!command(client_.has_capability("UNSELECT") ? "UNSELECT" : "CLOSE", answer, untagged)) return false;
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
  // A date some servers refuse goes with a synchronizing literal: the refusal then comes
  // before the message's bytes.
  const bool odd_date = !p.msg.imap_date.empty() && year_of(p.msg.imap_date) < 1970;
  const bool nonsync = !odd_date && (nonsync_literals_ || (client_.has_capability("LITERAL-") && size <= 4096));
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

// Several messages in one APPEND: the server stores them in one go, far faster than one
// command each. Only with literals that need no go-ahead.
bool Uploader::batchable(const Pending& p) const {
  return !p.alone && nonsync_literals_ && client_.has_capability("MULTIAPPEND") &&
         (p.msg.imap_date.empty() || year_of(p.msg.imap_date) >= 1970) &&
         (batch_.empty() || batch_.front().target == p.target);
}

void Uploader::flush_batch() {
  if (batch_.empty()) return;
  if (batch_.size() == 1) {
    send_append(batch_.front());
    inflight_.push_back(std::move(batch_.front()));
  } else {
    const std::string tag = client_.next_tag();
    const auto now = std::chrono::steady_clock::now();
    std::string head = tag + " APPEND " + batch_.front().target;
    for (Pending& p : batch_) {
      p.tag = tag;
      p.started = now;
      if (!p.msg.imap_flags.empty()) head += " (" + p.msg.imap_flags + ")";
      if (!p.msg.imap_date.empty()) head += " \"" + p.msg.imap_date + "\"";
      head += " {" + std::to_string(p.msg.bytes.size()) + "+}\r\n";
      client_.queue(std::move(head));
      client_.queue(p.msg.bytes);
      head = " ";
    }
    client_.queue("\r\n");
    for (Pending& p : batch_) inflight_.push_back(std::move(p));
  }
  batch_.clear();
  batch_bytes_ = 0;
}

std::size_t Uploader::bytes_in_flight() const {
  std::size_t n = 0;
  for (const auto& p : inflight_) n += p.msg.bytes.size();
  return n;
}

bool Uploader::submit(Pending p) {
  if (!batchable(p)) flush_batch();
  if (batchable(p)) {
    batch_bytes_ += p.msg.bytes.size();
    batch_.push_back(std::move(p));
    if (batch_.size() >= kBatch || batch_bytes_ >= kBatchBytes) flush_batch();
  } else {
    send_append(p);
    inflight_.push_back(std::move(p));
  }
  // A synchronizing literal goes out only after the server's go-ahead, and nothing else
  // before it (a resubmitted APPEND included).
  while (std::any_of(inflight_.begin(), inflight_.end(), [](const Pending& x) { return x.awaiting_continuation; }) ||
         (!resubmit_.empty() && inflight_.size() < kWindow))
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
  std::vector<Pending> answered;
  for (auto it = inflight_.begin(); it != inflight_.end();) {
    if (it->tag == tag) {
      answered.push_back(std::move(*it));
      it = inflight_.erase(it);
    } else {
      ++it;
    }
  }
  if (answered.empty()) return;
  last_answer_ = std::chrono::steady_clock::now();
  if (r.status() == "OK") {
    for (const Pending& p : answered) stored(p);
    return;
  }
  if (answered.size() > 1) {
    // A MULTIAPPEND stores all or none: each goes again alone, to learn which one the
    // server refuses.
    for (Pending& p : answered) {
      p.alone = true;
      resubmit_.push_back(std::move(p));
    }
    return;
  }
  Pending p = std::move(answered.front());
  const std::string text = std::string(r.rest());
  if (!p.msg.imap_date.empty() && year_of(p.msg.imap_date) < 1970) {
    // Servers that take no date before 1970 (Cyrus, Courier) store the message without one.
    p.msg.imap_date.clear();
    p.awaiting_continuation = false;
    resubmit_.push_back(std::move(p));
    return;
  }
  if (!p.rewritten && (r.status() == "NO" || r.status() == "BAD")) {
    // A server that refuses obsolete header syntax takes the message in current syntax.
    std::string fixed = without_obsolete_fields(p.msg.bytes);
    if (!fixed.empty()) {
      p.rewritten = true;
      p.msg.bytes = std::move(fixed);
      p.key = key_of_message(p.msg.bytes);
      p.awaiting_continuation = false;
      resubmit_.push_back(std::move(p));
      return;
    }
  }
  if (r.status() == "NO" && retryable(text) && ++p.attempts < kMaxAttempts) {
    std::this_thread::sleep_for(backoff(timeouts_, p.attempts));
    resubmit_.push_back(std::move(p));
    return;
  }
  refused(p, text.empty() ? "refused by the server" : text);
}

bool Uploader::pump_once() {
  flush_batch();  // nothing is waited for that has not gone out
  // An APPEND that awaits its go-ahead owns the line: whatever is written before its
  // literal would be taken as the message's bytes.
  auto awaiting = [&] {
    return std::any_of(inflight_.begin(), inflight_.end(), [](const Pending& x) { return x.awaiting_continuation; });
  };
  while (!resubmit_.empty() && !awaiting()) {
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
  while (!inflight_.empty() || !resubmit_.empty() || !batch_.empty())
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
    FolderReader reader;
    if (!reader.open(folder.mailbox_path, error)) {
      if (index + folder.count > job_.offset) out_.errors.push_back(error);
      index += folder.count;
      continue;
    }
    Destination dest;
    bool folder_ready = false;
    std::string_view stored_bytes;
    std::string from_line;
    while (reader.next(stored_bytes, from_line)) {
      const std::int64_t i = index++;
      // A message an earlier run reached is not sent again, but it still owns its copy
      // in the folder: a later message with the same key must not take that copy for its own.
      const bool earlier = i < job_.offset;
      auto done = [&] {
        if (earlier) return;
        progress_.finish(i);
        progress_.report();
      };
      if (!earlier && !job_.pause_file.empty()) {
        if (::access(job_.pause_file.c_str(), F_OK) == 0) {
          if (!drain()) return out_;
          progress_.report(true);
          wait_while_paused(job_.pause_file);
        }
      }
      if (!earlier) progress_.begin(i);
      if (!job_.dates.takes(stored_bytes)) {
        done();
        continue;
      }
      if (!folder_ready) {
        if (!with_line([&] { return resolve(folder, dest); })) return out_;
        if (!dest.failed && !with_line([&] { return load_folder(dest.target); })) return out_;
        folder_ready = true;
      }
      if (dest.failed) {  // told once, for the folder
        done();
        continue;
      }
      Pending p;
      p.index = i;
      p.target = dest.target;
      prepare_message(stored_bytes, from_line, job_.strip_attachments, p.msg);
      p.key = key_of_message(p.msg.bytes);
      p.id = p.msg.message_id.empty() ? 0 : id_key(p.msg.message_id);
      FolderState& f = folders_[dest.target];
      // A message in obsolete header syntax may be there in current syntax.
      const std::string current_syntax = without_obsolete_fields(p.msg.bytes);
      if (f.present.take(p.key) || (!current_syntax.empty() && f.present.take(key_of_message(current_syntax)))) {
        if (!earlier) ++out_.already_there;
        if (p.id) f.sent_ids.insert(p.id);
        done();
        continue;
      }
      if (job_.remove_duplicates && p.id) {
        if (f.sent_ids.count(p.id)) {
          if (!earlier) ++out_.skipped;
          done();
          continue;
        }
        // Counted at once, so a second copy later in the mailbox is left out even while
        // the first is still on its way.
        f.sent_ids.insert(p.id);
      }
      if (earlier) continue;  // sent or told by the earlier run
      if (!submit(std::move(p))) return out_;
    }
    if (!reader.error().empty() && index > job_.offset)
      out_.errors.push_back(reader.error() + ": " + folder.mailbox_path);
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

#include "operations/progress.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/json_text.h"
#include "operations/send_log.h"
#include "webshell/row_events.h"

namespace operations {

using common::json;

namespace {

constexpr std::string_view kProgressPrefix = "PROGRESS:";
constexpr std::string_view kItemPrefix = "ITEM:";
// Room for many lines per read: a folder's item lines come by the megabyte.
constexpr size_t kReaderBuffer = 256 << 10;

// Short texts compared in line, a word at a time: a record's keys and values, checked
// for every record (the library's call costs more than most of these comparisons).
template <typename Word>
Word load(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

bool same_bytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char *p = a.data(), *q = b.data();
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8)
      if (load<uint64_t>(p + i) != load<uint64_t>(q + i)) return false;
    return load<uint64_t>(p + n - 8) == load<uint64_t>(q + n - 8);
  }
  if (n >= 4) return load<uint32_t>(p) == load<uint32_t>(q) && load<uint32_t>(p + n - 4) == load<uint32_t>(q + n - 4);
  for (size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

// An optional sign, then one or more ASCII digits and nothing else, within 32 bits.
int32_t strict_i32_or_zero(std::string_view piece) {
  std::string_view digits = piece;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (const char c : digits)
    if (c < '0' || c > '9') return 0;
  int64_t value = 0;
  for (const char c : digits) {
    value = value * 10 + (c - '0');
    if (value > int64_t{INT32_MAX} + 1) return 0;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return 0;
  return static_cast<int32_t>(value);
}

// Runs `handle` on every line of the stream, decoded as UTF-8 with U+FFFD, until the end
// of the stream (or a read error). The stream is never closed before that.
template <typename Handle>
void for_each_line(platform::LineReader& reader, Handle handle) {
  for (;;) {
    auto line = reader.next_view();
    if (!line || !*line) return;
    handle(common::to_utf8_lossy(**line));
  }
}

// Turns a folder's records into rows of a shape. A member whose value (a string, number,
// true, false or null) has stayed the same over a run of records becomes fixed: the
// shape holds it and the rows leave it out, so the page reads it once per batch. A fixed
// member that changes is freed, and needs a run twice as long before it is fixed again,
// so values that come and go in a pattern do not make a new shape every few records.
class RowShaper {
 public:
  explicit RowShaper(std::string base) : base_(std::move(base)) {}

  // The shape of the record whose text and members these are, made anew when its keys
  // or its fixed values change; null for keys that cannot stand in a shape.
  std::shared_ptr<const webshell::RowShape> shape_for(std::string_view item,
                                                     const std::vector<common::JsonMember>& members) {
    bool rebuild = false;
    if (!same_keys(members)) {
      shape_.reset();
      previous_values_.clear();
      if (!std::all_of(members.begin(), members.end(), [](const auto& m) { return webshell::row_key(m.key); }))
        return nullptr;
      columns_.assign(members.size(), Column{});
      rebuild = true;
    } else {
      size_t f = 0;
      for (size_t i = 0; i < members.size(); ++i) {
        Column& c = columns_[i];
        const std::string_view value = members[i].value;
        // A fixed member's last value is the fixed one.
        const bool same = c.fixed ? same_bytes(value, shape_->fixed_values[f++])
                                  : primitive(value) && same_bytes(value, previous_values_[i]);
        c.run = same ? c.run + 1 : 1;
        if (c.fixed && !same) {
          c.fixed = false;
          c.fix_after = std::min(c.fix_after * 2, kLongestRun);
          rebuild = true;
        } else if (!c.fixed && same && c.run >= c.fix_after) {
          c.fixed = true;
          rebuild = true;
        }
      }
    }
    if (rebuild) {
      auto shape = std::make_shared<webshell::RowShape>();
      shape->base = base_;
      shape->key = "\"item\"";
      for (size_t i = 0; i < members.size(); ++i) {
        shape->record_keys.emplace_back(members[i].key);
        if (!columns_[i].fixed) continue;
        shape->fixed_at.push_back(i);
        shape->fixed_values.emplace_back(members[i].value);
      }
      shape_ = std::move(shape);
    }
    // The record is what the next one is compared with.
    previous_.assign(item);
    previous_values_.resize(members.size());
    for (size_t i = 0; i < members.size(); ++i)
      previous_values_[i] = std::string_view(previous_.data() + (members[i].value.data() - item.data()),
                                             members[i].value.size());
    return shape_;
  }

  // The record's row in the shape shape_for() gave: its values but the fixed ones.
  std::string row(const std::vector<common::JsonMember>& members, size_t size_hint) const {
    std::string row;
    row.reserve(size_hint);
    row += '[';
    bool first = true;
    for (size_t i = 0; i < members.size(); ++i) {
      if (columns_[i].fixed) continue;
      if (!first) row += ',';
      first = false;
      row += members[i].value;
    }
    row += ']';
    return row;
  }

 private:
  // Records a value must stay the same for before it is fixed, at first and at most.
  static constexpr size_t kFirstRun = 32;
  static constexpr size_t kLongestRun = size_t{1} << 20;

  struct Column {
    size_t run = 1;  // records in a row with this value, this one included
    size_t fix_after = kFirstRun;
    bool fixed = false;
  };

  static bool primitive(std::string_view value) { return !value.empty() && value[0] != '[' && value[0] != '{'; }

  bool same_keys(const std::vector<common::JsonMember>& members) const {
    if (!shape_ || shape_->record_keys.size() != members.size()) return false;
    for (size_t i = 0; i < members.size(); ++i)
      if (!same_bytes(shape_->record_keys[i], members[i].key)) return false;
    return true;
  }

  const std::string base_;
  std::shared_ptr<webshell::RowShape> shape_;
  std::vector<Column> columns_;
  std::string previous_;  // the last record's text
  std::vector<std::string_view> previous_values_;  // its values, within previous_
};

json progress_payload(const char* id_key, const std::string& id, const ProgressLine& p) {
  return json{{id_key, id}, {"current", p.current}, {"total", p.total}, {"message", p.message}};
}

void emit(webshell::App& app, const std::string& event, const json& payload) {
  // A failed emission drops this event only; the reader goes on.
  (void)app.emit(event, payload);
}

// Each reader gets a thread of its own rather than a worker of the runtime: its events
// are emitted as fast as the shell takes them, and a shell that is slow to take them
// holds this thread, never a worker.
template <typename Loop>
void spawn_reader(platform::UniqueFd fd, Loop loop) {
  auto reader = std::make_shared<platform::LineReader>(std::move(fd), kReaderBuffer);
  std::thread([reader, loop = std::move(loop)]() mutable { loop(*reader); }).detach();
}

}  // namespace

std::optional<ProgressLine> parse_progress_line(std::string_view line) {
  if (line.substr(0, kProgressPrefix.size()) != kProgressPrefix) return std::nullopt;
  std::string_view rest = line.substr(kProgressPrefix.size());
  std::vector<std::string_view> pieces;
  for (;;) {
    const size_t colon = rest.find(':');
    pieces.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (pieces.size() < 2) return std::nullopt;
  ProgressLine p;
  p.current = strict_i32_or_zero(pieces[0]);
  p.total = strict_i32_or_zero(pieces[1]);
  if (pieces.size() >= 3) p.message = std::string(pieces[2]);
  return p;
}

void read_convert_progress(webshell::App& app, platform::LineReader& reader,
                           const std::string& conversion_id) {
  for_each_line(reader, [&](const std::string& line) {
    if (auto p = parse_progress_line(line))
      emit(app, "convert-progress", progress_payload("conversionId", conversion_id, *p));
  });
}

void read_send_progress(webshell::App& app, platform::LineReader& reader,
                        const std::string& send_id, const std::filesystem::path& send_log_path) {
  for_each_line(reader, [&](const std::string& line) {
    auto p = parse_progress_line(line);
    if (!p) return;
    emit(app, "send-progress", progress_payload("sendId", send_id, *p));
    // A log that cannot be written is skipped; the next line tries again.
    (void)write_send_log(send_log_path, make_send_log_record(send_id, *p));
  });
}

void ItemTally::add(bool emitted) {
  ++count_;
  all_emitted_ = all_emitted_ && emitted;
}

void ItemTally::end() {
  {
    std::lock_guard lock(mutex_);
    ended_flag_ = true;
  }
  ended_.notify_all();
}

bool ItemTally::wait_for_end(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, limit, [&] { return ended_flag_; });
}

void read_extract_progress(webshell::App& app, platform::LineReader& reader,
                           const std::string& extraction_id, ItemTally* tally) {
  // Every item's payload starts the same way.
  const std::string id_json = common::dump_json(json(extraction_id));
  const std::string head = "{\"extractionId\":" + id_json + ",\"item\":";
  // Records of one set of keys go as rows of a shape.
  std::vector<common::JsonMember> members;
  RowShaper shaper("{\"extractionId\":" + id_json + "}");
  for (;;) {
    auto read = reader.next_view();
    if (!read || !*read) return;
    const std::string_view bytes = **read;
    // The engine writes records in the writer's own form, which is valid UTF-8: passed
    // on as they stand, one event per line as it arrives, nothing kept. Every other
    // line is decoded first (invalid UTF-8 as U+FFFD).
    if (bytes.substr(0, kItemPrefix.size()) == kItemPrefix &&
        common::is_canonical_json(bytes.substr(kItemPrefix.size()), members)) {
      const std::string_view item = bytes.substr(kItemPrefix.size());
      std::shared_ptr<const webshell::RowShape> shape;
      if (!members.empty()) shape = shaper.shape_for(item, members);
      if (shape) {
        const bool emitted =
            static_cast<bool>(app.emit_row("extract-item", shape, shaper.row(members, item.size())));
        if (tally) tally->add(emitted);
        continue;
      }
      std::string payload;
      payload.reserve(head.size() + item.size() + 1);
      payload.append(head).append(item) += '}';
      const bool emitted = static_cast<bool>(app.emit_text("extract-item", std::move(payload)));
      if (tally) tally->add(emitted);
      continue;
    }
    const std::string line = common::to_utf8_lossy(bytes);
    // Progress is tested first: a "PROGRESS:" line is never an item line.
    if (auto p = parse_progress_line(line)) {
      emit(app, "extract-progress", progress_payload("extractionId", extraction_id, *p));
      continue;
    }
    if (line.substr(0, kItemPrefix.size()) != kItemPrefix) continue;
    auto item = common::parse_json(std::string_view(line).substr(kItemPrefix.size()));
    if (!item) continue;
    const json payload{{"extractionId", extraction_id}, {"item", std::move(*item)}};
    const bool emitted = static_cast<bool>(app.emit("extract-item", payload));
    if (tally) tally->add(emitted);
  }
}

void spawn_convert_progress(webshell::App& app, platform::UniqueFd stderr_fd,
                            std::string conversion_id) {
  spawn_reader(std::move(stderr_fd), [&app, id = std::move(conversion_id)](platform::LineReader& r) {
    read_convert_progress(app, r, id);
  });
}

void spawn_send_progress(webshell::App& app, platform::UniqueFd stderr_fd, std::string send_id,
                         std::filesystem::path send_log_path) {
  spawn_reader(std::move(stderr_fd), [&app, id = std::move(send_id),
                                      log = std::move(send_log_path)](platform::LineReader& r) {
    read_send_progress(app, r, id, log);
  });
}

void spawn_extract_progress(webshell::App& app, platform::UniqueFd stderr_fd,
                            std::string extraction_id, std::shared_ptr<ItemTally> tally) {
  spawn_reader(std::move(stderr_fd), [&app, id = std::move(extraction_id),
                                      tally = std::move(tally)](platform::LineReader& r) {
    read_extract_progress(app, r, id, tally.get());
    if (tally) tally->end();
  });
}

}  // namespace operations

/*
 * Turns the state of a run into a JSON record and back, and keeps the records of many runs in one
 * file. run_key() gives a run's key, find() looks it up in the object that runs() returns, and
 * same_run() tells whether the record still fits the mailbox and options. Saving and removing load
 * the whole file, change one entry and write it back under one lock, so that runs working side by
 * side do not drop each other's entries.
 */
#include "convert/checkpoint.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "base/atomic_file.h"
#include "base/sha256.h"

namespace tamlo::convert {
namespace {

using nlohmann::json;

// load() files the single record of a first-layout file under this key. It cannot meet a key from
// run_key(), which is 16 hex digits.
constexpr const char* kFirstLayout = "first";

// The checkpoint folder locked while its file is read or written.
struct Lock {
  // The folder is locked because the checkpoint file itself may be missing or be unlinked by
  // remove(). flock() waits for other holders, closing the descriptor releases the lock, and
  // O_CLOEXEC keeps a started program from inheriting it.
  explicit Lock(const fs::path& dir) : fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd >= 0) ::flock(fd, LOCK_EX);
  }
  ~Lock() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

}  // namespace

// The progress fields are laid over the identity. A record from from_json() has the whole object
// as its identity, so fields unknown here survive being written back.
json CheckpointRecord::to_json() const {
  json cp = identity;
  cp["FolderIndex"] = position.folder;
  cp["InFolder"] = position.in_folder;
  cp["NextIndex"] = position.next_index;
  cp["LastOffset"] = position.last_offset;
  cp["Done"] = tally.done;
  cp["Converted"] = tally.converted;
  cp["Errors"] = tally.errors;
  cp["Warnings"] = tally.warnings;
  cp["JournalLength"] = journal_length;
  cp["Writer"] = writer;
  cp["Journal"] = journal;
  if (finished) cp["Finished"] = true;
  return cp;
}

// A missing field becomes zero, false or empty. The record must be an object, as value() throws on
// anything else.
CheckpointRecord CheckpointRecord::from_json(const json& cp) {
  CheckpointRecord r;
  r.identity = cp;
  if (cp.contains("Journal") && cp["Journal"].is_string()) r.journal = cp["Journal"].get<std::string>();
  r.journal_length = cp.value("JournalLength", std::uint64_t{0});
  r.finished = cp.value("Finished", false);
  r.position.folder = cp.value("FolderIndex", std::size_t{0});
  r.position.next_index = cp.value("NextIndex", std::int64_t{0});
  r.position.in_folder = cp.value("InFolder", false);
  r.position.last_offset = cp.value("LastOffset", std::uint64_t{0});
  r.tally.done = cp.value("Done", std::int64_t{0});
  r.tally.converted = cp.value("Converted", std::int64_t{0});
  if (cp.contains("Errors") && cp["Errors"].is_array())
    for (auto& e : cp["Errors"]) r.tally.errors.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  r.tally.warnings = cp.value("Warnings", std::int64_t{0});
  r.writer = cp.contains("Writer") ? cp["Writer"] : json();
  return r;
}

json run_identity(const std::string& mailbox, std::uint64_t size, std::int64_t mtime_ns, const std::string& format,
                  const std::string& out_dir, const std::string& message_id, json options) {
  // With "resume" left in, a resumed run would differ in its options from the run it continues,
  // and same_run() would refuse it. The options must be an object, as erase() by key throws
  // otherwise.
  options.erase("resume");
  return {{"Version", 1},
          {"Source", {{"Path", mailbox}, {"Size", size}, {"MTime", mtime_ns}}},
          {"Format", format},
          {"OutputDirectory", out_dir},
          {"MessageId", message_id},
          {"Options", options}};
}

// Only the keys of `identity` are walked, so progress fields in the record do not matter. A
// mailbox recorded with size 100 that has grown to 120 gives false.
bool same_run(const json& cp, const json& identity) {
  bool same = cp.is_object();
  if (!same) return false;
  for (auto& [k, v] : identity.items()) {
    if (k == "Version" || k == "OutputDirectory") continue;
    if (k == "Source") {
      same = same && cp.contains(k) && cp[k].is_object() && cp[k].value("Size", json()) == v["Size"] &&
             cp[k].value("MTime", json()) == v["MTime"];
      continue;
    }
    same = same && cp.contains(k) && cp[k] == v;
  }
  return same;
}

std::string same_file_text(const std::string& path) {
  std::error_code ec;
  return fs::weakly_canonical(fs::absolute(path, ec), ec).string();
}

std::string run_key(const std::string& mailbox, const std::string& format, const std::string& out_dir) {
  // No path contains a NUL, so it marks where the mailbox ends: "ab" with "c" and "a" with "bc"
  // would otherwise join to the same text. Eight digest bytes give the 16 digits, a byte 0xA3
  // becoming "a3".
  const std::string d = sha256(same_file_text(mailbox) + '\0' + format, same_file_text(out_dir));
  static const char* kHex = "0123456789abcdef";
  std::string key;
  for (std::size_t i = 0; i < 8; ++i) {
    key += kHex[static_cast<unsigned char>(d[i]) >> 4];
    key += kHex[static_cast<unsigned char>(d[i]) & 15];
  }
  return key;
}

fs::path unfinished_mark(const std::string& out_dir, const std::string& key) {
  return fs::path(out_dir) / (".unfinished-conversion-" + key);
}

json CheckpointStore::runs() {
  Lock lock(path_.parent_path());
  return load();
}

bool CheckpointStore::save(const std::string& key, const CheckpointRecord& record, std::string& error) {
  Lock lock(path_.parent_path());
  json all = load();
  all[key] = record.to_json();
  return write(all, error);
}

void CheckpointStore::remove(const std::string& key) {
  Lock lock(path_.parent_path());
  json all = load();
  all.erase(key);
  std::string ignored;
  // The file goes away with its last record. A failure here is not reported to the caller.
  if (all.empty()) ::unlink(path_.c_str());
  else write(all, ignored);
}

fs::path CheckpointStore::journal_for(const std::string& key) const {
  fs::path j = path_;
  // For x_checkpoint.json and the key 0123456789abcdef this gives
  // x_checkpoint.0123456789abcdef.journal, and for the first layout x_checkpoint.journal.
  j.replace_extension(key == kFirstLayout ? ".journal" : "." + key + ".journal");
  return j;
}

std::string CheckpointStore::find(const json& runs, const std::string& key, const std::string& mailbox,
                                  const std::string& format, const std::string& out_dir) {
  if (runs.contains(key)) return key;
  if (runs.contains(kFirstLayout)) {
    const json& old = runs[kFirstLayout];
    if (old.value("Format", "") == format && old.value("OutputDirectory", "") == out_dir && old.contains("Source") &&
        old["Source"].value("Path", "") == mailbox)
      return kFirstLayout;
  }
  return {};
}

// The pointers lead into `runs`, which must outlive them and stay unchanged meanwhile.
std::vector<const json*> CheckpointStore::runs_of(const json& runs, const std::string& mailbox) {
  const std::string box = same_file_text(mailbox);
  std::vector<const json*> mine;
  for (auto& [key, record] : runs.items()) {
    if (!record.is_object() || !record.contains("Source") || !record["Source"].is_object()) continue;
    if (same_file_text(record["Source"].value("Path", "")) == box) mine.push_back(&record);
  }
  return mine;
}

// Callers hold the Lock. Parsing without exceptions makes a missing, empty or broken file read as
// no runs at all.
json CheckpointStore::load() {
  std::ifstream in(path_, std::ios::binary);
  json cp = json::parse(in, nullptr, false);
  if (!cp.is_object()) return json::object();
  if (cp.contains("Runs") && cp["Runs"].is_object()) return cp["Runs"];
  if (cp.contains("Source")) return json{{kFirstLayout, cp}};
  return json::object();
}

// The file is written in the layout with Runs whatever was read, so the first save turns a
// first-layout file into it.
bool CheckpointStore::write(const json& all, std::string& error) {
  if (const int e = replace_file(path_, json{{"Version", 2}, {"Runs", all}}.dump())) {
    error = "Cannot write the checkpoint: " + path_.string() + ": " + std::strerror(e);
    return false;
  }
  return true;
}

}  // namespace tamlo::convert

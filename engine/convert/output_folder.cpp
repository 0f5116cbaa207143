#include "convert/output_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gmime/gmime.h>

#include "base/atomic_file.h"
#include "base/fd_write.h"
#include "mail/mime_summary.h"
#include "convert/safe_names.h"

namespace tamlo::convert {
namespace {

// The key of a name on file systems that ignore case (NTFS, exFAT, vfat):
// ASCII and, through GLib, any other letter folded.
std::uint64_t folded_key(std::string_view key) {
  // ASCII folds to its lower case, as GLib folds it.
  if (std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string lower(key);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return std::hash<std::string_view>{}(lower);
  }
  gchar* f = g_utf8_casefold(key.data(), static_cast<gssize>(key.size()));
  const std::uint64_t h = std::hash<std::string_view>{}(f ? std::string_view(f) : key);
  g_free(f);
  return h;
}

// The folder `rel` below `root`, every level opened without following a link,
// so nothing written through it can land outside `root`. -1 with errno set.
int open_beneath(int root, const fs::path& rel) {
  if (rel.has_root_path()) {
    errno = EACCES;
    return -1;
  }
  int fd = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const fs::path& part : rel) {
    if (fd < 0) break;
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    int next = -1;
    if (name == "..") errno = EACCES;
    else next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int e = errno;
    ::close(fd);
    fd = next;
    errno = e;
  }
  return fd;
}

// A file's own name: not empty, not "." or "..".
bool plain_name(const fs::path& relative) {
  const std::string name = relative.filename().string();
  return !name.empty() && name != "." && name != "..";
}

// Names taken after a link or rename fails on an existing file, before the run gives up.
constexpr int kRenameTries = 1000;
// Names whose next free number is kept at most (memory stays bounded on any mailbox).
constexpr std::size_t kMaxCounters = 1u << 16;

}  // namespace

OutputFolder::OutputFolder(fs::path output_dir, const ConvertOptions& options)
    : output_dir_(std::move(output_dir)), options_(options), spool_(std::tmpfile()) {}

OutputFolder::~OutputFolder() {
  queue_.reset();  // its workers end before the folders they write into close
  if (journal_fd_ >= 0) ::close(journal_fd_);
  if (root_fd_ >= 0) ::close(root_fd_);
  if (spool_) std::fclose(spool_);
}

std::string OutputFolder::io_error(const std::string& what, const fs::path& path, int err) {
  output_failed_ = true;
  return what + ": " + path.string() + ": " + std::strerror(err);
}

void OutputFolder::add_converted(const std::string& relative) {
  ++converted_count_;
  last_committed_ = relative;
  if (spool_) {
    if (std::fputs(relative.c_str(), spool_) < 0 || std::fputc('\n', spool_) < 0) spool_failed_ = true;
  } else {
    spool_memory_.push_back(relative);
  }
}

bool OutputFolder::for_each_converted(const std::function<void(std::string_view)>& f) {
  if (!spool_) {
    for (const std::string& name : spool_memory_) f(name);
    return true;
  }
  if (spool_failed_ || std::fflush(spool_) != 0 || std::fseek(spool_, 0, SEEK_SET) != 0) return false;
  char* line = nullptr;
  std::size_t capacity = 0;
  ssize_t n;
  while ((n = ::getline(&line, &capacity, spool_)) > 0) {
    std::string_view name(line, static_cast<std::size_t>(n));
    if (name.back() == '\n') name.remove_suffix(1);
    f(name);
  }
  std::free(line);
  std::fseek(spool_, 0, SEEK_END);
  return true;
}

bool OutputFolder::start_journal(const fs::path& path, std::string& error) {
  journal_path_ = path;
  journal_fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (journal_fd_ < 0) {
    error = "Cannot write the checkpoint: " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  journal_length_ = 0;
  return true;
}

bool OutputFolder::resume_journal(const fs::path& path, std::uint64_t length, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  auto split = [](std::string_view line) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (true) {
      std::size_t tab = line.find('\t', pos);
      parts.emplace_back(line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos));
      if (tab == std::string_view::npos) break;
      pos = tab + 1;
    }
    return parts;
  };
  // Read line by line: the journal of a long run is large. Names stay reserved
  // only while no file holds them (an existing file is never chosen again anyway).
  std::uint64_t pos = 0;
  std::string text;
  std::vector<std::string> linked_later;  // F lines after the checkpoint
  std::unordered_set<std::string> not_ours;
  // An F before the checkpoint that a U cancels linked nothing (the file, if any,
  // came from the W that followed). U lines are rare: one pass finds them first.
  std::unordered_set<std::string> unlinked;
  // Renames after the checkpoint are undone first: the temporary file they took
  // away is what the checkpoint knew (a stream file goes on in it).
  std::vector<std::pair<std::string, std::string>> renamed_later;
  std::unordered_set<std::string> failed_later;  // renames that did not happen (U)
  std::string last_written;  // the last file a W line gave back
  for (std::uint64_t at = 0; std::getline(in, text);) {
    at += text.size() + 1;
    if (text.starts_with("U\t")) (at <= length ? unlinked : failed_later).insert(text.substr(2));
    if (at > length && text.starts_with("C\t")) {
      auto parts = split(text);
      if (parts.size() == 3) renamed_later.emplace_back(parts[1], parts[2]);
    }
  }
  for (auto it = renamed_later.rbegin(); it != renamed_later.rend(); ++it) {
    const fs::path temp = it->first, final_path = it->second;
    if (!plain_name(temp) || !plain_name(final_path) || temp.parent_path() != final_path.parent_path()) continue;
    if (failed_later.count(it->second) || exists_rel(temp) || !exists_rel(final_path)) continue;
    const int d = dir_fd(temp.parent_path());
    if (d >= 0) ::renameat(d, final_path.filename().c_str(), d, temp.filename().c_str());
  }
  in.clear();
  in.seekg(0);
  while (std::getline(in, text)) {
    const std::uint64_t line_end = pos + text.size();  // where its '\n' stands
    const bool kept = line_end < length;
    pos = line_end + 1;
    auto parts = split(text);
    // Names the run had chosen by the checkpoint stay its own, in any case.
    if (kept && parts.size() >= 2 && parts[0] != "U") {
      folded_.insert(folded_key(parts.back()));
      for (fs::path dir = fs::path(parts.back()).parent_path(); !dir.empty(); dir = dir.parent_path())
        folded_dirs_.emplace(folded_key(dir.string()), dir.string());
    }
    if (parts.size() == 2 && parts[0] == "X") {
      if (kept) deferred_.push_back(parts[1]);
    } else if (parts.size() == 2 && parts[0] == "P") {
      // A placeholder made after the checkpoint: it, or the file renamed onto it, goes.
      if (!kept) linked_later.push_back(parts[1]);
    } else if (parts.size() == 2 && parts[0] == "R") {
      if (kept && !exists_rel(parts[1])) reserved_.emplace(parts[1], std::string());
    } else if (parts.size() == 2 && parts[0] == "F") {
      if (!kept) {
        linked_later.push_back(parts[1]);
      } else if (!unlinked.count(parts[1]) && exists_rel(parts[1])) {
        add_converted(parts[1]);
      }
    } else if (parts.size() == 2 && parts[0] == "U") {
      if (!kept) not_ours.insert(parts[1]);
    } else if (parts.size() == 3 && parts[0] == "W") {
      if (kept) {
        // A writer may stage one file in two temporary files in turn (a PDF's pages,
        // then the PDF with its attachments): the file is still one.
        if (exists_rel(parts[2])) {
          if (parts[2] != last_written) add_converted(parts[2]);
          last_written = parts[2];
        } else {
          reserved_.emplace(parts[2], std::string());
        }
      } else if (exists_rel(parts[1])) {
        unlink_rel(parts[1]);
      } else {
        unlink_rel(parts[2]);
      }
    }
  }
  if (pos < length) {
    error = "The checkpoint's journal is shorter than recorded";
    return false;
  }
  for (const std::string& name : linked_later)
    if (!not_ours.count(name)) unlink_rel(name);
  journal_path_ = path;
  journal_fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (journal_fd_ < 0 || ::ftruncate(journal_fd_, static_cast<off_t>(length)) != 0 ||
      ::lseek(journal_fd_, 0, SEEK_END) < 0) {
    error = "Cannot write the checkpoint: " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  journal_length_ = length;
  return true;
}

void OutputFolder::remove_file(const fs::path& relative) {
  if (!deferring_) return unlink_rel(relative);
  std::string ignored;
  journal("X\t" + relative.string(), true, ignored);
  deferred_.push_back(relative.string());
}

void OutputFolder::remove_deferred() {
  for (const std::string& name : deferred_) unlink_rel(name);
  deferred_.clear();
}

void OutputFolder::remove_journal() {
  if (journal_fd_ >= 0) ::close(journal_fd_);
  journal_fd_ = -1;
  if (!journal_path_.empty()) ::unlink(journal_path_.c_str());
}

bool OutputFolder::journal(const std::string& line, bool now, std::string& error) {
  journal_pending_ += line;
  journal_pending_ += '\n';
  return !now || flush_journal(error);
}

bool OutputFolder::flush_journal(std::string& error) {
  if (journal_fd_ < 0 || journal_pending_.empty()) return true;
  std::string_view rest = journal_pending_;
  if (write_fully(journal_fd_, rest)) {
    error = io_error("Cannot write the checkpoint", journal_path_, errno);
    return false;
  }
  journal_length_ += journal_pending_.size();
  journal_pending_.clear();
  return true;
}

std::string OutputFolder::message_stem(const MessageView& message) const {
  return convert::message_stem(message.date_iso, message.subject);
}

std::string OutputFolder::safe_component(std::string_view text, std::string_view fallback) const {
  return convert::safe_component(text, fallback);
}

namespace {

constexpr std::size_t kFilterWords = (1u << 25) / 64;

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Three bits of one word per key: one cache line to look at, not three.
std::uint64_t word_bits(std::uint64_t h) {
  return (1ull << ((h >> 40) & 63)) | (1ull << ((h >> 46) & 63)) | (1ull << ((h >> 52) & 63));
}

}  // namespace

void NameFilter::add(std::string_view key) {
  // calloc: zero pages from the system, touched only where names fall.
  if (!bits_) bits_.reset(static_cast<std::uint64_t*>(std::calloc(kFilterWords, sizeof(std::uint64_t))));
  if (!bits_) {
    added_ = true;  // no memory: every name is looked at on disk
    return;
  }
  const std::uint64_t h = mix(std::hash<std::string_view>{}(key));
  bits_[h % kFilterWords] |= word_bits(h);
}

bool NameFilter::maybe(std::string_view key) const {
  if (!bits_) return added_;
  const std::uint64_t h = mix(std::hash<std::string_view>{}(key));
  const std::uint64_t want = word_bits(h);
  return (bits_[h % kFilterWords] & want) == want;
}

fs::path OutputFolder::real_dir(const fs::path& dir) {
  if (dir.empty()) return dir;
  const std::string wanted = dir.string();
  if (auto it = real_dirs_.find(wanted); it != real_dirs_.end()) return it->second;
  const fs::path parent = real_dir(dir.parent_path());
  const std::string base = dir.filename().string();
  fs::path chosen = parent / base;
  // A link, a file or anything else that is no folder of its own under the
  // name is passed over as a taken name is: the next number is tried.
  if (auto handle = dir_handle(parent)) {
    for (int n = 1; n <= kRenameTries; ++n) {
      const std::string name = n == 1 ? base : base + " (" + std::to_string(n) + ")";
      const fs::path rel = parent / name;
      if (reserved_.count(rel.string())) continue;
      // A folder of this run whose name differs only in case is the same folder where case is ignored.
      if (auto twin = folded_dirs_.find(folded_key(rel.string())); twin != folded_dirs_.end() && twin->second != rel)
        continue;
      const bool made = ::mkdirat(handle->fd, name.c_str(), 0755) == 0;
      const int fd = ::openat(handle->fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        if (made && fresh_dirs_.count(parent.string())) names_.add(rel.string());
        chosen = rel;
        break;
      }
      if (errno != ELOOP && errno != ENOTDIR) break;  // the write reports it with its own text
    }
  }
  real_dirs_.emplace(wanted, chosen);
  folded_dirs_.emplace(folded_key(chosen.string()), chosen.string());
  return chosen;
}

void OutputFolder::learn_names(const fs::path& dir) {
  // One listing: from then on a name the filter has never seen is free without a
  // look at the disk (a lookup of a new name is slow and holds the folder's lock).
  auto handle = dir_handle(dir);
  if (!handle) return;
  const int fd = ::openat(handle->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) ::close(fd);
    return;
  }
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names_.add((dir / e->d_name).string());
    errno = 0;
  }
  const bool whole = errno == 0;
  ::closedir(d);
  if (whole) fresh_dirs_.insert(dir.string());
}

bool OutputFolder::taken(const fs::path& dir, const std::string& name, const std::string& key, bool known) {
  if (reserved_.count(key)) return true;
  // A name of this run that differs only in case is the same file where case is ignored.
  if (folded_.count(folded_key(key))) return true;
  if (known && !names_.maybe(key)) return false;
  struct stat st {};
  const int d = dir_fd(dir);
  if (d < 0) return errno != ENOENT;
  return ::fstatat(d, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

fs::path OutputFolder::unique_path(const fs::path& dir, std::string_view stem, std::string_view extension) {
  const fs::path real = real_dir(dir);
  const std::string dir_key = real.string();
  if (made_dirs_.insert(dir_key).second) learn_names(real);
  const bool known = fresh_dirs_.count(dir_key) > 0;
  // Numbers below the one kept for this folder, stem and extension were all
  // taken when last tried: the search goes on from there, so each number is
  // tried about once per run whatever the repetition of names.
  std::string base = dir_key;
  base += '\0';
  base.append(stem);
  base += '\0';
  base.append(extension);
  auto counter = next_number_.find(base);
  std::uint64_t n = counter == next_number_.end() ? 1 : counter->second;
  std::string name, key;
  for (;; ++n) {
    name.assign(stem);
    if (n > 1) name += " (" + std::to_string(n) + ")";
    name += extension;
    key = (real / name).string();
    if (!taken(real, name, key, known)) break;
  }
  // Only names that met a taken one are kept: most names are used once. Names
  // carry their date, so old ones rarely come back: the table starts over when
  // full, and a name met again after that finds its number with one pass.
  if (counter != next_number_.end()) {
    counter->second = n + 1;
  } else if (n > 1) {
    if (next_number_.size() >= kMaxCounters) next_number_.clear();
    next_number_.emplace(base, n + 1);
  }
  if (known) names_.add(key);
  folded_.insert(folded_key(key));
  reserved_.emplace(key, std::move(base));
  std::string ignored;
  journal("R\t" + key, false, ignored);
  return real / name;
}

fs::path OutputFolder::renamed(const fs::path& taken_path) {
  // The same folder, stem and extension as the name someone else took; its folder
  // is looked at on disk from now on.
  const std::string key = taken_path.string();
  std::string base;
  if (auto it = reserved_.find(key); it != reserved_.end()) {
    base = std::move(it->second);
    reserved_.erase(it);
  }
  const fs::path dir = taken_path.parent_path();
  fresh_dirs_.erase(dir.string());
  std::string stem = taken_path.stem().string(), extension = taken_path.extension().string();
  if (std::size_t a = base.find('\0'), b = base.rfind('\0'); a != std::string::npos && b > a) {
    stem = base.substr(a + 1, b - a - 1);
    extension = base.substr(b + 1);
  }
  return unique_path(dir, stem, extension);
}

bool OutputFolder::exists_rel(const fs::path& relative) {
  const int d = dir_fd(relative.parent_path());
  if (d < 0) return errno != ENOENT;
  struct stat st {};
  return ::fstatat(d, relative.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

void OutputFolder::unlink_rel(const fs::path& relative) {
  if (!plain_name(relative)) return;
  const int d = dir_fd(relative.parent_path());
  if (d >= 0) ::unlinkat(d, relative.filename().c_str(), 0);
}

int OutputFolder::open_existing(const fs::path& relative, int flags) {
  if (!plain_name(relative)) {
    errno = EACCES;
    return -1;
  }
  const int d = dir_fd(relative.parent_path());
  if (d < 0) return -1;
  return ::openat(d, relative.filename().c_str(), (flags & ~O_CREAT) | O_NOFOLLOW | O_CLOEXEC);
}

bool OutputFolder::write_all(int fd, std::string_view bytes, std::string& error) {
  if (const int e = write_fully(fd, bytes)) {
    error = std::strerror(e);
    return false;
  }
  return true;
}

int OutputFolder::open_temp(const fs::path& final_path, fs::path& temp, std::string& error) {
  auto dir = dir_handle(final_path.parent_path());
  if (!dir) {
    error = io_error("Cannot write", output_dir_ / final_path, errno);
    return -1;
  }
  // A hidden name beside the final one, so the rename stays in one folder; names
  // that exist already (another run's leftovers, anyone's files) are passed over.
  std::string name;
  for (int n = 0;; ++n) {
    name = "." + final_path.filename().string() + (n ? "." + std::to_string(n) : "") + ".part";
    struct stat st {};
    if (::fstatat(dir->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) break;
  }
  temp = final_path.parent_path() / name;
  if (!journal("W\t" + temp.string() + "\t" + final_path.string(), true, error)) return -1;
  int fd = ::openat(dir->fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) error = io_error("Cannot write", output_dir_ / temp, errno);
  return fd;
}

bool OutputFolder::commit_temp(const fs::path& temp, const fs::path& final_path, std::string& error) {
  if (!settle(error)) {
    unlink_rel(temp);
    return false;
  }
  auto dir = dir_handle(final_path.parent_path());
  fs::path target = final_path;
  int rc = -1, e = errno;
  for (int tries = 0; dir && tries < kRenameTries; ++tries) {
    const std::string moved = "C\t" + temp.string() + "\t" + target.string();
    if (!journal(moved, true, error)) break;
    rc = rename_no_replace(dir->fd, temp.filename().c_str(), target.filename().c_str());
    e = errno;
    if (rc != 0 && e == ENOTSUP) {
      // Neither RENAME_NOREPLACE nor links: the final name is first taken by a
      // placeholder, noted so that a resume knows it as this run's own.
      if (!journal("P\t" + target.string(), true, error)) break;
      rc = rename_onto_placeholder(dir->fd, temp.filename().c_str(), target.filename().c_str());
      e = errno;
    }
    if (rc != 0) {
      std::string ignored;
      journal("U\t" + target.string(), true, ignored);
    }
    if (rc == 0 || e != EEXIST) break;
    // Someone else's file appeared under the name meanwhile: the next one.
    target = renamed(target);
    if (!journal("W\t" + temp.string() + "\t" + target.string(), true, error)) break;
  }
  if (rc != 0) {
    if (dir) ::unlinkat(dir->fd, temp.filename().c_str(), 0);
    error = io_error("Cannot write", output_dir_ / target, e);
    return false;
  }
  reserved_.erase(target.string());
  add_converted(target.string());
  return true;
}

std::shared_ptr<const DirHandle> OutputFolder::dir_handle(const fs::path& dir) {
  std::string key = dir.string();
  for (std::size_t i = 0; i < dirs_.size(); ++i) {
    if (!dirs_[i].second || dirs_[i].first != key) continue;
    std::rotate(dirs_.begin(), dirs_.begin() + static_cast<std::ptrdiff_t>(i),
                dirs_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return dirs_[0].second;
  }
  if (root_fd_ < 0) root_fd_ = ::open(output_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int fd = root_fd_ >= 0 ? open_beneath(root_fd_, dir) : -1;
  if (fd < 0) return nullptr;  // errno from the open
  std::rotate(dirs_.begin(), dirs_.end() - 1, dirs_.end());
  dirs_[0] = {std::move(key), std::make_shared<const DirHandle>(fd)};
  return dirs_[0].second;
}

bool OutputFolder::commit_unnamed(const fs::path& final_path, const Fill& fill, std::string& error,
                                  bool& unsupported) {
  // Any failure before the link falls back to the temporary name, which reports
  // real errors (no space, no permission) with its own texts.
  const auto handle = dir_handle(final_path.parent_path());
  if (!handle) {
    unsupported = true;
    return false;
  }
  const int dir = handle->fd;
  const int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    unsupported = true;
    return false;
  }
  std::string why;
  if (!fill(fd, why)) {
    ::close(fd);  // the unnamed file goes with its descriptor
    output_failed_ = true;
    error = "Cannot write: " + (output_dir_ / final_path).string() + ": " + why;
    return false;
  }
  fs::path target = final_path;
  std::string key = target.string();
  if (!journal("F\t" + key, true, error)) {
    ::close(fd);
    return false;
  }
  int rc = -1, link_errno = 0;
  for (int tries = 0; tries < kRenameTries; ++tries) {
    const std::string name = target.filename().string();
    rc = link_unnamed(fd, dir, name.c_str(), link_by_proc_);
    link_errno = errno;
    if (rc == 0) break;
    std::string ignored;
    journal("U\t" + key, true, ignored);
    if (link_errno != EEXIST) break;
    // Someone else's file appeared under the name meanwhile: the next one.
    target = renamed(target);
    key = target.string();
    if (!journal("F\t" + key, true, error)) {
      ::close(fd);
      return false;
    }
  }
  const fs::path abs = output_dir_ / target;
  if (rc != 0) {
    ::close(fd);
    if (link_errno == EEXIST) {
      std::string ignored;
      journal("U\t" + key, true, ignored);
      error = io_error("Cannot write", abs, link_errno);
      return false;
    }
    unsupported = true;  // no /proc, or a file system that cannot link: the rename way
    return false;
  }
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlinkat(dir, target.filename().c_str(), 0);
    std::string ignored;
    journal("U\t" + key, true, ignored);
    error = io_error("Cannot write", abs, e);
    return false;
  }
  reserved_.erase(key);
  add_converted(key);
  unnamed_proven_ = true;
  return true;
}

bool OutputFolder::commit_with(const fs::path& final_path, const Fill& fill, std::string& error) {
  // Queued message files first, so files are listed in the order they were asked for.
  if (!settle(error)) return false;
  return commit_now(final_path, fill, error);
}

bool OutputFolder::commit_now(const fs::path& final_path, const Fill& fill, std::string& error) {
  if (unnamed_files_) {
    bool unsupported = false;
    if (commit_unnamed(final_path, fill, error, unsupported)) return true;
    if (!unsupported) return false;
    unnamed_files_ = false;
  }
  fs::path temp;
  int fd = open_temp(final_path, temp, error);
  if (fd < 0) return false;
  std::string why;
  bool ok = fill(fd, why);
  if (::close(fd) != 0 && ok) {
    ok = false;
    why = std::strerror(errno);
  }
  if (!ok) {
    unlink_rel(temp);
    output_failed_ = true;
    error = "Cannot write: " + (output_dir_ / final_path).string() + ": " + why;
    return false;
  }
  return commit_temp(temp, final_path, error);
}

bool OutputFolder::commit_file(const fs::path& final_path, std::string_view bytes, std::string& error) {
  return commit_with(final_path, [bytes](int fd, std::string& why) { return write_all(fd, bytes, why); }, error);
}

namespace {

// Message files up to this size go to the workers, in batches of this many jobs or bytes.
constexpr std::size_t kQueuedFileMax = 1u << 20;
constexpr std::size_t kStageJobs = 64;
constexpr std::size_t kStageBytes = 4u << 20;

unsigned file_writers() {
  if (const char* v = std::getenv("TAMLO_FILE_WRITERS"); v && *v) return static_cast<unsigned>(std::atoi(v));
  return 2;
}

}  // namespace

bool OutputFolder::commit_message_file(const fs::path& final_path, std::string_view bytes, std::string& error) {
  const std::uint64_t group = new_group();
  if (!queue_later(final_path, bytes, nullptr, group, error)) {
    forget_group(group);
    return false;
  }
  return true;
}

void OutputFolder::forget_group(std::uint64_t group) {
  if (!forgotten_.insert(group).second) return;
  if (group == last_lost_ && lost_ > 0) --lost_;
}

void OutputFolder::lose(std::uint64_t group) {
  // Jobs come back in submission order, a message's files one after the other.
  if (group == last_lost_) return;
  last_lost_ = group;
  if (!forgotten_.count(group)) ++lost_;
}

bool OutputFolder::commit_later(const fs::path& final_path, std::string& bytes, std::uint64_t group,
                                std::string& error) {
  if (!queue_later(final_path, bytes, &bytes, group, error)) {
    forget_group(group);
    return false;
  }
  return true;
}

bool OutputFolder::queue_later(const fs::path& final_path, std::string_view bytes, std::string* owner,
                               std::uint64_t group, std::string& error) {
  static const unsigned writers = file_writers();
  // The first file shows whether unnamed files and links work here at all.
  if (writers == 0 || !unnamed_proven_ || !unnamed_files_ || bytes.size() > kQueuedFileMax)
    return commit_file(final_path, bytes, error);
  // Finished jobs are taken back once a batch, not once a file: each look takes the queue's lock.
  if (staged_.empty() && !take_results(false, error)) return false;
  auto dir = dir_handle(final_path.parent_path());
  if (!dir) return commit_file(final_path, bytes, error);
  FileQueue::Job job;
  job.dir = std::move(dir);
  job.name = final_path.filename().string();
  job.key = final_path.string();
  if (owner) job.bytes = std::move(*owner);
  else job.bytes.assign(bytes);
  job.group = group;
  // Linked only once this line is in the journal (submit_staged writes it).
  std::string ignored;
  journal("F\t" + job.key, false, ignored);
  staged_bytes_ += job.bytes.size();
  staged_.push_back(std::move(job));
  if (!queue_) queue_ = std::make_unique<FileQueue>(writers, link_by_proc_);
  if (staged_.size() >= kStageJobs || staged_bytes_ >= kStageBytes) return submit_staged(error);
  return true;
}

bool OutputFolder::submit_staged(std::string& error) {
  if (staged_.empty()) return true;
  staged_bytes_ = 0;
  if (!flush_journal(error)) {
    for (const FileQueue::Job& job : staged_) lose(job.group);
    staged_.clear();
    if (queue_error_.empty()) queue_error_ = error;
    return false;
  }
  queue_->submit(staged_);
  return true;
}

bool OutputFolder::take_results(bool all, std::string& error) {
  if (queue_) {
    std::vector<FileQueue::Job> done = queue_->reap(all);
    for (FileQueue::Job& job : done) {
      using Outcome = FileQueue::Job::Outcome;
      std::string ignored;
      switch (job.outcome) {
        case Outcome::Linked:
          reserved_.erase(job.key);
          add_converted(job.key);
          break;
        case Outcome::Unsupported: {
          // Not linked: the journal says so, and the file is written the other way.
          journal("U\t" + job.key, true, ignored);
          unnamed_files_ = false;
          std::string why;
          const std::string_view bytes = job.bytes;
          if (!queue_error_.empty() ||
              !commit_now(job.key, [bytes](int fd, std::string& w) { return write_all(fd, bytes, w); }, why)) {
            lose(job.group);
            if (queue_error_.empty()) queue_error_ = why;
          }
          break;
        }
        case Outcome::Failed:
          if (job.link_failed) journal("U\t" + job.key, true, ignored);
          if (job.link_failed && job.error == EEXIST && queue_error_.empty()) {
            std::string why;
            if (!write_renamed(job, why)) {
              lose(job.group);
              queue_error_ = why;
            }
            break;
          }
          lose(job.group);
          if (queue_error_.empty()) queue_error_ = io_error("Cannot write", output_dir_ / job.key, job.error);
          break;
        case Outcome::Dropped:
        case Outcome::Pending:
          lose(job.group);
          break;
      }
    }
    // Groups before the last one back have no file left to come.
    if (!done.empty() && !forgotten_.empty())
      forgotten_.erase(forgotten_.begin(), forgotten_.lower_bound(done.back().group));
  }
  if (queue_error_.empty()) return true;
  output_failed_ = true;
  error = queue_error_;
  return false;
}

bool OutputFolder::write_renamed(const FileQueue::Job& job, std::string& error) {
  const fs::path again = renamed(job.key);
  const std::string_view bytes = job.bytes;
  return commit_now(again, [bytes](int fd, std::string& w) { return write_all(fd, bytes, w); }, error);
}

bool OutputFolder::settle(std::string& error) {
  if (!submit_staged(error)) {
    std::string ignored;
    take_results(true, ignored);
    return false;
  }
  return take_results(true, error);
}

std::vector<fs::path> OutputFolder::save_attachments(const MessageView& message, const fs::path& dir,
                                                     std::string_view stem, std::string& error) {
  std::vector<fs::path> out;
  if (message.attachments.empty()) return out;
  fs::path folder = dir / (std::string(stem) + "_attachments");
  for (std::size_t i = 0; i < message.attachments.size(); ++i) {
    const AttachmentView& a = message.attachments[i];
    auto [name, ext] = split_extension(convert::safe_component(a.file_name, fallback_attachment_name(a, i)));
    fs::path rel = unique_path(folder, name, ext);
    // Decoded straight into the file: a large attachment is never held whole.
    if (!commit_with(rel, [&a](int fd, std::string& why) { return a.write_to(fd, why); }, error)) {
      out.emplace_back();
      if (output_failed_) return out;
      continue;
    }
    out.emplace_back(last_committed_);  // another name when someone took this one meanwhile
  }
  return out;
}

std::string AttachmentView::bytes() const {
  AttachmentEntry entry;
  entry.object = object;
  entry.is_message = GMIME_IS_MESSAGE_PART(object);
  return attachment_bytes(entry);
}

bool AttachmentView::write_to(int fd, std::string& why) const {
  AttachmentEntry entry;
  entry.object = object;
  entry.is_message = GMIME_IS_MESSAGE_PART(object);
  return write_attachment(entry, fd, why);
}

}  // namespace tamlo::convert

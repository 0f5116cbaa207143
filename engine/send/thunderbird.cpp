/*
 * Appends messages to mbox files inside a Thunderbird profile. A profile is found first, either
 * the given folder or one picked from profiles.ini, and copy_to_thunderbird then holds its lock
 * for the whole copy. Each source folder maps to a target file, and each message passes through
 * the date filter, preparation, the Message-ID check, LF conversion and From quoting before it is
 * written. The message index runs across all folders and must advance even for folders that are
 * skipped or cannot be opened, because the resume offset is counted on it.
 */
#include "send/thunderbird.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "mail/from_quoting.h"
#include "mail/message.h"
#include "send/outgoing_message.h"

namespace tamlo {
namespace fs = std::filesystem;
namespace {

std::string home_dir() {
  // An empty HOME counts as unset and falls through to the password database.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return "";
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct IniSection {
  std::string name;
  std::map<std::string, std::string> values;
};

// A file that cannot be opened yields no sections, which the caller reports as a missing
// profiles.ini. Keys before the first section are dropped, a repeated key keeps its last value,
// and nothing is trimmed around '='.
std::vector<IniSection> read_ini(const std::string& path) {
  std::vector<IniSection> sections;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      auto close = line.find(']');
      sections.push_back({line.substr(1, close == std::string::npos ? std::string::npos : close - 1), {}});
    } else if (auto eq = line.find('='); eq != std::string::npos && !sections.empty()) {
      sections.back().values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return sections;
}

// Thunderbird's profile lock: `.parentlock` held with a write lock and the `lock` link
// naming the holder, as Thunderbird itself does on Linux. A live holder refuses us.
class ProfileLock {
 public:
  bool take(const std::string& profile, std::string& error) {
    parent_ = profile + "/.parentlock";
    link_ = profile + "/lock";
    fd_ = ::open(parent_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      error = "Cannot lock the Thunderbird profile: " + std::string(std::strerror(errno));
      return false;
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_SETLK does not wait: a conflicting lock fails at once. POSIX record locks go away when the
    // process closes any descriptor of the file, so nothing else here may open and close
    // .parentlock while the lock is held.
    if (::fcntl(fd_, F_SETLK, &fl) != 0) {
      error = "Thunderbird is running with this profile; close it and try again";
      return false;
    }
    char target[256];
    ssize_t n = ::readlink(link_.c_str(), target, sizeof target - 1);
    if (n > 0) {
      target[n] = '\0';
      const char* plus = std::strrchr(target, '+');
      const long pid = plus ? std::atol(plus + 1) : 0;
      if (pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) == 0) {
        error = "Thunderbird is running with this profile; close it and try again";
        return false;
      }
      ::unlink(link_.c_str());  // stale
    }
    const std::string me = "127.0.0.1:+" + std::to_string(::getpid());
    // A failed symlink is tolerated, as the record lock is already held; linked_ then keeps the
    // destructor from removing a link this object did not make.
    linked_ = ::symlink(me.c_str(), link_.c_str()) == 0;
    return true;
  }
  ~ProfileLock() {
    if (linked_) ::unlink(link_.c_str());
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  std::string parent_, link_;
  int fd_ = -1;
  bool linked_ = false;
};

// mboxrd: one '>' before every line matching ^>*From .
std::string mbox_escape(std::string_view lf) {
  std::string out;
  out.reserve(lf.size() + 64);
  mail::append_quoted(out, lf);
  return out;
}

// Drops a CR only when an LF follows it: "a\r\nb\rc" becomes "a\nb\rc".
std::string lf_only(const std::string& crlf) {
  std::string out;
  out.reserve(crlf.size());
  for (std::size_t i = 0; i < crlf.size(); ++i)
    if (!(crlf[i] == '\r' && i + 1 < crlf.size() && crlf[i + 1] == '\n')) out += crlf[i];
  return out;
}

std::string from_line_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "From - %a %b %e %H:%M:%S %Y\n", &tm);
  return buf;
}

// Message-IDs already in an mbox file.
std::set<std::string> ids_in(const std::string& path) {
  std::set<std::string> ids;
  FolderReader reader;
  std::string error, from_line;
  std::string_view stored;
  // A target that does not exist yet ends here with an empty set. Messages without a Message-ID
  // are not recorded, so they never match as duplicates.
  if (!reader.open(path, error)) return ids;
  while (reader.next(stored, from_line)) {
    std::string id = header_field(stored, "Message-ID");
    if (!id.empty()) ids.insert(std::move(id));
  }
  return ids;
}

}  // namespace

// Separators are replaced before leading dots and dashes are stripped: "../a/b" becomes ".._a_b"
// and then "_a_b". A name of dots alone ends up empty and becomes "Folder", so the result is never
// empty.
std::string safe_folder_file_name(const std::string& name) {
  std::string out;
  for (unsigned char c : name) out += (c < 0x20 || c == 0x7F || c == '/' || c == '\\') ? '_' : static_cast<char>(c);
  while (!out.empty() && (out[0] == '.' || out[0] == '-')) out.erase(0, 1);
  if (out.size() > 200) out.resize(200);
  if (out.empty()) out = "Folder";
  return out;
}

bool find_thunderbird_profile(const std::string& given, std::string& profile, std::string& error) {
  if (!given.empty()) {
    if (!is_dir(given)) {
      error = "Thunderbird profile not found: " + given;
      return false;
    }
    profile = given;
    return true;
  }
  const std::string base = home_dir() + "/.thunderbird";
  const std::string ini = base + "/profiles.ini";
  auto sections = read_ini(ini);
  if (sections.empty()) {
    error = "Thunderbird profile not found: no profiles.ini under " + base;
    return false;
  }
  auto resolve = [&](const std::string& path, bool relative) {
    return relative ? base + "/" + path : path;
  };
  std::string chosen;
  // The first Install section in file order that has a Default wins, and the Profile loop below
  // then passes over every section.
  for (const auto& s : sections)  // the profile of the newest installation comes first
    if (s.name.rfind("Install", 0) == 0 && s.values.count("Default")) {
      chosen = resolve(s.values.at("Default"), s.values.at("Default").front() != '/');
      break;
    }
  // Fallback when no Profile section is marked Default=1: the first one that has a Path.
  const IniSection* first = nullptr;
  for (const auto& s : sections) {
    if (!chosen.empty() || s.name.rfind("Profile", 0) != 0 || !s.values.count("Path")) continue;
    if (!first) first = &s;
    if (s.values.count("Default") && s.values.at("Default") == "1") {
      // A missing IsRelative counts as relative; only "0" makes the path stand as written.
      auto rel = s.values.find("IsRelative");
      chosen = resolve(s.values.at("Path"), rel == s.values.end() || rel->second != "0");
    }
  }
  if (chosen.empty() && first) {
    auto rel = first->values.find("IsRelative");
    chosen = resolve(first->values.at("Path"), rel == first->values.end() || rel->second != "0");
  }
  if (chosen.empty() || !is_dir(chosen)) {
    error = "Thunderbird profile not found under " + base;
    return false;
  }
  profile = chosen;
  return true;
}

SendOutcome copy_to_thunderbird(const SendJob& job, const std::string& profile) {
  SendOutcome out;
  ProgressTracker progress(job.offset, job.total, "Copying messages");
  progress.report(true);
  ProfileLock lock;
  if (!lock.take(profile, out.fatal)) return out;
  const std::string local = profile + "/Mail/Local Folders";
  std::error_code ec;
  fs::create_directories(local, ec);
  if (ec) {
    out.fatal = "Cannot create Local Folders: " + ec.message();
    return out;
  }

  std::map<std::string, std::set<std::string>> known;  // ids per target file, loaded once
  std::int64_t index = 0;
  for (const SourceFolder& folder : job.folders) {
    // Skips folders that lie wholly before the offset. With counts 10 and 5 and offset 12, the
    // first is skipped (10 <= 12) and the second is opened (15 > 12), where messages 10 and 11 are
    // read past one by one.
    if (index + folder.count <= job.offset) {
      index += folder.count;
      continue;
    }
    // <destination>[.sbd/<name>...]
    std::string target = local + "/" + safe_folder_file_name(job.destination.empty() ? "Inbox" : job.destination);
    if (job.preserve_structure)
      for (const auto& name : folder.names) {
        // For destination "Import" and names Work, 2023 the path grows to Import.sbd/Work and then
        // Import.sbd/Work.sbd/2023.
        fs::create_directories(target + ".sbd", ec);
        target += ".sbd/" + safe_folder_file_name(name);
      }
    const bool need_ids = job.remove_duplicates || job.offset > 0;
    // Without preserve_structure all folders share one target, so its ids are read once and then
    // kept current by the insert after each write. Duplicates are thus found across folders too.
    if (need_ids && !known.count(target)) known[target] = ids_in(target);

    int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      out.fatal = "Cannot write " + target + ": " + std::strerror(errno);
      return out;
    }
    // Thunderbird rebuilds a folder's summary when it is gone.
    ::unlink((target + ".msf").c_str());
    // A message starts after a blank line.
    struct stat st;
    bool need_blank = false;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      int rfd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
      char tail[2] = {0, 0};
      if (rfd >= 0) {
        ssize_t n = ::pread(rfd, tail, 2, st.st_size >= 2 ? st.st_size - 2 : 0);
        // A file ending in "x\n" needs one more newline before the next From_ line; one ending in
        // "\n\n" does not.
        need_blank = !(n == 2 && tail[0] == '\n' && tail[1] == '\n');
        if (n == 1 || (st.st_size == 1)) need_blank = tail[0] != '\n';
        ::close(rfd);
      }
    }

    FolderReader reader;
    std::string error;
    if (!reader.open(folder.mailbox_path, error)) {
      out.errors.push_back(error);
      // Keeps the indexes of later folders in step with the resume offset.
      index += folder.count;
      ::close(fd);
      continue;
    }
    std::string_view stored;
    std::string from_line;
    while (reader.next(stored, from_line)) {
      const std::int64_t i = index++;
      if (i < job.offset) continue;
      wait_while_paused(job.pause_file);
      progress.begin(i);
      if (!job.dates.takes(stored)) {
        // A message left out by date is finished as well; left open, it would hold current() at
        // its index.
        progress.finish(i);
        progress.report();
        continue;
      }
      OutgoingMessage msg;
      prepare_message(stored, from_line, job.strip_attachments, msg);
      auto& ids = known[target];
      // As i is at least the offset here, the second test below concerns only the message at the
      // offset itself, which an earlier run may have written without reporting it.
      const bool present = !msg.message_id.empty() && ids.count(msg.message_id);
      if (present && job.remove_duplicates) {
        ++out.skipped;
      } else if (!(present && job.offset > 0 && i < job.offset + 1)) {
        std::string text = need_blank ? "\n" : "";
        text += from_line_now();
        std::string body = mbox_escape(lf_only(msg.bytes));
        if (body.empty() || body.back() != '\n') body += '\n';
        text += body;
        text += '\n';
        // One write per message: a run killed between two leaves no half message.
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
          out.fatal = "Cannot write " + target + ": " + std::strerror(errno);
          ::close(fd);
          return out;
        }
        // The text just written ends with a blank line, so the next message can follow directly.
        need_blank = false;
        ++out.sent;
        if (!msg.message_id.empty()) ids.insert(msg.message_id);
      }
      progress.finish(i);
      progress.report();
    }
    // next() returns false both at the end and on failure; error() tells the two apart.
    if (!reader.error().empty()) out.errors.push_back(reader.error() + ": " + folder.mailbox_path);
    ::fsync(fd);
    ::close(fd);
    ::unlink((target + ".msf").c_str());
  }
  progress.report(true);
  return out;
}

}  // namespace tamlo

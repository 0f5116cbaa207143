#include "mail/folder_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <strings.h>
#include <utility>

#include "mail/mailbox_file.h"
#include "mail/mbox_scanner.h"

namespace tamlo {
namespace {

// Levels below the file. The reply nests two JSON levels per folder, and the
// program refuses nesting of 128 levels: 60 keeps the deepest array at 124.
constexpr int kMaxDepth = 60;

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && strncasecmp(s.data() + s.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

std::string root_display_name(const std::string& path) {
  std::string_view name = path;
  std::size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::size_t dot = name.find_last_of('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return name.empty() ? std::string("Mailbox") : std::string(name);
}

std::string sub_display_name(std::string_view name) {
  for (std::string_view ext : {".mbox", ".mbx", ".mbs"}) {
    if (ends_with_ci(name, ext) && name.size() > ext.size()) return std::string(name.substr(0, name.size() - ext.size()));
  }
  return std::string(name);
}

bool is_directory(const std::string& path, struct stat* out = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (out) *out = st;
  return true;
}

using SeenDirs = std::set<std::pair<dev_t, ino_t>>;

// The .sbd folder of the mailbox at `mailbox_path` when the walk may enter it:
// a folder, within the depth limit, and not met before (a link back into the tree).
bool enter_sbd(const std::string& mailbox_path, int depth, SeenDirs& seen, std::string& dir) {
  dir = mailbox_path + ".sbd";
  struct stat st {};
  if (depth >= kMaxDepth || !is_directory(dir, &st)) return false;
  return seen.insert({st.st_dev, st.st_ino}).second;
}

// Folder names in a .sbd folder: mailbox files and .sbd folders.
std::set<std::string> subfolder_names(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    if (ends_with_ci(name, ".sbd") && name.size() > 4 && is_directory(dir + "/" + name)) {
      names.insert(name.substr(0, name.size() - 4));
    } else if (is_subfolder_mailbox(dir, name)) {
      names.insert(name);
    }
  }
  ::closedir(d);
  return names;
}

// Children of the mailbox at `mailbox_path`, from "<mailbox_path>.sbd".
bool add_children(Folder& parent, const std::string& mailbox_path, int depth, SeenDirs& seen, std::string& error,
                  bool counts) {
  std::string dir;
  if (!enter_sbd(mailbox_path, depth, seen, dir)) return true;
  for (const std::string& name : subfolder_names(dir)) {
    Folder child;
    child.id = parent.id + "/" + escape_folder_name(name);
    child.display_name = sub_display_name(name);
    std::string path = dir + "/" + name;
    if (is_subfolder_mailbox(dir, name)) {
      child.mailbox_path = path;
      if (!(counts ? count_mailbox(path, child.count, error) : check_mailbox(path, error))) return false;
    }
    if (!add_children(child, path, depth + 1, seen, error, counts)) return false;
    parent.children.push_back(std::move(child));
  }
  std::stable_sort(parent.children.begin(), parent.children.end(), [](const Folder& a, const Folder& b) {
    int c = strcasecmp(a.display_name.c_str(), b.display_name.c_str());
    return c != 0 ? c < 0 : a.display_name < b.display_name;
  });
  return true;
}

// Looks for the folder `target` below the folder `id` (at `mailbox_path`), walking
// exactly as add_children does, so that an id resolves only in the one spelling
// explore lists and only where explore reaches (a link met a second time is not
// entered again).
bool find_below(const std::string& id, const std::string& mailbox_path, int depth, SeenDirs& seen,
                std::string_view target, std::string& found) {
  std::string dir;
  if (!enter_sbd(mailbox_path, depth, seen, dir)) return false;
  for (const std::string& name : subfolder_names(dir)) {
    std::string child_id = id + "/" + escape_folder_name(name);
    std::string path = dir + "/" + name;
    if (child_id == target) {
      found = is_subfolder_mailbox(dir, name) ? path : std::string();
      return true;
    }
    if (find_below(child_id, path, depth + 1, seen, target, found)) return true;
  }
  return false;
}

}  // namespace

std::string escape_folder_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F || c == '%' || c == '/' || c == '\\' || c == '"') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool is_subfolder_mailbox(const std::string& dir, const std::string& name) {
  if (name.empty() || name[0] == '.' || ends_with_ci(name, ".msf") || name.find('/') != std::string::npos) return false;
  std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char head[4096];
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n == 0) {
      ok = true;  // Thunderbird keeps empty folders as empty files
    } else if (n > 0) {
      std::string_view s(head, static_cast<std::size_t>(n));
      if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
      std::size_t k = s.find_first_not_of(" \t\r\n");
      ok = k == std::string_view::npos ? static_cast<std::size_t>(n) < sizeof head : s.substr(k).starts_with("From ");
    }
  }
  ::close(fd);
  return ok;
}

namespace {

// Counts the messages of `path` unless `count` is null; with `stop`, gives up
// (false, no error) once it is set.
bool read_mailbox(const std::string& path, std::int64_t* count, std::string& error, const std::atomic<bool>* stop) {
  MailboxFile file;
  if (!file.open(path, error)) return false;
  MboxScanner scanner(file.fd(), file.size(), false);
  MboxKind kind = scanner.start();
  if (count) *count = 0;
  if (kind == MboxKind::NotMbox) {
    error = scanner.error().empty() ? "Not an MBOX file: " + path : scanner.error() + ": " + path;
    return false;
  }
  if (kind == MboxKind::Empty || !count) return true;
  MessageSpan span;
  while (scanner.next(span)) {
    if (++*count % 4096 == 0 && stop && stop->load(std::memory_order_relaxed)) return false;
  }
  if (!scanner.error().empty()) {
    error = scanner.error() + ": " + path;
    return false;
  }
  return true;
}

}  // namespace

bool check_mailbox(const std::string& path, std::string& error) { return read_mailbox(path, nullptr, error, nullptr); }

bool count_mailbox(const std::string& path, std::int64_t& count, std::string& error, const std::atomic<bool>* stop) {
  return read_mailbox(path, &count, error, stop);
}

bool explore_tree(const std::string& root_path, Folder& root, std::string& error) {
  return explore_tree(root_path, root, error, true);
}

bool explore_tree(const std::string& root_path, Folder& root, std::string& error, bool counts) {
  root = Folder{};
  root.id = std::string(kRootFolderId);
  root.display_name = root_display_name(root_path);
  root.mailbox_path = root_path;
  if (!(counts ? count_mailbox(root_path, root.count, error) : check_mailbox(root_path, error))) return false;
  std::set<std::pair<dev_t, ino_t>> seen;
  return add_children(root, root_path, 0, seen, error, counts);
}

bool resolve_folder(const std::string& root_path, std::string_view folder_id, std::string& mailbox_path) {
  if (folder_id == kRootFolderId) {
    mailbox_path = root_path;
    return true;
  }
  if (!folder_id.starts_with(std::string(kRootFolderId) + "/")) return false;
  SeenDirs seen;
  return find_below(std::string(kRootFolderId), root_path, 0, seen, folder_id, mailbox_path);
}

}  // namespace tamlo

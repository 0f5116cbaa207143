/*
 * Reads the sign-in settings file, reduces it to known texts and acceptable endpoints, and keeps
 * the result for the life of the process. read_private_file decides whether the file may be used
 * and returns its bytes, read_provider_settings turns them into one entry per provider, and
 * provider_settings holds that in a static. Refused files and unusable values do not become errors
 * for the caller: they are absent from the answer.
 */
#include "signin/provider_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "common/json.h"
#include "platform/paths.h"

namespace signin {

namespace {

using common::json;

// Far more than a few client ids and addresses need.
constexpr off_t kMaxSettingsBytes = 64 * 1024;

void console(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// The whole file when it may hold secrets: a regular file of the user's own, not a link,
// neither readable nor writable by anyone else.
std::optional<std::string> read_private_file(const std::filesystem::path& file) {
  // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps a FIFO without a writer from
  // blocking the open. The checks below use the descriptor, not the path, so they judge the very
  // file that is read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // No file, or no folder for it, is the ordinary case and stays silent.
    if (errno != ENOENT && errno != ENOTDIR)
      console("Sign-in settings ignored: " + file.string() + " cannot be opened (" +
              (errno == ELOOP ? std::string("it is a link") : std::string(strerror(errno))) + ")");
    return std::nullopt;
  }
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    console("Sign-in settings ignored: " + file.string() + " is not a regular file");
  } else if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    // Mode 0640 ends up here, as 0640 & 077 is 040; 0600 gives 0 and passes.
    console("Sign-in settings ignored: " + file.string() +
            " may be read or changed by other users (it must be the user's own, mode 600)");
  } else if (st.st_size > kMaxSettingsBytes) {
    console("Sign-in settings ignored: " + file.string() + " is larger than 64 KiB");
  } else {
    std::string buf(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    // One read may return less than asked for. If the file has shrunk since fstat, the loop ends
    // early and the resize drops the unfilled zero bytes.
    while (got < buf.size()) {
      const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    buf.resize(got);
    text = std::move(buf);
  }
  ::close(fd);
  return text;
}

std::string text_at(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// https anywhere, http only to this machine (a local endpoint of one's own).
bool acceptable_endpoint(const std::string& url) {
  if (url.starts_with("https://")) return url.size() > 8;
  // Each prefix ends in ":" or "/", so a longer host name that merely begins with "localhost" does
  // not match.
  for (const char* local : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:",
                            "http://localhost/", "http://[::1]:", "http://[::1]/"})
    if (url.starts_with(local)) return true;
  return false;
}

}  // namespace

json read_provider_settings(const std::filesystem::path& file) {
  json out = json::object();
  const auto text = read_private_file(file);
  if (!text) return out;
  auto parsed = common::parse_json(*text);
  if (!parsed || !parsed->is_object()) {
    console("Sign-in settings ignored: " + file.string() + " is not a JSON object");
    return out;
  }
  // Shared fallback: a provider object without a redirectUri of its own gets this one, even when
  // it sets nothing else.
  const std::string redirect = text_at(*parsed, "redirectUri");
  for (const char* provider : {"google", "microsoft"}) {
    const auto it = parsed->find(provider);
    if (it == parsed->end() || !it->is_object()) continue;
    json entry = json::object();
    for (const char* key : {"clientId", "clientSecret"})
      if (auto v = text_at(*it, key); !v.empty()) entry[key] = v;
    if (auto v = text_at(*it, "redirectUri"); !v.empty())
      entry["redirectUri"] = v;
    else if (!redirect.empty())
      entry["redirectUri"] = redirect;
    // A refused endpoint costs only its own key; the provider's other values are kept.
    for (const char* key : {"authorizationEndpoint", "tokenEndpoint"}) {
      const std::string v = text_at(*it, key);
      if (v.empty()) continue;
      if (acceptable_endpoint(v))
        entry[key] = v;
      else
        console(std::string("Sign-in settings: ") + provider + " " + key +
                " left out, as it is not an https address");
    }
    out[provider] = std::move(entry);
  }
  return out;
}

std::filesystem::path provider_settings_path() {
  const auto base = platform::app_data_dir();
  if (!base) return {};
  return *base / "Ferrowind" / "oauth.json";
}

const json& provider_settings() {
  // The language runs this initializer once, and threads that arrive meanwhile wait for it. Later
  // edits to the file show only after a restart.
  static const json settings = [] {
    const auto path = provider_settings_path();
    return path.empty() ? json::object() : read_provider_settings(path);
  }();
  return settings;
}

core::CommandResult oauth_provider_settings() {
  // A copy, so that adding "file" leaves the shared settings unchanged.
  json answer = provider_settings();
  // Where the settings are looked for, so that a copy without them can say where they go.
  if (const auto path = provider_settings_path(); !path.empty()) answer["file"] = path.string();
  return answer;
}

}  // namespace signin

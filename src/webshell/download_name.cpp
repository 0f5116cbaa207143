/*
 * Turns the name a page suggests into a plain file name, then reserves a file of that name on
 * disk. The cleaning goes in passes whose order matters: characters first, then the edges, the
 * length, and the fallback last. The claim uses the name as it gets it, so cleaning has to come
 * before it. The two steps share no state; the reservation is the empty file itself.
 */
#include "webshell/download_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace webshell {

namespace {

constexpr std::size_t kMaxName = 200;

// Cuts at a UTF-8 character boundary at or before `limit`.
std::string cut(std::string s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // `s[end]` is the first byte dropped; a continuation byte there means the cut splits a
  // character. With a three-byte character at 199 to 201, `end` goes from 200 to 199.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

}  // namespace

std::string safe_download_name(std::string_view suggested) {
  std::string out;
  out.reserve(suggested.size());
  for (char c : suggested) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) {
      out.push_back('_');
      continue;
    }
    out.push_back(c);
  }
  // Two dots in a row never stay: "a..b" reads as a name, ".." alone as the parent.
  for (std::size_t at; (at = out.find("..")) != std::string::npos;) out.replace(at, 2, "_");
  std::size_t start = 0;
  while (start < out.size() && (out[start] == '.' || out[start] == '-' || out[start] == ' ')) ++start;
  out.erase(0, start);
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  out = cut(std::move(out), kMaxName);
  if (out.empty()) out = "download";
  return out;
}

std::optional<std::filesystem::path> claim_download_path(const std::filesystem::path& folder,
                                                         const std::string& name) {
  const std::filesystem::path base(name);
  // Only the last extension counts: "a.tar.gz" gives "a.tar (1).gz".
  const std::string stem = base.has_extension() ? base.stem().string() : name;
  const std::string ext = base.has_extension() ? base.extension().string() : "";
  for (int n = 0; n < 10000; ++n) {
    const std::string candidate = n == 0 ? name : stem + " (" + std::to_string(n) + ")" + ext;
    const std::filesystem::path path = folder / candidate;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Only a taken name is worth another number; a missing folder, say, would fail for each `n`
    // alike.
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace webshell

// What the send tests read from a send: the send id of a started send, its log's
// `current`, and IMAP dates as instants.
#pragma once

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "operations/registry.h"
#include "platform/process.h"
#include "support/recording_shell.h"

namespace {

using support::json;

inline std::string started_send_id(const std::string& path, size_t nth = 0) {
  size_t seen = 0;
  for (const auto& e : support::app().events_named("send-started"))
    if (e.payload["filePath"] == path && seen++ == nth) return e.payload["sendId"];
  return "";
}

// The send log path the send `id` reported.
inline std::string log_path_of(const std::string& id) {
  for (const auto& e : support::app().events_named("send-started"))
    if (e.payload["sendId"] == id) return e.payload["logFilePath"];
  return "";
}

// The engine the send `id` started, for a kill through its process handle (no pid reuse).
inline std::shared_ptr<platform::Process> engine_of(const std::string& id) {
  auto& t = operations::RUNNING_OPERATIONS();
  std::lock_guard lock(t.mutex);
  auto it = t.ops.find(id);
  return it != t.ops.end() ? it->second.process : nullptr;
}

// The `current` of a send log; -1 while there is none.
inline int32_t log_current(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  auto doc = json::parse(s.str(), nullptr, false);
  return doc.is_object() && doc.contains("current") ? doc["current"].get<int32_t>() : -1;
}

// Waits until the send log at `path` reaches `n` (at most two minutes); whether it did.
inline bool wait_for_log(const std::string& path, int32_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (log_current(path) < n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return log_current(path) >= n;
}

// "15-Feb-2023 21:30:05 +0200" as seconds since the epoch: the instant, whatever zone
// the server shows it in.
inline int64_t instant(const std::string& imap_date) {
  std::tm tm{};
  int zone = 0;
  char month[4] = {};
  std::sscanf(imap_date.c_str(), "%d-%3s-%d %d:%d:%d %d", &tm.tm_mday, month, &tm.tm_year, &tm.tm_hour,
              &tm.tm_min, &tm.tm_sec, &zone);
  const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  tm.tm_mon = static_cast<int>(months.find(month) / 3);
  tm.tm_year -= 1900;
  const int offset = (zone / 100) * 3600 + (zone % 100) * 60;
  return static_cast<int64_t>(timegm(&tm)) - offset;
}

}  // namespace

// The send log: the newest progress record of one send, from which a later send of the
// same mailbox resumes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"
#include "operations/progress.h"

namespace operations {

struct SendLogRecord {
  int32_t current = 0;
  std::string message;
  std::string send_id;
  uint64_t timestamp = 0;  // wall-clock ms since the Unix epoch; 0 before it
  int32_t total = 0;
};

// A record of `progress` stamped with the wall clock now.
SendLogRecord make_send_log_record(const std::string& send_id, const ProgressLine& progress);

// Compact JSON: {"current":..,"message":..,"sendId":..,"timestamp":..,"total":..}.
std::string send_log_text(const SendLogRecord& record);

// <app data>/Ferrowind/checkpoints/pst_send_log_<send id>.json, beside the conversion
// checkpoints; the folders are created (0700) when missing.
common::Result<std::filesystem::path> send_log_path(const std::string& send_id);

// Replaces the file at `path` atomically with the record's text (no trailing line feed):
// written to a new private file beside it, then renamed over it, so a reader sees the
// old record or the new one, never a part.
common::Result<void> write_send_log(const std::filesystem::path& path, const SendLogRecord& record);

}  // namespace operations

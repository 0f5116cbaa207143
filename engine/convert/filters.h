// The filters of a conversion: which folders take part (one chosen message's,
// the folder filter), and per message the date filter, then duplicates.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "convert/format_writer.h"
#include "convert/source.h"
#include "mail/message_id.h"

namespace tamlo::convert {

// The folders that take part: with `only`, its folder alone; with the folder
// filter, those whose name, id or path is the one asked for (names and paths
// ignoring ASCII case). False when `only` names no folder.
bool select_folders(const std::vector<FolderInfo>& folders, const ConvertOptions& options,
                    const MessageIdParts* only, std::vector<bool>& selected);

class MessageFilters {
 public:
  explicit MessageFilters(const ConvertOptions& options) : options_(options) {}

  enum class Verdict { Pass, Drop, Failed };
  // Whether the message read into `view` (its header fields) goes on. Failed with
  // `why` when a message copied in blocks cannot be read for its digest.
  Verdict judge(const MessageView& view, const StoredItem& item, std::string& why);
  // Whether judge() reads the message's header fields at all.
  bool reads_fields() const { return dates_filtered() || options_.remove_duplicates; }

 private:
  bool dates_filtered() const { return options_.date_filter_enabled && (options_.start_day || options_.end_day); }
  bool in_dates(const MessageView& view) const;
  const ConvertOptions& options_;
  // With duplicate removal, a digest of each message seen (its Message-ID, else its bytes).
  std::unordered_set<std::string> seen_;
};

}  // namespace tamlo::convert

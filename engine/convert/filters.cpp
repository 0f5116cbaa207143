/*
 * Narrows a conversion in two stages. Folders are flagged in a vector parallel to the input;
 * messages are then judged one at a time, by date and then by digest. The digests last as long as
 * the MessageFilters object, so the order of judge() calls decides which copy passes: the first.
 */
#include "convert/filters.h"

#include "base/ascii.h"
#include "base/sha256.h"

namespace tamlo::convert {

bool select_folders(const std::vector<FolderInfo>& folders, const ConvertOptions& options,
                    const MessageIdParts* only, std::vector<bool>& selected) {
  selected.assign(folders.size(), true);
  if (only) {
    bool found = false;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      selected[i] = folders[i].id == only->folder_id;
      found = found || selected[i];
    }
    if (!found) return false;
  }
  if (options.folder_filter_enabled && !options.folder_name.empty()) {
    const std::string wanted = ascii_lower(options.folder_name);
    for (std::size_t i = 0; i < folders.size(); ++i) {
      const bool match = ascii_lower(folders[i].display_name) == wanted || folders[i].id == options.folder_name ||
                         ascii_lower(folders[i].relative_dir.string()) == wanted;
      // Both filters must agree, so a chosen folder that fails the name filter leaves nothing
      // selected, yet the result is still true.
      selected[i] = selected[i] && match;
    }
  }
  return true;
}

bool MessageFilters::in_dates(const MessageView& view) const {
  if (!dates_filtered()) return true;
  // Without a date, date_unix means nothing; its default 0 would pass as 1970-01-01.
  if (view.date_iso.empty()) return false;
  // Rounds down before 1970 too: -1 gives -86400 / 86400 = -1, where plain division would give day
  // 0.
  const std::int64_t day = view.date_unix >= 0 ? view.date_unix / 86400 : (view.date_unix - 86399) / 86400;
  return (!options_.start_day || day >= *options_.start_day) && (!options_.end_day || day <= *options_.end_day);
}

MessageFilters::Verdict MessageFilters::judge(const MessageView& view, const StoredItem& item, std::string& why) {
  // Dates come first, so a message outside the range leaves no digest that could drop a later copy
  // inside it.
  if (!in_dates(view)) return Verdict::Drop;
  if (!options_.remove_duplicates) return Verdict::Pass;
  std::string key;
  if (!view.message_id.empty()) {
    // The prefixes keep an id from matching a message whose bytes are the same text.
    key = sha256("id:", view.message_id);
  } else if (!item.streamed) {
    key = sha256("raw:", view.raw);
  } else {
    // A message copied in blocks: the digest its bytes would give, read in blocks.
    Sha256 sum;
    sum.add("raw:");
    const bool ok = copy_stored(
        item.stored, FromQuoting::Undo,
        [&](std::string_view block) {
          sum.add(block);
          return true;
        },
        why);
    if (!ok) return Verdict::Failed;
    key = sum.digest();
  }
  return seen_.insert(key).second ? Verdict::Pass : Verdict::Drop;
}

}  // namespace tamlo::convert

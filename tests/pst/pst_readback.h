// PST files read back by two independent readers, readpst (pst-utils) and
// pffexport (pff-tools), into one model that source messages are compared with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pst_test {

struct Recipient {
  std::string name, address;
  char type = 'T';  // 'T' To, 'C' Cc, 'B' Bcc
  auto operator<=>(const Recipient&) const = default;
};

struct Attached {
  std::string name;
  std::string bytes;  // kept only up to 1 MiB; larger contents compare by size and hash
  std::uint64_t size = 0;
  std::size_t hash = 0;
  std::string content_id;   // what an HTML body's cid: link names
  bool is_message = false;  // an attached message: compared by what it holds
  std::string inner_subject, inner_text;
};

// What a reader shows of one message (or what the source message holds).
struct Item {
  std::string subject, from_name, from_address;
  std::string date;  // YYYY-MM-DDTHH:MM:SSZ, or ""
  std::vector<Recipient> recipients;
  bool has_bcc_view = true;  // false: this view cannot show Bcc recipients
  // pffexport (20180714) drops the first two bytes of a subject that starts with a
  // non-ASCII character, taking them for a subject prefix marker.
  bool clips_subject = false;
  bool shows_content_ids = true;  // false: this view has no Content-ID of attachments
  std::string text, html;
  std::vector<Attached> attachments;
  std::string origin;  // the reader's file or folder, for messages
};

// Folder path ("Inbox/Sub") -> its messages in the reader's order.
using Tree = std::map<std::string, std::vector<Item>>;

void init();

// A message (source or a reader's .eml) as the model sees it.
Item from_mime(std::string_view message);

// Runs a program (PATH looked up) with stdout and stderr into `log`; its exit status.
int run_program(const std::vector<std::string>& args, const std::filesystem::path& log);

// `readpst -j 0 -8 -e -b` into `out`; false (with the reason in `error`) when it fails.
bool read_with_readpst(const std::filesystem::path& pst, const std::filesystem::path& out, Tree& tree,
                       std::string& error);
// `pffexport -f all` into `<out>/x.export`; false when it fails. Empty folders are
// in the tree too (readpst writes no folder without messages).
bool read_with_pffexport(const std::filesystem::path& pst, const std::filesystem::path& out, Tree& tree,
                         std::string& error);

struct CompareOptions {
  bool attachment_names = true;  // false: a reader that rewrites unsafe names is not held to them
  bool empty_folders = false;    // true: the reader lists empty folders too, so they must be there
};

// Differences of `got` (a reader's tree) from `want` (the source), as sentences;
// empty when every folder and message is there once, with the same content. A
// folder of `got` is the folder of `want` whose path it equals or ends in with
// "/<path>" (readers put the store's own top folders above it; the longest such
// path wins). Messages pair by subject.
std::vector<std::string> compare(const Tree& want, const Tree& got, const CompareOptions& options = {});

// The same for one message.
std::vector<std::string> compare_item(const Item& want, const Item& got, const CompareOptions& options = {});

// Every file below `dir` (relative paths), and whether each stays inside it.
std::vector<std::filesystem::path> files_below(const std::filesystem::path& dir);

// The date of a pffexport time text ("Jan 03, 2023 10:22:33.000000000 UTC").
std::string pff_time(std::string_view text);

}  // namespace pst_test

// explore <mailbox>: the folder tree with exact message counts.
#include <sys/stat.h>

#include <functional>

#include "mail/folder_tree.h"
#include "json_out.h"
#include "verbs/verbs.h"

namespace tamlo {
namespace {

// Recurses depth first, adding each folder's own count to the shared total. A folder of 2 with one
// child of 3 prints 2 and 3, and total grows by 5.
void write_folder(JsonBuilder& j, const Folder& f, std::int64_t& total) {
  total += f.count;
  j.begin_object();
  j.key("Id").value(f.id);
  j.key("DisplayName").value(f.display_name);
  j.key("ContentCount").value(f.count);
  j.key("HasSubFolders").value(!f.children.empty());
  j.key("SubFolders").begin_array();
  for (const Folder& c : f.children) write_folder(j, c, total);
  j.end_array();
  j.end_object();
}

}  // namespace

int run_explore(const Args& args) {
  if (args.size() != 1) return fail("Usage: explore <mailbox file>");
  Folder root;
  std::string error;
  // Fails before any of the reply is built, so an error never follows half a tree.
  if (!explore_tree(args[0], root, error)) return fail(error);
  std::string out;
  JsonBuilder j(out);
  std::int64_t total = 0;
  j.begin_object();
  j.key("Success").value(true);
  // The array holds one element, the root; other folders nest inside it.
  j.key("Folders").begin_array();
  write_folder(j, root, total);
  j.end_array();
  // Complete only once write_folder has returned, hence after the tree.
  j.key("TotalMessages").value(total);
  // The mailbox's own size (a link's target's), which the page cannot always read itself.
  struct stat st {};
  // If this fails, both keys are left out and the reply still reports success.
  if (::stat(args[0].c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    j.key("FileSize").value(static_cast<std::uint64_t>(st.st_size));
    j.key("LastModified").value(static_cast<std::int64_t>(st.st_mtime));
  }
  j.end_object();
  stdout_sink().write_line(out);
  return 0;
}

}  // namespace tamlo

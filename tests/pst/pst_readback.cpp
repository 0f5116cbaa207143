/*
 * Runs readpst and pffexport on a PST file, reads what they export into a tree of folder paths and
 * items, and lists how such a tree differs from the expected one. The expected items come from
 * from_mime, which also parses the .eml files of readpst; the text files of pffexport have a
 * parser of their own. Both paths set flags on an item for what its reader cannot show, and the
 * comparison follows them. compare pairs folders, then messages by subject, and hands each pair to
 * compare_item. The MIME library must be set up with init before anything is parsed.
 */
#include "pst_readback.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "mail/mime_summary.h"

// POSIX leaves this declaration to the program; handing it to posix_spawnp gives the readers the
// environment of the test.
extern char** environ;

namespace fs = std::filesystem;

namespace pst_test {
namespace {

// A file that cannot be opened gives an empty string, not an error; pff_item counts on this for a
// message without a Recipients.txt.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Line ends are the reader's to choose, and so is the white space after the last line.
std::string norm(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a CR right before an LF is dropped: "a\r\nb" becomes "a\nb", while a lone CR inside the
    // text stays and counts as a difference.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '\t'))
    out.pop_back();
  return out;
}

std::string lower(std::string s) {
  // The cast matters for bytes from 0x80 up: where char is signed they are negative, and tolower
  // is undefined for such values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Appends the addresses of one header field to `out`, each marked with `type`. A null list, as for
// an absent field, adds nothing.
void add_recipients(InternetAddressList* list, char type, std::vector<Recipient>& out) {
  if (!list) return;
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    // A group is no mailbox and has no address to read, so it is skipped together with its
    // members.
    if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
    const char* name = internet_address_get_name(a);
    // A missing display name is a null pointer, from which no std::string may be built; it is
    // stored as "".
    out.push_back({name ? name : "", internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)), type});
  }
}

// "Label:\t\tvalue" lines of a pffexport item file.
std::multimap<std::string, std::string> labelled(const std::string& text) {
  std::multimap<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The label ends at the first colon that a tab follows, so colons in a value do no harm:
    // "Subject:\t\tRe: hello" gives "Subject" and "Re: hello". Lines without such a colon are
    // passed over.
    std::size_t colon = line.find(":\t");
    if (colon == std::string::npos) continue;
    // Skips the whole run of tabs; finding nothing after it means the label has an empty value.
    std::size_t v = line.find_first_not_of('\t', colon + 1);
    out.emplace(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
  }
  return out;
}

// An absent label and an empty value look the same to the caller: both give "".
std::string first(const std::multimap<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

// Gives the letters that from_mime uses for the same fields. An unknown type becomes '?', which
// equals none of them, so compare_item reports that recipient as a difference.
char recipient_type(std::string t) {
  t = lower(t);
  if (t.rfind("bcc", 0) == 0) return 'B';
  if (t.rfind("cc", 0) == 0) return 'C';
  if (t.rfind("to", 0) == 0) return 'T';
  return '?';
}

// Declared ahead because pff_item and pff_attachment call each other when a message is attached to
// a message.
Item pff_item(const fs::path& dir);

// Size and hash are recorded for any length, but the bytes stay in memory only up to 1 MiB
// (1048576), so a tree with many 20 MiB payloads remains small. The hash is taken before the bytes
// are moved away. Empty `bytes` can therefore also mean "too large to keep".
void keep(Attached& a, std::string bytes) {
  a.size = bytes.size();
  a.hash = std::hash<std::string_view>{}(bytes);
  if (bytes.size() <= (1u << 20)) a.bytes = std::move(bytes);
}

Attached pff_attachment(const fs::path& p) {
  Attached a;
  a.name = p.filename().string();
  if (fs::is_directory(p)) {
    // An attached message: exported as an item folder of its own.
    for (auto& e : fs::recursive_directory_iterator(p)) {
      // Subject and text of the inner message are all that is taken over; compare_item needs no
      // size or hash for an attached message.
      if (e.path().filename() == "OutlookHeaders.txt") {
        Item inner = pff_item(e.path().parent_path());
        a.is_message = true;
        a.inner_subject = inner.subject;
        a.inner_text = inner.text;
        break;
      }
    }
  } else {
    keep(a, slurp(p));
  }
  return a;
}

// Builds an item from the folder pffexport made for one message. Bodies, recipients and
// attachments that were not exported stay empty.
Item pff_item(const fs::path& dir) {
  Item item;
  item.origin = dir.string();
  auto headers = labelled(slurp(dir / "OutlookHeaders.txt"));
  item.subject = first(headers, "Subject");
  // Lets subject_matches accept a subject that lost its first two bytes; the next flag keeps
  // compare_item from comparing content ids.
  item.clips_subject = true;
  item.shows_content_ids = false;
  item.from_name = first(headers, "Sender name");
  item.from_address = first(headers, "Sender email address");
  std::string smtp = first(headers, "Sender SMTP address");
  // An address without '@' is not an Internet address, so the SMTP address takes its place when
  // there is one. Recipients follow the same rule below.
  if (item.from_address.find('@') == std::string::npos && !smtp.empty()) item.from_address = smtp;
  std::string when = first(headers, "Client submit time");
  if (when.empty()) when = first(headers, "Delivery time");
  item.date = pff_time(when);

  // Blocks of lines per recipient, one blank line apart.
  std::istringstream in(slurp(dir / "Recipients.txt"));
  std::string line, block;
  // Turns the collected lines into one recipient and empties the block for the next. A block
  // without labelled lines, as between two blank lines in a row, adds nothing.
  auto flush = [&] {
    auto r = labelled(block);
    block.clear();
    if (r.empty()) return;
    Recipient rec{first(r, "Display name"), first(r, "Email address"), recipient_type(first(r, "Recipient type"))};
    std::string rsmtp = first(r, "SMTP address");
    if (rec.address.find('@') == std::string::npos && !rsmtp.empty()) rec.address = rsmtp;
    item.recipients.push_back(rec);
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) flush();
    else block += line + "\n";
  }
  // The last block may end with the file and not with a blank line; without this call its
  // recipient would be lost.
  flush();
  if (fs::exists(dir / "Message.txt")) item.text = slurp(dir / "Message.txt");
  if (fs::exists(dir / "Message.html")) item.html = slurp(dir / "Message.html");
  if (fs::is_directory(dir / "Attachments")) {
    std::vector<fs::path> entries;
    for (auto& e : fs::directory_iterator(dir / "Attachments")) entries.push_back(e.path());
    // Directory iteration has no fixed order, so sorting keeps pairing and messages the same from
    // run to run.
    std::sort(entries.begin(), entries.end());
    for (const fs::path& p : entries) item.attachments.push_back(pff_attachment(p));
  }
  return item;
}

// "Message" and at least one digit: "Message00001" passes, "Messages" does not. The length check
// is needed because all_of is true for an empty range, which would let plain "Message" through.
bool message_folder_name(const std::string& name) {
  if (name.size() < 8 || name.rfind("Message", 0) != 0) return false;
  return std::all_of(name.begin() + 7, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// A reader's attachment name against the source's: pffexport may put "<n>_" before it.
bool name_matches(const std::string& want, const std::string& got) {
  if (want == got) return true;
  std::size_t u = got.find('_');
  // A name that starts with '_' has no digits before it, and all_of would accept that empty range
  // as a number.
  if (u == std::string::npos || u == 0) return false;
  if (!std::all_of(got.begin(), got.begin() + static_cast<long>(u),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return false;
  // With "report.txt" wanted, "1_report.txt" matches and "a_report.txt" does not. A source name
  // such as "2024_plan.txt" has already matched above if it came back unchanged.
  return got.substr(u + 1) == want;
}

// A tab in a header is folding white space: shown as a blank by some.
std::string blanks(std::string s) {
  std::replace(s.begin(), s.end(), '\t', ' ');
  return s;
}

bool subject_matches(const std::string& want_subject, const Item& got) {
  std::string want = blanks(want_subject), subject = blanks(got.subject);
  if (subject == want) return true;
  // For a reader that clips subjects, two missing bytes are forgiven only if the wanted subject
  // starts with a non-ASCII byte: "Ärger" matches "rger", since "Ä" takes two bytes in UTF-8. A
  // clipped ASCII subject still counts as different.
  return got.clips_subject && want.size() > 2 && static_cast<unsigned char>(want[0]) >= 0x80 &&
         subject == want.substr(2);
}

bool has_control(const std::string& s) {
  // Without the cast, UTF-8 bytes from 0x80 up could be negative, fall below 0x20 and pass for
  // control characters.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

void init() { tamlo::mime_init(); }

// Input that cannot be parsed gives an item with its default values and no error, so the failure
// shows up later as differences. Attached messages are parsed by calling this function again on
// their bytes.
Item from_mime(std::string_view message) {
  Item item;
  tamlo::MimeReader reader;
  tamlo::ParsedMessage parsed;
  if (!reader.parse_exact(message, parsed) || !parsed) return item;
  tamlo::MessageSummary sum;
  tamlo::summarize(parsed.get(), sum, false);
  item.subject = sum.subject;
  item.date = sum.date;
  InternetAddressList* from = g_mime_message_get_from(parsed.get());
  std::vector<Recipient> senders;
  // The type letter has no meaning for senders; only name and address of the first one are used.
  add_recipients(from, 'T', senders);
  if (!senders.empty()) {
    item.from_name = senders[0].name;
    item.from_address = senders[0].address;
  }
  add_recipients(g_mime_message_get_to(parsed.get()), 'T', item.recipients);
  add_recipients(g_mime_message_get_cc(parsed.get()), 'C', item.recipients);
  add_recipients(g_mime_message_get_bcc(parsed.get()), 'B', item.recipients);
  tamlo::body_texts(parsed.get(), item.text, item.html);
  for (const tamlo::AttachmentEntry& e : tamlo::list_attachments(parsed.get())) {
    Attached a;
    a.name = e.file_name;
    if (const char* cid = g_mime_object_get_content_id(e.object)) a.content_id = cid;
    std::string bytes = tamlo::attachment_bytes(e);
    a.is_message = e.is_message;
    if (a.is_message) {
      // Must come before keep, which takes the bytes over.
      Item inner = from_mime(bytes);
      a.inner_subject = inner.subject;
      a.inner_text = inner.text;
    }
    keep(a, std::move(bytes));
    item.attachments.push_back(std::move(a));
  }
  return item;
}

// Finds args[0] on the PATH, waits for the program to end and returns its exit status, or -1 if it
// did not start or was ended by a signal. `args` must hold at least the program name.
int run_program(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<char*> argv;
  // posix_spawnp wants non-const pointers but does not change the strings; they stay valid because
  // `args` outlives the call.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard error becomes a copy of the already opened standard output, so both share one file
  // position and neither overwrites the other. The order of these two actions matters.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A program that asks for input meets the end of file at once and does not wait for a terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A signal may interrupt the wait before the child has ended, so it is taken up again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool read_with_readpst(const fs::path& pst, const fs::path& out, Tree& tree, std::string& error) {
  fs::create_directories(out);
  // For `out` "work/readpst" this is "work/readpst.log", beside the export and not in it.
  fs::path log = out.string() + ".log";
  // -j 0: readpst's parallel jobs (its default here) now and then skip messages of a
  // whole file, a different few on each run; one process reads every one.
  int rc = run_program({"readpst", "-q", "-j", "0", "-8", "-e", "-b", "-o", out.string(), pst.string()}, log);
  // Quiet, readpst prints only what went wrong.
  if (rc != 0 || !slurp(log).empty()) {
    error = "readpst exit " + std::to_string(rc) + ": " + slurp(log);
    return false;
  }
  std::map<fs::path, std::vector<fs::path>> by_folder;
  for (auto& e : fs::recursive_directory_iterator(out)) {
    // Folders enter the map only through their .eml files, so an empty mail folder leaves no trace
    // in this tree. That is why the check for empty folders suits pffexport and not readpst.
    if (e.is_regular_file() && e.path().extension() == ".eml") by_folder[e.path().parent_path()].push_back(e.path());
  }
  for (auto& [folder, files] : by_folder) {
    // readpst numbers the files of a folder 1, 2, ... in the order it reads them.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
      // Compares as numbers, since as text "10" would come before "2". The order counts when
      // messages share a subject, because compare then pairs them in sequence.
      return std::strtoul(a.stem().c_str(), nullptr, 10) < std::strtoul(b.stem().c_str(), nullptr, 10);
    });
    std::vector<Item>& items = tree[fs::relative(folder, out).generic_string()];
    for (const fs::path& f : files) {
      std::string raw = slurp(f);
      Item item = from_mime(raw);
      // readpst writes a Bcc line only when the stored header block has one.
      item.has_bcc_view = raw.find("\nBcc:") != std::string::npos || raw.rfind("Bcc:", 0) == 0;
      item.origin = f.string();
      items.push_back(std::move(item));
    }
  }
  return true;
}

bool read_with_pffexport(const fs::path& pst, const fs::path& out, Tree& tree, std::string& error) {
  fs::create_directories(out);
  fs::path log = out / "pffexport.log";
  int rc = run_program({"pffexport", "-q", "-f", "all", "-t", (out / "x").string(), pst.string()}, log);
  fs::path root = out / "x.export";
  // pffexport ends with status 0 even when it could not read part of the file; its
  // library's complaints ("libpff_...: unable to ...") tell.
  std::string said = slurp(log);
  // Either phrase in the log, a bad status or a missing export folder makes the whole read fail,
  // before the tree is touched.
  if (rc != 0 || !fs::is_directory(root) || said.find("libpff_") != std::string::npos ||
      said.find("Unable to") != std::string::npos) {
    error = "pffexport exit " + std::to_string(rc) + ": " + said;
    return false;
  }
  std::vector<fs::path> messages;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_directory()) continue;
    // The name alone does not decide, as a mail folder could be called "Message1" too; the header
    // file marks a real message.
    if (message_folder_name(it->path().filename().string()) && fs::exists(it->path() / "OutlookHeaders.txt")) {
      messages.push_back(it->path());
      it.disable_recursion_pending();  // its attachments are its own
    } else {
      // Indexing alone creates the entry, so a folder without messages is in the tree as well and
      // compare can see that it exists.
      tree[fs::relative(it->path(), root).generic_string()];
    }
  }
  std::sort(messages.begin(), messages.end());
  for (const fs::path& m : messages) tree[fs::relative(m.parent_path(), root).generic_string()].push_back(pff_item(m));
  return true;
}

// "Feb 01, 2024 08:00:00.000000000 UTC" becomes "2024-02-01T08:00:00Z". What follows the whole
// seconds is not read, and the result is always marked as UTC. A missing field or an unknown month
// gives "".
std::string pff_time(std::string_view text) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Three letters and the terminating null that %3s writes.
  char mon[4] = {};
  int day = 0, year = 0, h = 0, m = 0, s = 0;
  std::string t(text);
  if (std::sscanf(t.c_str(), "%3s %d, %d %d:%d:%d", mon, &day, &year, &h, &m, &s) != 6) return "";
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(mon) == months[i]) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, i + 1, day, h, m, s);
      return buf;
    }
  }
  return "";
}

// Returns one line for each difference found, so an empty list means the items agree. Flags on
// `got` relax the checks its reader cannot meet.
std::vector<std::string> compare_item(const Item& want, const Item& got, const CompareOptions& options) {
  std::vector<std::string> d;
  auto diff = [&](const std::string& what, const std::string& w, const std::string& g) {
    if (w != g) d.push_back(what + ": want [" + w + "] got [" + g + "]");
  };
  if (!subject_matches(want.subject, got)) diff("subject", want.subject, got.subject);
  diff("sender address", lower(want.from_address), lower(got.from_address));
  // A sender without a display name may be shown by its address.
  if (!(want.from_name.empty() && (got.from_name.empty() || got.from_name == want.from_address)))
    diff("sender name", want.from_name, got.from_name);
  // A source message without a date leaves nothing to hold the reader's date against.
  if (!want.date.empty()) diff("date", want.date, got.date);

  // If the reader has no view of Bcc, those recipients are dropped on both sides; otherwise they
  // would all be reported as missing.
  std::vector<Recipient> w, g;
  for (const Recipient& r : want.recipients)
    if (got.has_bcc_view || r.type != 'B') w.push_back(r);
  for (const Recipient& r : got.recipients)
    if (got.has_bcc_view || r.type != 'B') g.push_back(r);
  // Each found recipient can be used once, so one listed twice in the source must also come back
  // twice.
  std::vector<bool> used(g.size());
  for (const Recipient& r : w) {
    bool found = false;
    for (std::size_t i = 0; i < g.size() && !found; ++i) {
      if (used[i] || g[i].type != r.type || lower(g[i].address) != lower(r.address)) continue;
      // A recipient without a name may be shown with its address as the name; a name the source
      // does have must match exactly.
      if (g[i].name == r.name || (r.name.empty() && (g[i].name.empty() || g[i].name == r.address))) {
        used[i] = found = true;
      }
    }
    if (!found) d.push_back(std::string("recipient missing: ") + r.type + " [" + r.name + "] <" + r.address + ">");
  }
  for (std::size_t i = 0; i < g.size(); ++i)
    if (!used[i]) d.push_back(std::string("extra recipient: ") + g[i].type + " [" + g[i].name + "] <" + g[i].address + ">");

  // A body the source lacks may be made by the writer or the reader from the other one.
  if (!want.text.empty()) diff("plain body", norm(want.text), norm(got.text));
  if (!want.html.empty()) diff("HTML body", norm(want.html), norm(got.html));

  if (want.attachments.size() != got.attachments.size()) {
    d.push_back("attachments: want " + std::to_string(want.attachments.size()) + " got " +
                std::to_string(got.attachments.size()));
    // With unequal counts, pairing would only repeat the same fault attachment by attachment.
    return d;
  }
  std::vector<bool> taken(got.attachments.size());
  for (const Attached& a : want.attachments) {
    // The size serves as "not found yet"; the inner loop stops as soon as `at` holds a real index.
    std::size_t at = got.attachments.size();
    for (std::size_t i = 0; i < got.attachments.size() && at == got.attachments.size(); ++i) {
      if (taken[i]) continue;
      const Attached& b = got.attachments[i];
      if (a.is_message) {
        // An attached message may come back as a message item or as its bytes.
        std::string subject = b.is_message ? b.inner_subject : b.bytes.empty() ? "" : from_mime(b.bytes).subject;
        if (subject == a.inner_subject) at = i;
      } else if (!b.is_message &&
                 // readpst percent-encodes control characters wrongly ("% 1"): such names pair by content.
                 (options.attachment_names && !has_control(a.name) ? name_matches(a.name, b.name)
                                                                   : a.size == b.size && a.hash == b.hash)) {
        // Attachments that share a name pair in order, as the earlier ones are already taken.
        at = i;
      }
    }
    if (at == got.attachments.size()) {
      d.push_back("attachment missing: [" + a.name + "]");
      continue;
    }
    taken[at] = true;
    const Attached& b = got.attachments[at];
    if (a.is_message) {
      std::string text = b.is_message ? b.inner_text : b.bytes.empty() ? "" : from_mime(b.bytes).text;
      diff("attached message " + a.inner_subject + " body", norm(a.inner_text), norm(text));
    } else if (a.size != b.size || a.hash != b.hash) {
      // Reached when names paired but contents differ; a pair made by content has equal size and
      // hash already.
      d.push_back("attachment " + a.name + " bytes differ (want " + std::to_string(a.size) + " bytes, got " +
                  std::to_string(b.size) + ")");
    }
    if (got.shows_content_ids) diff("attachment " + a.name + " content id", a.content_id, b.content_id);
  }
  return d;
}

std::vector<std::string> compare(const Tree& want, const Tree& got, const CompareOptions& options) {
  std::vector<std::string> d;
  // Each reader folder belongs to the longest source path it ends with, so the
  // parts of a split PST (each with its own top folders) gather in one place.
  std::map<std::string, std::vector<const Item*>> gathered;
  // Kept apart from `gathered`, because a folder that was found but is empty adds no item there.
  std::set<std::string> present;
  for (const auto& [key, got_items] : got) {
    const std::string* best = nullptr;
    for (const auto& [path, items] : want) {
      // With source paths "Mail" and "Work/Mail", the reader folder "Top/Work/Mail" ends with both
      // and goes to the longer one. The slash keeps "Homework/Mail" from matching "Work/Mail".
      bool same = key == path || (key.size() > path.size() && key.ends_with("/" + path));
      if (same && (!best || path.size() > best->size())) best = &path;
    }
    if (!best) {
      // Folders that match no source path are accepted as long as they are empty, such as the
      // upper levels of the export.
      if (!got_items.empty())
        d.push_back("unexpected folder with " + std::to_string(got_items.size()) + " messages: " + key);
      continue;
    }
    present.insert(*best);
    // Pointers into `got`, which does not change during the comparison, so no item is copied.
    for (const Item& i : got_items) gathered[*best].push_back(&i);
  }
  for (const auto& [path, items] : want) {
    if (options.empty_folders && items.empty() && !present.count(path)) d.push_back("empty folder missing: " + path);
    // Indexing gives an empty list for a folder no reader folder matched; its messages are then
    // all reported as missing.
    const std::vector<const Item*>& found = gathered[path];
    if (found.size() != items.size())
      d.push_back("folder " + path + ": want " + std::to_string(items.size()) + " messages, got " +
                  std::to_string(found.size()));
    std::vector<bool> used(found.size());
    for (const Item& w : items) {
      std::size_t at = found.size();
      for (std::size_t i = 0; i < found.size(); ++i) {
        // Takes the first unused message with a fitting subject, so equal subjects pair in reading
        // order. The other fields play no part in the choice and are checked by compare_item
        // afterwards.
        if (!used[i] && subject_matches(w.subject, *found[i])) {
          at = i;
          break;
        }
      }
      if (at == found.size()) {
        d.push_back("folder " + path + ": message missing: " + w.subject);
        continue;
      }
      used[at] = true;
      for (const std::string& s : compare_item(w, *found[at], options))
        d.push_back(path + " / " + w.subject + " (" + found[at]->origin + "): " + s);
    }
    for (std::size_t i = 0; i < found.size(); ++i)
      if (!used[i]) d.push_back("folder " + path + ": extra message: " + found[i]->subject + " (" + found[i]->origin + ")");
  }
  return d;
}

// Lists directories as well as files, relative to `dir` and sorted, so two listings can be
// compared directly. `dir` must exist, or the iterator throws.
std::vector<fs::path> files_below(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace pst_test

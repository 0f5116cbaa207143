// pst_extract_folder, pst_explore and pst_extract_attachment against a scripted stand-in
// engine, through the dispatcher.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "../bridge/standin.h"
#include "engine/output.h"
#include "engine/reply_stream.h"
#include "platform/paths.h"
#include "core/runtime.h"
#include "operations/registry.h"
#include "support/recording_shell.h"

namespace fs = std::filesystem;
using support::json;

namespace {

// Shell source of the engine that the inner tests run; STANDIN_MODE picks the branch. Each run
// with STANDIN_ARGS_FILE set overwrites that file with its arguments, a NUL after each, so the
// file shows the last run. printf turns a doubled backslash into one, so writer-form emits real
// JSON escapes. The sleep branch uses exec, so the sleep takes over the shell's own process
// instead of being a child of it. In reply-file, a set STANDIN_CUT makes the shell kill itself
// with SIGKILL after that many bytes, and STANDIN_EXIT no longer counts.
const char* kScript = R"(
[ -n "$STANDIN_ARGS_FILE" ] && printf '%s\0' "$@" > "$STANDIN_ARGS_FILE"
case "$STANDIN_MODE" in
  extract-ok)
    printf 'PROGRESS:0:2:Starting\n' >&2
    printf 'ITEM:{"Id":"m1","Subject":"One"}\n' >&2
    printf 'bad \xff\xfe line\n' >&2
    for i in $(seq 1 5000); do printf 'log line %d of the engine while it reads\n' $i >&2; done
    printf 'ITEM:{"Id":"m2","Subject":"Two"}\n' >&2
    printf 'PROGRESS:2:2:Done\n' >&2
    printf 'opened mailbox\n{"Messages":[{"Id":"m1"},{"Id":"m2"}],"TotalMessages":2}\n' ;;
  huge-number)
    printf 'ITEM:{"Size":1e400}\n' >&2
    printf 'ITEM:{"Id":"m2","Size":1}\n' >&2
    printf 'PROGRESS:1:1:Done\n' >&2
    printf '{"Messages":[{"Size":1e400}],"TotalMessages":1}\n' ;;
  no-json-fail) printf 'boom\n' >&2; exit 2 ;;
  nothing) ;;
  json-nonzero) printf '{"Error":"folder not found"}\n'; exit 5 ;;
  sleep) printf 'PROGRESS:0:1:waiting\n' >&2; exec sleep 600 ;;
  big-stderr)
    head -c 300000 /dev/zero | tr '\0' e >&2
    printf '\nPROGRESS:1:1:done\n' >&2
    printf '{"ok":true}\n' ;;
  echo) printf '{"Folders":[]}\n'; printf 'warn\n' >&2 ;;
  writer-form)
    printf 'ITEM:{"Attachments":[],"Body":"a\\"b \\u0001","BodyOmitted":true,"Id":"m1"}\n' >&2
    printf 'ITEM: {"Id":"m2","Body":"x","Id":"m3"} \n' >&2
    printf 'ITEM:{"Subject":"caf\\u00e9","Size":1.0}\n' >&2
    printf '\n  {"Messages":[{"Body":"","BodyOmitted":true,"Id":"m1"}],"Success":true,"TotalMessages":1}\r\n' ;;
  other-form) printf '{"Success":true,"Messages":[],"Size":10E0}\n' ;;
  reply-file)
    [ -n "$STANDIN_ITEM" ] && cat "$STANDIN_ITEM" >&2
    if [ -n "$STANDIN_CUT" ]; then head -c "$STANDIN_CUT" "$STANDIN_REPLY"; kill -KILL $$; fi
    cat "$STANDIN_REPLY"; exit "${STANDIN_EXIT:-0}" ;;
  items-only)
    # Asked for the records as item lines alone: those of STANDIN_ITEM and the short
    # reply; without the flag, the whole reply (and an item line that reaches no one).
    if [ "$4" = --items-only ]; then
      [ -n "$STANDIN_ITEM" ] && cat "$STANDIN_ITEM" >&2
      cat "$STANDIN_SHORT"; exit "${STANDIN_EXIT:-0}"
    fi
    printf 'ITEM:{"Id":"again"}\n' >&2
    cat "$STANDIN_REPLY" ;;
  message) printf '{"Message":{"Body":"<p>whole</p>","Id":"m1"},"Success":true}\n' ;;
esac
)";

// Splits the recorded file at its NULs. An argument is stored when its closing NUL is met, so an
// empty argument survives: "extract", "p" and "" are written as extract\0p\0\0 and come back as
// three strings. A file that does not exist yields an empty list, which tests use to show that no
// engine ran.
std::vector<std::string> read_args(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::vector<std::string> args;
  std::string all = s.str(), cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return args;
}

// Records the engine's arguments while it is in scope. It has to be created before the command
// starts, because the script looks at the variable when it runs. get() reads the file anew each
// time, so call it after the command has answered.
class Arguments {
 public:
  Arguments() { setenv("STANDIN_ARGS_FILE", file_.c_str(), 1); }
  ~Arguments() { unsetenv("STANDIN_ARGS_FILE"); }
  std::vector<std::string> get() const { return read_args(file_); }

 private:
  standin::TempDir dir_;
  // Must stay below dir_: members are initialised in the order they are declared, and this path is
  // built from the directory.
  fs::path file_ = dir_.path() / "args";
};

void set_mode(const char* mode) { setenv("STANDIN_MODE", mode, 1); }

// The extraction id that extract-started gave for `path`; empty when none came.
std::string started_id(const std::string& path) {
  // Returns the first match, so a mailbox path extracted twice gives the id of the earlier run.
  // Tests that look up an id therefore use a path of their own.
  for (const auto& e : support::of_kind(support::app().events(), "extract-started"))
    if (e.payload["pstFilePath"] == path) return e.payload["extractionId"];
  return "";
}

// Filters a snapshot of the recorded events and keeps their order, which lets callers check by
// index. A later call may return more, since readers can still be emitting.
std::vector<support::Event> events_of(const std::string& id) {
  std::vector<support::Event> out;
  for (const auto& e : support::app().events())
    if (e.payload.value("extractionId", "") == id) out.push_back(e);
  return out;
}

bool entry_present(const std::string& id) {
  auto& t = operations::RUNNING_OPERATIONS();
  // Commands on other threads add and remove entries, so the lookup holds the table's mutex.
  std::lock_guard lock(t.mutex);
  return t.ops.count(id) != 0;
}

}  // namespace

// ---- Inner tests ----------------------------------------------------------------------

INNER_TEST(ExtractBesideStandIn, EventsThenTheEngineReply) {
  // The mode travels through the process environment, so it must be set before the command starts
  // its engine.
  set_mode("extract-ok");
  Arguments args;
  const std::string path = "/mail/one folder.mbox";
  auto r = support::call("pst_extract_folder", {{"pstFilePath", path}, {"folderId", "Inbox/Sub"}});
  ASSERT_TRUE(r.ok) << r.value;
  // The engine printed "opened mailbox" on the line before the JSON; the answer holds the JSON
  // alone.
  EXPECT_EQ(r.value, json::parse(R"({"Messages":[{"Id":"m1"},{"Id":"m2"}],"TotalMessages":2})"));
  EXPECT_EQ(args.get(), (std::vector<std::string>{"extract", path, "Inbox/Sub"}));

  const std::string id = started_id(path);
  // rfind with position 0 can match at the very start only, so this is a prefix test. The same
  // idiom is used for the error texts below.
  ASSERT_EQ(id.rfind("extract_", 0), 0u) << id;
  // The entry must be gone by the time the command has answered, even though its reader may still
  // be emitting events.
  EXPECT_FALSE(entry_present(id));
  // The reader may still be at work after the answer.
  ASSERT_TRUE(support::app().wait_for([&] {
    // Five events: the start, two progress lines and two items. The 5000 log lines and the line of
    // invalid UTF-8 add none. Those log lines come to about 214 kB, more than the 64 KiB a Linux
    // pipe holds by default, so the engine reaches its second item only if standard error is
    // drained while it runs.
    return events_of(id).size() == 5;
  })) << events_of(id).size();
  const auto events = events_of(id);
  EXPECT_EQ(events[0].name, "extract-started");
  // Compares the serialised text, so the order of the keys is checked as well as their values.
  EXPECT_EQ(common::dump_json(events[0].payload),
            R"({"extractionId":")" + id + R"(","folderId":"Inbox/Sub","pstFilePath":"/mail/one folder.mbox"})");
  EXPECT_EQ(events[1].name, "extract-progress");
  EXPECT_EQ(events[1].payload["message"], "Starting");
  EXPECT_EQ(events[2].name, "extract-item");
  EXPECT_EQ(events[2].payload["item"]["Id"], "m1");
  // The line of invalid UTF-8 did not end the reader.
  EXPECT_EQ(events[3].payload["item"]["Id"], "m2");
  EXPECT_EQ(events[4].payload, (json{{"extractionId", id}, {"current", 2}, {"total", 2},
                                     {"message", "Done"}}));
}

// 1e400 lies beyond the largest double, about 1.8e308, so the parser rejects it. On standard error
// that costs one item and the reader goes on; in the reply it costs the whole answer, which
// becomes an error object.
INNER_TEST(ExtractBesideStandIn, NumberOutOfRangeDropsTheItemAndFailsTheReplyOnly) {
  set_mode("huge-number");
  const std::string path = "/mail/huge.mbox";
  testing::internal::CaptureStderr();
  auto r = support::call("pst_extract_folder", {{"pstFilePath", path}, {"folderId", "root"}});
  const std::string err = testing::internal::GetCapturedStderr();
  // A reply that cannot be parsed is still a successful command: the failure is told by the single
  // "error" member of the value.
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_EQ(r.value.size(), 1u) << r.value;
  EXPECT_EQ(r.value["error"].get<std::string>().rfind("Failed to parse backend output as JSON: ", 0), 0u) << r.value;
  EXPECT_NE(err.find("Failed to parse potential JSON line: {\"Messages\":[{\"Size\":1e400}]"), std::string::npos) << err;

  // The reader went on after the item it dropped: the program is still running.
  const std::string id = started_id(path);
  // Three events: the start, item m2 and the progress line. The item with the huge number leaves
  // no trace among them.
  ASSERT_TRUE(support::app().wait_for([&] { return events_of(id).size() == 3; })) << events_of(id).size();
  const auto events = events_of(id);
  EXPECT_EQ(events[1].name, "extract-item");
  EXPECT_EQ(events[1].payload["item"]["Id"], "m2");
  EXPECT_EQ(events[2].name, "extract-progress");
}

INNER_TEST(ExtractBesideStandIn, RecordsInTheWritersFormPassAsTheyStandOthersAreWrittenAnew) {
  set_mode("writer-form");
  const std::string path = "/mail/writer-form.mbox";
  auto r = support::call("pst_extract_folder", {{"pstFilePath", path}, {"folderId", "root"}});
  ASSERT_TRUE(r.ok) << r.value;
  // The line break and blanks around the reply are gone from the answer, while the text between
  // them is unchanged.
  EXPECT_EQ(r.text, R"({"Messages":[{"Body":"","BodyOmitted":true,"Id":"m1"}],"Success":true,"TotalMessages":1})");
  const std::string id = started_id(path);
  // The start and one event for each of the three ITEM lines.
  ASSERT_TRUE(support::app().wait_for([&] { return events_of(id).size() == 4; }));
  const auto events = events_of(id);
  // Every payload is the writer's own text of its value, whichever way it was made.
  for (const auto& e : events) EXPECT_EQ(e.text, common::dump_json(e.payload)) << e.text;
  EXPECT_EQ(events[1].payload["item"],
            json::parse(R"({"Attachments":[],"Body":"a\"b \u0001","BodyOmitted":true,"Id":"m1"})"));
  // This record had a blank before and after it and named Id twice. The last value wins, so m3
  // replaces m2.
  EXPECT_EQ(events[2].payload["item"], json::parse(R"({"Body":"x","Id":"m3"})"));
  EXPECT_EQ(events[3].payload["item"]["Subject"], "caf\u00e9");

  set_mode("other-form");
  auto other = support::call("pst_extract_folder", {{"pstFilePath", "/mail/other"}, {"folderId", "root"}});
  ASSERT_TRUE(other.ok);
  // These keys are out of order and 10E0 is not how the writer prints a number, so the expected
  // text is made by parsing the reply and writing it again.
  EXPECT_EQ(other.text, common::dump_json(json::parse(R"({"Success":true,"Messages":[],"Size":10E0})")));
}

INNER_TEST(ExtractBesideStandIn, ExtractMessageAsksTheEngineForOneMessage) {
  set_mode("message");
  Arguments args;
  auto r = support::call("pst_extract_message", {{"pstFilePath", "/mail/a.mbox"}, {"messageId", "0a-12-root"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.text, R"({"Message":{"Body":"<p>whole</p>","Id":"m1"},"Success":true})");
  EXPECT_EQ(args.get(), (std::vector<std::string>{"extract-message", "/mail/a.mbox", "0a-12-root"}));
  set_mode("no-json-fail");
  // This command puts the engine's standard error into the message. pst_extract_folder, run in the
  // same mode in the next test, ends its message after the colon.
  EXPECT_EQ(support::call("pst_extract_message", {{"pstFilePath", "p"}, {"messageId", "m"}}).value,
            (json{{"error", "Backend command failed: boom\n"}}));
  // A missing argument fails the command itself, unlike an engine failure, which comes back as an
  // ok answer with an error inside.
  EXPECT_FALSE(support::call("pst_extract_message", {{"pstFilePath", "p"}}).ok);
}

// JSON on standard output outranks the exit code: the engine that exits with 5 still has its own
// object returned. Without JSON the exit code decides: 2 gives "Backend command failed", and 0
// with no output gives the parser's text.
INNER_TEST(ExtractBesideStandIn, RepliesByExitCodeAndOutput) {
  const std::string parser_text = "Failed to parse backend output as JSON: ";
  struct Case {
    const char* mode;
    json expected;  // null: the parser's text
  } cases[] = {
      {"no-json-fail", json{{"error", "Backend command failed: "}}},
      {"json-nonzero", json{{"Error", "folder not found"}}},
      {"nothing", json()},
  };
  for (const auto& c : cases) {
    set_mode(c.mode);
    // The mode doubles as the mailbox path, which gives each case a path that started_id can look
    // up.
    auto r = support::call("pst_extract_folder", {{"pstFilePath", c.mode}, {"folderId", "f"}});
    ASSERT_TRUE(r.ok) << c.mode << r.value;
    if (c.expected.is_null()) {
      ASSERT_EQ(r.value.size(), 1u) << r.value;
      EXPECT_EQ(r.value["error"].get<std::string>().rfind(parser_text, 0), 0u) << r.value;
    } else {
      EXPECT_EQ(r.value, c.expected) << c.mode;
    }
    EXPECT_FALSE(entry_present(started_id(c.mode))) << c.mode;
  }
}

// A folder's reply in the writer's form, of about `bytes`, with characters of 1 to 4
// bytes throughout so that pieces end next to them.
std::string big_reply(size_t bytes, size_t body_bytes = 600) {
  // Each round adds 24 bytes, so the default of 600 takes exactly 25 rounds. Whole units are
  // appended, which keeps every character and escape complete; other sizes may overshoot by up to
  // 23 bytes.
  std::string body;
  while (body.size() < body_bytes) body += "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \\\"q\\\" \\n ";
  std::string text = "{\"Messages\":[";
  // The first record is added whatever the target, so big_reply(10, 3 << 20) is a single record
  // with a 3 MiB body. Keys are written in sorted order, as the canonical form needs.
  for (int i = 0; i == 0 || text.size() < bytes; ++i) {
    if (i) text += ',';
    text += "{\"Body\":\"" + body + "\",\"Id\":\"m" + std::to_string(i) + "\"}";
  }
  return text + "],\"Success\":true}";
}

// Runs pst_extract_folder beside an engine that writes `output` (and `item_line` to
// standard error first), then ends with `exit_code`, or is killed after `cut` bytes.
// With a `short_reply`, an engine asked for item lines alone writes that reply instead
// of `output`, which it writes only when asked without the flag.
support::Outcome extract_with_reply(const std::string& output, int exit_code, size_t cut,
                                    std::shared_ptr<support::Responder>& responder,
                                    const std::string& item_line = "", std::string* path = nullptr,
                                    bool messages_from_items = false, const std::string& short_reply = "") {
  // Numbers the mailboxes so that no two runs share a path and started_id finds the run just made.
  static int runs = 0;
  const std::string mailbox = "/mail/reply-file-" + std::to_string(++runs) + ".mbox";
  if (path) *path = mailbox;
  standin::TempDir dir;
  const fs::path reply = dir.path() / "reply", item = dir.path() / "item", short_file = dir.path() / "short";
  // The temporary stream is closed at the end of the statement, so the file is complete before an
  // engine can read it.
  std::ofstream(reply, std::ios::binary) << output;
  if (!item_line.empty()) std::ofstream(item, std::ios::binary) << item_line;
  std::ofstream(short_file, std::ios::binary) << short_reply;
  // reply-file ignores the --items-only flag and sends the whole reply either way; items-only
  // answers differently with and without it.
  set_mode(short_reply.empty() ? "reply-file" : "items-only");
  setenv("STANDIN_SHORT", short_file.c_str(), 1);
  setenv("STANDIN_REPLY", reply.c_str(), 1);
  setenv("STANDIN_EXIT", std::to_string(exit_code).c_str(), 1);
  if (cut) setenv("STANDIN_CUT", std::to_string(cut).c_str(), 1);
  if (!item_line.empty()) setenv("STANDIN_ITEM", item.c_str(), 1);
  json args{{"pstFilePath", mailbox}, {"folderId", "f"}};
  if (messages_from_items) args["messagesFromItems"] = true;
  // Handed out through the reference so that the caller can still look at the pieces after the
  // outcome is in.
  responder = support::start("pst_extract_folder", args);
  auto outcome = support::finish(*responder);
  // Cleared only after the command has finished, because it may start the engine a second time and
  // that run reads the same variables. Left set, a cut or an item file would carry over into the
  // next case.
  for (const char* v : {"STANDIN_REPLY", "STANDIN_SHORT", "STANDIN_EXIT", "STANDIN_CUT", "STANDIN_ITEM"}) unsetenv(v);
  return outcome;
}

// Checks that streaming changes when the bytes travel and not what the command answers. A
// canonical reply is answered from the pieces already sent, even with exit code 4. A reply that
// proves not canonical, follows a log line or stops early must give the same text as
// engine_reply_text would for the whole output.
INNER_TEST(ExtractBesideStandIn, ALargeReplyGoesAheadAndAnswersAsTheWholeReplyWould) {
  const std::string reply = big_reply(5 << 20);
  ASSERT_TRUE(common::is_canonical_json(reply));
  // The reply without its closing brace, so that a case can add one more member and close the
  // object itself.
  const std::string mid = reply.substr(0, reply.size() - 1);
  struct Case {
    const char* name;
    std::string output;
    int exit_code;
    size_t cut;         // killed after this many bytes
    bool from_pieces;   // the answer is what went ahead
  } cases[] = {
      {"canonical, between blanks", "\n  " + reply + "\r\n", 0, 0, true},
      {"canonical, failed exit", reply, 4, 0, true},
      {"one record of 3 MiB", big_reply(10, 3 << 20), 0, 0, true},
      {"not canonical at the end", mid + ",\"Size\":10E0}", 0, 0, false},
      {"not canonical at the start", "{\"Z\":1,\"A\":" + reply + "}", 0, 0, false},
      {"after a log line", "opened mailbox\n" + reply + "\n", 0, 0, false},
      {"killed mid-reply", reply, 0, reply.size() / 2, false},
      {"cut short, exit 0", reply.substr(0, reply.size() * 2 / 3), 0, 0, false},
  };
  for (const auto& c : cases) {
    std::shared_ptr<support::Responder> responder;
    testing::internal::CaptureStderr();
    auto r = extract_with_reply(c.output, c.exit_code, c.cut, responder);
    const std::string written = c.cut ? c.output.substr(0, c.cut) : c.output;
    // A process ended by a signal counts as 128 plus the signal's number, here 137 for SIGKILL.
    const uint32_t code = c.cut ? 128 + 9 : static_cast<uint32_t>(c.exit_code);
    // The answer the whole output gave before the reply was streamed.
    const std::string expected = engine::engine_reply_text(code, written, "");
    // Ends the capture before the first ASSERT, which could otherwise leave the test with standard
    // error still captured.
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok) << c.name;
    ASSERT_EQ(r.text.size(), expected.size()) << c.name;
    // A plain comparison inside EXPECT_TRUE keeps megabytes of text out of a failure message; the
    // sizes were compared first to give a readable hint.
    EXPECT_TRUE(r.text == expected) << c.name;
    EXPECT_EQ(responder->answered_from_pieces(), c.from_pieces) << c.name;
    const auto pieces = responder->pieces();
    if (c.from_pieces) EXPECT_GE(pieces.size(), 3u) << c.name;
    for (const auto& p : pieces) EXPECT_LE(p.size(), engine::ReplyStream::kPieceBytes) << c.name;
  }
  // An engine that dies mid-reply: the failed run's answer, not a part of the listing.
  std::shared_ptr<support::Responder> responder;
  // Killed after 3 MiB of a reply of at least 5 MiB, so pieces have already gone ahead when the
  // run fails. The answer must replace them with the error.
  auto killed = extract_with_reply(reply, 0, 3 << 20, responder);
  EXPECT_FALSE(responder->pieces().empty());
  EXPECT_EQ(killed.value, (json{{"error", "Backend command failed: "}}));
}

// Sends one ITEM line of more than 6 MiB, which cannot reach the reader in a single default-sized
// pipe read. The event's text must hold the record byte for byte.
INNER_TEST(ExtractBesideStandIn, AHugeItemLineBecomesOneWholeEvent) {
  const std::string record = big_reply(10, 6 << 20);
  const std::string line = "ITEM:" + record + "\n";
  std::shared_ptr<support::Responder> responder;
  std::string path;
  auto r = extract_with_reply(R"({"Messages":[],"Success":true})", 0, 0, responder, line, &path);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.text, R"({"Messages":[],"Success":true})");
  const std::string id = started_id(path);
  std::string item;
  ASSERT_TRUE(support::app().wait_for([&] {
    for (const auto& e : support::app().events())
      if (e.name == "extract-item" && e.payload.value("extractionId", "") == id) item = e.text;
    return !item.empty();
  }));
  EXPECT_TRUE(item == "{\"extractionId\":\"" + id + "\",\"item\":" + record + "}");
}

// With messagesFromItems the command asks for item lines and a short reply whose TotalMessages
// counts them. If as many item events went out as that count, the answer puts the extraction id
// and the count in place of the list. If the numbers differ, the engine runs again without the
// flag and the whole reply is the answer.
INNER_TEST(ExtractBesideStandIn, AListingTheEventsBroughtIsNamedNotSentAgain) {
  // A folder's records: as item lines alone when the engine is asked so, with a short
  // reply that counts them; in the whole reply otherwise.
  std::vector<std::string> records;
  size_t bytes = 0;
  // Runs until the records pass 1.5 MiB, which takes about 2,850 of them at some 550 bytes each.
  for (int i = 0; bytes < (3u << 20) / 2; ++i) {
    // The body holds escaped quotes and the characters ],[ inside a string, so code that looked
    // for the ends of records without following strings would cut in the wrong place.
    records.push_back("{\"Body\":\"caf\xC3\xA9 \\\"q\\\" ],[\",\"Id\":\"m" + std::to_string(i) +
                      "\",\"Subject\":\"" + std::string(500, 's') + "\"}");
    bytes += records.back().size();
  }
  const std::string n = std::to_string(records.size());
  const std::string head = "{\"FolderId\":\"f\",\"Messages\":";
  const std::string tail = ",\"Success\":true,\"TotalMessages\":" + n + "}";
  std::string reply = head + "[";
  for (size_t i = 0; i < records.size(); ++i) reply += (i ? "," : "") + records[i];
  reply += "]" + tail;
  // Messages is empty but TotalMessages still gives the full count, which is what the events are
  // measured against.
  const std::string short_reply = head + "[]" + tail;
  auto lines_of = [](const std::vector<std::string>& list) {
    std::string t;
    for (const auto& r : list) t += "ITEM:" + r + "\n";
    return t;
  };
  std::vector<std::string> missing = records, extra = records;
  missing.erase(missing.begin() + 17);
  // A repeated record makes one more than the count, as the erased one above makes one fewer. Both
  // must lead to a second, whole read.
  extra.push_back(records[5]);
  std::string other_form = lines_of(records);
  other_form.replace(0, 5, "ITEM:  ");  // spaces before the first record: written anew
  std::string unreadable = lines_of(records);
  // Searching from position 1 skips the line at position 0, so the second record is hit. Five
  // characters on is its opening brace, and a bracket there makes the line unparsable.
  unreadable.replace(unreadable.find("ITEM:{\"Body", 1) + 5, 1, "[");  // one line no JSON
  // The short reply of a read that failed after all records were sent. With exit code 1 its error
  // must still reach the caller, next to the named records.
  const std::string failed_short = "{\"FolderId\":\"f\",\"Messages\":[],\"Success\":false,\"TotalMessages\":" + n +
                                   ",\"error\":\"Read error: /m\"}";
  struct Case {
    const char* name;
    std::string items;
    std::string short_reply;  // empty: the engine writes the whole reply even when asked
    bool from_items;
    int exit_code;
    bool named;  // the answer names the events' records instead of listing them
    size_t events;
    std::string named_tail = "";  // the short reply's members after Messages, when not `tail`
  } cases[] = {
      {"the same records", lines_of(records), short_reply, true, 0, true, records.size()},
      {"one in another form", other_form, short_reply, true, 0, true, records.size()},
      {"a failed read after them", lines_of(records), failed_short, true, 1, true, records.size(),
       ",\"Success\":false,\"TotalMessages\":" + n + ",\"error\":\"Read error: /m\"}"},
      {"one missing", lines_of(missing), short_reply, true, 0, false, missing.size()},
      {"one that is no JSON", unreadable, short_reply, true, 0, false, records.size() - 1},
      {"one more", lines_of(extra), short_reply, true, 0, false, extra.size()},
      {"listed all the same", lines_of(records), "", true, 0, false, records.size()},
      {"not asked for", lines_of(records), "", false, 0, false, records.size()},
  };
  for (const auto& c : cases) {
    std::shared_ptr<support::Responder> responder;
    std::string path;
    // Created anew for each case, so the arguments of an earlier case cannot be taken for this
    // one's.
    Arguments args;
    auto r = extract_with_reply(reply, c.exit_code, 0, responder, c.items, &path, c.from_items, c.short_reply);
    ASSERT_TRUE(r.ok) << c.name;
    const std::string id = started_id(path);
    // Every event of the run came before the answer; a second run's records are no
    // events.
    EXPECT_EQ(support::of_kind(events_of(id), "extract-item").size(), c.events) << c.name;
    // A second run belongs to the same extraction: it announces no new start. The script's extra
    // "again" item in that run would also push the item count above one too many.
    EXPECT_EQ(support::of_kind(events_of(id), "extract-started").size(), 1u) << c.name;
    // The last run's arguments: the flag only when the records are named.
    std::vector<std::string> expected_args{"extract", path, "f"};
    // The flag is last seen in two situations: the records were named, or the engine ignored the
    // flag and listed everything at once. After a mismatch the last run is the one without it.
    if (c.named || (c.from_items && c.short_reply.empty())) expected_args.push_back("--items-only");
    EXPECT_EQ(args.get(), expected_args) << c.name;
    if (c.named) {
      // Messages turns from an array into an object with the id and the count; the members around
      // it keep the short reply's text.
      const std::string named = head + "{\"extractionId\":\"" + id + "\",\"itemCount\":" + n + "}" +
                                (c.named_tail.empty() ? tail : c.named_tail);
      EXPECT_TRUE(r.text == named) << c.name << ": " << r.text.substr(0, 200);
      // Nothing may go ahead when the records are named, since the caller already has them as
      // events.
      EXPECT_TRUE(responder->pieces().empty()) << c.name;
    } else {
      // The folder read again, whole: nothing lost for the events that went missing.
      EXPECT_TRUE(r.text == reply) << c.name << ": " << r.text.size() << " bytes";
      EXPECT_TRUE(responder->answered_from_pieces()) << c.name;
    }
    EXPECT_FALSE(entry_present(id)) << c.name;
  }
  // An empty folder's short reply is the answer as it stands.
  {
    std::shared_ptr<support::Responder> responder;
    const std::string empty = "{\"FolderId\":\"f\",\"Messages\":[],\"Success\":true,\"TotalMessages\":0}";
    // Should the engine be run again without the flag, it would send the large reply, so this text
    // also shows that zero items against a count of zero is a match.
    auto r = extract_with_reply(reply, 0, 0, responder, "", nullptr, true, empty);
    EXPECT_EQ(r.text, empty);
  }
  // An engine that dies mid-reply answers as the failed run, asked for or not.
  for (const bool asked : {false, true}) {
    std::shared_ptr<support::Responder> responder;
    // No short reply is given, so the engine is in reply-file mode and dies halfway whether or not
    // it is asked for items alone.
    auto killed = extract_with_reply(reply, 0, reply.size() / 2, responder, lines_of(records), nullptr, asked);
    EXPECT_EQ(killed.value, (json{{"error", "Backend command failed: "}}));
  }
}

// An empty folder id must keep its place in the argument list; dropped, it would leave the engine
// with one argument fewer.
INNER_TEST(ExtractBesideStandIn, EmptyFolderIdIsAnEmptyArgument) {
  set_mode("echo");
  Arguments args;
  auto r = support::call("pst_extract_folder", {{"pstFilePath", "p"}, {"folderId", ""}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(args.get(), (std::vector<std::string>{"extract", "p", ""}));
}

INNER_TEST(ExtractBesideStandIn, CancelEndsTheRunAndTheCommandAnswers) {
  standin::TempDir temp;
  setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
  set_mode("sleep");
  const std::string path = "/mail/cancel-me.mbox";
  auto pending = support::start("pst_extract_folder", {{"pstFilePath", path}, {"folderId", "f"}});
  std::string id;
  ASSERT_TRUE(support::app().wait_for([&] {
    id = started_id(path);
    // Two events are the start and the engine's first progress line, so the process is known to be
    // running before it is cancelled.
    return !id.empty() && events_of(id).size() >= 2;
  })) << "the engine never reported progress";
  EXPECT_TRUE(entry_present(id));

  // Pausing an extraction only makes a file that nothing watches.
  EXPECT_EQ(support::call("pst_pause", {{"conversionId", id}}).value, "Conversion paused");
  EXPECT_EQ(support::call("pst_resume", {{"conversionId", id}}).value, "Conversion resumed");
  // A wait of zero seconds is a poll: after pause and resume the command must not have answered.
  EXPECT_FALSE(pending->wait(std::chrono::seconds(0))) << "the run must still be going";

  auto cancelled = support::call("pst_cancel", {{"conversionId", id}});
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.value, "Operation cancelled");
  // The engine would sleep for 600 seconds, so an answer within 30 can come only from the cancel.
  auto answer = support::finish(*pending, std::chrono::seconds(30));
  EXPECT_TRUE(answer.ok);
  // A cancelled extraction answers like any engine that ended without JSON; only pst_cancel's own
  // reply speaks of a cancel.
  EXPECT_EQ(answer.value, (json{{"error", "Backend command failed: "}}));
  EXPECT_FALSE(entry_present(id));
  // The entry went with the run, so cancelling the same id again finds nothing.
  EXPECT_EQ(support::call("pst_cancel", {{"conversionId", id}}).value,
            "No active operation found for the given ID");
}

// Alternates completed and cancelled runs five times, because each way of ending has to close its
// pipes and reap its child.
INNER_TEST(ExtractBesideStandIn, RunsLeaveNoDescriptorOrChildBehind) {
  // A first run sets up what the runtime keeps for good.
  set_mode("echo");
  ASSERT_TRUE(support::call("pst_extract_folder", {{"pstFilePath", "/mail/warm"}, {"folderId", "f"}}).ok);
  // The baseline is taken after the first engine has been reaped, so that its process is not
  // mistaken for a normal state.
  ASSERT_TRUE(support::app().wait_for([&] { return standin::own_children() == 0; }));
  const size_t descriptors = standin::open_descriptors();
  for (int i = 0; i < 5; ++i) {
    set_mode("extract-ok");
    EXPECT_TRUE(support::call("pst_extract_folder", {{"pstFilePath", "/mail/leak"}, {"folderId", "f"}}).ok);
    set_mode("sleep");
    const std::string path = "/mail/leak-cancel" + std::to_string(i);
    auto pending = support::start("pst_extract_folder", {{"pstFilePath", path}, {"folderId", "f"}});
    std::string id;
    // The id is assigned inside the condition; the cancel may follow as soon as the start is
    // announced, before the engine has reported anything.
    ASSERT_TRUE(support::app().wait_for([&] { return !(id = started_id(path)).empty(); }));
    EXPECT_EQ(support::call("pst_cancel", {{"conversionId", id}}).value, "Operation cancelled");
    EXPECT_TRUE(support::finish(*pending, std::chrono::seconds(30)).ok);
  }
  // Readers let go of their pipes once they have read to the end.
  EXPECT_TRUE(support::app().wait_for([&] { return standin::open_descriptors() <= descriptors; }))
      << standin::open_descriptors() << " descriptors open, " << descriptors << " before";
  EXPECT_EQ(standin::own_children(), 0u);
}

// Four runs overlap with the same output, so only the ids can tell their events apart. Exactly
// five events and two items per id show that no reader emitted under another run's id.
INNER_TEST(ExtractBesideStandIn, ConcurrentExtractionsKeepTheirOwnIds) {
  set_mode("extract-ok");
  std::vector<std::shared_ptr<support::Responder>> pending;
  for (int i = 0; i < 4; ++i)
    pending.push_back(support::start(
        "pst_extract_folder", {{"pstFilePath", "/mail/many" + std::to_string(i)}, {"folderId", "f"}}));
  std::set<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto r = support::finish(*pending[i]);
    EXPECT_EQ(r.value["TotalMessages"], 2);
    ids.insert(started_id("/mail/many" + std::to_string(i)));
  }
  // A set drops duplicates, so four entries mean four different ids.
  EXPECT_EQ(ids.size(), 4u);
  for (const auto& id : ids) {
    ASSERT_TRUE(support::app().wait_for([&] {
      return events_of(id).size() == 5;
    }));
    EXPECT_EQ(support::of_kind(events_of(id), "extract-item").size(), 2u);
  }
}

INNER_TEST(ExtractBesideStandIn, ManyAtOnceDoNotStarveTheirReaders) {
  // More extractions than the runtime has workers, each writing past a pipe's capacity
  // to standard error before it answers: every reader must run while the commands wait.
  set_mode("big-stderr");
  // hardware_concurrency may return 0, in which case kMinWorkers sets the size. With 8 hardware
  // threads and a minimum no higher than 16, this starts 48 runs. Each writes 300,000 bytes to
  // standard error before its reply, well over a default 64 KiB pipe, so a reader that never got a
  // thread would leave its engine blocked.
  const unsigned count = 3 * std::max(core::kMinWorkers, 2 * std::thread::hardware_concurrency());
  std::vector<std::shared_ptr<support::Responder>> pending;
  for (unsigned i = 0; i < count; ++i)
    pending.push_back(support::start(
        "pst_extract_folder", {{"pstFilePath", "/mail/crowd" + std::to_string(i)}, {"folderId", "f"}}));
  for (auto& p : pending) {
    auto r = support::finish(*p, std::chrono::seconds(120));
    EXPECT_EQ(r.value, (json{{"ok", true}}));
  }
}

INNER_TEST(ExploreBesideStandIn, ArgumentsDiagnosticsAndReply) {
  set_mode("echo");
  Arguments args;
  testing::internal::CaptureStderr();
  auto r = support::call("pst_explore", {{"pstFilePath", "/a b/c.mbox"}});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, json::parse(R"({"Folders":[]})"));
  EXPECT_EQ(args.get(), (std::vector<std::string>{"explore", "/a b/c.mbox"}));
  // regex_match needs the whole text to fit, so these two lines are all that may be written. The
  // engine's own "warn" on standard error must not show up after a successful run.
  EXPECT_TRUE(std::regex_match(
      err, std::regex("\xF0\x9F\x94\x8D Starting pst_explore for: /a b/c\\.mbox\n"
                      "\xE2\x8F\xB1\xEF\xB8\x8F  pst_explore took: [0-9]+\\.[0-9]{2}s \\(spawned new process\\)\n")))
      << err;

  set_mode("no-json-fail");
  auto failed = support::call("pst_explore", {{"pstFilePath", "x"}});
  ASSERT_TRUE(failed.ok);
  EXPECT_EQ(failed.value, (json{{"error", "Backend command failed: boom\n"}}));
}

INNER_TEST(ExploreBesideStandIn, PathWithANulIsRefusedNotCut) {
  set_mode("echo");
  Arguments args;
  auto r = support::call("pst_explore", json::parse(R"({"pstFilePath":"/mail/a.mbox\u0000.other"})"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value.get<std::string>().rfind("Failed to execute backend: ", 0), 0u) << r.value;
  // The script creates the arguments file as its first act, so an empty list means it was not
  // started.
  EXPECT_TRUE(args.get().empty()) << "the engine must not run";
  auto extract = support::call("pst_extract_folder",
                               json::parse(R"({"pstFilePath":"/mail/a.mbox","folderId":"x\u0000y"})"));
  EXPECT_FALSE(extract.ok);
  EXPECT_EQ(extract.value.get<std::string>().rfind("Failed to execute backend: ", 0), 0u);
}

// The index is passed on as decimal text without a range check: -1 and both ends of the 32-bit
// range reach the engine unchanged.
INNER_TEST(ExploreBesideStandIn, AttachmentIndexInDecimal) {
  set_mode("echo");
  for (const auto& [index, text] : std::vector<std::pair<int32_t, std::string>>{
           {0, "0"}, {-1, "-1"}, {7, "7"}, {2147483647, "2147483647"}, {INT32_MIN, "-2147483648"}}) {
    Arguments args;
    auto r = support::call("pst_extract_attachment",
                           {{"pstFilePath", "/p.mbox"}, {"messageId", "<a b@c>"}, {"attachmentIndex", index}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(args.get(), (std::vector<std::string>{"extract-attachment", "/p.mbox", "<a b@c>", text}));
  }
}

INNER_TEST(WithoutEngine, EveryEngineCommandNamesThePath) {
  // The engine is looked for beside the running executable, so the expected path is built from the
  // test program's own location.
  const std::string expected =
      "Ferrocore not found at " +
      (platform::current_exe_path()->parent_path() / "tamloEngine.exe").string();
  testing::internal::CaptureStderr();
  auto explore = support::call("pst_explore", {{"pstFilePath", "x.mbox"}});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(explore.ok);
  EXPECT_EQ(explore.value, expected);
  // The opening line is written before the engine is looked for; the line with the time taken does
  // not follow, since no process ran.
  EXPECT_EQ(err, "\xF0\x9F\x94\x8D Starting pst_explore for: x.mbox\n");

  auto attachment = support::call(
      "pst_extract_attachment", {{"pstFilePath", "x"}, {"messageId", "m"}, {"attachmentIndex", 0}});
  EXPECT_EQ(attachment.value, expected);

  auto extract = support::call("pst_extract_folder", {{"pstFilePath", "x"}, {"folderId", "f"}});
  EXPECT_FALSE(extract.ok);
  EXPECT_EQ(extract.value, expected);
  // The engine is looked for before the extraction is announced or entered in the table, so a
  // caller gets no start event without a run. The check covers all recorded events, so it needs a
  // process in which no earlier test has emitted one.
  EXPECT_TRUE(support::app().events().empty()) << "nothing may be emitted";
  EXPECT_TRUE(operations::RUNNING_OPERATIONS().ops.empty());
}

// ---- Outer tests ----------------------------------------------------------------------

TEST(Extraction, BesideAStandInEngine) {
  // Hands the script and a name filter to the helper that runs the matching inner tests. A new
  // inner test joins by its suite name; one in a suite that no filter names would not be picked up
  // here.
  standin::expect_inner_tests_pass(kScript, "ExtractBesideStandIn.*");
}

TEST(Exploration, BesideAStandInEngine) {
  standin::expect_inner_tests_pass(kScript, "ExploreBesideStandIn.*");
}

TEST(EngineCommands, EngineMissing) {
  // Kept apart from the suites above because these tests expect the engine's path to be empty.
  standin::expect_inner_tests_pass("", "WithoutEngine.*");
}

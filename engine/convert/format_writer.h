// The writer side of `convert`: one FormatWriter per output format.
//
// The converter reads the mailbox folder by folder, filters the messages (date,
// folder, duplicates, one chosen message) and hands each remaining one to the
// writer as a MessageView. A writer never opens final names itself: it asks its
// OutputContext for a safe unique name and commits bytes through it, so every
// file appears atomically (temporary file, then rename, never over an existing
// file) and is listed in the reply and the checkpoint.
//
// Call order for one run:
//   begin_folder(f) { write_message(m)... } end_folder(f)   for every folder, in tree order
//   finish()
// A resumed run (--resume true) calls restore(state) in place of begin_folder()
// for the folder the checkpoint was taken in, then goes on with its messages.
// save_state() is called at each checkpoint (every few hundred messages and on
// pause) right after flush(); after a crash the run resumes from the last saved
// state, so a writer that keeps a file open must be able to continue it from
// what save_state() recorded (for example by truncating to a recorded length).
//
// Adding a format is one more file: define the writer and register it with
//   static const tamlo::convert::WriterRegistration reg("HTML", [] { return std::make_unique<HtmlWriter>(); });
// Format words are matched case-insensitively.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mail/stored_message.h"

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeObject GMimeObject;
typedef struct _GMimePart GMimePart;

namespace tamlo::convert {

namespace fs = std::filesystem;

// The run's options, decoded from the command line. `raw` holds every flag as
// given ("--include-attachments" -> "include-attachments": "true"), for options
// that only one writer reads.
struct ConvertOptions {
  bool include_attachments = true;
  bool migrate_without_attachments = false;
  bool save_attachments_separately = false;
  bool remove_duplicates = false;
  bool split_by_folder = false;
  bool create_single_pdf_per_folder = false;
  bool date_filter_enabled = false;
  std::optional<std::int64_t> start_day, end_day;  // days since 1970-01-01, inclusive
  bool folder_filter_enabled = false;
  std::string folder_name;
  bool resume = false;
  nlohmann::json raw = nlohmann::json::object();

  // Attachments stay inside written messages (EML, MBOX, EMLX) and are listed and
  // saved by the page formats (HTML, PDF).
  bool keep_attachments() const { return include_attachments && !migrate_without_attachments; }
};

// One attachment of a message, in depth-first order. Names come from the mail and
// are not safe: use OutputContext::unique_path() or save_attachments().
struct AttachmentView {
  std::string file_name;   // decoded; may be empty or hostile
  std::string media_type;  // "image/png"
  std::string content_id;  // without the angle brackets; empty when none
  bool is_inline = false;  // Content-Disposition inline (pictures in HTML bodies)
  GMimeObject* object = nullptr;  // owned by the message
  // The decoded bytes (an attached message: its RFC 5322 text). Decoded on each
  // call; memory is bounded by the attachment's size.
  std::string bytes() const;
  // The same bytes decoded straight to `fd`; false with `why` on a write failure.
  bool write_to(int fd, std::string& why) const;
};

// The name an attachment without one goes by, made from its place and type
// ("attachment-2.pdf"); every writer names such an attachment alike.
std::string fallback_attachment_name(const AttachmentView& attachment, std::size_t index);
// The attachment's own name, or that fallback when it has none.
std::string attachment_name(const AttachmentView& attachment, std::size_t index);

// A mail folder: the mailbox file is the root, .sbd folders hold the rest.
struct FolderInfo {
  std::string id;            // "root", "root/Sub"
  std::string display_name;  // as the mailbox names it
  // The folder path below the output folder, one safe component per level
  // ("Inbox", "Inbox/Sub"); unique_path() creates it when a file goes there.
  fs::path relative_dir;
  std::int64_t message_count = 0;  // messages the folder holds (before filters)
};

struct MessageView {
  // The RFC 5322 message: From_ line dropped, mboxrd ">From " escapes undone,
  // line ends as stored. With attachments removed (keep_attachments() false) this
  // is the message written anew without them.
  std::string_view raw;
  // The stored From_ line without its line end, or empty when the mailbox had none.
  std::string_view from_line;
  GMimeMessage* mime = nullptr;  // parsed `raw`; owned by the converter, valid during the call
                                 // (null for writers whose needs_mime() is false)

  std::string subject, from, to, cc;  // decoded UTF-8
  std::string message_id;             // without angle brackets, or empty
  std::string date_iso;               // "2023-01-02T10:00:00Z" or ""
  std::int64_t date_unix = 0;         // seconds; meaningful when date_iso is not empty
  std::string sender_address;         // the first From address, or empty

  std::string text_body;  // the text/plain body, or empty
  std::string html_body;  // the text/html body (as the mail has it, not cleaned), or empty
  // For writers with a long_text_limit(): the text/plain part when it is longer than
  // that as stored, text_body then left empty; read it with read_part_text().
  GMimePart* long_text = nullptr;
  std::vector<AttachmentView> attachments;  // empty when !keep_attachments()

  std::int64_t index_in_folder = 0;  // 0-based position among the folder's messages
  std::uint64_t stored_size = 0;     // bytes of the message as stored in the mailbox

  // Set for a message too large to hold (only for writers whose copies_stored() is
  // true): `raw` is then its header block alone, and the message is copied from
  // here (copy_stored) to give the bytes `raw` would hold.
  const StoredRange* stored = nullptr;
};

// What became of a message a writer took.
struct WriteOutcome {
  enum class Kind {
    Written,  // counts as converted
    Warned,   // written and counted, `text` goes into the reply's Errors as a warning
    Failed,   // not written: `text` goes into Errors and the run goes on
    Fatal,    // the run ends (full disk, output folder gone); `text` may be empty
  };
  Kind kind = Kind::Written;
  std::string text;

  // Written, with a warning when `warning` is not empty.
  static WriteOutcome written(std::string warning = {}) {
    return {warning.empty() ? Kind::Written : Kind::Warned, std::move(warning)};
  }
  static WriteOutcome failed(std::string why) { return {Kind::Failed, std::move(why)}; }
  static WriteOutcome fatal(std::string why) { return {Kind::Fatal, std::move(why)}; }
  // Written when `why` is empty, else failed with it (a message file that stands
  // while an attachment beside it could not be saved).
  static WriteOutcome written_or_failed(std::string why) {
    return {why.empty() ? Kind::Written : Kind::Failed, std::move(why)};
  }
  bool converted() const { return kind == Kind::Written || kind == Kind::Warned; }
  bool is_fatal() const { return kind == Kind::Fatal; }
};

// What the converter offers a writer. All paths are inside the output folder.
class OutputContext {
 public:
  virtual ~OutputContext() = default;
  virtual const ConvertOptions& options() const = 0;
  virtual const fs::path& output_dir() const = 0;
  // Name stem from the message's date and subject ("2023-01-02_10-00-00_Hello"),
  // made safe: no separators, no "..", no leading dot or dash, no control
  // characters, length-limited, never empty.
  virtual std::string message_stem(const MessageView& message) const = 0;
  // Makes any text safe as one file-name component (same rules as above).
  virtual std::string safe_component(std::string_view text, std::string_view fallback) const = 0;
  // A path relative to the output folder, in `dir` (relative too), named `stem` + `extension`
  // (".eml") that exists nowhere yet, reserved for this run: " (2)", " (3)"... are
  // added as needed. Creates `dir` when missing.
  virtual fs::path unique_path(const fs::path& dir, std::string_view stem, std::string_view extension) = 0;
  // Writes `bytes` to `final_path` (relative, from unique_path) atomically and records it as a
  // converted file. False with `error` set; nothing is left under the final name then.
  virtual bool commit_file(const fs::path& final_path, std::string_view bytes, std::string& error) = 0;
  // The same for a message's own file, which may still be written after the call
  // returns (the bytes are copied): a failure then shows at a later call, and the
  // converter counts the message as lost. Files come out in call order all the same.
  virtual bool commit_message_file(const fs::path& final_path, std::string_view bytes, std::string& error) {
    return commit_file(final_path, bytes, error);
  }
  // For files built step by step: open_temp() creates the temporary file of
  // `final_path` (recorded, so a resumed run can clean it up) and gives its path
  // and an open descriptor (-1 with `error` set); commit_temp() closes nothing and
  // renames it to the final name.
  virtual int open_temp(const fs::path& final_path, fs::path& temp, std::string& error) = 0;
  // A message's own file whose bytes `fill` writes to the descriptor it is given
  // (false with a reason set), atomically as commit_file(); memory stays what
  // `fill` holds. Files come out in call order with those of commit_message_file().
  using Fill = std::function<bool(int fd, std::string& why)>;
  virtual bool commit_message_with(const fs::path& final_path, const Fill& fill, std::string& error) = 0;
  // The last commit_message_with() failed because its fill refused the message (a
  // limit of the format), not for the output: nothing was left and the run goes on.
  virtual void message_refused() {}
  virtual bool commit_temp(const fs::path& temp, const fs::path& final_path, std::string& error) = 0;
  // Absolute form of a path relative to the output folder, for texts: files are
  // opened and removed through the two calls below, never by this path.
  virtual fs::path absolute(const fs::path& relative) const = 0;
  // Opens an existing file (relative) beneath the output folder, no level of it a
  // link, with open(2)'s `flags`; -1 with errno set.
  virtual int open_existing(const fs::path& relative, int flags) = 0;
  // Removes a file (relative) beneath the output folder, no level of it a link.
  virtual void remove_file(const fs::path& relative) = 0;
  // Writes the message's attachments into `<dir>/<stem>_attachments/` with safe
  // unique names; gives their paths (relative to the output folder) in the message's
  // attachment order, empty ones for attachments that could not be written.
  virtual std::vector<fs::path> save_attachments(const MessageView& message, const fs::path& dir,
                                                 std::string_view stem, std::string& error) = 0;
  // Bytes of a file this run committed (relative); nothing when it cannot be told.
  virtual std::optional<std::uint64_t> file_size(const fs::path& relative) {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(absolute(relative), ec);
    if (ec) return std::nullopt;
    return size;
  }
  // A line for the run's log about a message that was still converted, but
  // not quite as the mail has it.
  virtual void log(std::string_view line) { (void)line; }
  // The part of writing a message that has to follow the messages before it
  // (appending to a file that takes every message), answering as write_message()
  // does: run here at once; on a worker (defers_message_order() true), kept in the
  // message's job and run on the converter's thread when the message's turn
  // comes, before its files are committed. A kept step must not refer to the
  // MessageView, which is gone by then.
  using InOrder = std::function<WriteOutcome(OutputContext& out)>;
  virtual WriteOutcome in_message_order(const InOrder& step) { return step(*this); }
  virtual bool defers_message_order() const { return false; }
};


class FormatWriter {
 public:
  virtual ~FormatWriter() = default;
  // The file extension written, with its dot (".eml"), used for names.
  virtual std::string_view extension() const = 0;
  // False for writers that use only `raw` and the header fields: the converter then
  // skips the MIME parse (mime null, bodies and attachments empty), which is most of
  // the cost per message. Ignored when attachments have to be removed.
  virtual bool needs_mime() const { return true; }
  // False for writers that name and write messages without their addresses (from,
  // to, cc, sender_address empty unless the message is parsed anyway or has no
  // From_ line).
  virtual bool needs_addresses() const { return true; }
  // False for writers that use no recipients (to, cc empty unless the message is parsed).
  virtual bool needs_recipients() const { return true; }
  // False for writers that show no body (text_body, html_body empty).
  virtual bool needs_bodies() const { return true; }
  // False for writers that use the parse for nothing but the bodies, the attachments
  // and the parts a body refers to by Content-ID: a message with only its body texts,
  // in forms the direct reader takes, is then not parsed (mime null).
  virtual bool needs_parts() const { return true; }
  // Non-zero: a text/plain body longer than this as stored is not decoded into
  // text_body but left to the writer to read in blocks (MessageView::long_text).
  virtual std::uint64_t long_text_limit() const { return 0; }
  // True for writers that take a message too large to hold from
  // MessageView::stored, block by block (needs_mime() false only).
  virtual bool copies_stored() const { return false; }

  virtual bool begin_folder(const FolderInfo&, OutputContext&, std::string& /*error*/) { return true; }
  virtual WriteOutcome write_message(const MessageView& message, const FolderInfo& folder, OutputContext& out) = 0;
  virtual bool end_folder(const FolderInfo&, OutputContext&, std::string& /*error*/) { return true; }
  virtual bool finish(OutputContext&, std::string& /*error*/) { return true; }

  // Checkpoints: make written data durable, describe it, and continue from it.
  virtual bool flush(std::string& /*error*/) { return true; }
  virtual nlohmann::json save_state() const { return nullptr; }
  virtual bool restore(const nlohmann::json& /*state*/, OutputContext&, std::string& /*error*/) { return true; }
  // The run ends early (cancel, fatal error): drop temporary files.
  virtual void abandon(OutputContext&) {}

  // Writers that make messages on worker threads: write_message() may return
  // before the message's file is written, which then comes out in message order
  // at a later call. Messages taken and not yet written:
  virtual std::int64_t messages_in_flight() const { return 0; }
  // Writes every message taken so far; false with `error` (the run ends). Called
  // before each checkpoint and whenever the run stops.
  virtual bool drain(std::string& /*error*/) { return true; }

  // True for writers whose write_message() may run on worker threads for these
  // options, each call with a message of its own parsed there and an OutputContext
  // that keeps its files until the converter commits them in message order. With
  // `name_first`, the message's own name (its folder, message_stem(), extension())
  // is reserved before it is made, as its bytes name it; else when it is committed.
  virtual bool writes_on_workers(const ConvertOptions&, bool& /*name_first*/) const { return false; }
};

// Threads a run makes messages on: TAMLO_WORKERS from the environment (1 keeps
// everything on the reading thread), else one per core it may run on.
unsigned worker_count();

using WriterFactory = std::function<std::unique_ptr<FormatWriter>()>;

// Registers a format word; a static instance in the writer's own file.
struct WriterRegistration {
  WriterRegistration(std::string format_word, WriterFactory factory);
};

// The writer for a format word (case-insensitive), or null when none is registered.
std::unique_ptr<FormatWriter> make_writer(std::string_view format_word);

// The step of the one-file-per-message formats: `bytes` under a unique name from the
// message's date and subject in its folder, then its attachments beside it when the
// run asks. A failed commit is fatal (the output cannot be written); an attachment
// that cannot be saved fails the message with the message file in place.
WriteOutcome write_message_file(const MessageView& m, const FolderInfo& folder, OutputContext& out,
                                std::string_view extension, std::string_view bytes);
// The same with the file's bytes written by `fill`.
WriteOutcome write_message_file(const MessageView& m, const FolderInfo& folder, OutputContext& out,
                                std::string_view extension, const OutputContext::Fill& fill);
// Writes all of `bytes` to `fd`; false with `why` (the system's text) on a failure.
bool write_all(int fd, std::string_view bytes, std::string& why);
// A Fill that writes the message's bytes (`raw`, or copied from `stored`) between
// `before` and `after`.
OutputContext::Fill message_fill(const MessageView& m, std::string_view before, std::string_view after);

}  // namespace tamlo::convert

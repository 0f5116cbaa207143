// PDF: one file per message, or with --create-single-pdf-per-folder one per
// folder (named after it, beside its folder of per-message files), each
// message on new pages: subject and headers, then the body as a reader sees
// it. The messages' attachments are embedded as the PDF's file attachments
// (when the run keeps attachments). A folder's messages are gathered in a
// spill file first and laid out when the folder ends, so a resumed run
// continues the spill from its checkpoint instead of a half-written PDF.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <unordered_set>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/fd_write.h"
#include "convert/format_writer.h"
#include "convert/message_workers.h"
#include "convert/output_folder.h"
#include "convert/safe_names.h"
#include "convert/ordered_pool.h"
#include "render/html_clean.h"
#include "convert/message_page.h"
#include "render/pdf_attachments.h"
#include "render/pdf_document.h"
#include "convert/stream_file.h"

namespace tamlo::convert {
namespace {

// An attachment in the spill file: where its bytes lie, read when the PDF is written.
struct SpilledFile {
  std::string name, media_type;
  std::uint64_t offset = 0, length = 0;
};

// A message as the spill file holds it: the PDF's inputs, pictures and
// attachments included.
struct Spilled {
  PdfMessage message;
  std::vector<std::pair<std::string, std::string>> pictures;  // Content-ID, bytes
  std::vector<SpilledFile> files;
};

// The names of a PDF's attachments, each one once: a repeated name gets " (2)",
// " (3)"... before its extension, so saving them all keeps every file.
class EmbeddedNames {
 public:
  std::string take(const std::string& name) {
    if (taken_.insert(name).second) return name;
    const auto [stem, ext] = split_extension(name);
    for (int n = 2;; ++n) {
      std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
      if (taken_.insert(candidate).second) return candidate;
    }
  }

 private:
  std::unordered_set<std::string> taken_;
};

// The name an attachment is embedded under: the mail's, made safe as a file
// name as when it is saved beside the PDF, since readers save it under that name.
std::string embedded_name(const AttachmentView& a, std::size_t index, OutputContext& out) {
  return out.safe_component(a.file_name, fallback_attachment_name(a, index));
}

void put(std::string& out, std::string_view s) {
  const std::uint64_t n = s.size();
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(s);
}

void put_count(std::string& out, std::size_t n) {
  const std::uint64_t v = n;
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

bool get(std::FILE* f, std::string& s) {
  std::uint64_t n = 0;
  if (std::fread(&n, sizeof n, 1, f) != 1 || n > (std::uint64_t{1} << 40)) return false;
  s.resize(n);
  return n == 0 || std::fread(s.data(), 1, n, f) == n;
}

// Passes over a stored text, giving where its bytes lie.
bool skip(std::FILE* f, std::uint64_t& offset, std::uint64_t& length) {
  std::uint64_t n = 0;
  if (std::fread(&n, sizeof n, 1, f) != 1 || n > (std::uint64_t{1} << 40)) return false;
  const off_t at = ::ftello(f);
  if (at < 0 || ::fseeko(f, static_cast<off_t>(n), SEEK_CUR) != 0) return false;
  offset = static_cast<std::uint64_t>(at);
  length = n;
  return true;
}

bool get_count(std::FILE* f, std::size_t& n) {
  std::uint64_t v = 0;
  if (std::fread(&v, sizeof v, 1, f) != 1 || v > (1u << 24)) return false;
  n = static_cast<std::size_t>(v);
  return true;
}

std::string serialize(const Spilled& s, const MessageView& view, OutputContext& context) {
  std::string out;
  const PdfMessage& m = s.message;
  put(out, m.subject);
  put_count(out, m.headers.size());
  for (const auto& [label, value] : m.headers) {
    put(out, label);
    put(out, value);
  }
  put_count(out, m.attachment_names.size());
  for (const std::string& n : m.attachment_names) put(out, n);
  put(out, m.html_body);
  put(out, m.text_body);
  put_count(out, s.pictures.size());
  for (const auto& [id, bytes] : s.pictures) {
    put(out, id);
    put(out, bytes);
  }
  put_count(out, view.attachments.size());
  for (std::size_t i = 0; i < view.attachments.size(); ++i) {
    put(out, embedded_name(view.attachments[i], i, context));
    put(out, view.attachments[i].media_type);
    put(out, view.attachments[i].bytes());
  }
  return out;
}

// `with_files`: the spill holds attachments (spills of earlier runs do not).
bool deserialize(std::FILE* f, Spilled& s, bool with_files) {
  PdfMessage& m = s.message;
  std::size_t n = 0;
  if (!get(f, m.subject) || !get_count(f, n)) return false;
  m.headers.resize(n);
  for (auto& [label, value] : m.headers)
    if (!get(f, label) || !get(f, value)) return false;
  if (!get_count(f, n)) return false;
  m.attachment_names.resize(n);
  for (std::string& name : m.attachment_names)
    if (!get(f, name)) return false;
  if (!get(f, m.html_body) || !get(f, m.text_body) || !get_count(f, n)) return false;
  s.pictures.resize(n);
  for (auto& [id, bytes] : s.pictures)
    if (!get(f, id) || !get(f, bytes)) return false;
  if (!with_files) return true;
  if (!get_count(f, n)) return false;
  s.files.resize(n);
  for (SpilledFile& file : s.files)
    if (!get(f, file.name) || !get(f, file.media_type) || !skip(f, file.offset, file.length)) return false;
  return true;
}

// Hands `length` bytes at `offset` of `fd` to `sink`, a block at a time.
void read_range(int fd, std::uint64_t offset, std::uint64_t length,
                const std::function<void(std::string_view)>& sink) {
  std::string block(std::min<std::uint64_t>(length, 1u << 20), '\0');
  while (length > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, block.size()));
    if (const int e = pread_fully(fd, block.data(), n, offset))
      throw std::runtime_error(std::string("cannot read an attachment back: ") +
                               (e == ENODATA ? "the spill file ended" : std::strerror(e)));
    sink(std::string_view(block.data(), n));
    offset += n;
    length -= n;
  }
}

PdfMessage pdf_message(const MessageView& m) {
  PdfMessage p;
  p.subject = m.subject;
  p.headers = header_rows(m);
  for (std::size_t i = 0; i < m.attachments.size(); ++i)
    p.attachment_names.push_back(attachment_name(m.attachments[i], i));
  p.html_body = m.html_body;
  p.text_body = m.text_body;
  return p;
}

using Pictures = std::vector<std::pair<std::string, std::string>>;  // Content-ID, bytes

// The pictures the message's HTML body refers to by cid:, each once, in the body's order.
Pictures body_pictures(const MessageView& m) {
  Pictures pictures;
  ContentIdIndex parts(m);
  std::unordered_set<std::string> seen;
  clean_html(m.html_body, [&](std::string_view id) -> std::optional<std::string> {
    if (seen.emplace(id).second)
      if (auto bytes = parts.bytes(id)) pictures.emplace_back(std::string(id), std::move(*bytes));
    return "cid:" + std::string(id);
  });
  return pictures;
}

// The layout's source of those pictures; `pictures` outlives it.
HtmlLayout::PartBytes picture_lookup(const Pictures& pictures) {
  return [&pictures](std::string_view id) -> std::optional<std::string> {
    for (const auto& p : pictures)
      if (p.first == id) return p.second;
    return std::nullopt;
  };
}

// The run log's line for a message whose HTML body was written as text.
std::string as_text_note(std::string_view where, std::string_view subject) {
  return std::string(where) + " (\"" + std::string(subject) +
         "\"): the HTML body took too long to lay out or came out too large, and was written as text";
}

// Writes one PDF of `messages` into a temporary file of `final_path`, then
// gives it its final name. `each` lays out the messages and adds their
// attachments to `files`; cairo writes the pages, and the attachments are then
// embedded in a second temporary file that takes the final name.
template <typename Each>
bool write_pdf(OutputContext& out, const fs::path& final_path, std::string_view title, Each&& each,
               std::string& error) {
  fs::path temp;
  const int fd = out.open_temp(final_path, temp, error);
  if (fd < 0) return false;
  auto doc = PdfDocument::create(fd, out.absolute(final_path), error);
  std::vector<PdfAttachment> files;
  bool ok = doc != nullptr;
  if (ok) {
    doc->set_title(title);
    ok = each(*doc, files, error);
    ok = doc->finish(error) && ok;
  }
  if (!ok) {
    out.remove_file(temp);
    return false;
  }
  if (files.empty()) return out.commit_temp(temp, final_path, error);

  fs::path embedded;
  const int pages = out.open_existing(temp, O_RDONLY);
  const int with_files = pages >= 0 ? out.open_temp(final_path, embedded, error) : -1;
  if (pages < 0) error = "Cannot read " + out.absolute(temp).string() + ": " + std::strerror(errno);
  std::string why;
  ok = with_files >= 0 && embed_files(pages, with_files, files, why);
  if (with_files >= 0 && !ok) error = "Failed to write " + out.absolute(final_path).string() + ": " + why;
  if (with_files >= 0 && ::close(with_files) != 0 && ok) {
    error = "Failed to write " + out.absolute(final_path).string() + ": " + std::strerror(errno);
    ok = false;
  }
  if (pages >= 0) ::close(pages);
  out.remove_file(temp);
  if (!ok) {
    if (with_files >= 0) out.remove_file(embedded);
    return false;
  }
  return out.commit_temp(embedded, final_path, error);
}


// A message's PDF made on a worker thread, from inputs it owns.
struct PdfJob {
  fs::path path;       // reserved, relative
  fs::path absolute;   // for error texts
  PdfMessage message;
  std::vector<std::pair<std::string, std::string>> pictures;  // Content-ID, bytes
  struct File {
    std::string name, media_type, bytes;
    std::string saved_stem, saved_extension;  // its name beside the PDF, when saved there too
  };
  std::vector<File> files;
  bool save_files = false;  // the attachments are saved beside the PDF too
  std::string where;  // "<folder> message <n>", for the run log
  // Set by the worker.
  bool ok = false, as_text = false;
  std::string bytes, error;
};

// The bytes write_pdf() gives for one message, made in memory.
void make_pdf(PdfJob& job) {
  auto fail = [&](const std::string& why) {
    job.error = "Failed to write " + job.absolute.string() + ": " + why;
    return;
  };
  const int pages = ::memfd_create("pdf", MFD_CLOEXEC);
  if (pages < 0) return fail(std::strerror(errno));
  const int doc_fd = ::dup(pages);
  if (doc_fd < 0) {
    ::close(pages);
    return fail(std::strerror(errno));
  }
  std::string why;
  auto doc = PdfDocument::create(doc_fd, job.absolute, why);
  bool ok = doc != nullptr;
  if (ok) {
    doc->set_title(job.message.subject);
    job.message.parts = picture_lookup(job.pictures);
    ok = doc->add_message(job.message, why);
    job.as_text = ok && doc->last_body_as_text();
    ok = doc->finish(why) && ok;
  }
  if (ok && job.files.empty()) {
    ok = read_whole(pages, job.bytes, why);
  } else if (ok) {
    std::vector<PdfAttachment> files;
    for (const PdfJob::File& f : job.files)
      files.push_back({f.name, f.media_type,
                       [&f](const std::function<void(std::string_view)>& sink) { sink(f.bytes); }});
    const int with_files = ::memfd_create("pdf", MFD_CLOEXEC);
    ok = with_files >= 0;
    if (!ok) why = std::strerror(errno);
    ok = ok && embed_files(pages, with_files, files, why) && read_whole(with_files, job.bytes, why);
    if (with_files >= 0) ::close(with_files);
  }
  ::close(pages);
  if (!ok) {
    job.bytes.clear();
    return fail(why);
  }
  job.ok = true;
}

using PdfPool = OrderedPool<PdfJob>;

class PdfWriter : public FormatWriter {
 public:
  std::string_view extension() const override { return ".pdf"; }

  bool begin_folder(const FolderInfo& folder, OutputContext& out, std::string& error) override {
    if (!out.options().create_single_pdf_per_folder || spill_.is_open()) return true;  // open: resumed
    const fs::path path =
        out.unique_path(folder.relative_dir.parent_path(), folder.relative_dir.filename().string(), extension());
    title_ = folder.display_name;
    messages_ = 0;
    spill_has_files_ = true;
    return spill_.open(out, path, error);
  }

  WriteOutcome write_message(const MessageView& m, const FolderInfo& folder, OutputContext& out) override {
    std::string error;
    const bool single = out.options().create_single_pdf_per_folder;
    std::string stem = out.message_stem(m);
    if (single) {
      Spilled s;
      s.message = pdf_message(m);
      s.pictures = body_pictures(m);  // they travel with it
      spill_.append(serialize(s, m, out));
      ++messages_;
      if (!spill_.flush(error)) return WriteOutcome::fatal(std::move(error));
    } else if (pool_for(out)) {
      // Laid out by a worker; the name is taken here, in message order.
      auto job = std::make_unique<PdfJob>();
      job->path = out.unique_path(folder.relative_dir, stem, extension());
      job->absolute = out.absolute(job->path);
      job->message = pdf_message(m);
      job->pictures = body_pictures(m);
      EmbeddedNames names;
      job->save_files = out.options().save_attachments_separately;
      for (std::size_t i = 0; i < m.attachments.size(); ++i) {
        const AttachmentView& a = m.attachments[i];
        const std::string name = embedded_name(a, i, out);
        PdfJob::File& f = job->files.emplace_back(PdfJob::File{names.take(name), a.media_type, a.bytes(), {}, {}});
        // Named as save_attachments() names it.
        if (job->save_files) std::tie(f.saved_stem, f.saved_extension) = split_extension(name);
      }
      job->where = folder.display_name + " message " + std::to_string(m.index_in_folder + 1);
      while (pool_->full())
        if (!commit_done(true, error)) return WriteOutcome::fatal(std::move(error));
      pool_->submit(std::move(job));
      if (!commit_done(false, error)) return WriteOutcome::fatal(std::move(error));
      return WriteOutcome::written();
    } else {
      PdfMessage p = pdf_message(m);
      ContentIdIndex parts(m);
      p.parts = [&parts](std::string_view id) { return parts.bytes(id); };
      const fs::path path = out.unique_path(folder.relative_dir, stem, extension());
      stem = path.stem().string();
      EmbeddedNames names;
      if (!write_pdf(
              out, path, m.subject,
              [&](PdfDocument& doc, std::vector<PdfAttachment>& files, std::string& why) {
                for (std::size_t i = 0; i < m.attachments.size(); ++i) {
                  const AttachmentView& a = m.attachments[i];
                  files.push_back({names.take(embedded_name(a, i, out)), a.media_type,
                                   [&a](const std::function<void(std::string_view)>& sink) { sink(a.bytes()); }});
                }
                if (!doc.add_message(p, why)) return false;
                if (doc.last_body_as_text())
                  out.log(as_text_note(folder.display_name + " message " + std::to_string(m.index_in_folder + 1),
                                       m.subject));
                return true;
              },
              error))
        return WriteOutcome::fatal(std::move(error));  // the message itself always makes a PDF: a failure is the disk's
    }
    if (out.options().save_attachments_separately && !m.attachments.empty())
      out.save_attachments(m, folder.relative_dir, stem, error);
    return WriteOutcome::written_or_failed(std::move(error));
  }

  bool end_folder(const FolderInfo&, OutputContext& out, std::string& error) override {
    if (!spill_.is_open()) return true;
    if (!spill_.flush(error, true)) return false;
    const fs::path final_path = spill_.final_path();
    bool ok = true;
    // A folder left without messages by the filters gets no PDF.
    if (spill_.length() > 0) {
      const int fd = out.open_existing(spill_.temp_path(), O_RDONLY);
      std::FILE* in = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
      if (!in) {
        error = "Cannot read " + out.absolute(spill_.temp_path()).string() + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        spill_.abandon(out);
        return false;
      }
      ok = write_pdf(
          out, final_path, title_,
          [&](PdfDocument& doc, std::vector<PdfAttachment>& files, std::string& why) {
            Spilled s;
            EmbeddedNames names;
            const int spill_fd = ::fileno(in);
            while (deserialize(in, s, spill_has_files_)) {
              for (const SpilledFile& f : s.files)
                files.push_back({names.take(f.name), f.media_type,
                                 [spill_fd, f](const std::function<void(std::string_view)>& sink) {
                                   read_range(spill_fd, f.offset, f.length, sink);
                                 }});
              auto pictures = std::move(s.pictures);
              s.message.parts = picture_lookup(pictures);
              if (!doc.add_message(s.message, why)) return false;
              if (doc.last_body_as_text()) out.log(as_text_note(title_, s.message.subject));
              s = Spilled();
            }
            return true;
          },
          error);
      std::fclose(in);
    }
    spill_.abandon(out);
    return ok;
  }

  bool finish(OutputContext& out, std::string& error) override {
    spill_.abandon(out);
    return drain(error);
  }
  std::int64_t messages_in_flight() const override {
    return (pool_ ? static_cast<std::int64_t>(pool_->size()) : 0) + dropped_;
  }
  bool drain(std::string& error) override { return !pool_ || commit_done(true, error, true); }
  bool flush(std::string& error) override { return spill_.flush(error, true); }
  nlohmann::json save_state() const override {
    if (!spill_.is_open()) return nullptr;
    return {{"Spill", spill_.state()}, {"Title", title_}, {"Attachments", spill_has_files_}};
  }
  bool restore(const nlohmann::json& state, OutputContext& out, std::string& error) override {
    if (!state.is_object()) return true;
    title_ = state.value("Title", "");
    spill_has_files_ = state.value("Attachments", false);
    return spill_.restore(out, state.value("Spill", nlohmann::json()), error);
  }
  void abandon(OutputContext& out) override {
    spill_.abandon(out);
    drop();
  }

 private:
  // The pool, for a run of one PDF per message on more than one worker, whose files
  // (the PDF, then its attachments when they are saved beside it) go to the file
  // writers of the run's output folder.
  PdfPool* pool_for(OutputContext& out) {
    if (!pool_ && worker_count() > 1) {
      out_ = dynamic_cast<OutputFolder*>(&out);
      if (out_) pool_ = std::make_unique<PdfPool>(worker_count(), [](PdfJob& job, unsigned) { make_pdf(job); });
    }
    return pool_.get();
  }
  // What the workers made is dropped: it was never journaled. Those messages were
  // counted converted when they were taken, and are not.
  void drop() {
    if (!pool_) return;
    dropped_ += static_cast<std::int64_t>(pool_->size());
    pool_.reset();
  }
  // Commits the finished PDFs at the front, in message order; with `wait`, at least
  // one (with `all`, every one) once there are any.
  bool commit_done(bool wait, std::string& error, bool all = false) {
    bool waited = false;
    while (auto job = pool_->take(wait && (all || !waited))) {
      waited = true;
      if (!job->ok) error = job->error;
      if (!job->ok || !commit_files(*job, error)) {
        drop();
        ++dropped_;  // this one too
        return false;
      }
      if (job->as_text) out_->log(as_text_note(job->where, job->message.subject));
    }
    return true;
  }

  // The PDF, then the attachments saved beside it under names taken now, in message
  // order: one message for the file writers, lost once when any file is not written.
  bool commit_files(PdfJob& job, std::string& error) {
    const std::uint64_t group = out_->new_group();
    if (!out_->commit_later(job.path, job.bytes, group, error)) return false;
    if (!job.save_files) return true;
    const fs::path folder = job.path.parent_path() / (job.path.stem().string() + "_attachments");
    for (PdfJob::File& f : job.files) {
      const fs::path path = out_->unique_path(folder, f.saved_stem, f.saved_extension);
      if (!out_->commit_later(path, f.bytes, group, error)) return false;
    }
    return true;
  }

  StreamFile spill_;
  std::string title_;
  std::size_t messages_ = 0;
  bool spill_has_files_ = true;  // false for a spill resumed from a run that kept no attachments in it
  std::unique_ptr<PdfPool> pool_;
  OutputFolder* out_ = nullptr;
  std::int64_t dropped_ = 0;  // messages taken and never written (the run is ending)
};

const WriterRegistration registration("PDF", [] { return std::make_unique<PdfWriter>(); });

}  // namespace
}  // namespace tamlo::convert

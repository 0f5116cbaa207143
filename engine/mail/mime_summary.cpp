#include "mail/mime_summary.h"

#include <gmime/gmime.h>

#include <string>
#include <utility>
#include <vector>

#include "base/text_util.h"

namespace tamlo {
namespace {

constexpr std::size_t kPreviewChars = 200;

// make_preview() of a text that comes in blocks: a character is taken only once the
// four bytes from its start are in (or the text has ended), as the whole text gives.
class PreviewOfBlocks {
 public:
  explicit PreviewOfBlocks(std::size_t max_chars) : max_(max_chars) {}
  bool done() const { return done_; }
  void feed(std::string_view block) {
    if (done_) return;
    held_.append(block);
    const std::size_t used = step(false);
    held_.erase(0, used);
  }
  std::string finish() {
    if (!done_) step(true);
    return std::move(out_);
  }

 private:
  // Takes characters from the held bytes; gives how many bytes were taken.
  std::size_t step(bool at_end) {
    const std::string_view text = held_;
    std::size_t i = 0;
    while (i < text.size() && (at_end || i + 4 <= text.size())) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (const std::size_t width = preview_space_width(text, i)) {
        pending_space_ = !out_.empty();
        i += width;
        continue;
      }
      std::size_t len = utf8_sequence_length(c, 1);
      if (i + len > text.size()) len = text.size() - i;
      if (pending_space_) {
        if (chars_ + 1 >= max_) {
          done_ = true;
          break;
        }
        out_ += ' ';
        ++chars_;
        pending_space_ = false;
      }
      if (chars_ >= max_) {
        done_ = true;
        break;
      }
      out_.append(text.data() + i, len);
      ++chars_;
      i += len;
    }
    return i;
  }

  std::size_t max_;
  std::string held_, out_;
  std::size_t chars_ = 0;
  bool pending_space_ = false;
  bool done_ = false;
};

// The header fields and the attachment list of summarize(); gives the body parts.
BodyParts summarize_fields(GMimeMessage* message, MessageSummary& out) {
  out.subject = message_subject(message);
  out.from = message_addresses(message, "From", g_mime_message_get_from(message));
  out.to = message_addresses(message, "To", g_mime_message_get_to(message));
  out.cc = message_addresses(message, "Cc", g_mime_message_get_cc(message));
  out.date = message_date_iso(message);
  std::vector<AttachmentEntry> entries;
  const BodyParts w = find_body_parts(message, entries);
  out.attachments.clear();
  for (AttachmentEntry& e : entries) {
    cut_for_display(e.file_name);
    out.attachments.push_back({e.file_name, attachment_size(e)});
  }
  return w;
}


}  // namespace

void summarize_within(GMimeMessage* message, MessageSummary& out, bool with_body, std::uint64_t room, bool& cut) {
  cut = false;
  const BodyParts w = summarize_fields(message, out);
  // The plain text: its preview, and the text itself only when it is the body.
  const bool plain_is_body = with_body && !w.html;
  std::string plain;
  bool plain_empty = true;
  PreviewOfBlocks preview(kPreviewChars);
  if (w.plain) {
    read_part_text(w.plain, [&](std::string_view block) {
      plain_empty = plain_empty && block.empty();
      preview.feed(block);
      if (plain_is_body && !cut) {
        if (plain.size() + block.size() > room) {
          cut = true;
          std::string().swap(plain);
        } else {
          plain.append(block);
        }
      }
      return !preview.done() || (plain_is_body && !cut);
    });
  }
  if (!w.html) {
    out.body_html = plain_empty || !with_body || cut ? std::string() : plain_text_as_html(plain);
    out.preview = preview.finish();
    return;
  }
  // The HTML text: the body, and the preview's source when there is no plain text
  // (then it is read whole, however long).
  std::string html;
  read_part_text(w.html, [&](std::string_view block) {
    if (plain_empty) {
      html.append(block);
      return true;
    }
    if (!with_body || cut) return false;
    if (html.size() + block.size() > room) {
      cut = true;
      return false;
    }
    html.append(block);
    return true;
  });
  if (plain_empty && with_body && html.size() > room) cut = true;
  out.preview = plain_empty ? make_preview(html_to_text(html, kPreviewChars), kPreviewChars) : preview.finish();
  if (cut || !with_body) html.clear();
  out.body_html = std::move(html);
}

void summarize(GMimeMessage* message, MessageSummary& out, bool with_body) {
  const BodyParts w = summarize_fields(message, out);
  std::string plain = w.plain ? part_text(w.plain) : std::string();
  std::string html = w.html ? part_text(w.html) : std::string();
  set_summary_body(out, std::move(plain), w.html ? &html : nullptr, with_body);
}

void set_summary_body(MessageSummary& out, std::string plain, std::string* html, bool with_body) {
  if (html) {
    out.body_html = std::move(*html);
    out.preview = make_preview(plain.empty() ? html_to_text(out.body_html, kPreviewChars) : plain, kPreviewChars);
  } else {
    out.body_html = plain.empty() || !with_body ? std::string() : plain_text_as_html(plain);
    out.preview = make_preview(plain, kPreviewChars);
  }
}

}  // namespace tamlo
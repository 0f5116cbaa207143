// HTML: one page per message with its headers, its body (the mail's HTML
// cleaned of everything that runs, submits, frames or loads from elsewhere,
// or its plain text), and links to its attachments, which are saved in
// "<page>_attachments/" beside it. Pictures the body shows by cid: point at
// their saved files. The mail keeps its direction, and its style sheets reach
// only its body; texts from the mail in the page's own parts take the direction
// of their first strong character (dir="auto"), as does a plain-text body.
#include <gmime/gmime.h>

#if defined(__SSE2__) && defined(__GNUC__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

#include "convert/format_writer.h"
#include "render/html_clean.h"
#include "convert/message_page.h"
#include "convert/safe_names.h"
#include "mail/mime_summary.h"

namespace tamlo::convert {
namespace {

constexpr const char* kPageStyle =
    "body{font-family:system-ui,-apple-system,'Segoe UI',Roboto,'Noto Sans',sans-serif;margin:0;color:#222}"
    ".message-headers{padding:16px 24px;border-bottom:1px solid #ddd;background:#f7f7f7}"
    ".message-headers h1{font-size:1.3em;margin:0 0 8px}"
    ".message-headers th{text-align:left;vertical-align:top;color:#666;padding:1px 12px 1px 0;font-weight:600}"
    ".message-headers td{padding:1px 0}"
    ".attachments{padding:8px 24px;border-bottom:1px solid #ddd}"
    ".attachments h2{font-size:1em;margin:4px 0}"
    // The mail's positioned boxes stay inside its body, over none of the page's own.
    ".message-body{padding:16px 24px;position:relative;contain:layout}"
    ".plain-body{white-space:pre-wrap;word-wrap:break-word;font-family:inherit;margin:0}";

// Plain texts longer than this are written to their page in blocks.
constexpr std::size_t kPageCopyLimit = 1u << 20;

constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> t{};
  t['&'] = t['<'] = t['>'] = t['"'] = true;
  return t;
}();

// The first byte at or after `i` that escape() replaces, or `n`.
std::size_t next_escaped(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__) && defined(__GNUC__)
  // Sixteen bytes at a time: most text has few of them.
  const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), quot = _mm_set1_epi8('"');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, quot)));
    if (const int bits = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(bits));
  }
#endif
  while (i < n && !kEscaped[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

void escape(std::string& out, std::string_view text) {
  // Runs without a character to escape are appended whole.
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t run = 0;
  for (std::size_t i = next_escaped(p, 0, n); i < n; i = next_escaped(p, run, n)) {
    out.append(p + run, i - run);
    switch (p[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += "&quot;"; break;
    }
    run = i + 1;
  }
  out.append(p + run, n - run);
}

// A relative URL of a path below the page's folder: every byte outside the
// unreserved set percent-encoded, segments joined by '/'.
std::string relative_url(const fs::path& relative) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const fs::path& segment : relative) {
    if (!out.empty()) out += '/';
    for (unsigned char c : segment.string()) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  }
  return out;
}

std::string size_text(std::uint64_t n) {
  char buf[32];
  if (n < 1024) std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  else if (n < 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f KB", n / 1024.0);
  else std::snprintf(buf, sizeof buf, "%.1f MB", n / (1024.0 * 1024.0));
  return buf;
}

std::string part_name(GMimeObject* part) {
  const char* name = g_mime_object_get_content_disposition_parameter(part, "filename");
  if (!name || !*name) name = g_mime_object_get_content_type_parameter(part, "name");
  if (name && *name) return name;
  // No name: one from the media type, so that the file opens as a picture.
  GMimeContentType* type = g_mime_object_get_content_type(part);
  const char* sub = type ? g_mime_content_type_get_media_subtype(type) : nullptr;
  return sub && *sub ? std::string("inline.") + sub : std::string();
}

class HtmlWriter : public FormatWriter {
 public:
  std::string_view extension() const override { return ".html"; }
  bool needs_parts() const override { return false; }
  std::uint64_t long_text_limit() const override { return kPageCopyLimit; }
  // Its page links to the message's attachment folder, named after the page.
  bool writes_on_workers(const ConvertOptions&, bool& name_first) const override {
    name_first = true;
    return true;
  }

  WriteOutcome write_message(const MessageView& m, const FolderInfo& folder, OutputContext& out) override {
    const fs::path page = out.unique_path(folder.relative_dir, out.message_stem(m), extension());
    const std::string stem = page.stem().string();
    const fs::path dir = folder.relative_dir;

    std::string attachment_error;
    std::vector<fs::path> saved;
    if (!m.attachments.empty()) saved = out.save_attachments(m, dir, stem, attachment_error);

    // cid: pictures: saved attachments first; parts that are no attachment are
    // saved when the body first refers to them.
    std::map<std::string, std::optional<std::string>> cid_urls;
    for (std::size_t i = 0; i < m.attachments.size() && i < saved.size(); ++i) {
      std::string id = m.attachments[i].content_id;
      if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
      if (!id.empty() && !saved[i].empty()) cid_urls.emplace(id, relative_url(saved[i].lexically_relative(dir)));
    }
    int inline_count = 0;
    ContentIdIndex parts(m);
    auto resolve = [&](std::string_view id) -> std::optional<std::string> {
      auto it = cid_urls.find(std::string(id));
      if (it != cid_urls.end()) return it->second;
      std::optional<std::string> url;
      if (auto bytes = parts.bytes(id)) {
        GMimeObject* part = parts.part(id);
        auto [name, ext] = split_extension(out.safe_component(part ? part_name(part) : std::string(),
                                                              "inline-" + std::to_string(++inline_count)));
        fs::path file = out.unique_path(dir / (stem + "_attachments"), name, ext);
        std::string why;
        if (out.commit_file(file, *bytes, why)) url = relative_url(file.lexically_relative(dir));
        else if (attachment_error.empty()) attachment_error = why;
      }
      cid_urls.emplace(std::string(id), url);
      return url;
    };

    std::string html;
    html.reserve(std::min<std::size_t>(m.html_body.size() + m.text_body.size(), kPageCopyLimit) * 9 / 8 + 4096);
    html += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
    escape(html, m.subject);
    html += "</title><style>";
    html += kPageStyle;
    html += "</style></head><body>\n<header class=\"message-headers\"><h1 dir=\"auto\">";
    escape(html, m.subject.empty() ? std::string("(no subject)") : m.subject);
    html += "</h1><table>";
    for (const auto& [label, value] : header_rows(m)) {
      html += "<tr><th>";
      escape(html, label);
      html += ":</th><td dir=\"auto\">";
      escape(html, value);
      html += "</td></tr>";
    }
    html += "</table></header>\n";
    if (!m.attachments.empty()) {
      html += "<section class=\"attachments\"><h2>Attachments</h2><ul>";
      for (std::size_t i = 0; i < m.attachments.size(); ++i) {
        const AttachmentView& a = m.attachments[i];
        const std::string name = attachment_name(a, i);
        html += "<li dir=\"auto\">";
        if (i < saved.size() && !saved[i].empty()) {
          html += "<a href=\"";
          html += relative_url(saved[i].lexically_relative(dir));
          html += "\">";
          escape(html, name);
          html += "</a> (";
          const auto size = out.file_size(saved[i]);
          html += size ? size_text(*size) : std::string("?");
          html += ")";
        } else {
          escape(html, name);
        }
        html += "</li>";
      }
      html += "</ul></section>\n";
    }
    html += "<main class=\"message-body\">";
    if (m.html_body.empty() && (m.long_text || m.text_body.size() > kPageCopyLimit)) {
      // A long plain text is escaped block by block into the file, not into a copy;
      // one still in its part is decoded block by block too.
      html += "<pre class=\"plain-body\" dir=\"auto\">";
      auto fill = [&](int fd, std::string& why) {
        if (!write_all(fd, html, why)) return false;
        std::string block;
        bool written = true;
        auto put = [&](std::string_view text) {
          block.clear();
          escape(block, text);
          written = write_all(fd, block, why);
          return written;
        };
        if (m.long_text) {
          read_part_text(m.long_text, put);
        } else {
          for (std::size_t at = 0; written && at < m.text_body.size(); at += kPageCopyLimit)
            put(std::string_view(m.text_body).substr(at, kPageCopyLimit));
        }
        return written && write_all(fd, "</pre></main>\n</body></html>\n", why);
      };
      std::string error;
      if (!out.commit_message_with(page, fill, error)) return WriteOutcome::fatal(std::move(error));
      return WriteOutcome::written_or_failed(std::move(attachment_error));
    }
    if (!m.html_body.empty()) {
      html += clean_html(m.html_body, resolve, 0, ".message-body");
    } else {
      html += "<pre class=\"plain-body\" dir=\"auto\">";
      escape(html, m.text_body);
      html += "</pre>";
    }
    html += "</main>\n</body></html>\n";

    std::string error;
    if (!out.commit_message_file(page, html, error)) return WriteOutcome::fatal(std::move(error));
    return WriteOutcome::written_or_failed(std::move(attachment_error));
  }
};

const WriterRegistration registration("HTML", [] { return std::make_unique<HtmlWriter>(); });

}  // namespace
}  // namespace tamlo::convert

#include "render/pdf_document.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include <unistd.h>

#include "render/html_clean.h"

namespace tamlo {
namespace {

// A4 in points, and the printable area inside its margins.
constexpr double kPageWidth = 595.28, kPageHeight = 841.89;
constexpr double kLeft = 50, kTop = 56, kBottom = kPageHeight - 56;
constexpr double kContentWidth = kPageWidth - 2 * kLeft;
// HTML is laid out in CSS pixels (96 per inch) and drawn in points (72 per inch).
constexpr double kPixel = 0.75;
constexpr double kMinScale = 0.4;  // wider mail is shrunk to fit, but not below this
// litehtml lays out nested tables in time exponential in their depth (about
// 0.4 s at 10 levels): deeper ones are laid out as plain blocks.
constexpr int kMaxTableDepth = 8;
constexpr double kLabelWidth = 88;
constexpr std::size_t kTextChunk = 16 * 1024;  // plain text is laid out this much at a time
// Pango wraps one long unbroken word slowly: such text is cut into pieces this long.
constexpr std::size_t kLongLine = 1024;
// Crafted HTML can keep the layout engine busy for minutes: one message may
// take this long before its body is written as text.
constexpr std::chrono::milliseconds kDefaultLayoutLimit{5000};
// A few bytes of CSS can make a page a billion pixels tall: hundreds of
// thousands of mostly blank pages. A body laid out taller than this is
// written as its text instead.
constexpr double kMaxHtmlPages = 2000;

std::chrono::milliseconds default_layout_limit() {
  const char* text = std::getenv("TAMLO_LAYOUT_LIMIT_MS");
  if (!text || !*text || text[0] == '-') return kDefaultLayoutLimit;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > 24ull * 3600 * 1000) return kDefaultLayoutLimit;
  return std::chrono::milliseconds(v);
}

// Text that pango accepts: valid UTF-8 without NUL bytes.
std::string valid_text(std::string_view text) {
  std::string no_nul;
  no_nul.reserve(text.size());
  for (char c : text)
    if (c != '\0') no_nul += c;
  char* fixed = g_utf8_make_valid(no_nul.data(), static_cast<gssize>(no_nul.size()));
  std::string out = fixed;
  g_free(fixed);
  return out;
}

// Word wrapping is slow on long unbroken runs (Base64 pasted as text); those
// chunks are wrapped at any character instead.
bool has_long_word(std::string_view text) {
  std::size_t run = 0;
  for (char c : text) {
    run = (c == ' ' || c == '\n' || c == '\t') ? 0 : run + 1;
    if (run > 200) return true;
  }
  return false;
}

}  // namespace

struct PdfDocument::Impl {
  std::filesystem::path path;
  std::FILE* file = nullptr;
  int write_errno = 0;
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  PangoContext* pango = nullptr;
  bool page_open = false;
  double y = kTop;
  int* pages = nullptr;
  std::chrono::milliseconds layout_limit = default_layout_limit();

  static cairo_status_t write(void* closure, const unsigned char* data, unsigned int length) {
    auto* self = static_cast<Impl*>(closure);
    if (self->write_errno) return CAIRO_STATUS_WRITE_ERROR;
    if (std::fwrite(data, 1, length, self->file) != length) {
      self->write_errno = errno ? errno : EIO;
      return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
  }

  ~Impl() {
    if (pango) g_object_unref(pango);
    if (cr) cairo_destroy(cr);
    if (surface) cairo_surface_destroy(surface);
    if (file) std::fclose(file);
  }

  bool failed(std::string& error) const {
    if (write_errno) {
      error = "Failed to write " + path.string() + ": " + std::strerror(write_errno);
      return true;
    }
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      cairo_status_t s = cairo_status(cr) != CAIRO_STATUS_SUCCESS ? cairo_status(cr) : cairo_surface_status(surface);
      error = "Failed to write " + path.string() + ": " + cairo_status_to_string(s);
      return true;
    }
    return false;
  }

  void ensure_page() {
    if (page_open) return;
    page_open = true;
    y = kTop;
    ++*pages;
  }

  void new_page() {
    if (page_open) cairo_show_page(cr);
    page_open = false;
    ensure_page();
  }

  PangoLayout* text_layout(const char* font, double width) {
    PangoLayout* layout = pango_layout_new(pango);
    PangoFontDescription* d = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout, d);
    pango_font_description_free(d);
    pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    return layout;
  }

  // Draws a layout at `x` from the current position on, line by line, going
  // on to new pages as they fill.
  void flow(PangoLayout* layout, double x) {
    ensure_page();
    PangoLayoutIter* it = pango_layout_get_iter(layout);
    double origin = -1;  // the layout's y that sits at `top` of the current page part
    double top = y;
    double bottom_reached = y;
    do {
      PangoRectangle logical;
      pango_layout_iter_get_line_extents(it, nullptr, &logical);
      const double line_top = logical.y / double(PANGO_SCALE);
      const double line_height = logical.height / double(PANGO_SCALE);
      if (origin < 0) origin = line_top;
      if (top + (line_top - origin) + line_height > kBottom && line_top > origin) {
        new_page();
        top = y;
        origin = line_top;
      }
      const double baseline = pango_layout_iter_get_baseline(it) / double(PANGO_SCALE);
      cairo_move_to(cr, x + logical.x / double(PANGO_SCALE), top + (baseline - origin));
      pango_cairo_show_layout_line(cr, pango_layout_iter_get_line_readonly(it));
      bottom_reached = top + (line_top - origin) + line_height;
    } while (pango_layout_iter_next_line(it));
    pango_layout_iter_free(it);
    y = bottom_reached;
  }

  void header(const PdfMessage& m) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    PangoLayout* subject = text_layout("sans-serif Bold 15", kContentWidth);
    const std::string title = valid_text(m.subject.empty() ? std::string("(no subject)") : m.subject);
    pango_layout_set_text(subject, title.c_str(), -1);
    flow(subject, kLeft);
    g_object_unref(subject);
    y += 8;

    auto row = [&](const std::string& label, const std::string& value) {
      if (value.empty()) return;
      PangoLayout* l = text_layout("sans-serif Bold 9.5", kLabelWidth - 6);
      PangoLayout* v = text_layout("sans-serif 9.5", kContentWidth - kLabelWidth);
      const std::string lt = valid_text(label + ":"), vt = valid_text(value);
      pango_layout_set_text(l, lt.c_str(), -1);
      pango_layout_set_text(v, vt.c_str(), -1);
      int lh = 0;
      pango_layout_get_size(l, nullptr, &lh);
      if (y + lh / double(PANGO_SCALE) > kBottom) new_page();
      const double row_top = y;
      cairo_set_source_rgb(cr, 0.35, 0.35, 0.35);
      flow(l, kLeft);
      y = row_top;
      cairo_set_source_rgb(cr, 0, 0, 0);
      flow(v, kLeft + kLabelWidth);
      y += 2;
      g_object_unref(l);
      g_object_unref(v);
    };
    for (const auto& [label, value] : m.headers) row(label, value);
    if (!m.attachment_names.empty()) {
      std::string names;
      for (const std::string& n : m.attachment_names) names += (names.empty() ? "" : ", ") + n;
      row("Attachments", names);
    }
    y += 6;
    cairo_set_source_rgb(cr, 0.75, 0.75, 0.75);
    cairo_set_line_width(cr, 0.6);
    cairo_move_to(cr, kLeft, y);
    cairo_line_to(cr, kLeft + kContentWidth, y);
    cairo_stroke(cr);
    y += 12;
  }

  void plain_body(std::string_view text) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = std::min(text.size(), pos + kTextChunk);
      if (end < text.size()) {
        std::size_t nl = text.rfind('\n', end);
        if (nl != std::string_view::npos && nl > pos) {
          end = nl + 1;
        } else {
          end = pos + kLongLine;
          while (end > pos + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        }
      }
      std::string chunk = valid_text(text.substr(pos, end - pos));
      if (chunk.ends_with('\n')) chunk.pop_back();  // the break between chunks is the layout's end
      PangoLayout* layout = text_layout("sans-serif 10", kContentWidth);
      if (has_long_word(chunk)) pango_layout_set_wrap(layout, PANGO_WRAP_CHAR);
      pango_layout_set_text(layout, chunk.c_str(), -1);
      flow(layout, kLeft);
      g_object_unref(layout);
      pos = end;
    }
  }

  // False when the body could not be laid out in time, or came out absurdly
  // tall: nothing is drawn then.
  bool html_body(const PdfMessage& m) {
    // Pictures keep their cid: references: the layout asks `parts` for them.
    std::vector<std::string> content_ids;
    std::unordered_set<std::string> listed;
    const std::string clean = clean_html(
        m.html_body,
        [&](std::string_view id) -> std::optional<std::string> {
          if (content_ids.size() < 10000 && listed.emplace(id).second) content_ids.emplace_back(id);
          return "cid:" + std::string(id);
        },
        kMaxTableDepth);
    const int width = static_cast<int>(kContentWidth / kPixel);
    HtmlLayout layout(pango, m.parts);
    if (layout_limit.count() > 0) {
      if (!layout.layout_within(clean, width, layout_limit, content_ids)) return false;
    } else {
      layout.layout(clean, width);
    }
    double scale = kPixel;
    if (layout.content_width() > width)
      scale = std::max(kPixel * kMinScale, kPixel * width / double(layout.content_width()));
    const int height = layout.height();
    if (height * scale / (kBottom - kTop) > kMaxHtmlPages) return false;
    ensure_page();
    int start = 0;
    while (start < height) {
      const int room = static_cast<int>((kBottom - y) / scale);
      if (room < 24 && y > kTop) {
        new_page();
        continue;
      }
      int end = layout.band_end(start, room);
      if (end <= start) end = start + std::max(1, room);
      cairo_save(cr);
      cairo_rectangle(cr, kLeft, y, kContentWidth, (end - start) * scale);
      cairo_clip(cr);
      cairo_translate(cr, kLeft, y);
      cairo_scale(cr, scale, scale);
      layout.draw(cr, start, end);
      cairo_restore(cr);
      y += (end - start) * scale;
      start = end;
      if (start < height) new_page();
    }
    return true;
  }
};

std::unique_ptr<PdfDocument> PdfDocument::create(const std::filesystem::path& path, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    error = "Failed to create " + path.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  return start(file, path, error);
}

std::unique_ptr<PdfDocument> PdfDocument::create(int fd, const std::filesystem::path& path, std::string& error) {
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    error = "Failed to create " + path.string() + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return start(file, path, error);
}

std::unique_ptr<PdfDocument> PdfDocument::start(std::FILE* file, const std::filesystem::path& path,
                                                std::string& error) {
  std::unique_ptr<PdfDocument> doc(new PdfDocument);
  doc->impl_ = std::make_unique<Impl>();
  Impl& d = *doc->impl_;
  d.path = path;
  d.pages = &doc->pages_;
  d.file = file;
  d.surface = cairo_pdf_surface_create_for_stream(&Impl::write, &d, kPageWidth, kPageHeight);
  d.cr = cairo_create(d.surface);
  d.pango = HtmlLayout::page_context();
  if (d.failed(error)) return nullptr;
  return doc;
}

PdfDocument::~PdfDocument() = default;

void PdfDocument::set_layout_limit(std::chrono::milliseconds limit) {
  impl_->layout_limit = std::max(limit, std::chrono::milliseconds(0));
}

void PdfDocument::set_title(std::string_view title) {
  const std::string t = valid_text(title);
  cairo_pdf_surface_set_metadata(impl_->surface, CAIRO_PDF_METADATA_TITLE, t.c_str());
}

bool PdfDocument::add_message(const PdfMessage& m, std::string& error) {
  Impl& d = *impl_;
  if (d.failed(error)) return false;
  if (d.page_open) d.new_page();
  d.ensure_page();
  d.header(m);
  last_body_as_text_ = false;
  if (!m.html_body.empty()) {
    if (!d.html_body(m)) {
      last_body_as_text_ = true;
      d.plain_body(html_text(m.html_body));
    }
  } else {
    d.plain_body(m.text_body);
  }
  return !d.failed(error);
}

bool PdfDocument::finish(std::string& error) {
  Impl& d = *impl_;
  d.ensure_page();  // an empty document still has one page
  cairo_destroy(d.cr);
  d.cr = nullptr;
  cairo_surface_finish(d.surface);
  const cairo_status_t status = cairo_surface_status(d.surface);
  cairo_surface_destroy(d.surface);
  d.surface = nullptr;
  if (!d.write_errno && status != CAIRO_STATUS_SUCCESS) {
    error = "Failed to write " + d.path.string() + ": " + cairo_status_to_string(status);
    std::fclose(d.file);
    d.file = nullptr;
    return false;
  }
  if (!d.write_errno && std::fflush(d.file) != 0) d.write_errno = errno ? errno : EIO;
  if (std::fclose(d.file) != 0 && !d.write_errno) d.write_errno = errno ? errno : EIO;
  d.file = nullptr;
  if (d.write_errno) {
    error = "Failed to write " + d.path.string() + ": " + std::strerror(d.write_errno);
    return false;
  }
  return true;
}

}  // namespace tamlo

#include "html_layout.h"

#include <cairo.h>
#include <litehtml.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

#include "image_decode.h"

namespace tamlo {
namespace {

// What a browser gives every page before the mail's own styles.
constexpr const char* kDefaultStyle = R"css(
html, address, blockquote, body, dd, div, dl, dt, fieldset, form, frame, frameset, h1, h2, h3, h4, h5, h6,
noframes, ol, p, ul, center, dir, hr, menu, pre, header, footer, section, article, aside, nav, main,
figure, figcaption, details, summary, legend, hgroup { display: block; }
head, style, script, title, meta, link, base { display: none; }
html { color: black; }
body { margin: 0; line-height: 1.3; }
p, dl, blockquote, figure, ul, ol, pre, fieldset { margin-top: 1em; margin-bottom: 1em; }
blockquote { margin-left: 40px; margin-right: 40px; }
h1 { font-size: 2em; margin: .67em 0; font-weight: bold; }
h2 { font-size: 1.5em; margin: .75em 0; font-weight: bold; }
h3 { font-size: 1.17em; margin: .83em 0; font-weight: bold; }
h4 { margin: 1.12em 0; font-weight: bold; }
h5 { font-size: .83em; margin: 1.5em 0; font-weight: bold; }
h6 { font-size: .75em; margin: 1.67em 0; font-weight: bold; }
b, strong, th { font-weight: bold; }
i, em, cite, var, address, dfn { font-style: italic; }
pre, tt, code, kbd, samp { font-family: monospace; }
pre { white-space: pre; }
big { font-size: 1.17em; }
small, sub, sup { font-size: .83em; }
sub { vertical-align: sub; }
sup { vertical-align: super; }
u, ins { text-decoration: underline; }
s, strike, del { text-decoration: line-through; }
a { color: #1a4fbf; text-decoration: underline; }
center { text-align: center; }
hr { border: 1px inset; margin: .5em 0; height: 0; }
ol, ul, dir, menu { padding-left: 40px; }
dd { margin-left: 40px; }
li { display: list-item; }
ul { list-style-type: disc; }
ol { list-style-type: decimal; }
ul ul, ol ul { list-style-type: circle; }
table { display: table; border-collapse: separate; border-spacing: 2px; }
tr { display: table-row; vertical-align: inherit; }
thead { display: table-header-group; vertical-align: middle; }
tbody { display: table-row-group; vertical-align: middle; }
tfoot { display: table-footer-group; vertical-align: middle; }
col { display: table-column; }
colgroup { display: table-column-group; }
td, th { display: table-cell; vertical-align: inherit; padding: 1px; }
th { text-align: center; }
caption { display: table-caption; text-align: center; }
table[border] { border: 1px outset #808080; }
table[border] td, table[border] th { border: 1px inset #808080; }
img { display: inline-block; }
br { display: block; }
)css";

constexpr double kPangoScale = PANGO_SCALE;

struct Font {
  PangoFontDescription* description = nullptr;
  PangoLayout* layout = nullptr;  // reused for measuring and drawing this font
  int ascent = 0, descent = 0, size = 0;
  unsigned decoration = 0;
  // Mail repeats its words: measuring is shaping, so widths are kept.
  std::unordered_map<std::string, int> widths;
};

struct Picture {
  cairo_surface_t* surface = nullptr;  // null: could not be read
  int width = 0, height = 0;
};

void set_colour(cairo_t* cr, const litehtml::web_color& c) {
  cairo_set_source_rgba(cr, c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0);
}

}  // namespace

class HtmlLayout::Container : public litehtml::document_container {
 public:
  Container(PangoContext* pango, PartBytes parts) : pango_(pango), parts_(std::move(parts)) {
    context_.load_master_stylesheet(kDefaultStyle);
  }

  ~Container() {
    document_.reset();  // fonts are deleted through the container
    for (auto& [src, picture] : pictures_)
      if (picture.surface) cairo_surface_destroy(picture.surface);
  }

  void layout(const std::string& html, int width) {
    width_ = width;
    document_ = litehtml::document::createFromUTF8(html.c_str(), this, &context_);
    document_->render(width);
    measure();
  }

  int height() const { return document_ ? document_->height() : 0; }
  int content_width() const { return document_ ? document_->width() : 0; }

  int band_end(int start, int room) const {
    const int end = start + std::max(1, room);
    if (end >= height()) return std::max(end, height());
    // The merged band that `end` falls into, if any, ends the page at its top.
    auto it = std::upper_bound(bands_.begin(), bands_.end(), end,
                               [](int y, const std::pair<int, int>& b) { return y < b.first; });
    if (it != bands_.begin()) {
      const auto& band = *std::prev(it);
      if (band.first < end && end < band.second && band.first > start) return band.first;
    }
    return end;
  }

  void draw(cairo_t* cr, int top, int bottom) {
    if (!document_) return;
    band_top_ = top;
    band_bottom_ = bottom;
    measuring_ = false;
    cairo_save(cr);
    cairo_translate(cr, 0, -top);
    litehtml::position clip(0, top, width_, bottom - top);
    document_->draw(reinterpret_cast<litehtml::uint_ptr>(cr), 0, 0, &clip);
    cairo_restore(cr);
  }

  // litehtml::document_container
  litehtml::uint_ptr create_font(const litehtml::tchar_t* face, int size, int weight, litehtml::font_style italic,
                                 unsigned int decoration, litehtml::font_metrics* fm) override {
    auto* font = new Font;
    font->description = pango_font_description_new();
    // The mail's families first; fontconfig falls back per character, so any
    // script is covered by an installed font.
    std::string families = face && *face ? face : "sans-serif";
    families += ", sans-serif";
    pango_font_description_set_family(font->description, families.c_str());
    pango_font_description_set_absolute_size(font->description, std::max(1, size) * kPangoScale);
    pango_font_description_set_weight(font->description, static_cast<PangoWeight>(std::clamp(weight, 100, 1000)));
    pango_font_description_set_style(font->description,
                                     italic == litehtml::fontStyleItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    font->layout = pango_layout_new(pango_);
    pango_layout_set_font_description(font->layout, font->description);
    PangoFontMetrics* metrics = pango_context_get_metrics(pango_, font->description, nullptr);
    font->ascent = static_cast<int>(pango_font_metrics_get_ascent(metrics) / kPangoScale + 0.5);
    font->descent = static_cast<int>(pango_font_metrics_get_descent(metrics) / kPangoScale + 0.5);
    pango_font_metrics_unref(metrics);
    font->size = size;
    font->decoration = decoration;
    if (fm) {
      fm->ascent = font->ascent;
      fm->descent = font->descent;
      fm->height = font->ascent + font->descent;
      fm->x_height = std::max(1, font->ascent / 2);
      fm->draw_spaces = (decoration & (litehtml::font_decoration_underline | litehtml::font_decoration_linethrough)) != 0;
    }
    return reinterpret_cast<litehtml::uint_ptr>(font);
  }

  void delete_font(litehtml::uint_ptr handle) override {
    auto* font = reinterpret_cast<Font*>(handle);
    if (!font) return;
    g_object_unref(font->layout);
    pango_font_description_free(font->description);
    delete font;
  }

  int text_width(const litehtml::tchar_t* text, litehtml::uint_ptr handle) override {
    auto* font = reinterpret_cast<Font*>(handle);
    auto it = font->widths.find(text);
    if (it != font->widths.end()) return it->second;
    pango_layout_set_text(font->layout, text, -1);
    int w = 0, h = 0;
    pango_layout_get_size(font->layout, &w, &h);
    const int width = static_cast<int>(w / kPangoScale + 0.99);
    if (font->widths.size() > 50000) font->widths.clear();
    font->widths.emplace(text, width);
    return width;
  }

  void draw_text(litehtml::uint_ptr hdc, const litehtml::tchar_t* text, litehtml::uint_ptr handle,
                 litehtml::web_color color, const litehtml::position& pos) override {
    if (measuring_) {
      boxes_.emplace_back(pos.y, pos.bottom());
      return;
    }
    // Each line belongs to the band where it starts, so no text is written twice.
    if (pos.y < band_top_ || pos.y >= band_bottom_) return;
    auto* cr = reinterpret_cast<cairo_t*>(hdc);
    auto* font = reinterpret_cast<Font*>(handle);
    pango_layout_set_text(font->layout, text, -1);
    const double baseline = pos.bottom() - font->descent;
    cairo_save(cr);
    apply_clip(cr);
    set_colour(cr, color);
    cairo_move_to(cr, pos.x, baseline - pango_layout_get_baseline(font->layout) / kPangoScale);
    pango_cairo_show_layout(cr, font->layout);
    if (font->decoration & (litehtml::font_decoration_underline | litehtml::font_decoration_linethrough |
                            litehtml::font_decoration_overline)) {
      const double thick = std::max(1.0, font->size / 16.0);
      cairo_set_line_width(cr, thick);
      auto line = [&](double y) {
        cairo_move_to(cr, pos.x, y);
        cairo_line_to(cr, pos.x + pos.width, y);
        cairo_stroke(cr);
      };
      if (font->decoration & litehtml::font_decoration_underline) line(baseline + thick + 0.5);
      if (font->decoration & litehtml::font_decoration_linethrough) line(baseline - font->ascent * 0.3);
      if (font->decoration & litehtml::font_decoration_overline) line(pos.y + thick);
    }
    cairo_restore(cr);
  }

  int pt_to_px(int pt) const override { return pt * 96 / 72; }
  int get_default_font_size() const override { return 14; }
  const litehtml::tchar_t* get_default_font_name() const override { return "sans-serif"; }

  void draw_list_marker(litehtml::uint_ptr hdc, const litehtml::list_marker& marker) override {
    if (measuring_ || marker.pos.y < band_top_ || marker.pos.y >= band_bottom_) return;
    auto* cr = reinterpret_cast<cairo_t*>(hdc);
    cairo_save(cr);
    apply_clip(cr);
    set_colour(cr, marker.color);
    const double x = marker.pos.x, y = marker.pos.y, w = marker.pos.width, h = marker.pos.height;
    switch (marker.marker_type) {
      case litehtml::list_style_type_circle:
        cairo_set_line_width(cr, 0.8);
        cairo_arc(cr, x + w / 2, y + h / 2, std::min(w, h) / 2 - 0.5, 0, 2 * G_PI);
        cairo_stroke(cr);
        break;
      case litehtml::list_style_type_disc:
        cairo_arc(cr, x + w / 2, y + h / 2, std::min(w, h) / 2, 0, 2 * G_PI);
        cairo_fill(cr);
        break;
      case litehtml::list_style_type_square:
        cairo_rectangle(cr, x, y, w, h);
        cairo_fill(cr);
        break;
      default:
        break;  // numbered markers come as text
    }
    cairo_restore(cr);
  }

  void load_image(const litehtml::tchar_t* src, const litehtml::tchar_t*, bool) override { picture(src); }

  void get_image_size(const litehtml::tchar_t* src, const litehtml::tchar_t*, litehtml::size& sz) override {
    const Picture& p = picture(src);
    sz.width = p.width;
    sz.height = p.height;
  }

  void draw_background(litehtml::uint_ptr hdc, const litehtml::background_paint& bg) override {
    if (measuring_) {
      if (!bg.image.empty() && picture(bg.image.c_str()).surface && !bg.is_root)
        boxes_.emplace_back(bg.border_box.y, bg.border_box.bottom());
      return;
    }
    auto* cr = reinterpret_cast<cairo_t*>(hdc);
    cairo_save(cr);
    apply_clip(cr);
    cairo_rectangle(cr, bg.clip_box.x, bg.clip_box.y, bg.clip_box.width, bg.clip_box.height);
    cairo_clip(cr);
    if (bg.color.alpha) {
      set_colour(cr, bg.color);
      cairo_paint(cr);
    }
    if (!bg.image.empty()) {
      const Picture& p = picture(bg.image.c_str());
      if (p.surface && bg.image_size.width > 0 && bg.image_size.height > 0) {
        cairo_translate(cr, bg.position_x, bg.position_y);
        cairo_scale(cr, static_cast<double>(bg.image_size.width) / p.width,
                    static_cast<double>(bg.image_size.height) / p.height);
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(p.surface);
        if (bg.repeat != litehtml::background_repeat_no_repeat) cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
        cairo_set_source(cr, pattern);
        if (bg.repeat == litehtml::background_repeat_no_repeat) {
          cairo_rectangle(cr, 0, 0, p.width, p.height);
          cairo_fill(cr);
        } else {
          cairo_paint(cr);
        }
        cairo_pattern_destroy(pattern);
      }
    }
    cairo_restore(cr);
  }

  void draw_borders(litehtml::uint_ptr hdc, const litehtml::borders& b, const litehtml::position& pos, bool) override {
    if (measuring_) return;
    auto* cr = reinterpret_cast<cairo_t*>(hdc);
    cairo_save(cr);
    apply_clip(cr);
    auto side = [&](const litehtml::border& border, double x, double y, double w, double h) {
      if (border.width <= 0 || border.style == litehtml::border_style_none ||
          border.style == litehtml::border_style_hidden)
        return;
      set_colour(cr, border.color);
      cairo_rectangle(cr, x, y, w, h);
      cairo_fill(cr);
    };
    side(b.top, pos.x, pos.y, pos.width, b.top.width);
    side(b.bottom, pos.x, pos.bottom() - b.bottom.width, pos.width, b.bottom.width);
    side(b.left, pos.x, pos.y, b.left.width, pos.height);
    side(b.right, pos.right() - b.right.width, pos.y, b.right.width, pos.height);
    cairo_restore(cr);
  }

  void set_caption(const litehtml::tchar_t*) override {}
  void set_base_url(const litehtml::tchar_t*) override {}
  void link(const std::shared_ptr<litehtml::document>&, const litehtml::element::ptr&) override {}
  void on_anchor_click(const litehtml::tchar_t*, const litehtml::element::ptr&) override {}
  void set_cursor(const litehtml::tchar_t*) override {}

  void transform_text(litehtml::tstring& text, litehtml::text_transform tt) override {
    char* changed = nullptr;
    if (tt == litehtml::text_transform_uppercase) changed = g_utf8_strup(text.c_str(), -1);
    else if (tt == litehtml::text_transform_lowercase) changed = g_utf8_strdown(text.c_str(), -1);
    if (changed) {
      text = changed;
      g_free(changed);
    }
  }

  // Style sheets from elsewhere are never loaded.
  void import_css(litehtml::tstring&, const litehtml::tstring&, litehtml::tstring&) override {}

  void set_clip(const litehtml::position& pos, const litehtml::border_radiuses&, bool, bool) override {
    clips_.push_back(pos);
  }
  void del_clip() override {
    if (!clips_.empty()) clips_.pop_back();
  }

  void get_client_rect(litehtml::position& client) const override { client = litehtml::position(0, 0, width_, 1000); }

  std::shared_ptr<litehtml::element> create_element(const litehtml::tchar_t*, const litehtml::string_map&,
                                                    const std::shared_ptr<litehtml::document>&) override {
    return nullptr;
  }

  void get_media_features(litehtml::media_features& media) const override {
    media.type = litehtml::media_type_print;
    media.width = media.device_width = width_;
    media.height = media.device_height = 1000;
    media.color = 8;
    media.monochrome = 0;
    media.color_index = 256;
    media.resolution = 96;
  }

  void get_language(litehtml::tstring& language, litehtml::tstring& culture) const override {
    language = "en";
    culture.clear();
  }

 private:
  void apply_clip(cairo_t* cr) {
    for (const litehtml::position& c : clips_) {
      cairo_rectangle(cr, c.x, c.y, c.width, c.height);
      cairo_clip(cr);
    }
  }

  // Lines and pictures, merged where they overlap: page ends go between them.
  void measure() {
    boxes_.clear();
    measuring_ = true;
    cairo_surface_t* null_surface = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr);
    cairo_t* cr = cairo_create(null_surface);
    band_top_ = 0;
    band_bottom_ = height();
    document_->draw(reinterpret_cast<litehtml::uint_ptr>(cr), 0, 0, nullptr);
    collect_pictures(document_->root());
    cairo_destroy(cr);
    cairo_surface_destroy(null_surface);
    measuring_ = false;
    std::sort(boxes_.begin(), boxes_.end());
    bands_.clear();
    for (const auto& b : boxes_) {
      if (b.second <= b.first) continue;
      if (!bands_.empty() && b.first < bands_.back().second) bands_.back().second = std::max(bands_.back().second, b.second);
      else bands_.push_back(b);
    }
    boxes_.clear();
    boxes_.shrink_to_fit();
  }

  // Pictures are drawn by their elements, not through the container: find
  // them by tag to keep page ends out of them.
  void collect_pictures(const litehtml::element::ptr& root) {
    std::vector<litehtml::element::ptr> stack{root};
    while (!stack.empty()) {
      litehtml::element::ptr e = stack.back();
      stack.pop_back();
      if (!e) continue;
      const litehtml::tchar_t* tag = e->get_tagName();
      if (tag && std::string_view(tag) == "img") {
        litehtml::position p = e->get_placement();
        if (p.height > 0) boxes_.emplace_back(p.y, p.bottom());
      }
      for (int i = 0, n = static_cast<int>(e->get_children_count()); i < n; ++i) stack.push_back(e->get_child(i));
    }
  }

  const Picture& picture(const char* src) {
    auto it = pictures_.find(src);
    if (it != pictures_.end()) return it->second;
    Picture p;
    std::string bytes;
    std::string_view s = src;
    bool have = false;
    if (s.size() > 4 && g_ascii_strncasecmp(src, "cid:", 4) == 0) {
      if (auto part = parts_ ? parts_(s.substr(4)) : std::nullopt) {
        bytes = std::move(*part);
        have = true;
      }
    } else {
      have = decode_data_url(s, bytes);  // anything else would be a load from elsewhere: never
    }
    if (have) p.surface = decode_image(bytes);
    if (p.surface) {
      p.width = cairo_image_surface_get_width(p.surface);
      p.height = cairo_image_surface_get_height(p.surface);
    }
    return pictures_.emplace(src, p).first->second;
  }

  PangoContext* pango_;
  PartBytes parts_;
  litehtml::context context_;
  litehtml::document::ptr document_;
  std::map<std::string, Picture> pictures_;
  std::vector<litehtml::position> clips_;
  std::vector<std::pair<int, int>> boxes_, bands_;
  int width_ = 600;
  int band_top_ = 0, band_bottom_ = 0;
  bool measuring_ = false;
};

HtmlLayout::HtmlLayout(PangoContext* pango, PartBytes parts)
    : container_(std::make_unique<Container>(pango, std::move(parts))) {}
HtmlLayout::~HtmlLayout() = default;
void HtmlLayout::layout(const std::string& html, int width) { container_->layout(html, width); }
int HtmlLayout::height() const { return container_->height(); }
int HtmlLayout::content_width() const { return container_->content_width(); }
int HtmlLayout::band_end(int start, int room) const { return container_->band_end(start, room); }
void HtmlLayout::draw(cairo_t* cr, int top, int bottom) { container_->draw(cr, top, bottom); }

}  // namespace tamlo

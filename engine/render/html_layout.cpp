#include "render/html_layout.h"

#include <cairo.h>
#include <fribidi.h>
#include <litehtml.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <unordered_map>
#include <vector>

#include "render/image_decode.h"
#include "render/layout_helper.h"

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
[dir=rtl] ol, [dir=rtl] ul, [dir=rtl] dir, [dir=rtl] menu { padding-left: 0; padding-right: 40px; }
[dir=rtl] blockquote, [dir=rtl] dd { margin-left: 0; margin-right: 40px; }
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

struct Font : layout::FontSpec {
  PangoFontDescription* description = nullptr;
  PangoLayout* layout = nullptr;  // reused for measuring and drawing this font
  // Mail repeats its words: measuring is shaping, so widths are kept.
  std::unordered_map<std::string, int> widths;

  ~Font() {
    if (layout) g_object_unref(layout);
    if (description) pango_font_description_free(description);
  }
};

struct Picture {
  cairo_surface_t* surface = nullptr;  // null: could not be read (or only sized, in the helper)
  int width = 0, height = 0;
  bool sized = false;  // a picture that will be drawn
};

using layout::Op;
using layout::Side;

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
    document_.reset();
    for (auto& [src, picture] : pictures_)
      if (picture.surface) cairo_surface_destroy(picture.surface);
  }

  void layout(const std::string& html, int width) {
    clear();
    width_ = width;
    document_ = litehtml::document::createFromUTF8(html.c_str(), this, &context_);
    document_->render(width);
    height_ = document_->height();
    content_width_ = document_->width();
    record();
    document_.reset();  // what is drawn is kept as operations: the tree can go
  }

  bool layout_within(const std::string& html, int width, std::chrono::milliseconds limit,
                     const std::vector<std::string>& content_ids) {
    clear();
    // The helper has no parts: it gets the pictures' sizes, decoded here
    // (they are drawn here too).
    layout::Request request;
    request.width = width;
    request.limit_ms = limit.count();
    request.html = html;
    for (const std::string& id : content_ids) {
      const Picture& p = picture(("cid:" + id).c_str());
      request.pictures.push_back({id, p.width, p.height});
    }
    layout::Reply reply;
    if (!layout::lay_out_in_helper(request, reply)) {
      clear();
      return false;
    }
    take(std::move(reply));
    width_ = width;
    return true;
  }

  int height() const { return height_; }
  int content_width() const { return content_width_; }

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

  // Replays what litehtml drew that touches [top, bottom); text only where its
  // line starts, so no line is written twice.
  void draw(cairo_t* cr, int top, int bottom) {
    cairo_save(cr);
    cairo_translate(cr, 0, -top);
    clips_.clear();
    for (const Op& op : ops_) {
      switch (op.kind) {
        case Op::Clip: clips_.push_back(op.pos); break;
        case Op::Unclip:
          if (!clips_.empty()) clips_.pop_back();
          break;
        // A font taller than its line starts the line's text a little above it, so
        // above the page's top for a first line: that text belongs to the first band.
        case Op::Text:
          if (std::max(op.pos.y, 0) >= top && op.pos.y < bottom) paint_text(cr, op);
          break;
        case Op::Marker:
          if (std::max(op.pos.y, 0) >= top && op.pos.y < bottom) paint_marker(cr, op);
          break;
        case Op::Background:
          if (op.pos.bottom() > top && op.pos.y < bottom) paint_background(cr, op);
          break;
        case Op::Borders:
          if (op.pos.bottom() > top && op.pos.y < bottom) paint_borders(cr, op);
          break;
      }
    }
    clips_.clear();
    cairo_restore(cr);
  }

  // litehtml::document_container
  litehtml::uint_ptr create_font(const litehtml::tchar_t* face, int size, int weight, litehtml::font_style italic,
                                 unsigned int decoration, litehtml::font_metrics* fm) override {
    auto font = std::make_unique<Font>();
    // The mail's families first; fontconfig falls back per character, so any
    // script is covered by an installed font.
    font->family = face && *face ? face : "sans-serif";
    font->family += ", sans-serif";
    font->size_units = static_cast<int>(std::max(1, size) * kPangoScale);
    font->weight = std::clamp(weight, 100, 1000);
    font->style = italic == litehtml::fontStyleItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL;
    font->size = size;
    font->decoration = decoration;
    open_font(*font);
    PangoFontMetrics* metrics = pango_context_get_metrics(pango_, font->description, nullptr);
    font->ascent = static_cast<int>(pango_font_metrics_get_ascent(metrics) / kPangoScale + 0.5);
    font->descent = static_cast<int>(pango_font_metrics_get_descent(metrics) / kPangoScale + 0.5);
    pango_font_metrics_unref(metrics);
    if (fm) {
      fm->ascent = font->ascent;
      fm->descent = font->descent;
      fm->height = font->ascent + font->descent;
      fm->x_height = std::max(1, font->ascent / 2);
      fm->draw_spaces = (decoration & (litehtml::font_decoration_underline | litehtml::font_decoration_linethrough)) != 0;
    }
    fonts_.push_back(std::move(font));
    return static_cast<litehtml::uint_ptr>(fonts_.size());  // index + 1: 0 is no font
  }

  // Fonts stay until the container goes: the recorded text refers to them.
  void delete_font(litehtml::uint_ptr) override {}

  int text_width(const litehtml::tchar_t* text, litehtml::uint_ptr handle) override {
    Font* font = font_of(handle);
    if (!font) return 0;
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

  void draw_text(litehtml::uint_ptr, const litehtml::tchar_t* text, litehtml::uint_ptr handle,
                 litehtml::web_color color, const litehtml::position& pos) override {
    boxes_.emplace_back(pos.y, pos.bottom());
    if (!font_of(handle)) return;
    Op op;
    op.kind = Op::Text;
    op.value = static_cast<int>(handle - 1);
    op.color = color;
    op.pos = pos;
    op.text = text;
    ops_.push_back(std::move(op));
  }

  int pt_to_px(int pt) const override { return pt * 96 / 72; }
  int get_default_font_size() const override { return 14; }
  const litehtml::tchar_t* get_default_font_name() const override { return "sans-serif"; }

  void draw_list_marker(litehtml::uint_ptr, const litehtml::list_marker& marker) override {
    Op op;
    op.kind = Op::Marker;
    op.value = marker.marker_type;
    op.color = marker.color;
    op.pos = marker.pos;
    ops_.push_back(std::move(op));
  }

  void load_image(const litehtml::tchar_t* src, const litehtml::tchar_t*, bool) override { picture(src); }

  void get_image_size(const litehtml::tchar_t* src, const litehtml::tchar_t*, litehtml::size& sz) override {
    const Picture& p = picture(src);
    sz.width = p.width;
    sz.height = p.height;
  }

  void draw_background(litehtml::uint_ptr, const litehtml::background_paint& bg) override {
    if (!bg.image.empty() && picture(bg.image.c_str()).sized && !bg.is_root)
      boxes_.emplace_back(bg.border_box.y, bg.border_box.bottom());
    Op op;
    op.kind = Op::Background;
    op.value = bg.repeat;
    op.color = bg.color;
    op.pos = bg.clip_box;
    op.x = bg.position_x;
    op.y = bg.position_y;
    op.w = bg.image_size.width;
    op.h = bg.image_size.height;
    op.text = bg.image;
    ops_.push_back(std::move(op));
  }

  void draw_borders(litehtml::uint_ptr, const litehtml::borders& b, const litehtml::position& pos, bool) override {
    Op op;
    op.kind = Op::Borders;
    op.pos = pos;
    const litehtml::border* sides[] = {&b.top, &b.bottom, &b.left, &b.right};
    for (int k = 0; k < 4; ++k) op.sides[k] = {sides[k]->width, sides[k]->style, sides[k]->color};
    ops_.push_back(std::move(op));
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
    Op op;
    op.kind = Op::Clip;
    op.pos = pos;
    ops_.push_back(std::move(op));
  }
  void del_clip() override {
    Op op;
    op.kind = Op::Unclip;
    ops_.push_back(std::move(op));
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
  void clear() {
    document_.reset();
    fonts_.clear();
    ops_.clear();
    bands_.clear();
    boxes_.clear();
    height_ = content_width_ = 0;
  }

  Font* font_of(litehtml::uint_ptr handle) const {
    return handle >= 1 && handle <= fonts_.size() ? fonts_[handle - 1].get() : nullptr;
  }

  void open_font(Font& font) {
    font.description = pango_font_description_new();
    pango_font_description_set_family(font.description, font.family.c_str());
    pango_font_description_set_absolute_size(font.description, font.size_units);
    pango_font_description_set_weight(font.description, static_cast<PangoWeight>(font.weight));
    pango_font_description_set_style(font.description, static_cast<PangoStyle>(font.style));
    font.layout = pango_layout_new(pango_);
    pango_layout_set_font_description(font.layout, font.description);
  }

  // In the helper: a page laid out, its drawing as the reply.
  static layout::Reply lay_out(PangoContext* pango, const layout::Request& request) {
    std::unordered_map<std::string, std::pair<int, int>> sizes;
    for (const layout::PictureSize& p : request.pictures) sizes["cid:" + p.content_id] = {p.width, p.height};
    Container c(pango, nullptr);
    c.sizes_ = &sizes;
    c.layout(request.html, request.width);
    layout::Reply reply;
    reply.height = c.height_;
    reply.content_width = c.content_width_;
    reply.bands = std::move(c.bands_);
    for (const auto& f : c.fonts_) reply.fonts.push_back(*f);
    reply.ops = std::move(c.ops_);
    return reply;
  }

  friend int run_layout_helper();

  // What the helper drew, to be drawn here.
  void take(layout::Reply reply) {
    height_ = reply.height;
    content_width_ = reply.content_width;
    bands_ = std::move(reply.bands);
    for (layout::FontSpec& spec : reply.fonts) {
      auto font = std::make_unique<Font>();
      static_cast<layout::FontSpec&>(*font) = std::move(spec);
      open_font(*font);
      fonts_.push_back(std::move(font));
    }
    ops_ = std::move(reply.ops);
  }

  void apply_clip(cairo_t* cr) {
    for (const litehtml::position& c : clips_) {
      cairo_rectangle(cr, c.x, c.y, c.width, c.height);
      cairo_clip(cr);
    }
  }

  void paint_text(cairo_t* cr, const Op& op) {
    Font* font = fonts_[op.value].get();
    const litehtml::position& pos = op.pos;
    // A word of a right-to-left run is shaped so, also when it has no letter of
    // its own ("3).": its brackets mirrored, its full stop at the left).
    const bool rtl = op.w == 1;
    if (rtl) {
      pango_context_set_base_dir(pango_, PANGO_DIRECTION_RTL);
      pango_layout_set_auto_dir(font->layout, FALSE);
      pango_layout_context_changed(font->layout);
    }
    pango_layout_set_text(font->layout, op.text.c_str(), -1);
    const double baseline = pos.bottom() - font->descent;
    cairo_save(cr);
    apply_clip(cr);
    set_colour(cr, op.color);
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
    if (rtl) {
      pango_context_set_base_dir(pango_, PANGO_DIRECTION_LTR);
      pango_layout_set_auto_dir(font->layout, TRUE);
      pango_layout_context_changed(font->layout);
    }
  }

  void paint_marker(cairo_t* cr, const Op& op) {
    cairo_save(cr);
    apply_clip(cr);
    set_colour(cr, op.color);
    const double x = op.pos.x, y = op.pos.y, w = op.pos.width, h = op.pos.height;
    switch (op.value) {
      case litehtml::list_style_type_circle:
        cairo_set_line_width(cr, 0.8);
        cairo_arc(cr, x + w / 2, y + h / 2, std::max(0.0, std::min(w, h) / 2 - 0.5), 0, 2 * G_PI);
        cairo_stroke(cr);
        break;
      case litehtml::list_style_type_disc:
        cairo_arc(cr, x + w / 2, y + h / 2, std::max(0.0, std::min(w, h) / 2), 0, 2 * G_PI);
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

  void paint_background(cairo_t* cr, const Op& op) {
    cairo_save(cr);
    apply_clip(cr);
    cairo_rectangle(cr, op.pos.x, op.pos.y, op.pos.width, op.pos.height);
    cairo_clip(cr);
    if (op.color.alpha) {
      set_colour(cr, op.color);
      cairo_paint(cr);
    }
    if (!op.text.empty()) {
      const Picture& p = picture(op.text.c_str());
      if (p.surface && op.w > 0 && op.h > 0) {
        cairo_translate(cr, op.x, op.y);
        cairo_scale(cr, static_cast<double>(op.w) / p.width, static_cast<double>(op.h) / p.height);
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(p.surface);
        const bool once = op.value == litehtml::background_repeat_no_repeat;
        if (!once) cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
        cairo_set_source(cr, pattern);
        if (once) {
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

  void paint_borders(cairo_t* cr, const Op& op) {
    cairo_save(cr);
    apply_clip(cr);
    auto side = [&](const Side& border, double x, double y, double w, double h) {
      if (border.width <= 0 || border.style == litehtml::border_style_none ||
          border.style == litehtml::border_style_hidden)
        return;
      set_colour(cr, border.color);
      cairo_rectangle(cr, x, y, w, h);
      cairo_fill(cr);
    };
    const litehtml::position& pos = op.pos;
    const auto& [top, bottom, left, right] = op.sides;
    side(top, pos.x, pos.y, pos.width, top.width);
    side(bottom, pos.x, pos.bottom() - bottom.width, pos.width, bottom.width);
    side(left, pos.x, pos.y, left.width, pos.height);
    side(right, pos.right() - right.width, pos.y, right.width, pos.height);
    cairo_restore(cr);
  }

  // Draws the whole page once to keep its operations, and finds the lines
  // and pictures, merged where they overlap: page ends go between them.
  void record() {
    ops_.clear();
    boxes_.clear();
    cairo_surface_t* null_surface = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr);
    cairo_t* cr = cairo_create(null_surface);
    document_->draw(reinterpret_cast<litehtml::uint_ptr>(cr), 0, 0, nullptr);
    collect_pictures(document_->root());
    order_bidi(document_->root());
    cairo_destroy(cr);
    cairo_surface_destroy(null_surface);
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

  // litehtml has no bidirectional text: it sets every line's words left to
  // right in the order of the text. Lines that hold right-to-left words are put
  // in their visual order here (the Unicode bidirectional algorithm, by fribidi,
  // over whole words, each of which pango shapes in its own direction), the
  // lines of a right-to-left block start at its right edge, and the columns of a
  // right-to-left table run from the right. Words then sit where a reader sees
  // them, so the text layer reads back in logical order.
  void order_bidi(const litehtml::element::ptr& root) {
    words_at_.clear();
    markers_.clear();
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      if (ops_[i].kind == Op::Text) words_at_.emplace(std::make_pair(ops_[i].pos.x, ops_[i].pos.y), i);
      if (ops_[i].kind == Op::Marker) markers_.push_back(i);
    }
    if (!root || words_at_.empty()) return;
    claimed_.assign(ops_.size(), false);
    bidi_block(root, direction_of(root, FRIBIDI_PAR_LTR), 0);
    words_at_.clear();
    markers_.clear();
    shifts_.clear();
  }

  static bool is_text(const litehtml::element::ptr& e) {
    const litehtml::tchar_t* tag = e->get_tagName();
    return (!tag || !*tag) && e->get_children_count() == 0 && !e->is_white_space() && !e->is_comment() &&
           !e->is_break();
  }

  // The first strong direction of `text`: RTL, LTR, or `otherwise` without one.
  static FriBidiParType first_strong(const std::string& text, FriBidiParType otherwise) {
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (p < end) {
      const gunichar c = g_utf8_get_char_validated(p, end - p);
      if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) break;
      const FriBidiCharType t = fribidi_get_bidi_type(c);
      if (FRIBIDI_IS_LETTER(t) && FRIBIDI_IS_RTL(t)) return FRIBIDI_PAR_RTL;
      if (FRIBIDI_IS_LETTER(t)) return FRIBIDI_PAR_LTR;
      p = g_utf8_next_char(p);
    }
    return otherwise;
  }

  // An element's direction: its CSS direction, else its dir attribute (auto: its
  // first strong character's), else its parent's.
  static FriBidiParType direction_of(const litehtml::element::ptr& e, FriBidiParType inherited) {
    auto is = [](const litehtml::tchar_t* v, const char* word) { return v && g_ascii_strcasecmp(v, word) == 0; };
    const litehtml::tchar_t* css = e->get_style_property("direction", false, nullptr);
    if (is(css, "rtl")) return FRIBIDI_PAR_RTL;
    if (is(css, "ltr")) return FRIBIDI_PAR_LTR;
    const litehtml::tchar_t* dir = e->get_attr("dir");
    if (is(dir, "rtl")) return FRIBIDI_PAR_RTL;
    if (is(dir, "ltr")) return FRIBIDI_PAR_LTR;
    if (is(dir, "auto")) {
      litehtml::tstring text;
      e->get_text(text);
      return first_strong(text, FRIBIDI_PAR_LTR);
    }
    return inherited;
  }

  // A block's own words (those of its inline content), in text order; the blocks
  // inside it are ordered on their own. `dx`: how far its drawing has been moved
  // from where the element tree has it (a cell of a right-to-left table).
  void bidi_block(const litehtml::element::ptr& block, FriBidiParType dir, int dx) {
    if (dir == FRIBIDI_PAR_RTL && block->get_display() == litehtml::display_table) {
      dx += to_the_right(block, dx);
      mirror_columns(block, dx);
    }
    std::vector<std::size_t> words;
    bidi_gather(block, dir, dx, words);
    bidi_lines(block, dir, dx, words);
  }

  // Moves what is drawn in the border box of `e` (placed `dx` from where the tree
  // has it) by `move`; `skip` first (read before anything moves) gives the
  // drawings to leave where they are.
  struct Box {
    int x0, x1, y0, y1, move;
  };
  static Box border_box(const litehtml::element::ptr& e, int dx) {
    litehtml::position p = e->get_placement();
    const litehtml::margins b = e->get_borders();
    return {p.x + dx - e->padding_left() - b.left, p.right() + dx + e->padding_right() + b.right,
            p.y - e->padding_top() - b.top, p.bottom() + e->padding_bottom() + b.bottom, 0};
  }

  void move_drawings(const std::vector<Box>& boxes) {
    // Which box each drawing belongs to is read before anything moves.
    std::vector<std::pair<std::size_t, int>> moves;
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      const litehtml::position& p = ops_[i].pos;
      for (const Box& c : boxes)
        if (p.x >= c.x0 && p.right() <= c.x1 + 1 && p.y >= c.y0 && p.y < c.y1) {
          moves.emplace_back(i, c.move);
          break;
        }
    }
    for (const auto& [i, move] : moves) {
      ops_[i].pos.x += move;
      if (ops_[i].kind == Op::Background) ops_[i].x += move;
    }
    // The words' places changed: find them where they are now.
    words_at_.clear();
    for (std::size_t i = 0; i < ops_.size(); ++i)
      if (ops_[i].kind == Op::Text && !claimed_[i]) words_at_.emplace(std::make_pair(ops_[i].pos.x, ops_[i].pos.y), i);
  }

  // A right-to-left table narrower than its container goes to the container's
  // right; how far it moved.
  int to_the_right(const litehtml::element::ptr& table, int dx) {
    const litehtml::element::ptr parent = table->parent();
    if (!parent) return 0;
    litehtml::position room = parent->get_placement();
    room.x += dx;
    Box box = border_box(table, dx);
    const int left_gap = box.x0 - room.x, right_gap = room.right() - box.x1;
    // Centred (or already at the right): as it is.
    if (left_gap < 0 || right_gap <= 0 || std::abs(left_gap - right_gap) <= 1) return 0;
    box.move = right_gap - left_gap;
    move_drawings({box});
    return box.move;
  }

  // Moves each cell of a table to the place mirrored in the table's width, with
  // all that is drawn inside it.
  void mirror_columns(const litehtml::element::ptr& table, int dx) {
    litehtml::position t = table->get_placement();
    t.x += dx;
    std::vector<Box> cells;
    std::vector<litehtml::element::ptr> stack{table};
    while (!stack.empty()) {
      const litehtml::element::ptr e = stack.back();
      stack.pop_back();
      for (int i = 0, n = static_cast<int>(e->get_children_count()); i < n; ++i) {
        const litehtml::element::ptr c = e->get_child(i);
        if (!c) continue;
        const litehtml::style_display d = c->get_display();
        if (d == litehtml::display_table_cell) {
          Box cell = border_box(c, dx);
          cell.move = t.x + t.right() - cell.x1 - cell.x0;
          if (cell.move != 0) {
            cells.push_back(cell);
            shifts_[c.get()] = cell.move;
          }
        } else if (d == litehtml::display_table_row || d == litehtml::display_table_row_group ||
                   d == litehtml::display_table_header_group || d == litehtml::display_table_footer_group) {
          stack.push_back(c);
        }
      }
    }
    if (!cells.empty()) move_drawings(cells);
  }

  void bidi_gather(const litehtml::element::ptr& e, FriBidiParType dir, int dx, std::vector<std::size_t>& words) {
    for (int i = 0, n = static_cast<int>(e->get_children_count()); i < n; ++i) {
      const litehtml::element::ptr c = e->get_child(i);
      if (!c || c->get_display() == litehtml::display_none) continue;
      if (is_text(c)) {
        const litehtml::position p = c->get_placement();
        auto [from, to] = words_at_.equal_range({p.x + dx, p.y});
        for (auto it = from; it != to; ++it)
          if (!claimed_[it->second]) {
            claimed_[it->second] = true;
            words.push_back(it->second);
            break;
          }
        continue;
      }
      const FriBidiParType own = direction_of(c, dir);
      const litehtml::style_display d = c->get_display();
      auto shift = shifts_.find(c.get());
      const int cdx = dx + (shift == shifts_.end() ? 0 : shift->second);
      if (d == litehtml::display_inline || d == litehtml::display_inline_text) bidi_gather(c, own, cdx, words);
      else bidi_block(c, own, cdx);
    }
  }

  void bidi_lines(const litehtml::element::ptr& block, FriBidiParType dir, int dx, std::vector<std::size_t>& words) {
    if (words.empty()) return;
    const bool rtl = dir == FRIBIDI_PAR_RTL;
    litehtml::position box = block->get_placement();
    box.x += dx;
    const litehtml::tchar_t* align = block->get_style_property("text-align", true, nullptr);
    // litehtml aligns these to the left, where a right-to-left line starts at the right.
    const bool mirror =
        rtl && (!align || g_ascii_strcasecmp(align, "start") == 0 || g_ascii_strcasecmp(align, "justify") == 0);
    if (mirror && block->get_display() == litehtml::display_list_item) mirror_marker(box);
    std::size_t start = 0;
    for (std::size_t i = 1; i <= words.size(); ++i) {
      if (i < words.size()) {
        const litehtml::position& prev = ops_[words[i - 1]].pos;
        const litehtml::position& here = ops_[words[i]].pos;
        if (here.x >= prev.x && here.y < prev.bottom()) continue;
      }
      bidi_line(words.data() + start, i - start, dir, mirror, box);
      start = i;
    }
  }

  // One line's words (text order) to their visual places.
  void bidi_line(const std::size_t* line, std::size_t n, FriBidiParType dir, bool mirror,
                 const litehtml::position& box) {
    std::vector<FriBidiChar> text;
    std::vector<std::size_t> first(n + 1);
    for (std::size_t k = 0; k < n; ++k) {
      if (k) text.push_back(' ');
      first[k] = text.size();
      const std::string& word = ops_[line[k]].text;
      glong count = 0;
      gunichar* chars = g_utf8_to_ucs4_fast(word.c_str(), static_cast<glong>(word.size()), &count);
      text.insert(text.end(), chars, chars + count);
      g_free(chars);
    }
    first[n] = text.size() + 1;
    bool any_rtl = dir == FRIBIDI_PAR_RTL;
    std::vector<FriBidiCharType> types(text.size());
    fribidi_get_bidi_types(text.data(), static_cast<FriBidiStrIndex>(text.size()), types.data());
    for (FriBidiCharType t : types) any_rtl = any_rtl || FRIBIDI_IS_RTL(t) || FRIBIDI_IS_ARABIC(t);
    if (!any_rtl || text.empty()) return;
    std::vector<FriBidiBracketType> brackets(text.size());
    fribidi_get_bracket_types(text.data(), static_cast<FriBidiStrIndex>(text.size()), types.data(), brackets.data());
    std::vector<FriBidiLevel> levels(text.size());
    FriBidiParType base = dir;
    if (!fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), static_cast<FriBidiStrIndex>(text.size()),
                                             &base, levels.data()))
      return;
    // A word's level is the lowest of its characters': a word that mixes
    // directions goes with its surroundings, pango orders its inside.
    std::vector<int> level(n, 0);
    int highest = 0, lowest = 255;
    for (std::size_t k = 0; k < n; ++k) {
      int l = 255;
      for (std::size_t c = first[k]; c < first[k + 1] - 1 && c < levels.size(); ++c) l = std::min<int>(l, levels[c]);
      level[k] = l == 255 ? (dir == FRIBIDI_PAR_RTL ? 1 : 0) : l;
      highest = std::max(highest, level[k]);
      lowest = std::min(lowest, level[k]);
    }
    std::vector<std::size_t> order(n);
    for (std::size_t k = 0; k < n; ++k) order[k] = k;
    for (int l = highest; l >= std::max(1, lowest | 1); --l) {
      for (std::size_t k = 0; k < n;) {
        if (level[order[k]] < l) {
          ++k;
          continue;
        }
        std::size_t e = k;
        while (e < n && level[order[e]] >= l) ++e;
        std::reverse(order.begin() + static_cast<std::ptrdiff_t>(k), order.begin() + static_cast<std::ptrdiff_t>(e));
        k = e;
      }
    }
    // The gaps litehtml left between neighbours in text order stay with them.
    std::vector<int> gaps(n, 0);
    for (std::size_t k = 0; k + 1 < n; ++k) gaps[k] = std::max(0, ops_[line[k + 1]].pos.x - ops_[line[k]].pos.right());
    auto gap = [&](std::size_t a, std::size_t b) { return gaps[std::min(a, b)]; };
    const int left = ops_[line[0]].pos.x, right = ops_[line[n - 1]].pos.right();
    int x = mirror ? box.x + box.right() - right : left;
    for (std::size_t k = 0; k < n; ++k) ops_[line[k]].w = level[k] % 2;
    for (std::size_t k = 0; k < n; ++k) {
      if (k) x += gap(order[k - 1], order[k]);
      ops_[line[order[k]]].pos.x = x;
      x += ops_[line[order[k]]].pos.width;
    }
  }

  // A right-to-left list item's bullet goes to its right.
  void mirror_marker(const litehtml::position& box) {
    for (auto it = markers_.begin(); it != markers_.end(); ++it) {
      Op& op = ops_[*it];
      if (op.pos.right() > box.x + 1 || op.pos.y < box.y - 1 || op.pos.y >= box.bottom()) continue;
      op.pos.x = box.x + box.right() - op.pos.right();
      markers_.erase(it);
      return;
    }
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
      if (sizes_) {
        // In the helper: only the size is known, the engine draws it.
        if (auto it = sizes_->find(std::string(s)); it != sizes_->end()) {
          p.width = std::max(0, it->second.first);
          p.height = std::max(0, it->second.second);
          p.sized = p.width > 0 && p.height > 0;
        }
        return pictures_.emplace(src, p).first->second;
      }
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
      p.sized = true;
    }
    return pictures_.emplace(src, p).first->second;
  }

  PangoContext* pango_;
  PartBytes parts_;
  const std::unordered_map<std::string, std::pair<int, int>>* sizes_ = nullptr;  // in the helper: cid: sizes
  litehtml::context context_;
  litehtml::document::ptr document_;
  std::map<std::string, Picture> pictures_;
  std::vector<litehtml::position> clips_;
  std::vector<std::unique_ptr<Font>> fonts_;
  std::vector<Op> ops_;
  std::vector<std::pair<int, int>> boxes_, bands_;
  std::multimap<std::pair<int, int>, std::size_t> words_at_;  // text ops by their place, while ordering
  std::vector<bool> claimed_;
  std::list<std::size_t> markers_;  // bullets not yet placed
  std::unordered_map<const litehtml::element*, int> shifts_;  // cells moved by mirror_columns()
  int width_ = 600;
  int height_ = 0, content_width_ = 0;
};

HtmlLayout::HtmlLayout(PangoContext* pango, PartBytes parts)
    : container_(std::make_unique<Container>(pango, std::move(parts))) {}
HtmlLayout::~HtmlLayout() = default;
void HtmlLayout::layout(const std::string& html, int width) { container_->layout(html, width); }
bool HtmlLayout::layout_within(const std::string& html, int width, std::chrono::milliseconds limit,
                               const std::vector<std::string>& content_ids) {
  return container_->layout_within(html, width, limit, content_ids);
}
PangoContext* HtmlLayout::page_context() {
  // Font maps are not shared between threads; one per thread lives as long as it.
  static thread_local PangoFontMap* map = pango_cairo_font_map_new();
  PangoContext* pango = pango_font_map_create_context(map);
  // Unhinted metrics: text measured once lays out the same wherever it is drawn.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(pango, options);
  cairo_font_options_destroy(options);
  pango_cairo_context_set_resolution(pango, 72);  // font sizes in points are page units
  // At 72 units an inch, glyphs rounded to whole units stray up to half a point each:
  // readers of the text layer then find word breaks inside right-to-left words.
  pango_context_set_round_glyph_positions(pango, FALSE);
  return pango;
}

int run_layout_helper() {
  PangoContext* pango = nullptr;
  const int status = layout::serve([&pango] { pango = HtmlLayout::page_context(); },
                                   [&pango](const layout::Request& request) {
                                     return HtmlLayout::Container::lay_out(pango, request);
                                   });
  if (pango) g_object_unref(pango);
  return status;
}

int HtmlLayout::height() const { return container_->height(); }
int HtmlLayout::content_width() const { return container_->content_width(); }
int HtmlLayout::band_end(int start, int room) const { return container_->band_end(start, room); }
void HtmlLayout::draw(cairo_t* cr, int top, int bottom) { container_->draw(cr, top, bottom); }

}  // namespace tamlo

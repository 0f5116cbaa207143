// HTML laid out for print: litehtml over a document container of our own that
// measures and draws with pango and cairo. Only pictures the mail carries
// (cid: parts, data: URLs) are drawn; nothing is ever fetched.
//
// A layout ends as a list of drawing operations (text runs, boxes, borders,
// clips), which draw() replays band by band. Crafted HTML can keep litehtml
// busy for minutes without calling back, so layout_within() lays out in a
// helper process that sends that list back and is killed past its time. The
// helper is this program started anew with kLayoutHelperVerb as its first
// argument: its main() hands such a start to run_layout_helper().
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _cairo cairo_t;
typedef struct _PangoContext PangoContext;

namespace tamlo {

inline constexpr const char* kLayoutHelperVerb = "--layout-helper";

// Serves layouts to the program that started this one as its layout helper;
// the exit status.
int run_layout_helper();

class HtmlLayout {
 public:
  // A new context that measures and draws text as pages do (unhinted, sizes in
  // points); the caller unrefs it.
  static PangoContext* page_context();

  // The bytes of the part with this Content-ID, or nullopt.
  using PartBytes = std::function<std::optional<std::string>(std::string_view content_id)>;

  // `pango` stays owned by the caller and outlives this object.
  HtmlLayout(PangoContext* pango, PartBytes parts);
  ~HtmlLayout();
  HtmlLayout(const HtmlLayout&) = delete;
  HtmlLayout& operator=(const HtmlLayout&) = delete;

  // Lays out an HTML fragment (already cleaned) `width` pixels wide.
  void layout(const std::string& html, int width);
  // The same in a helper process given `limit` of time (from when the helper
  // is ready) and a bounded amount of memory. `content_ids` are the parts the html refers to as cid:
  // pictures. False when it did not finish (too slow, out of memory,
  // crashed): the layout is then empty.
  bool layout_within(const std::string& html, int width, std::chrono::milliseconds limit,
                     const std::vector<std::string>& content_ids);
  int height() const;
  // The width the content takes: more than asked for when the mail has wide
  // tables or pictures.
  int content_width() const;

  // The end of a band that starts at `start` and is at most `room` high,
  // moved up so that it cuts no line of text or picture (unless one is
  // taller than `room`).
  int band_end(int start, int room) const;

  // Draws the band [top, bottom) of the layout with `top` at cr's origin
  // (cr in pixel units). Text is drawn on the band where its line starts.
  void draw(cairo_t* cr, int top, int bottom);

 private:
  class Container;
  friend int run_layout_helper();
  std::unique_ptr<Container> container_;
};

}  // namespace tamlo

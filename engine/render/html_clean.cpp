/*
 * Parses mail HTML with Gumbo and walks the resulting tree to write either a new HTML fragment or
 * plain text, so no source markup is copied through. Both walks ask action_for() what becomes of
 * an element, which keeps the two results in step about what is left out. For HTML, the head's
 * style sheets are written before the body's content, and each attribute goes through the check
 * for its kind before it is escaped. The writers copy what they need into their own string, so the
 * tree is destroyed before take() hands the result over.
 */
#include "render/html_clean.h"

#include <gumbo.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "base/ascii.h"

namespace tamlo {
namespace {

// Kept elements deeper than this give way to their content: layout engines
// and browsers recurse over the tree.
constexpr int kMaxDepth = 200;

// Keep writes the element's tags, Unwrap writes just its content, Drop skips it with its content,
// and Style sends its text through the CSS cleaner.
enum class Action { Keep, Unwrap, Drop, Style };

// An element left out of the lists loses its tag but not its text, since action_for() falls back
// to Unwrap. Adding a name here lets its start tag out, with whatever attributes open_tag()
// accepts.
constexpr std::string_view kKept[] = {
    "a",      "abbr",   "acronym", "address", "area",    "article", "aside",   "b",        "bdi",
    "bdo",    "big",    "blockquote", "br",   "caption", "center",  "cite",    "code",     "col",
    "colgroup", "dd",   "del",     "details", "dfn",     "div",     "dl",      "dt",       "em",
    "figcaption", "figure", "fieldset", "font", "footer", "h1",     "h2",      "h3",       "h4",
    "h5",     "h6",     "header",  "hgroup",  "hr",      "i",       "img",     "ins",      "kbd",
    "label",  "legend", "li",      "main",    "map",     "mark",    "nav",     "ol",       "p",
    "pre",    "q",      "rp",      "rt",      "ruby",    "s",       "samp",    "section",  "small",
    "span",   "strike", "strong",  "sub",     "summary", "sup",     "table",   "tbody",    "td"};
constexpr std::string_view kKeptMore[] = {"tfoot", "th", "thead", "time", "tr",
                                                        "tt",    "u",  "ul",    "var"};

// Gone with everything inside: they run, embed, load, submit or only make
// sense when frames or scripts would run.
constexpr std::string_view kDropped[] = {
    "script", "template", "iframe", "frame",  "frameset", "noframes", "noembed", "object",
    "embed",  "applet",   "param",  "meta",   "link",     "base",     "title",   "canvas",
    "audio",  "video",    "source", "track",  "input",    "select",   "textarea", "option",
    "optgroup", "datalist", "keygen", "output", "bgsound", "head"};

// These have no end tag and no content, so Writer::body() neither pushes a frame for them nor
// counts them towards the depth.
constexpr std::string_view kVoid[] = {"br", "hr", "wbr"};
constexpr std::string_view kVoidMore[] = {"img", "area", "col", "basefont"};

// Attributes without URLs or script, kept as they are.
constexpr std::string_view kPlainAttributes[] = {
    "abbr",    "align",   "alt",     "axis",     "bgcolor", "border", "cellpadding", "cellspacing",
    "char",    "charoff", "class",    "clear",   "color",  "cols",        "colspan",
    "compact", "coords",  "datetime", "dir",     "face",    "frame",  "headers",     "height",
    "hspace",  "id",      "lang",    "name",     "noshade", "nowrap", "open",        "reversed",
    "rowspan", "rules",   "scope",   "shape",    "size",    "span",   "start",       "summary",
    "title",   "type",    "valign",  "value",    "vspace",  "width"};

// Compares exactly, case included: Gumbo gives the names of known tags and of attributes in lower
// case, as the lists are written.
template <std::size_t N>
bool in(const std::string_view (&list)[N], std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// An unknown element gives an empty name, which is in none of the lists, so it is unwrapped and
// its name never reaches the output.
std::string_view tag_name(const GumboElement& e) {
  return e.tag == GUMBO_TAG_UNKNOWN ? std::string_view() : std::string_view(gumbo_normalized_tagname(e.tag));
}

// The namespace is tested first because SVG has elements such as style and a whose names would
// otherwise match the HTML ones. "head" is in kDropped, yet its style sheets survive:
// head_styles() walks the head without asking here.
Action action_for(const GumboElement& e) {
  if (e.tag_namespace != GUMBO_NAMESPACE_HTML) return Action::Drop;  // SVG, MathML
  const std::string_view name = tag_name(e);
  if (name == "style") return Action::Style;
  if (in(kDropped, name)) return Action::Drop;
  if (in(kKept, name) || in(kKeptMore, name)) return Action::Keep;
  return Action::Unwrap;  // form, button, noscript, picture, unknown elements...
}

bool is_void(std::string_view name) { return in(kVoid, name) || in(kVoidMore, name); }

// Gumbo has already decoded character references, so text must be escaped again: a mail that shows
// "&lt;b&gt;" arrives here as "<b>" and would turn into a real tag if written as it is.
void append_text(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

// The value is written between double quotes, so a double quote in it must be escaped or it would
// end the attribute; a single quote can stay. The name is not escaped: callers pass names they
// have matched against fixed ones.
void append_attribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  out += '"';
}

// Where a link may lead: the web, mail, a place in the page, or an attachment.
std::optional<std::string> safe_link(std::string_view raw, const ResolveCid& resolve) {
  // The scheme is tested on the URL as a browser reads it: "java\nscript:" has to be seen as
  // "javascript:" here too. The lower-case copy serves the comparisons alone, since paths can
  // depend on case.
  std::string url = browser_url(raw);
  const std::string lower = ascii_lower(url);
  if (url.starts_with('#')) return url;
  for (std::string_view scheme : {"http:", "https:", "mailto:"})
    if (lower.starts_with(scheme)) return url;
  // An attachment link is looked up as a picture's cid: reference is, and loses its href when the
  // lookup gives nothing.
  if (lower.starts_with("cid:")) return safe_image_url(url, resolve);
  // Relative URLs end here as well, as they have no scheme. The caller then omits the href but
  // still writes the element.
  return std::nullopt;
}

// Semicolons count as blank, so declarations that were all cleaned away, leaving "; ;", do not
// produce an empty style attribute.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';'; });
}

// A colour attribute as CSS: names and hex digits only.
bool plain_colour(std::string_view v) {
  // The value is pasted into a declaration, so it must not be able to start another one: "red" and
  // "#ff0000" pass, while "red;top:0" fails on its semicolon and "rgb(1,2,3)" on its brackets.
  return !v.empty() && v.size() < 32 && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#';
  });
}

// The pointer belongs to the parse tree and is good until gumbo_destroy_output(); null means that
// the attribute is absent.
const char* attribute(const GumboElement& e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  return a ? a->value : nullptr;
}

// These are the elements that turn into blocks, or vanish, inside a table nested too deeply. A
// part missing here would be written with its own tag inside a div.
bool table_part(std::string_view name) {
  return name == "table" || name == "tbody" || name == "thead" || name == "tfoot" || name == "tr" || name == "td" ||
         name == "th" || name == "caption" || name == "col" || name == "colgroup";
}

// Spans as browsers read them: colspan and span at most 1000, rowspan at
// most 65534. Layout engines allocate a grid cell for every column a cell
// spans: a few rows with colspan=100000 take gigabytes.
std::string clamped_span(std::string_view name, std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\n' || value[i] == '\r')) ++i;
  std::size_t digits = i;
  while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
  // A sign is not a digit, so "-5" leaves here unchanged.
  if (digits == i) return std::string(value);  // not a number: the layout reads it as 1 or 0
  const long max = name == "rowspan" ? 65534 : 1000;
  long n = 0;
  // Stops as soon as the limit is passed, so a long row of digits cannot overflow: colspan
  // "99999999" goes 9, 99, 999, 9999, and gives 1000. What follows the digits is ignored, so
  // "12px" gives 12.
  for (std::size_t k = i; k < digits && n <= max; ++k) n = n * 10 + (value[k] - '0');
  return std::to_string(std::min(n, max));
}

// Serves one document: head_styles(), then body(), then take(). The resolver is held by reference
// and the scope as a view, so both must outlive the writer.
class Writer {
 public:
  Writer(const ResolveCid& resolve, int max_table_depth, std::string_view style_scope)
      : resolve_(resolve), max_tables_(max_table_depth), scope_(style_scope) {}

  void style_element(const GumboElement& e) {
    std::string css;
    for (unsigned k = 0; k < e.children.length; ++k) {
      const GumboNode* child = static_cast<const GumboNode*>(e.children.data[k]);
      if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE || child->type == GUMBO_NODE_CDATA)
        css += child->v.text.text;
    }
    // Cleaning comes before scoping because scope_css() expects a cleaned sheet.
    std::string clean = clean_css(css, resolve_);
    if (!scope_.empty()) clean = scope_css(clean, scope_);
    if (blank(clean)) return;
    out_ += "<style>";
    // Written without HTML escaping: browsers do not decode references inside <style>, so an
    // escaped "a > b" would no longer be a child selector. This relies on clean_css() leaving no
    // '<' that could end the element.
    out_ += clean;
    out_ += "</style>";
  }

  void head_styles(const GumboNode* head) {
    // Style elements anywhere in the head, also inside noscript.
    std::vector<const GumboNode*> stack{head};
    while (!stack.empty()) {
      const GumboNode* n = stack.back();
      stack.pop_back();
      if (n->type != GUMBO_NODE_ELEMENT) continue;
      const GumboElement& e = n->v.element;
      if (e.tag == GUMBO_TAG_STYLE && e.tag_namespace == GUMBO_NAMESPACE_HTML) {
        style_element(e);
        continue;
      }
      // Pushed last to first, so they are popped in document order. The order matters: between
      // equal CSS rules the later one wins.
      for (unsigned k = e.children.length; k-- > 0;) stack.push_back(static_cast<const GumboNode*>(e.children.data[k]));
    }
  }

  // An attribute that matches no branch, such as onclick, or whose URL is refused, is left out and
  // the tag is still written. A remote picture thus keeps its alt text and size without its src.
  void open_tag(const GumboElement& e, std::string_view name) {
    out_ += '<';
    out_ += name;
    const GumboVector& attrs = e.attributes;
    for (unsigned k = 0; k < attrs.length; ++k) {
      const GumboAttribute* a = static_cast<const GumboAttribute*>(attrs.data[k]);
      const std::string_view an = a->name;
      const std::string_view value = a->value;
      if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
      if (an == "style") {
        // The attribute is cleaned but not scoped: its declarations apply to this element alone.
        std::string css = clean_css(value, resolve_);
        if (!blank(css)) append_attribute(out_, an, css);
      } else if (an == "href" && (name == "a" || name == "area")) {
        if (auto url = safe_link(value, resolve_)) append_attribute(out_, an, *url);
      } else if (an == "src" && name == "img") {
        if (auto url = safe_image_url(value, resolve_)) append_attribute(out_, an, *url);
      } else if (an == "background") {
        if (auto url = safe_image_url(value, resolve_)) append_attribute(out_, an, *url);
      } else if (an == "colspan" || an == "rowspan" || an == "span") {
        append_attribute(out_, an, clamped_span(an, value));
      } else if (in(kPlainAttributes, an)) {
        append_attribute(out_, an, value);
      }
    }
    out_ += '>';
  }

  // The body's own looks and direction move to a wrapper, since the fragment
  // has no body.
  bool open_body_wrapper(const GumboElement& body, const GumboElement* document) {
    std::string css;
    if (const char* s = attribute(body, "style")) css = clean_css(s, resolve_);
    auto add = [&](std::string decl) {
      // The separator is needed only after something: bgcolor="#eee" and text="black" without a
      // style give "background-color: #eee; color: black".
      if (!blank(css)) css += "; ";
      css += decl;
    };
    if (const char* bg = attribute(body, "bgcolor"); bg && plain_colour(bg)) add(std::string("background-color: ") + bg);
    if (const char* text = attribute(body, "text"); text && plain_colour(text)) add(std::string("color: ") + text);
    if (const char* image = attribute(body, "background")) {
      // The URL is escaped twice, for CSS here and for HTML when append_attribute() writes the
      // whole style.
      if (auto url = safe_image_url(image, resolve_)) add("background-image: " + css_url(*url));
    }
    std::string dir;
    // The body comes first, and the document's dir counts only if the body gave no valid one. A
    // body with dir="foo" therefore still takes rtl from <html dir="rtl">.
    for (const GumboElement* e : {&body, document})
      if (const char* d = e ? attribute(*e, "dir") : nullptr; d && dir.empty()) {
        const std::string value = ascii_lower(d);
        if (value == "rtl" || value == "ltr" || value == "auto") dir = value;
      }
    // The result tells body() whether it owes a closing </div>.
    if (blank(css) && dir.empty()) return false;
    out_ += "<div";
    if (!dir.empty()) append_attribute(out_, "dir", dir);
    if (!blank(css)) append_attribute(out_, "style", css);
    out_ += '>';
    return true;
  }

  // Depth-first over the body's children with a stack of our own: hostile
  // mail nests deeply.
  void body(const GumboNode* body_node, const GumboElement* document) {
    struct Frame {
      const GumboNode* node;
      unsigned next = 0;
      std::string_view close;  // the end tag owed once the children are done
      int tables = 0;          // +1: a kept table, -1: a table turned into blocks
    };
    const GumboElement& b = body_node->v.element;
    const bool wrapped = open_body_wrapper(b, document);
    // The body's own frame owes no end tag, so its children are written without a <body> around
    // them.
    std::vector<Frame> stack{{body_node, 0, {}}};
    // Counts the end tags owed, not the tree's depth: unwrapped elements add nothing to it.
    int depth = 0;
    while (!stack.empty()) {
      Frame& top = stack.back();
      const GumboVector& children = top.node->v.element.children;
      if (top.next >= children.length) {
        if (!top.close.empty()) {
          out_ += "</";
          out_ += top.close;
          out_ += '>';
          // Pairs with the ++depth made when a frame with an end tag was pushed; frames of
          // unwrapped elements have an empty `close` and must skip this.
          --depth;
        }
        if (top.tables > 0) --tables_open;
        if (top.tables < 0) --tables_flattened;
        stack.pop_back();
        continue;
      }
      // The child is fetched and the position advanced before anything is pushed: a push can move
      // the stack's storage, after which `top` must not be used.
      const GumboNode* child = static_cast<const GumboNode*>(children.data[top.next++]);
      switch (child->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
          append_text(out_, child->v.text.text);
          break;
        case GUMBO_NODE_ELEMENT: {
          const GumboElement& e = child->v.element;
          Action action = action_for(e);
          if (action == Action::Drop) break;
          if (action == Action::Style) {
            style_element(e);
            break;
          }
          const std::string_view name = tag_name(e);
          // Past the limit the content moves up into the deepest kept element. Void elements are
          // still kept, since they do not nest.
          if (action == Action::Keep && depth >= kMaxDepth && !is_void(name)) action = Action::Unwrap;
          int tables = 0;
          if (action == Action::Keep && table_part(name)) {
            // With a limit of 2, the third nested table finds tables_open at 2 and becomes a div.
            // Its frame carries -1, so normal output resumes once that table ends. A limit of 0
            // turns this off.
            if (name == "table" && max_tables_ > 0 && tables_open >= max_tables_) {
              tables = -1;
              ++tables_flattened;
            } else if (name == "table" && tables_flattened == 0) {
              tables = 1;
              ++tables_open;
            }
            // True for the table just flattened and for all table parts below it, until its frame
            // is popped. Their attributes are not carried over to the div.
            if (tables_flattened > 0) {
              // Too deeply nested: the table's parts become plain blocks.
              if (name == "col" || name == "colgroup") break;
              out_ += "<div>";
              ++depth;
              stack.push_back({child, 0, "div", tables});
              break;
            }
          }
          if (action == Action::Keep) {
            open_tag(e, name);
            if (is_void(name)) break;
            if (name == "pre" && e.children.length > 0) {
              // A leading line break of <pre> is dropped by parsers: keep the one that was there.
              const GumboNode* first = static_cast<const GumboNode*>(e.children.data[0]);
              // The parser has already removed one line break, so a text that still begins with
              // one had two in the source. Writing just one would lose the blank line when the
              // result is parsed again.
              if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) &&
                  first->v.text.text[0] == '\n')
                out_ += '\n';
            }
            ++depth;
            stack.push_back({child, 0, name, tables});
          } else {
            // Children are written straight into the enclosing element, and no end tag follows.
            stack.push_back({child, 0, {}});
          }
          break;
        }
        default:  // comments, CDATA of foreign content, templates
          break;
      }
    }
    if (wrapped) out_ += "</div>";
  }

  std::string take() { return std::move(out_); }

 private:
  const ResolveCid& resolve_;
  const int max_tables_;
  const std::string_view scope_;
  // Both describe the current place in the walk: kept tables open around it, and flattened ones
  // around it. Each frame takes back what it added, so both return to 0 at the end of body().
  int tables_open = 0, tables_flattened = 0;
  std::string out_;
};

// Looks at direct children and returns the first match, or null. The parent must be an element
// node, as its union member is read unchecked.
const GumboNode* child_element(const GumboNode* parent, GumboTag tag) {
  const GumboVector& children = parent->v.element.children;
  for (unsigned k = 0; k < children.length; ++k) {
    const GumboNode* c = static_cast<const GumboNode*>(children.data[k]);
    if (c->type == GUMBO_NODE_ELEMENT && c->v.element.tag == tag) return c;
  }
  return nullptr;
}

// Elements after which text goes on on a new line.
constexpr std::string_view kBlocks[] = {
    "address", "article", "aside", "blockquote", "caption", "center", "dd", "details", "div", "dl", "dt",
    "fieldset", "figcaption", "figure", "footer", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hgroup",
    "hr", "legend", "li", "main", "nav", "ol", "p", "pre", "section", "summary", "table", "tbody", "tfoot",
    "thead", "tr", "ul"};

// White space is held back in pending_space_ and written only once a visible character follows.
// This is how runs collapse, also across elements, and how lines end without trailing blanks.
class TextWriter {
 public:
  void body(const GumboNode* body_node) {
    struct Frame {
      const GumboNode* node;
      unsigned next = 0;
      bool block = false;
      bool pre = false;
    };
    std::vector<Frame> stack{{body_node}};
    while (!stack.empty()) {
      Frame& top = stack.back();
      const GumboVector& children = top.node->v.element.children;
      if (top.next >= children.length) {
        if (top.pre) --pre_;
        if (top.block) line();
        stack.pop_back();
        continue;
      }
      const GumboNode* child = static_cast<const GumboNode*>(children.data[top.next++]);
      if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE ||
          child->type == GUMBO_NODE_CDATA) {
        text(child->v.text.text);
        continue;
      }
      if (child->type != GUMBO_NODE_ELEMENT) continue;
      const GumboElement& e = child->v.element;
      const Action action = action_for(e);
      // Style sheets are skipped here as well, since their text is not something a reader sees.
      if (action == Action::Drop || action == Action::Style) continue;
      const std::string_view name = tag_name(e);
      if (name == "br") {
        hard_break();
        continue;
      }
      if (name == "img") {
        // Goes through text(), so line breaks inside an alt text collapse like any others.
        if (const char* alt = attribute(e, "alt"); alt && *alt) text(alt);
        continue;
      }
      // The tab goes before a cell, and not at the start of a line, so a row of two filled cells
      // reads "a", tab, "b" with no tab at either end.
      if ((name == "td" || name == "th") && !at_line_start()) gap('\t');
      const bool block = in(kBlocks, name);
      // Called before a block and again when its frame ends. As line() does nothing at a line
      // start, nested or adjacent blocks give one line break, not several.
      if (block) line();
      const bool pre = name == "pre";
      // A counter, not a flag, so that leaving an inner <pre> does not end the outer one.
      if (pre) ++pre_;
      stack.push_back({child, 0, block, pre});
    }
  }

  std::string take() {
    while (!out_.empty() && (out_.back() == '\n' || out_.back() == ' ' || out_.back() == '\t')) out_.pop_back();
    return std::move(out_);
  }

 private:
  bool at_line_start() const { return out_.empty() || out_.back() == '\n'; }

  // The held-back space is discarded, so "a " in one cell and "b" in the next are separated by the
  // tab alone.
  void gap(char c) {
    pending_space_ = false;
    out_ += c;
  }

  void line() {
    pending_space_ = false;
    if (!at_line_start()) out_ += '\n';
  }

  // Unlike line(), this adds a break even at a line start, so two <br> in a row leave an empty
  // line.
  void hard_break() {
    pending_space_ = false;
    out_ += '\n';
  }

  void text(std::string_view t) {
    if (pre_ > 0) {
      out_ += t;
      return;
    }
    for (char c : t) {
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f') {
        // No space is due at a line start or after a cell's tab. Testing for the line start first
        // also guards back(), since an empty output counts as one.
        pending_space_ = !at_line_start() && out_.back() != '\t';
        continue;
      }
      if (pending_space_) out_ += ' ';
      pending_space_ = false;
      out_ += c;
    }
  }

  std::string out_;
  int pre_ = 0;
  bool pending_space_ = false;
};

}  // namespace

std::string html_text(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (!output) return {};
  TextWriter writer;
  // The node type is checked before child_element() reads the root as an element.
  if (const GumboNode* root = output->root; root && root->type == GUMBO_NODE_ELEMENT) {
    if (const GumboNode* body = child_element(root, GUMBO_TAG_BODY)) writer.body(body);
  }
  // The writer holds copies of the text, so the tree can go before take().
  gumbo_destroy_output(&options, output);
  return writer.take();
}

std::string clean_html(std::string_view html, const ResolveCid& resolve, int max_table_depth,
                       std::string_view style_scope) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // the error list is not read: do not build it
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (!output) return {};
  Writer writer(resolve, max_table_depth, style_scope);
  if (const GumboNode* root = output->root; root && root->type == GUMBO_NODE_ELEMENT) {
    if (const GumboNode* head = child_element(root, GUMBO_TAG_HEAD)) writer.head_styles(head);
    // The root element is passed along for its dir attribute, which applies when the body has none
    // of its own.
    if (const GumboNode* body = child_element(root, GUMBO_TAG_BODY)) writer.body(body, &root->v.element);
  }
  gumbo_destroy_output(&options, output);
  return writer.take();
}

}  // namespace tamlo

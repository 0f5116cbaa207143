// Cleaning of mail HTML for pages we write and for the PDF layout: the
// result keeps the mail's text, structure and styles, but nothing in it can
// run script, submit a form, open a frame or load from the network.
#pragma once

#include <string>
#include <string_view>

#include "render/css_clean.h"

namespace tamlo {

// `html` is a whole document or a fragment, in UTF-8. Gives a fragment for
// inside a <body>: the document's style sheets (cleaned) first, then the
// body's content. Elements are kept from a fixed list of formatting
// elements; scripts, frames, objects, forms' controls, meta, link, base,
// SVG and MathML go with their content; other elements give way to their
// content. Attributes are kept from a fixed list; links keep http, https,
// mailto and in-page targets; pictures load only what safe_image_url
// allows, cid: references through `resolve`. Nesting deeper than a few
// hundred elements is flattened. With `max_table_depth` above 0, tables
// nested deeper than that become plain blocks (layout engines take time
// exponential in table nesting). The body's direction (its dir, else the
// document's) goes to a wrapper element around the content. A non-empty
// `style_scope` (a selector) confines the mail's style sheets to what it
// selects (scope_css()), for pages that hold more than the mail.
std::string clean_html(std::string_view html, const ResolveCid& resolve, int max_table_depth = 0,
                       std::string_view style_scope = {});

// The text a reader of `html` sees, for when it cannot be laid out: what
// clean_html() would drop stays out, blocks and table rows start new lines,
// cells are set apart by tabs, runs of white space become one space (but
// not inside <pre>), pictures give their alt text.
std::string html_text(std::string_view html);

}  // namespace tamlo

// Cleaning of style sheets and style attributes taken from mail: nothing in
// the result can load from the network or run code.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamlo {

// Maps a cid: reference (the Content-ID without "cid:" and angle brackets,
// percent-decoded) to the URL to write in its place; nullopt drops it.
using ResolveCid = std::function<std::optional<std::string>(std::string_view content_id)>;

// A URL as browsers read it: tabs and line breaks dropped wherever they are,
// blanks and control characters around it trimmed.
std::string browser_url(std::string_view raw);

// The URL an image may load from: a cid: reference resolved through
// `resolve`, or an inline data: picture in a raster format. Anything else
// (remote, file:, javascript:, SVG data) gives nullopt.
std::optional<std::string> safe_image_url(std::string_view url, const ResolveCid& resolve);

// A style sheet (the text of a <style> element) or the declarations of a
// style attribute. url() loads other than safe_image_url become `none`,
// @import rules are dropped, and functions that load or run something
// (expression(), image-set() and the like) become `none`. Comments are
// dropped. The result never holds '<', so it cannot end a <style> element.
std::string clean_css(std::string_view css, const ResolveCid& resolve);

// A style sheet (cleaned) whose rules reach only inside what `scope` selects
// (".message-body"): each selector is put below it, and a selector's leading html,
// body or :root becomes it, so the mail's own body rules still apply to its body.
// Rules inside @media, @supports, @layer and @container are scoped alike; other
// at-rules are kept as they are.
std::string scope_css(std::string_view css, std::string_view scope);

// `url("...")` for a URL already found safe, escaped for CSS.
std::string css_url(std::string_view url);

}  // namespace tamlo

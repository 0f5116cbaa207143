/*
 * Rewrites style sheets in two passes: clean_css filters what they load, and scope_css puts a
 * scope in front of their selectors. The cleaner walks the input with one shared index; step looks
 * at the next byte, hands over to a reader that moves the index on, and the rewritten piece goes
 * to the output. Names and URLs are decoded before they are judged, then escaped again where
 * needed. scope_css does not recognise comments, so it relies on the cleaner having replaced them
 * with spaces.
 */
#include "render/css_clean.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "base/ascii.h"
#include "render/utf8.h"

namespace tamlo {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Callers check is_hex first. Or-ing in 0x20 folds upper case to lower: 'B' becomes 'b', which
// gives 11.
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
bool is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c >= 0x80;
}

void append_escape(std::string& out, unsigned char c) {
  char buf[8];
  // The space ends the escape, so a hex digit that follows is not taken into it: '<' and then 'a'
  // gives "\3c a", not "\3ca".
  std::snprintf(buf, sizeof buf, "\\%x ", c);
  out += buf;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits behind it is kept as it stands: "%41" gives "A", while "%4"
    // stays "%4".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Functions that load a resource or run script, whatever their arguments.
constexpr std::array<std::string_view, 11> kLoadingFunctions = {
    "expression", "image", "image-set", "-webkit-image-set", "cross-fade", "-webkit-cross-fade",
    "element", "-moz-element", "paint", "src", "-moz-image-rect"};

// Holds a view of the input and a reference to the resolver, so both must outlive it. run moves
// the output away, so an instance serves for one call.
class Cleaner {
 public:
  Cleaner(std::string_view in, const ResolveCid& resolve) : in_(in), resolve_(resolve) {}

  std::string run() {
    while (i_ < in_.size()) step();
    return std::move(out_);
  }

 private:
  // False past the end, so callers can look ahead without a bounds check of their own.
  bool at(std::size_t k, char c) const { return i_ + k < in_.size() && in_[i_ + k] == c; }

  bool starts_name() const {
    if (i_ >= in_.size()) return false;
    unsigned char c = static_cast<unsigned char>(in_[i_]);
    // A backslash begins a name unless a line break or the end of the input follows it.
    if (c == '\\') return i_ + 1 < in_.size() && in_[i_ + 1] != '\n' && in_[i_ + 1] != '\r' && in_[i_ + 1] != '\f';
    return is_name_char(c) && !(c >= '0' && c <= '9');
  }

  // One escape after the backslash at i_, decoded; i_ moves past it.
  void read_escape(std::string& into) {
    ++i_;
    if (i_ >= in_.size()) {
      append_utf8(into, 0xFFFD);
      return;
    }
    if (is_hex(in_[i_])) {
      std::uint32_t cp = 0;
      // Takes at most six hex digits; one whitespace character after them belongs to the escape
      // and is swallowed, with "\r\n" counting as one. So "\3c a" decodes to "<a".
      for (int k = 0; k < 6 && i_ < in_.size() && is_hex(in_[i_]); ++k, ++i_) cp = cp * 16 + hex_value(in_[i_]);
      if (i_ < in_.size() && is_space(in_[i_])) {
        if (in_[i_] == '\r' && at(1, '\n')) ++i_;
        ++i_;
      }
      append_utf8(into, cp);
      return;
    }
    into += in_[i_++];  // a byte of a UTF-8 sequence stays a byte: the rest follows as name bytes
  }

  // A name (identifier) with its escapes decoded.
  std::string read_name() {
    std::string name;
    while (i_ < in_.size()) {
      unsigned char c = static_cast<unsigned char>(in_[i_]);
      if (c == '\\' && starts_name()) {
        read_escape(name);
      } else if (is_name_char(c)) {
        name += static_cast<char>(c);
        ++i_;
      } else {
        break;
      }
    }
    return name;
  }

  // Written back so that it reads as the same name, and only as a name.
  void write_name(std::string_view name) {
    for (std::size_t k = 0; k < name.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(name[k]);
      // A digit may not begin a name, so it is escaped there: "1a" is written as "\31 a", while
      // "a1" stays as it is.
      bool leading_digit = k == 0 && c >= '0' && c <= '9';
      if (is_name_char(c) && !leading_digit && c != 0) out_ += static_cast<char>(c);
      else append_escape(out_, c);
    }
  }

  void skip_comment() {
    std::size_t end = in_.find("*/", i_ + 2);
    i_ = end == std::string_view::npos ? in_.size() : end + 2;
  }

  void copy_string() {
    const char quote = in_[i_++];
    out_ += quote;
    while (i_ < in_.size()) {
      char c = in_[i_];
      if (c == quote) {
        out_ += c;
        ++i_;
        return;
      }
      if (c == '\n' || c == '\r' || c == '\f') break;  // an unterminated string ends at the line
      // The pair is copied whole, so an escaped quote does not end the string. Before '<' the
      // backslash alone is dropped, and the next round writes the '<' as an escape.
      if (c == '\\' && i_ + 1 < in_.size() && in_[i_ + 1] != '<') {
        out_ += c;
        out_ += in_[i_ + 1];
        i_ += 2;
        continue;
      }
      if (c == '\\') {
        ++i_;
        continue;
      }
      // Writing '<' as an escape keeps text such as "</style" out of the result, where it would
      // end an HTML style element.
      if (c == '<') append_escape(out_, '<');
      else if (c == '\0') append_utf8(out_, 0xFFFD);
      else out_ += c;
      ++i_;
    }
    // Reached when the closing quote is missing; adding it keeps the rest of the sheet from being
    // read as part of the string.
    out_ += quote;
  }

  // A string's value with its escapes decoded; i_ at the opening quote.
  std::string read_string_value() {
    const char quote = in_[i_++];
    std::string value;
    while (i_ < in_.size() && in_[i_] != quote && in_[i_] != '\n') {
      if (in_[i_] == '\\') {
        // A backslash before a line feed continues the string on the next line and adds nothing to
        // the value.
        if (at(1, '\n')) {
          i_ += 2;
          continue;
        }
        read_escape(value);
      } else {
        value += in_[i_++];
      }
    }
    if (i_ < in_.size() && in_[i_] == quote) ++i_;
    return value;
  }

  void skip_space() {
    while (i_ < in_.size() && is_space(in_[i_])) ++i_;
  }

  // Skips to just past the ')' that closes a function whose '(' is behind i_.
  void skip_arguments() {
    // Starts at 1 for the '(' already consumed: in "image(a(b) c)" the depth goes 1, 2, 1, 0.
    // Strings, comments and escapes are passed over first, so parentheses inside them do not
    // count.
    int depth = 1;
    while (i_ < in_.size()) {
      char c = in_[i_];
      if (c == '"' || c == '\'') {
        read_string_value();
        continue;
      }
      if (c == '/' && at(1, '*')) {
        skip_comment();
        continue;
      }
      if (c == '\\') {
        // The limit keeps a backslash at the very end from moving the index past the input.
        i_ = std::min(in_.size(), i_ + 2);
        continue;
      }
      ++i_;
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) return;
    }
  }

  // Expects i_ just past the '('. The whole function is replaced, either by a freshly quoted url()
  // or by "none"; the original spelling is not copied.
  void url_function() {
    skip_space();
    std::string url;
    if (i_ < in_.size() && (in_[i_] == '"' || in_[i_] == '\'')) {
      url = read_string_value();
      skip_arguments();  // whatever follows up to ')'
    } else {
      while (i_ < in_.size() && in_[i_] != ')') {
        if (in_[i_] == '\\') read_escape(url);
        else url += in_[i_++];
      }
      if (i_ < in_.size()) ++i_;
    }
    // An unquoted URL may still carry spaces from before the ')'; they are trimmed in this call.
    std::optional<std::string> safe = safe_image_url(url, resolve_);
    if (!safe) {
      out_ += "none";
      return;
    }
    out_ += css_url(*safe);
  }

  // @import up to its ';' (or a block, which it should not have).
  void skip_at_rule() {
    // A ';' inside brackets does not end the rule: in "@import url(a;b) screen;" the depth is 1 at
    // the first ';' and 0 at the second, where it returns.
    int depth = 0;
    while (i_ < in_.size()) {
      char c = in_[i_];
      if (c == '"' || c == '\'') {
        read_string_value();
        continue;
      }
      if (c == '/' && at(1, '*')) {
        skip_comment();
        continue;
      }
      if (c == '\\') {
        i_ = std::min(in_.size(), i_ + 2);
        continue;
      }
      ++i_;
      if (c == '(' || c == '[') ++depth;
      else if ((c == ')' || c == ']') && depth > 0) --depth;
      else if (c == ';' && depth == 0) return;
      else if (c == '{' && depth == 0) {
        int braces = 1;
        while (i_ < in_.size() && braces > 0) {
          if (in_[i_] == '{') ++braces;
          else if (in_[i_] == '}') --braces;
          ++i_;
        }
        return;
      }
    }
  }

  // Needs i_ inside the input. Each branch moves i_ forward by at least one byte, which is what
  // ends the loop in run.
  void step() {
    const char c = in_[i_];
    if (c == '/' && at(1, '*')) {
      skip_comment();
      out_ += ' ';
      return;
    }
    if (c == '"' || c == '\'') {
      copy_string();
      return;
    }
    if (c == '@') {
      ++i_;
      // Decoded before the comparison, so "@\69mport" is recognised as well as "@IMPORT".
      std::string name = starts_name() ? read_name() : std::string();
      if (ascii_lower(name) == "import") {
        skip_at_rule();
        return;
      }
      out_ += '@';
      write_name(name);
      return;
    }
    if (starts_name()) {
      std::string name = read_name();
      // A name counts as a function when the '(' follows directly. Since it is decoded and
      // lowercased, "URL(" and "u\72l(" both reach url_function.
      if (i_ < in_.size() && in_[i_] == '(') {
        ++i_;
        const std::string lower = ascii_lower(name);
        if (lower == "url") {
          url_function();
          return;
        }
        for (std::string_view f : kLoadingFunctions) {
          if (lower == f) {
            // The arguments go unread into nothing and "none" takes the place of the call:
            // "image(x) 2px" becomes "none 2px".
            skip_arguments();
            out_ += "none";
            return;
          }
        }
        // Just the name and '(' are written here. The arguments pass through later steps, so a
        // url() nested in another function is still checked.
        write_name(name);
        out_ += '(';
        return;
      }
      write_name(name);
      return;
    }
    if (c == '\\') {  // an escaped line break: not a name, nothing to keep
      ++i_;
      return;
    }
    if (c == '<') append_escape(out_, '<');
    else if (c == '\0') append_utf8(out_, 0xFFFD);
    else out_ += c;
    ++i_;
  }

  std::string_view in_;
  const ResolveCid& resolve_;
  std::size_t i_ = 0;
  std::string out_;
};

}  // namespace

std::string browser_url(std::string_view raw) {
  std::string url;
  // URL parsers drop tabs and line breaks anywhere and trim control characters and spaces at the
  // ends. Doing the same first lets the scheme test see what a browser would see.
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  return std::string(trim_if(url, [](char c) { return static_cast<unsigned char>(c) <= 0x20; }));
}

// Returns the URL to use, or nullopt for whatever is neither a cid: reference that the resolver
// answers nor a data: URL of a listed image type.
std::optional<std::string> safe_image_url(std::string_view raw, const ResolveCid& resolve) {
  std::string url = browser_url(raw);
  const std::string lower = ascii_lower(url);
  if (lower.starts_with("cid:")) {
    // Cut from url rather than lower, because the id keeps its case. Decoding comes before the
    // brackets are removed, so "cid:%3Cpart1%3E" and "cid:<part1>" both look up "part1".
    std::string id = percent_decode(std::string_view(url).substr(4));
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
    if (id.empty() || !resolve) return std::nullopt;
    return resolve(id);
  }
  for (std::string_view type : {"data:image/png", "data:image/gif", "data:image/jpeg", "data:image/jpg",
                                "data:image/webp", "data:image/bmp"}) {
    // The type has to end at ';' or ',': "data:image/png;base64," passes, "data:image/pngx," does
    // not. The size test guards the index.
    if (lower.starts_with(type) && lower.size() > type.size() && (lower[type.size()] == ';' || lower[type.size()] == ','))
      return url;
  }
  return std::nullopt;
}

std::string css_url(std::string_view url) {
  std::string out = "url(\"";
  for (unsigned char c : url) {
    // These bytes could end the quoted string, break the line or close a surrounding HTML element,
    // so they are written as escapes.
    if (c == '"' || c == '\\' || c == '<' || c < 0x20 || c == 0x7F) append_escape(out, c);
    else out += static_cast<char>(c);
  }
  out += "\")";
  return out;
}

std::string clean_css(std::string_view css, const ResolveCid& resolve) { return Cleaner(css, resolve).run(); }

namespace {

// The index of the first of `stops` at or after `i` outside strings, escapes and
// brackets, or css.size().
std::size_t find_outside(std::string_view css, std::size_t i, std::string_view stops) {
  int depth = 0;
  for (; i < css.size(); ++i) {
    const char c = css[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"' || c == '\'') {
      for (++i; i < css.size() && css[i] != c; ++i)
        if (css[i] == '\\') ++i;
    } else if (depth == 0 && stops.find(c) != std::string_view::npos) {
      return i;
    } else if (c == '(' || c == '[') {
      ++depth;
    } else if ((c == ')' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return css.size();
}

// The index just past the '}' that closes the block opened at `open`.
std::size_t block_end(std::string_view css, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < css.size();) {
    i = find_outside(css, i, "{}");
    if (i >= css.size()) break;
    depth += css[i] == '{' ? 1 : -1;
    ++i;
    if (depth == 0) return i;
  }
  return css.size();
}

std::string_view trimmed(std::string_view s) { return trim_if(s, is_space); }

// The length of a leading html, body or :root, or 0.
std::size_t root_word(std::string_view s) {
  for (std::string_view word : {std::string_view("html"), std::string_view("body"), std::string_view(":root")}) {
    if (s.size() < word.size() || ascii_lower(s.substr(0, word.size())) != word) continue;
    if (s.size() == word.size()) return word.size();
    const char next = s[word.size()];
    // The word must end here, so "body.x" gives 4 while "bodyguard" gives 0.
    if (is_space(next) || std::string_view(">+~.#[:").find(next) != std::string_view::npos) return word.size();
  }
  return 0;
}

std::string scope_selector(std::string_view selector, std::string_view scope) {
  std::string_view s = trimmed(selector);
  bool rooted = false;
  // Strips leading roots one after another, since the scope element stands in for them. With scope
  // ".s", "html > body p" shrinks to "body p", then "p", and becomes ".s p"; "body" alone becomes
  // ".s".
  while (std::size_t n = root_word(s)) {
    rooted = true;
    s = trimmed(s.substr(n));
    // "html > body": the body is the scope too.
    if (!s.empty() && s.front() == '>' && root_word(trimmed(s.substr(1)))) s = trimmed(s.substr(1));
  }
  std::string out(scope);
  if (s.empty()) return out;
  if (!(rooted && std::string_view(".#[:").find(s.front()) != std::string_view::npos)) out += ' ';
  out += s;
  return out;
}

}  // namespace

std::string scope_css(std::string_view css, std::string_view scope) {
  std::string out;
  std::size_t i = 0;
  while (i < css.size()) {
    while (i < css.size() && is_space(css[i])) ++i;
    if (i >= css.size()) break;
    // A ';' can end an at-rule without a block, so it is a stop just for those; other rules run on
    // to their '{'.
    const std::size_t stop = find_outside(css, i, css[i] == '@' ? ";{}" : "{}");
    if (stop >= css.size()) break;  // a rule without its block is no rule
    if (css[stop] == '}') {  // a stray brace
      i = stop + 1;
      continue;
    }
    if (css[stop] == ';') {  // @charset, @import (gone already), @namespace
      out.append(css.substr(i, stop + 1 - i));
      i = stop + 1;
      continue;
    }
    const std::size_t end = block_end(css, stop);
    const std::string_view prelude = css.substr(i, stop - i);
    if (prelude.front() == '@') {
      std::size_t name_end = 1;
      while (name_end < prelude.size() && is_name_char(static_cast<unsigned char>(prelude[name_end]))) ++name_end;
      const std::string name = ascii_lower(prelude.substr(1, name_end - 1));
      if (name == "media" || name == "supports" || name == "layer" || name == "container") {
        const std::size_t inner_end = end > stop + 1 && css[end - 1] == '}' ? end - 1 : end;
        out.append(prelude);
        out += '{';
        // Rules inside a grouping at-rule are scoped by recursion: with ".s", "@media print{p{x}}"
        // becomes "@media print{.s p{x}}".
        out += scope_css(css.substr(stop + 1, inner_end - stop - 1), scope);
        out += '}';
      } else {
        out.append(css.substr(i, end - i));  // @font-face, @keyframes, @page: nothing to scope
      }
    } else {
      bool first = true;
      // Each selector in the list gets the scope, otherwise those after the first comma would
      // match outside it. Empty entries are dropped: "a, ,b" becomes ".s a,.s b". The last round
      // finds no comma, so from becomes size + 1 and the loop ends.
      for (std::size_t from = 0; from <= prelude.size();) {
        const std::size_t comma = find_outside(prelude, from, ",");
        const std::string_view one = trimmed(prelude.substr(from, comma - from));
        if (!one.empty()) {
          if (!first) out += ',';
          out += scope_selector(one, scope);
          first = false;
        }
        from = comma + 1;
      }
      // The block is copied unchanged with its braces. If no selector was left, the whole rule is
      // dropped.
      if (!first) out.append(css.substr(stop, end - stop));
    }
    i = end;
  }
  return out;
}

}  // namespace tamlo

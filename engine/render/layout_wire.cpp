/*
 * Turns layout requests and replies into flat binary messages and back. One template per message
 * lists its fields in order and runs with either a Writer, which appends them, or a Reader, which
 * fills them in, so the order of calls in the template is the format itself. The Reader does not
 * stop at an error: it remembers the failure, and decode looks at it once at the end. A reply then
 * has its fonts and text operations brought into range or refused.
 */
#include "render/layout_wire.h"

#include <pango/pango.h>

#include <algorithm>
#include <cstring>

namespace tamlo::layout {
namespace {

constexpr std::int64_t kReplyMagic = 0x31544c59414c5454;  // "TTLAYLT1"

// Writes what a description names.
class Writer {
 public:
  // Numbers, counts and kinds all go through here as 8 bytes in native order, so both ends must
  // run on the same kind of machine.
  void integer(std::int64_t v) { bytes_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void number(int v) { integer(v); }
  void number(unsigned v) { integer(v); }
  void kind(Op::Kind k) { integer(k); }
  void magic() { integer(kReplyMagic); }
  void text(const std::string& v) {
    integer(static_cast<std::int64_t>(v.size()));
    bytes_ += v;
  }
  // Red 255 shifted by 24 makes the int negative and sign-extends it to 64 bits; that does no
  // harm, since the reader takes only the low four bytes.
  void colour(const litehtml::web_color& c) { integer((c.red << 24) | (c.green << 16) | (c.blue << 8) | c.alpha); }
  void rect(const litehtml::position& p) {
    number(p.x);
    number(p.y);
    number(p.width);
    number(p.height);
  }
  // A count, then each element; `min_bytes` is for the reader.
  template <typename T, typename Each>
  void list(const std::vector<T>& v, std::size_t /*min_bytes*/, Each each) {
    integer(static_cast<std::int64_t>(v.size()));
    for (const T& e : v) each(e);
  }
  // Moves the buffer out, so this is the last call on a Writer.
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// Reads what a description names; once anything is out of place it stays
// failed and gives zeros.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  bool at_end() const { return ok_ && at_ == bytes_.size(); }

  void integer(std::int64_t& v) { v = next(); }
  void number(int& v) { v = fitting(); }
  void number(unsigned& v) { v = static_cast<unsigned>(fitting()); }
  void kind(Op::Kind& k) {
    const std::int64_t v = next();
    if (v < Op::Text || v > Op::Unclip) ok_ = false;
    // The description branches on the kind just read, so a bad one is replaced by a valid
    // enumerator even though the message has already failed.
    k = ok_ ? static_cast<Op::Kind>(v) : Op::Text;
  }
  void magic() {
    if (next() != kReplyMagic) ok_ = false;
  }
  void text(std::string& v) {
    const std::size_t len = count(bytes_.size() - std::min(at_, bytes_.size()));
    if (!ok_) return;
    v.assign(bytes_.substr(at_, len));
    at_ += len;
  }
  void colour(litehtml::web_color& c) {
    const std::int64_t v = next();
    c = litehtml::web_color(static_cast<litehtml::byte>(v >> 24), static_cast<litehtml::byte>(v >> 16),
                            static_cast<litehtml::byte>(v >> 8), static_cast<litehtml::byte>(v));
  }
  void rect(litehtml::position& p) {
    number(p.x);
    number(p.y);
    number(p.width);
    number(p.height);
  }
  // A count no larger than the message could hold at `min_bytes` an element.
  template <typename T, typename Each>
  void list(std::vector<T>& v, std::size_t min_bytes, Each each) {
    // Bounds the allocation before any element is read: a 6400-byte message at 64 bytes an element
    // may announce at most 100. A `min_bytes` above an element's real minimum would refuse valid
    // messages.
    const std::size_t n = count(bytes_.size() / min_bytes);
    v.clear();
    v.reserve(n);
    for (std::size_t k = 0; k < n && ok_; ++k) each(v.emplace_back());
  }

 private:
  std::int64_t next() {
    std::int64_t v = 0;
    if (!ok_ || bytes_.size() - at_ < sizeof v) {
      ok_ = false;
      return 0;
    }
    std::memcpy(&v, bytes_.data() + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  int fitting() {
    const std::int64_t v = next();
    // A value that does not fit an int fails the message instead of being cut to its low bits.
    if (v < INT32_MIN || v > INT32_MAX) ok_ = false;
    return ok_ ? static_cast<int>(v) : 0;
  }
  std::size_t count(std::size_t max) {
    const std::int64_t v = next();
    if (v < 0 || static_cast<std::uint64_t>(v) > max) ok_ = false;
    return ok_ ? static_cast<std::size_t>(v) : 0;
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// The messages, once for both directions (R is the message, const when written).

template <typename Wire, typename R>
void describe_request(Wire& w, R& r) {
  w.number(r.width);
  w.integer(r.limit_ms);
  w.text(r.html);
  // The least a picture takes is 24 bytes: the length of an empty content_id and two numbers, 8
  // bytes each.
  w.list(r.pictures, 24, [&w](auto& p) {
    w.text(p.content_id);
    w.number(p.width);
    w.number(p.height);
  });
}

template <typename Wire, typename R>
void describe_reply(Wire& w, R& r) {
  w.magic();
  w.number(r.height);
  w.number(r.content_width);
  w.list(r.bands, 16, [&w](auto& band) {
    w.number(band.first);
    w.number(band.second);
  });
  // A text length and seven numbers make 8 * 8 = 64 bytes for a font with an empty family.
  w.list(r.fonts, 64, [&w](auto& f) {
    w.text(f.family);
    w.number(f.size_units);
    w.number(f.weight);
    w.number(f.style);
    w.number(f.ascent);
    w.number(f.descent);
    w.number(f.size);
    w.number(f.decoration);
  });
  w.list(r.ops, 64, [&w](auto& op) {  // an operation takes at least 72 bytes
    // The kind has to come first, because the optional fields below depend on it while reading. A
    // Marker, Clip or Unclip with empty text is the smallest operation: kind, value, colour, four
    // rect numbers and the text length, 64 bytes.
    w.kind(op.kind);
    w.number(op.value);
    w.colour(op.color);
    w.rect(op.pos);
    if (op.kind == Op::Background) {
      w.number(op.x);
      w.number(op.y);
      w.number(op.w);
      w.number(op.h);
    }
    if (op.kind == Op::Text) w.number(op.w);
    w.text(op.text);
    if (op.kind == Op::Borders)
      for (auto& side : op.sides) {
        w.number(side.width);
        w.number(side.style);
        w.colour(side.color);
      }
  });
  // The same mark closes the message, so a reader that has lost its place is likely to notice it
  // here.
  w.magic();
}

}  // namespace

std::string encode(const Request& request) {
  Writer w;
  describe_request(w, request);
  return w.take();
}

std::string encode(const Reply& reply) {
  Writer w;
  describe_reply(w, reply);
  return w.take();
}

bool decode(std::string_view bytes, Request& request) {
  Reader r(bytes);
  describe_request(r, request);
  // Bytes left over count as a failure too. After false, `request` may be partly filled.
  return r.at_end();
}

bool decode(std::string_view bytes, Reply& reply) {
  Reader r(bytes);
  describe_reply(r, reply);
  if (!r.at_end()) return false;
  // What the reader draws with stays within what pango and the fonts take.
  for (FontSpec& f : reply.fonts) {
    f.size_units = std::clamp(f.size_units, 1, 1000000 * PANGO_SCALE);
    f.weight = std::clamp(f.weight, 100, 1000);
    // Any style but italic becomes normal, oblique included.
    f.style = f.style == PANGO_STYLE_ITALIC ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL;
  }
  for (Op& op : reply.ops) {
    if (op.kind != Op::Text) continue;
    op.w = op.w == 1 ? 1 : 0;
    // The value is an index into reply.fonts, so it is checked before anyone uses it; with no
    // fonts, a single Text operation makes the whole reply invalid.
    if (op.value < 0 || static_cast<std::size_t>(op.value) >= reply.fonts.size()) return false;
  }
  return true;
}

}  // namespace tamlo::layout

/*
 * Decides whether a JSON text already has the writer's compact form: keys strictly ascending,
 * integers only, one fixed spelling for each escape, valid UTF-8 and no white space between
 * tokens. CanonicalCheck does it by recursive descent over a complete text and can also slice out
 * the members of a top-level object. CanonicalJsonStream applies the same rules one byte at a time
 * to text that arrives in pieces: feed() for each piece, then finish() for the verdict. Unlike the
 * first, it accepts blanks before and after the document. A refusal does not mean invalid JSON,
 * since fractions, for instance, are refused by both.
 */
#include "common/json_text.h"

#include <cstdint>
#include <cstring>
#include <string>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <vector>

#include "common/json.h"

namespace common {

namespace {

// What a two-character escape stands for (the letter after the backslash); -1 for
// none. \u is not among them.
int short_escape(unsigned char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    // "\/" is legal JSON but lands here as well, because the writer leaves a slash unescaped.
    default: return -1;
  }
}

// Characters that the canonical form writes with a two-character escape, never as \u00XX.
bool has_short_form(char c) { return c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t'; }

// Each reading method starts with i_ on the first byte of its item and, on success, leaves it just
// past the last one. After a failure i_ stays where reading stopped, so an instance serves for one
// run. The text is only viewed and must outlive the check and the collected members.
class CanonicalCheck {
 public:
  explicit CanonicalCheck(std::string_view text, std::vector<JsonMember>* members = nullptr)
      : s_(text), members_(members) {}

  bool run() {
    if (!value(0)) return false;
    // Bytes left after the value are refused, even a single newline.
    return i_ == s_.size();
  }

 private:
  // depth counts the containers already open, so a top-level object gets 1. The limit check in
  // object() and array() also bounds this recursion: 127 levels pass, the 128th is refused.
  bool value(int depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // substr shortens itself at the end of the text, so "tru" simply compares unequal. For "truex"
  // the caller refuses the x, which is neither a separator nor the end.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool object(int depth) {
    if (depth >= kMaxJsonDepth) return false;
    ++i_;
    // The empty object is taken only here. After a comma the loop insists on a quote, so {"a":1,}
    // is refused.
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    // A key without escapes is compared where it stands; the rest are decoded, in turns
    // into two buffers so that the previous key stays readable.
    std::string decoded[2];
    int slot = 0;
    std::string_view previous;
    for (bool first = true;; first = false) {
      const size_t key_at = i_;
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      // string() sets this flag but never clears it, and strings inside the value may set it
      // again, so it is reset before the key and read straight after.
      escaped_ = false;
      if (!string(nullptr)) return false;
      std::string_view key = s_.substr(key_at + 1, i_ - key_at - 2);
      if (escaped_) {
        decoded[slot].clear();
        // Reads the same key again, this time decoding it. The first pass accepted these bytes, so
        // this one ends at the same place.
        i_ = key_at;
        (void)string(&decoded[slot]);
        key = decoded[slot];
        // With three escaped keys in a row, the third overwrites buffer 0 while previous still
        // views the second in buffer 1.
        slot ^= 1;
      }
      // The writer's map orders keys as std::string does: by unsigned bytes.
      if (!first && !bytes_less(previous, key)) return false;
      previous = key;
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      const size_t value_at = ++i_;
      if (!value(depth)) return false;
      // Slices are raw, with the key's quotes and escapes kept: {"a":12} gives "a" with its
      // quotes, and 12. Objects inside a top-level array have depth 2 and add nothing.
      if (depth == 1 && members_)
        members_->push_back({s_.substr(key_at, value_at - 1 - key_at), s_.substr(value_at, i_ - value_at)});
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return false;
      ++i_;
    }
  }

  bool array(int depth) {
    if (depth >= kMaxJsonDepth) return false;
    ++i_;
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return false;
      ++i_;
    }
  }

  // Integers as the writer prints them: no leading zero, no "-0", within int64 when
  // negative and uint64 otherwise. Fractions and exponents are left to the parser.
  bool number() {
    const size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    const size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    const size_t n = i_ - digits;
    if (n == 0) return false;
    // "0" passes; "07" and "-0" do not.
    if (s_[digits] == '0' && (n > 1 || negative)) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    const std::string_view d = s_.substr(digits, n);
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    // Equally long digit strings without leading zeros compare as text just as they do as numbers,
    // so nothing is converted and nothing can overflow.
    if (n > limit.size() || (n == limit.size() && d > limit)) return false;
    (void)start;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // the writer prints lower case only
  }

  // One string; its decoded bytes go to `out` when given (object keys).
  bool string(std::string* out) {
    ++i_;
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    const size_t n = s_.size();
    // run marks the first byte not yet copied to out. It is flushed before each escape and at the
    // closing quote: for "a\nb" the a is copied, the decoded newline pushed, and run moves on to
    // b.
    size_t run = i_;
    auto flush = [&] {
      if (out) out->append(s_.data() + run, i_ - run);
    };
    while (i_ < n) {
      const unsigned char c = p[i_];
      if (c == '"') {
        flush();
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        flush();
        escaped_ = true;
        if (i_ + 1 >= n) return false;
        const char e = s_[i_ + 1];
        if (e == 'u') {
          // Only control characters without a short form are written this way.
          if (i_ + 6 > n || s_[i_ + 2] != '0' || s_[i_ + 3] != '0') return false;
          const int hi = hex(s_[i_ + 4]), lo = hex(s_[i_ + 5]);
          if (hi < 0 || lo < 0 || hi > 1) return false;
          const char decoded = static_cast<char>(hi * 16 + lo);
          if (has_short_form(decoded)) return false;
          i_ += 6;
          if (out) out->push_back(decoded);
          run = i_;
          continue;
        }
        const int decoded = short_escape(static_cast<unsigned char>(e));
        if (decoded < 0) return false;
        if (out) out->push_back(static_cast<char>(decoded));
        i_ += 2;
        run = i_;
        continue;
      }
      if (c < 0x80) {
        i_ = plain_string_run(s_.data(), i_ + 1, n);
        continue;
      }
      const size_t len = utf8_length(p + i_, n - i_);
      if (len == 0) return false;
      i_ += len;
    }
    return false;
  }

  // Length of the valid UTF-8 sequence at p, or 0.
  static size_t utf8_length(const unsigned char* p, size_t left) {
    const unsigned char c = p[0];
    auto cont = [&](size_t k) { return k < left && (p[k] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      // cont() has already checked that p[1] exists. These bounds on the second byte refuse
      // overlong forms and, after 0xED, surrogates; the four-byte case does the same for overlong
      // forms and values above U+10FFFF.
      if (c == 0xE0 && p[1] < 0xA0) return 0;
      if (c == 0xED && p[1] >= 0xA0) return 0;
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xF0 && p[1] < 0x90) return 0;
      if (c == 0xF4 && p[1] >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  // Unsigned byte order, in line: keys are short and differ early.
  static bool bytes_less(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t k = 0; k < n; ++k) {
      const auto x = static_cast<unsigned char>(a[k]), y = static_cast<unsigned char>(b[k]);
      if (x != y) return x < y;
    }
    // A prefix sorts first, and equal keys give false, which is how object() refuses duplicates.
    return a.size() < b.size();
  }

  std::string_view s_;
  std::vector<JsonMember>* members_;  // the top-level object's, when asked for
  size_t i_ = 0;
  bool escaped_ = false;  // the last string read held an escape
};

}  // namespace

bool is_canonical_json(std::string_view text) { return CanonicalCheck(text).run(); }

// Members are pushed while reading, so a text that fails late has already left some behind; they
// are cleared to keep a refused text from yielding a partial list. True with an empty list is
// possible, as for an array.
bool is_canonical_json(std::string_view text, std::vector<JsonMember>& members) {
  members.clear();
  CanonicalCheck check(text, &members);
  if (check.run()) return true;
  members.clear();
  return false;
}

// Returns the index of the first byte at or after i that is a control character, quote, backslash
// or non-ASCII, or n if there is none. Both checkers rely on that byte being left for them to
// judge.
size_t plain_string_run(const char* p, size_t i, size_t n) {
  // Most of a reply is such text: taken sixteen or eight bytes at a time.
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // As signed bytes, everything below 0x20 and everything from 0x80 is less than 0x20.
    const __m128i special = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    const int mask = _mm_movemask_epi8(special);
    // Bit k of the mask belongs to byte k, so the lowest set bit is the first special byte: for
    // abc" the mask's low bits are 1000 and the result is i + 3.
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#else
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
    const uint64_t special = (w & kHighs) | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                             ((backslash - kOnes) & ~backslash);
    // The borrow from one matching byte can mark its neighbour too, so the word tells that a
    // special byte is present but not reliably where. The byte loop below finds the place.
    if ((special & kHighs) != 0) break;
    i += 8;
  }
#endif
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++i;
  }
  return i;
}

}  // namespace common

namespace common {

namespace {

bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int lower_hex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// byte() stops at 20 digits, so this buffer never has to grow.
CanonicalJsonStream::CanonicalJsonStream() { digits_.reserve(24); }

// A piece may end anywhere, even inside an escape or a UTF-8 character, because all progress is
// kept in members. True means only that nothing was refused so far; finish() tells whether the
// document is complete.
bool CanonicalJsonStream::feed(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    if (state_ == State::String) {
      // Most of a reply is plain text inside strings: taken a run at a time.
      const size_t j = plain_string_run(bytes.data(), i, n);
      if (in_key_) key_.append(bytes.data() + i, j - i);
      i = j;
      // The run may use up the piece, and p[i] must not be read then.
      if (i == n) break;
    }
    if (!byte(p[i])) return false;
    ++i;
  }
  return state_ != State::Failed;
}

bool CanonicalJsonStream::finish() {
  // A top-level number such as 42 has no closing byte, so only the end of input can complete it.
  if (state_ == State::Number && !end_number()) return false;
  return state_ == State::Done;
}

bool CanonicalJsonStream::begin_value(unsigned char c) {
  switch (c) {
    case '{':
    case '[':
      if (stack_.size() + 1 >= static_cast<size_t>(kMaxJsonDepth)) return fail();
      stack_.push_back(Frame{c == '{'});
      state_ = c == '{' ? State::ObjectFirst : State::ArrayFirst;
      return true;
    case '"':
      in_key_ = false;
      state_ = State::String;
      return true;
    case 't': literal_ = "true"; break;
    case 'f': literal_ = "false"; break;
    case 'n': literal_ = "null"; break;
    default:
      if (c != '-' && (c < '0' || c > '9')) return fail();
      // The sign is kept apart so that digits_ can be compared with the limit by length and text.
      negative_ = c == '-';
      digits_.clear();
      if (!negative_) digits_.push_back(static_cast<char>(c));
      state_ = State::Number;
      return true;
  }
  literal_pos_ = 1;
  state_ = State::Literal;
  return true;
}

// A value has ended: the container goes on, or the text is complete.
#define VALUE_DONE() (state_ = stack_.empty() ? State::Done : State::AfterValue, true)

bool CanonicalJsonStream::after_value(unsigned char c) {
  const bool object = stack_.back().object;
  if (c == ',') {
    // Key and Value, unlike ObjectFirst and ArrayFirst, do not accept a closing bracket, so a
    // trailing comma is refused.
    state_ = object ? State::Key : State::Value;
    return true;
  }
  if (c != (object ? '}' : ']')) return fail();
  // Popped first, because VALUE_DONE looks at the stack to tell a nested value from the end of the
  // document.
  stack_.pop_back();
  return VALUE_DONE();
}

bool CanonicalJsonStream::end_string() {
  if (!in_key_) return VALUE_DONE();
  in_key_ = false;
  Frame& frame = stack_.back();
  // The writer's map orders keys as std::string does: by unsigned bytes.
  if (frame.has_key && !(frame.key < key_)) return fail();
  // Each open object keeps its own last key, so a nested object does not disturb the outer order.
  // The old key left in key_ is cleared when the next key starts.
  frame.key.swap(key_);
  frame.has_key = true;
  state_ = State::Colon;
  return true;
}

bool CanonicalJsonStream::end_number() {
  const size_t n = digits_.size();
  if (n == 0) return fail();
  if (digits_[0] == '0' && (n > 1 || negative_)) return fail();
  const std::string_view limit = negative_ ? "9223372036854775808" : "18446744073709551615";
  if (n > limit.size() || (n == limit.size() && std::string_view(digits_) > limit)) return fail();
  return VALUE_DONE();
}

bool CanonicalJsonStream::byte(unsigned char c) {
  switch (state_) {
    case State::Failed: return false;
    case State::Start:
      if (blank(c)) return true;
      state_ = State::Value;
      return begin_value(c);
    case State::Value: return begin_value(c);
    case State::ObjectFirst:
      if (c == '}') {
        stack_.pop_back();
        return VALUE_DONE();
      }
      [[fallthrough]];
    case State::Key:
      if (c != '"') return fail();
      in_key_ = true;
      key_.clear();
      state_ = State::String;
      return true;
    case State::Colon:
      if (c != ':') return fail();
      state_ = State::Value;
      return true;
    case State::ArrayFirst:
      if (c == ']') {
        stack_.pop_back();
        return VALUE_DONE();
      }
      return begin_value(c);
    case State::AfterValue: return after_value(c);
    case State::String:
      if (c == '"') return end_string();
      if (c < 0x20) return fail();
      if (c == '\\') {
        state_ = State::Escape;
        return true;
      }
      if (c >= 0x80) {
        // Only the second byte of a character can have narrower bounds, so State::Utf8 widens them
        // again after one byte.
        utf8_low_ = 0x80;
        utf8_high_ = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
          utf8_left_ = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
          utf8_left_ = 2;
          if (c == 0xE0) utf8_low_ = 0xA0;
          if (c == 0xED) utf8_high_ = 0x9F;  // no encoded surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
          utf8_left_ = 3;
          if (c == 0xF0) utf8_low_ = 0x90;
          if (c == 0xF4) utf8_high_ = 0x8F;
        } else {
          return fail();
        }
        state_ = State::Utf8;
      }
      if (in_key_) key_.push_back(static_cast<char>(c));
      return true;
    case State::Utf8:
      if (c < utf8_low_ || c > utf8_high_) return fail();
      utf8_low_ = 0x80;
      utf8_high_ = 0xBF;
      if (--utf8_left_ == 0) state_ = State::String;
      if (in_key_) key_.push_back(static_cast<char>(c));
      return true;
    case State::Escape: {
      if (c == 'u') {
        unicode_digits_ = 0;
        unicode_value_ = 0;
        state_ = State::Unicode;
        return true;
      }
      const int decoded = short_escape(c);
      if (decoded < 0) return fail();
      if (in_key_) key_.push_back(static_cast<char>(decoded));
      state_ = State::String;
      return true;
    }
    case State::Unicode: {
      // Only control characters without a short form are written this way: \u00XX.
      const int d = lower_hex(c);
      const int k = unicode_digits_++;
      // The first two digits must be 0 and the third 0 or 1, so the value stays within 0x1F.
      if ((k < 2 && c != '0') || d < 0 || (k == 2 && d > 1)) return fail();
      unicode_value_ = unicode_value_ * 16 + d;
      if (unicode_digits_ < 4) return true;
      const char decoded = static_cast<char>(unicode_value_);
      if (has_short_form(decoded))
        return fail();
      if (in_key_) key_.push_back(decoded);
      state_ = State::String;
      return true;
    }
    case State::Literal:
      if (c != static_cast<unsigned char>(literal_[literal_pos_])) return fail();
      // The literal's terminating NUL marks the last letter as matched; for "true" it is reached
      // at position 4.
      if (literal_[++literal_pos_] == '\0') return VALUE_DONE();
      return true;
    case State::Number:
      if (c >= '0' && c <= '9') {
        // Longer than any 64-bit integer: no need to keep reading digits.
        if (digits_.size() >= 20) return fail();
        digits_.push_back(static_cast<char>(c));
        return true;
      }
      // A number ends only when another byte shows up, and that byte still has to be handled in
      // the new state: in [12] the bracket first completes 12, then closes the array. A point or
      // exponent is refused there.
      if (!end_number()) return false;
      return byte(c);
    case State::Done:
      return blank(c) || fail();
  }
  return fail();
}

#undef VALUE_DONE

}  // namespace common

#include "common/json_text.h"

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"

namespace common {

namespace {

class CanonicalCheck {
 public:
  explicit CanonicalCheck(std::string_view text) : s_(text) {}

  bool run() {
    if (!value(0)) return false;
    return i_ == s_.size();
  }

 private:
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

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool object(int depth) {
    if (depth >= kMaxJsonDepth) return false;
    ++i_;
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    std::string previous, key;
    for (bool first = true;; first = false) {
      key.clear();
      if (i_ >= s_.size() || s_[i_] != '"' || !string(&key)) return false;
      // The writer's map orders keys as std::string does: by unsigned bytes.
      if (!first && !(previous < key)) return false;
      previous.swap(key);
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      if (!value(depth)) return false;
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
    if (s_[digits] == '0' && (n > 1 || negative)) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    const std::string_view d = s_.substr(digits, n);
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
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
        if (i_ + 1 >= n) return false;
        const char e = s_[i_ + 1];
        char decoded;
        switch (e) {
          case '"': decoded = '"'; break;
          case '\\': decoded = '\\'; break;
          case 'b': decoded = '\b'; break;
          case 'f': decoded = '\f'; break;
          case 'n': decoded = '\n'; break;
          case 'r': decoded = '\r'; break;
          case 't': decoded = '\t'; break;
          case 'u': {
            // Only control characters without a short form are written this way.
            if (i_ + 6 > n || s_[i_ + 2] != '0' || s_[i_ + 3] != '0') return false;
            const int hi = hex(s_[i_ + 4]), lo = hex(s_[i_ + 5]);
            if (hi < 0 || lo < 0 || hi > 1) return false;
            decoded = static_cast<char>(hi * 16 + lo);
            if (decoded == '\b' || decoded == '\f' || decoded == '\n' || decoded == '\r' ||
                decoded == '\t')
              return false;
            i_ += 6;
            if (out) out->push_back(decoded);
            run = i_;
            continue;
          }
          default: return false;
        }
        if (out) out->push_back(decoded);
        i_ += 2;
        run = i_;
        continue;
      }
      if (c < 0x80) {
        ++i_;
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

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool is_canonical_json(std::string_view text) { return CanonicalCheck(text).run(); }

}  // namespace common

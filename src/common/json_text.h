// Recognising JSON text that the program's writer would give back unchanged, so a large
// engine reply can be handed on as it stands instead of being parsed into a tree and
// written out again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace common {

// One member of a JSON object: its key with the quotes and its value, as spans of the
// object's text.
struct JsonMember {
  std::string_view key;
  std::string_view value;
};

// True when `text` is exactly dump_json(parse_json(text)): one value, compact, valid
// UTF-8, object keys in strictly increasing byte order (so none repeats), strings
// escaped as the writer escapes them, integers only (within 64 bits, no "-0"), and
// nesting below kMaxJsonDepth. Anything else answers false; the caller then parses.
bool is_canonical_json(std::string_view text);
// The same; when `text` is a canonical object, `members` then holds its members in order
// (for any other value it is left empty).
bool is_canonical_json(std::string_view text, std::vector<JsonMember>& members);

// From `i`, the end of the run of bytes that stand for themselves inside a JSON string
// (printable ASCII other than '"' and '\\'): the index of the first other byte, or `n`.
size_t plain_string_run(const char* p, size_t i, size_t n);

}  // namespace common

namespace common {

// The same check over text that arrives in pieces, with ASCII blanks (space, tab, line
// feed, carriage return) allowed before and after the value: feed every piece in order,
// then finish(). Holds no more than the nesting and one object key per level.
class CanonicalJsonStream {
 public:
  CanonicalJsonStream();
  // False once the text fed so far cannot begin a canonical value; later calls stay false.
  bool feed(std::string_view bytes);
  // True when everything fed is blanks, one canonical value, blanks.
  bool finish();
  bool failed() const { return state_ == State::Failed; }
  // True while no byte of the value has been fed yet (only blanks, or nothing).
  bool before_value() const { return state_ == State::Start; }

 private:
  enum class State : unsigned char {
    Start, Value, ObjectFirst, Key, Colon, ArrayFirst, AfterValue, String, Escape, Unicode,
    Utf8, Literal, Number, Done, Failed,
  };
  struct Frame {
    bool object;
    bool has_key = false;
    std::string key;  // the last key of this object, decoded
  };

  bool fail() {
    state_ = State::Failed;
    return false;
  }
  bool byte(unsigned char c);
  bool begin_value(unsigned char c);
  bool after_value(unsigned char c);
  bool end_string();
  bool end_number();

  State state_ = State::Start;
  std::vector<Frame> stack_;
  bool in_key_ = false;
  std::string key_;        // the key being read
  int unicode_digits_ = 0;  // of \u00XX read so far
  int unicode_value_ = 0;
  int utf8_left_ = 0;       // continuation bytes still due
  unsigned char utf8_low_ = 0x80, utf8_high_ = 0xBF;  // bounds of the next one
  const char* literal_ = nullptr;
  int literal_pos_ = 0;
  bool negative_ = false;
  std::string digits_;
};

}  // namespace common

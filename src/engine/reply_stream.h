// An engine's reply read from its standard output and handed on while it is read, so a
// folder's listing of hundreds of megabytes never sits whole in the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "common/result.h"
#include "platform/process.h"

namespace engine {

// What the call answers once the engine has ended.
struct StreamedReply {
  bool sent_ahead = false;  // the answer is exactly the pieces given to the sink
  std::string text;         // otherwise the answer's JSON text, replacing any pieces
};

// Reads the reply. While the text read is canonical JSON (as engine_reply_text hands it
// on unchanged), everything past the first `piece_bytes` goes to the sink in pieces of
// about that size, its surrounding blanks left out; a copy of the raw output goes to an
// unlinked temporary file meanwhile, so that an answer which turns out to be another
// (text that is not canonical after all) can still be made from the whole output. A
// reply that fits in one piece, or any reply when no temporary file can be had, is held
// and answered as before.
class ReplyStream {
 public:
  using Sink = std::function<void(std::string piece)>;
  static constexpr size_t kPieceBytes = 1 << 20;

  explicit ReplyStream(Sink sink, size_t piece_bytes = kPieceBytes);

  // Takes the next bytes of the output, in order.
  void take(std::string_view bytes);
  // Reads `fd` to its end into take(); fails with the reader's error.
  common::Result<void> read_all(int fd);
  // The answer for this exit code: engine_reply_text of the whole output and
  // `exit_code` (with no standard error), or the pieces that went ahead.
  StreamedReply finish(uint32_t exit_code);

  // True once a piece has gone to the sink.
  bool sending() const { return mode_ == Mode::Sending || mode_ == Mode::Spooling; }

 private:
  enum class Mode {
    Checking,  // nothing sent yet: all of the output is in `pending_`
    Sending,   // canonical so far: `pending_` holds what has not gone out yet
    Spooling,  // pieces went out, then the text turned out not canonical: to the file only
    Holding,   // answered from memory, as a reply that is not streamed
  };
  bool start_spool();
  bool spool(std::string_view bytes);
  // spool(), or else the whole output held from here on; false then.
  bool spool_or_hold(std::string_view bytes);
  // The whole output so far into `pending_` (the spool read back): answered from memory.
  void hold();
  void send_ready(bool last);

  Sink sink_;
  size_t piece_bytes_;
  Mode mode_ = Mode::Checking;
  common::CanonicalJsonStream check_;
  std::string pending_;
  bool leading_ = true;  // the blanks before the value are still to be dropped
  platform::UniqueFd spool_;
  uint64_t spooled_ = 0;
};

}  // namespace engine

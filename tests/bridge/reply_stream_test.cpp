// The engine's reply handed on while it is read: whatever the output and however it
// arrives, the answer is the one the whole output gives.
#include "engine/reply_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "engine/output.h"
#include "standin.h"

namespace {

// The result of one streamed run. `pieces` is kept apart from `answer` because pieces may go ahead
// and still not count: when `sent_ahead` comes back false, the answer is the final text alone and
// the earlier pieces are dropped.
struct Outcome {
  std::string answer;               // the pieces joined, or the answer's text
  bool from_pieces = false;
  std::vector<std::string> pieces;  // what went ahead, answer or not
};

// Plays the engine's pipe: `output` arrives in reads of `chunk` bytes, the last one shorter, so 10
// bytes in chunks of 4 arrive as 4, 4 and 2. `chunk` must be above zero or the loop never
// advances. An empty output reaches `finish` without a single `take`.
Outcome stream(const std::string& output, uint32_t exit_code, size_t piece_bytes, size_t chunk) {
  Outcome o;
  engine::ReplyStream reply([&](std::string piece) { o.pieces.push_back(std::move(piece)); },
                            piece_bytes);
  for (size_t i = 0; i < output.size(); i += chunk) reply.take(std::string_view(output).substr(i, chunk));
  engine::StreamedReply r = reply.finish(exit_code);
  o.from_pieces = r.sent_ahead;
  if (r.sent_ahead) {
    // The final text must be empty here, or a caller joining both would hand on the answer twice.
    EXPECT_TRUE(r.text.empty());
    for (const auto& p : o.pieces) o.answer += p;
  } else {
    o.answer = r.text;
  }
  return o;
}

// True for the second and later bytes of a UTF-8 character, whose top two bits are 10: 0xA9 masks
// to 0x80 and matches, while the lead byte 0xC3 masks to 0xC0 and does not.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A folder's reply in the writer's form, with characters of 1 to 4 bytes throughout.
std::string reply_text(int messages) {
  // Keys stand in byte order with no blanks between values, which is what makes the text
  // canonical. Adding a member out of order would turn every streaming case below into a
  // non-streaming one.
  std::string text = "{\"Messages\":[";
  for (int i = 0; i < messages; ++i) {
    if (i) text += ',';
    text += "{\"Body\":\"<p>caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \\\"q\\\" \\\\ \\n\\u0001 " +
            std::to_string(i) + "</p>\",\"BodyOmitted\":false,\"Id\":\"m" + std::to_string(i) +
            "\",\"Size\":" + std::to_string(i * 37) + "}";
  }
  return text + "],\"Success\":true,\"TotalMessages\":" + std::to_string(messages) + "}";
}

}  // namespace

TEST(ReplyStream, GivesTheWholeOutputsAnswerHoweverItIsCutAndWhateverItHolds) {
  const std::string reply = reply_text(12);
  ASSERT_TRUE(common::is_canonical_json(reply));
  struct Case {
    const char* name;
    std::string output;
    bool streams;  // the answer is made of the pieces that went ahead
  };
  // The offsets rest on the layout of `reply_text`: 13 is just behind the opening `[`, so a blank
  // there lies between values, while 300 is just behind the opening quote of the fourth Body, so
  // the same blank is only text. The cut inside a character keeps one byte of a three-byte one.
  std::vector<Case> cases = {
      {"canonical", reply, true},
      {"canonical between blanks", "\n \t" + reply + " \r\n\n", true},
      {"keys out of order at the end", reply.substr(0, reply.size() - 1) + ",\"A\":1}", false},
      {"a fraction at the end", reply.substr(0, reply.size() - 1) + ",\"z\":1.5}", false},
      {"a blank between values", reply.substr(0, 13) + " " + reply.substr(13), false},
      {"a blank inside a string", reply.substr(0, 300) + " " + reply.substr(300), true},
      {"two values", reply + "\n" + reply, false},
      {"a log line first", "opening\n" + reply + "\n", false},
      {"keys out of order first", "{\"b\":1,\"a\":" + reply + "}", false},
      {"cut short", reply.substr(0, reply.size() / 2), false},
      {"cut inside a character", reply.substr(0, reply.find("\xE2\x82\xAC", 600) + 1), false},
      {"empty", "", false},
      {"blanks only", "  \n", false},
      {"small", "{\"Messages\":[],\"Success\":true}", true},
  };
  for (const auto& c : cases) {
    for (uint32_t code : {0u, 3u, 137u}) {
      testing::internal::CaptureStderr();  // the parser's diagnostics of candidate lines
      // The whole-output function is the reference, so no expected answers are written out by
      // hand.
      const std::string expected = engine::engine_reply_text(code, c.output, "");
      for (size_t piece_bytes : {size_t{16}, size_t{101}, size_t{1} << 20}) {
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
          const Outcome o = stream(c.output, code, piece_bytes, chunk);
          ASSERT_EQ(o.answer, expected) << c.name << ", exit " << code << ", pieces of "
                                        << piece_bytes << ", reads of " << chunk;
          // Output that fits in one piece is held back and returned as text. The 30-byte "small"
          // case therefore goes ahead at 16 but not at 101, and nothing here reaches the largest
          // size. The exit code plays no part in this choice.
          const bool big = c.output.size() > piece_bytes;
          EXPECT_EQ(o.from_pieces, c.streams && big) << c.name << " " << piece_bytes;
          for (const auto& p : o.pieces) {
            ASSERT_FALSE(p.empty()) << c.name;
            EXPECT_LE(p.size(), piece_bytes) << c.name;
            // Each piece is whole characters: it becomes a script string of its own.
            EXPECT_FALSE(continuation(p.front())) << c.name;
          }
        }
      }
      testing::internal::GetCapturedStderr();
    }
  }
}

TEST(ReplyStream, CutEveryWhereTheAnswerIsTheWholeOutputsOne) {
  const std::string reply = reply_text(3);
  testing::internal::CaptureStderr();
  // Runs from the empty output up to and including the full reply. Only the last step closes the
  // outer object, so only there may the pieces stand as the answer.
  for (size_t cut = 0; cut <= reply.size(); ++cut) {
    const std::string output = reply.substr(0, cut);
    for (uint32_t code : {0u, 137u}) {
      const Outcome o = stream(output, code, 32, 5);
      ASSERT_EQ(o.answer, engine::engine_reply_text(code, output, "")) << cut << " exit " << code;
      EXPECT_EQ(o.from_pieces, cut == reply.size() && cut > 32) << cut;
    }
  }
  testing::internal::GetCapturedStderr();
}

TEST(ReplyStream, WithoutATemporaryFolderNothingGoesAheadAndTheAnswerIsTheSame) {
  const std::string reply = reply_text(40);
  const char* old = std::getenv("TMPDIR");
  // Copied before the variable is changed, since `setenv` may invalidate the text that `getenv`
  // returned.
  const std::string saved = old ? old : "";
  standin::TempDir dir;
  // A plain file where the program's private temporary folder should be.
  const std::string file = (dir.path() / ("radevodad-mbox-" + std::to_string(getuid()))).string();
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
  }
  setenv("TMPDIR", dir.path().c_str(), 1);
  const Outcome o = stream(reply, 0, 64, 100);
  // Restored before the checks, so later tests in this process see the original setting whatever
  // the outcome here.
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  EXPECT_TRUE(o.pieces.empty());
  EXPECT_FALSE(o.from_pieces);
  EXPECT_EQ(o.answer, reply);
}

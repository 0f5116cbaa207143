// The engine's reply handed on while it is read: whatever the output and however it
// arrives, the answer is the one the whole output gives.
#include "engine/reply_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/text_digest.h"
#include "engine/output.h"
#include "standin.h"

namespace {

struct Outcome {
  std::string answer;               // the pieces joined, or the answer's text
  bool from_pieces = false;
  std::vector<std::string> pieces;  // what went ahead, answer or not
};

Outcome stream(const std::string& output, uint32_t exit_code, size_t piece_bytes, size_t chunk) {
  Outcome o;
  engine::ReplyStream reply([&](std::string piece) { o.pieces.push_back(std::move(piece)); },
                            piece_bytes);
  for (size_t i = 0; i < output.size(); i += chunk) reply.take(std::string_view(output).substr(i, chunk));
  engine::StreamedReply r = reply.finish(exit_code);
  o.from_pieces = r.sent_ahead;
  if (r.sent_ahead) {
    EXPECT_TRUE(r.text.empty());
    for (const auto& p : o.pieces) o.answer += p;
  } else {
    o.answer = r.text;
  }
  return o;
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A folder's reply in the writer's form, with characters of 1 to 4 bytes throughout.
std::string reply_text(int messages) {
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
      const std::string expected = engine::engine_reply_text(code, c.output, "");
      for (size_t piece_bytes : {size_t{16}, size_t{101}, size_t{1} << 20}) {
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
          const Outcome o = stream(c.output, code, piece_bytes, chunk);
          ASSERT_EQ(o.answer, expected) << c.name << ", exit " << code << ", pieces of "
                                        << piece_bytes << ", reads of " << chunk;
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
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  EXPECT_TRUE(o.pieces.empty());
  EXPECT_FALSE(o.from_pieces);
  EXPECT_EQ(o.answer, reply);
}

namespace {

// A reply built from its parts, so that what leaving the array out gives is known apart
// from the code under test.
struct Parts {
  std::string before, after;        // the text around the array
  std::vector<std::string> elements;
  std::string text() const {
    std::string t = before + "[";
    for (size_t i = 0; i < elements.size(); ++i) t += (i ? "," : "") + elements[i];
    return t + "]" + after;
  }
};

// Records whose strings hold the bytes that end elements and arrays, escaped quotes and
// backslashes next to the quote that ends them, nested arrays and a nested "Messages".
Parts folder_parts(int messages) {
  Parts p{"{\"FolderId\":\"root\",\"Messages\":", ",\"Success\":true,\"TotalMessages\":" + std::to_string(messages) + "}", {}};
  for (int i = 0; i < messages; ++i)
    p.elements.push_back("{\"A\":[[1],[],{\"Messages\":[2]}],\"Body\":\"caf\xC3\xA9 ],\\\"[{\\\\\",\"Id\":\"m" +
                         std::to_string(i) + "\",\"Z\":\"\\\\\"}");
  return p;
}

common::TextDigest::Value digest_of(const std::vector<std::string>& elements, uint64_t key) {
  common::TextDigest d(key);
  for (const auto& e : elements) {
    d.add(e);
    d.add("\n");
  }
  return d.value();
}

struct ElidedOutcome {
  std::optional<engine::ReplyStream::Elided> elided;
  Outcome whole;  // finish() after all, as when the records do not match
  std::string answer;  // finish_elided("<R>") when elided
};

ElidedOutcome stream_elided(const std::string& output, uint32_t code, size_t piece_bytes, size_t chunk) {
  ElidedOutcome r;
  for (bool take_elided : {true, false}) {
    Outcome o;
    engine::ReplyStream reply([&](std::string piece) { o.pieces.push_back(std::move(piece)); }, piece_bytes);
    reply.elide_array("Messages", 42);
    for (size_t i = 0; i < output.size(); i += chunk) reply.take(std::string_view(output).substr(i, chunk));
    auto elided = reply.elided();
    if (take_elided) {
      r.elided = elided;
      if (elided) EXPECT_TRUE(o.pieces.empty()) << "nothing went ahead of an answer without the array";
      if (elided) r.answer = reply.finish_elided("<R>").text;
      continue;
    }
    engine::StreamedReply s = reply.finish(code);
    o.from_pieces = s.sent_ahead;
    if (s.sent_ahead) {
      for (const auto& p : o.pieces) o.answer += p;
    } else {
      o.answer = s.text;
    }
    r.whole = o;
  }
  return r;
}

}  // namespace

TEST(ReplyStream, LeavesOutTheArrayOfItsKeyAndDigestsItsElements) {
  const Parts folder = folder_parts(30);
  const std::string reply = folder.text();
  ASSERT_TRUE(common::is_canonical_json(reply));
  Parts first = folder;  // the array as the first member
  first.before = "{\"Messages\":";
  Parts named = folder;  // the name as a value before it
  named.before = "{\"A\":\"Messages\",\"B\":[\"Messages\",{\"Messages\":[]}],\"Messages\":";
  named.after = ",\"Z\":\"" + std::string(100, 'z') + "\"}";
  struct Case {
    const char* name;
    Parts parts;
    std::string around = "";  // blanks on both sides
  } cases[] = {
      {"a folder", folder},
      {"between blanks", folder, " \r\n"},
      {"the first member", first},
      {"the name as a value and deeper before it", named},
  };
  for (const auto& c : cases) {
    const std::string output = c.around + c.parts.text() + c.around;
    ASSERT_TRUE(common::is_canonical_json(c.parts.text())) << c.name;
    for (size_t piece_bytes : {size_t{200}, size_t{1000}}) {
      for (size_t chunk : {size_t{1}, size_t{9}, size_t{4096}}) {
        const ElidedOutcome o = stream_elided(output, 0, piece_bytes, chunk);
        ASSERT_TRUE(o.elided) << c.name << " " << piece_bytes << " " << chunk;
        EXPECT_EQ(o.elided->count, c.parts.elements.size()) << c.name;
        EXPECT_TRUE(o.elided->digest == digest_of(c.parts.elements, 42)) << c.name << " " << chunk;
        EXPECT_EQ(o.answer, c.parts.before + "<R>" + c.parts.after) << c.name;
        // Declined: the whole reply, ahead in pieces as if it had never been left out.
        EXPECT_EQ(o.whole.answer, c.parts.text()) << c.name << " " << chunk;
        EXPECT_TRUE(o.whole.from_pieces) << c.name;
        for (const auto& p : o.whole.pieces) EXPECT_LE(p.size(), piece_bytes);
      }
    }
  }
  // Any other element, or elements in another order, give another digest.
  std::vector<std::string> changed = folder.elements;
  changed[7].back() = ' ';
  EXPECT_FALSE(digest_of(changed, 42) == digest_of(folder.elements, 42));
  std::swap(changed[7], changed[8]);
  changed[8] = folder.elements[7];
  EXPECT_FALSE(digest_of(changed, 42) == digest_of(folder.elements, 42));
  EXPECT_FALSE(digest_of(folder.elements, 43) == digest_of(folder.elements, 42));
}

TEST(ReplyStream, WhatCannotBeLeftOutIsAnsweredAsWithoutIt) {
  const Parts folder = folder_parts(30);
  const std::string reply = folder.text();
  Parts long_member = folder;
  long_member.after = ",\"Success\":true,\"Z\":\"" + std::string(3000, 'z') + "\"}";
  struct Case {
    const char* name;
    std::string output;
  } cases[] = {
      {"no such key", "{\"Other\":" + reply + "}"},
      {"not an array", "{\"Messages\":" + std::string("{\"a\":\"") + std::string(3000, 'a') + "\"},\"b\":1}"},
      {"a top-level array", "[" + reply + "]"},
      {"not canonical at the end", reply.substr(0, reply.size() - 1) + ",\"A\":1}"},
      {"a log line first", "opening\n" + reply},
      {"cut short", reply.substr(0, reply.size() * 2 / 3)},
      {"cut inside the array", reply.substr(0, reply.size() / 2)},
      {"two values", reply + reply},
      {"other members as large as a piece", long_member.text()},
      {"small", "{\"Messages\":[1],\"Success\":true}"},
  };
  for (const auto& c : cases) {
    for (uint32_t code : {0u, 137u}) {
      testing::internal::CaptureStderr();
      const std::string expected = engine::engine_reply_text(code, c.output, "");
      for (size_t chunk : {size_t{1}, size_t{700}}) {
        const ElidedOutcome o = stream_elided(c.output, code, 1000, chunk);
        EXPECT_FALSE(o.elided) << c.name;
        ASSERT_EQ(o.whole.answer, expected) << c.name << " exit " << code << " reads of " << chunk;
      }
      testing::internal::GetCapturedStderr();
    }
  }
}

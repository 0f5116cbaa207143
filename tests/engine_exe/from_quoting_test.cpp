// The mboxrd From_ rule in its three directions, in memory and streamed in blocks
// split at every byte, so that a line cut across two blocks reads as if whole.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "mail/message_view.h"
#include "mail/from_quoting.h"
#include "mail/mime_summary.h"

namespace {

using tamlo::mail::FromQuoter;
using tamlo::mail::FromQuoting;

struct Case {
  std::string stored;    // as an mboxrd mailbox holds it
  std::string unquoted;  // one '>' off each ^>+From  line, line ends kept
  std::string requoted;  // '>' before each bare ^From  line
};

const std::vector<Case> kCases = {
    {"", "", ""},
    {"Subject: x\n\nplain\n", "Subject: x\n\nplain\n", "Subject: x\n\nplain\n"},
    {"\n>From a\n", "\nFrom a\n", "\n>From a\n"},
    {"\nFrom a\n", "\nFrom a\n", "\n>From a\n"},
    {">>>From deep\n", ">>From deep\n", ">>>From deep\n"},
    {">From\n>From \n", ">From\nFrom \n", ">From\n>From \n"},
    {"x >From mid\n>Fro\n>\n>", "x >From mid\n>Fro\n>\n>", "x >From mid\n>Fro\n>\n>"},
    {"From at start, no end", "From at start, no end", ">From at start, no end"},
    {">From x\r\n\r\n>>From y\r\nFrom z", "From x\r\n\r\n>From y\r\nFrom z", ">From x\r\n\r\n>>From y\r\n>From z"},
    {"a\n>>>>>>>>>>>>>>>>>>>>From long run\n>>>>>>>>>x\n", "a\n>>>>>>>>>>>>>>>>>>>From long run\n>>>>>>>>>x\n",
     "a\n>>>>>>>>>>>>>>>>>>>>From long run\n>>>>>>>>>x\n"},
    {"\n\nFrom\n From x\nFFrom y\n", "\n\nFrom\n From x\nFFrom y\n", "\n\nFrom\n From x\nFFrom y\n"},
};

std::string streamed(FromQuoting quoting, std::string_view in, std::size_t cut, std::size_t block) {
  std::string out;
  const FromQuoter::Sink sink = [&](std::string_view b) {
    EXPECT_LE(b.size(), std::max<std::size_t>(block, 1) + 64);
    out.append(b);
    return true;
  };
  FromQuoter q(quoting, sink, block);
  EXPECT_TRUE(q.feed(in.data(), cut));
  EXPECT_TRUE(q.feed(in.data() + cut, in.size() - cut));
  EXPECT_TRUE(q.finish());
  if (!in.empty()) {
    EXPECT_EQ(q.last(), out.back());
  }
  return out;
}

TEST(FromQuoting, EveryDirectionAgreesInMemoryAndStreamed) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stored);
    // Quoting the message is requoting what is stored.
    std::string quoted = "kept";
    tamlo::mail::append_quoted(quoted, c.unquoted);
    EXPECT_EQ(quoted, "kept" + c.requoted);

    std::string buffer;
    EXPECT_EQ(tamlo::convert::unescape_exact(c.stored, buffer), c.unquoted);
    std::string in_place = c.stored;
    in_place.resize(tamlo::convert::unescape_exact_in_place(in_place.data(), in_place.size()));
    EXPECT_EQ(in_place, c.unquoted);
    EXPECT_EQ(tamlo::mail::any_quoted_from_line(c.stored), c.stored != c.unquoted);

    for (std::size_t cut = 0; cut <= c.stored.size(); ++cut) {
      SCOPED_TRACE(cut);
      for (std::size_t block : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
        EXPECT_EQ(streamed(FromQuoting::Undo, c.stored, cut, block), c.unquoted);
        EXPECT_EQ(streamed(FromQuoting::Mboxrd, c.stored, cut, block), c.requoted);
      }
      // Requoting in chunks, each with a few bytes of the next to look at.
      std::string requoted;
      bool line_start = true;
      for (std::size_t at = 0; at < c.stored.size();) {
        const std::size_t take = at < cut ? cut - at : c.stored.size() - at;
        const std::string_view chunk = std::string_view(c.stored).substr(at, take + 4);
        tamlo::mail::append_requoted(requoted, chunk, take, line_start);
        at += take;
      }
      EXPECT_EQ(requoted, c.requoted);
    }
  }
}

TEST(FromQuoting, RecordReadingAlsoMakesCrLfMessagesLf) {
  struct LfCase {
    std::string stored, lf;
  };
  const std::vector<LfCase> cases = {
      {"A: 1\r\nB: 2\r\n\r\n>From x\r\nend\r", "A: 1\nB: 2\n\nFrom x\nend"},
      // One bare LF among CR LF header lines: still CR LF.
      {"A: 1\nB: 2\r\nC: 3\r\n\r\nbody\r\n", "A: 1\nB: 2\nC: 3\n\nbody\n"},
      // LF header: a CR in the body stays.
      {"A: 1\n\n>From x\r\n", "A: 1\n\nFrom x\r\n"},
      {"A: 1\n\nno change\r\n", "A: 1\n\nno change\r\n"},
  };
  for (const LfCase& c : cases) {
    SCOPED_TRACE(c.stored);
    std::string out;
    tamlo::unescape_mboxrd(c.stored, out);
    EXPECT_EQ(out, c.lf);
    std::string in_place = c.stored;
    in_place.resize(tamlo::unescape_mboxrd(in_place, in_place.data()));
    EXPECT_EQ(in_place, c.lf);
  }
}

}  // namespace

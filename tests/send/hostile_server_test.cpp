// The engine against IMAP servers that misbehave on purpose at each step: every run
// ends within its deadlines (plus a generous margin) with a text naming what went
// wrong, and the engine's memory stays bounded whatever the server sends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "engine_exe/engine_runner.h"
#include "fake_imap.h"
#include "mbox_gen.h"

namespace td = radevodad::testdata;
using mailtest::FakeImap;
using mailtest::ImapFault;
using mailtest::ImapStep;

namespace {

// Short deadlines, so a case ends in seconds; the trickle (a byte every 50 ms) never
// looks silent.
class HostileServer : public testing::Test {
 protected:
  // Runs before each test of the fixture, so the values are in the environment before run_engine()
  // is called. The trickle's 50 ms gap is a thirtieth of the 1500 ms silence value, which leaves
  // room for a slow machine.
  void SetUp() override {
    setenv("TAMLO_IMAP_CONNECT_MS", "2000", 1);
    setenv("TAMLO_IMAP_SILENCE_MS", "1500", 1);
    setenv("TAMLO_IMAP_ANSWER_MS", "2000", 1);
    setenv("TAMLO_IMAP_RETRY_MS", "20", 1);
  }
  // Removes the same four names, so later tests in this process do not inherit the short
  // deadlines. A variable added to SetUp() belongs in this list too.
  void TearDown() override {
    for (const char* name : {"TAMLO_IMAP_CONNECT_MS", "TAMLO_IMAP_SILENCE_MS", "TAMLO_IMAP_ANSWER_MS",
                             "TAMLO_IMAP_RETRY_MS"})
      unsetenv(name);
  }
};

struct Case {
  ImapStep at;
  ImapFault fault;
  const char* text;  // part of the reply's error
};

// Builds the request shared by the commands; a send adds its mailbox path afterwards. use_ssl is
// false because FakeImap speaks plain text. The password is also the marker that expect_case()
// searches for in the reply, so the two must change together.
nlohmann::json account(const char* command, int port) {
  return {{"command", command}, {"email_service", "imap"}, {"username", "someone"},
          {"password", "secret-pw"}, {"server", "127.0.0.1"}, {"port", std::to_string(port)},
          {"use_ssl", false}, {"destination_folder", "Target"}};
}

// Bound on each run: its deadlines summed many times over.
constexpr auto kMargin = std::chrono::seconds(60);
// 102400 KiB, that is 100 MiB, in the unit of peak_rss_kb. The flooding faults send 64 KiB blocks
// for as long as the client reads, so an engine that stored them all would grow past this.
constexpr long kPeakLimitKb = 100 * 1024;

void expect_case(const Case& c, const nlohmann::json& request, FakeImap& server) {
  // Gives for example "login / drop". It goes into every message below because one test loops over
  // many cases.
  const std::string what = std::string(step_name(c.at)) + " / " + fault_name(c.fault);
  const auto start = std::chrono::steady_clock::now();
  engine_test::EngineRun run = engine_test::run_engine({"--json", "-"}, request.dump());
  const auto took = std::chrono::steady_clock::now() - start;
  const nlohmann::json reply = run.reply();
  // A failed ASSERT leaves only this function, so the caller's loop still goes on to the next
  // case. The later checks need an object to look into.
  ASSERT_TRUE(reply.is_object()) << what << ": " << run.out << run.err;
  // The default is true, so a reply without "Success" fails the check instead of passing as a
  // refusal.
  EXPECT_EQ(reply.value("Success", true), false) << what << ": " << reply;
  // The search runs over the serialised JSON, so a quote or backslash in c.text would have to be
  // written in its escaped form.
  EXPECT_NE(reply.dump().find(c.text), std::string::npos) << what << ": " << reply;
  EXPECT_EQ(reply.dump().find("secret-pw"), std::string::npos) << what;
  EXPECT_LT(took, kMargin) << what;
  EXPECT_LT(run.peak_rss_kb, kPeakLimitKb) << what << ": peak " << run.peak_rss_kb << " KiB";
  // Shows that the engine reached the server, and that the error did not come from some check
  // before the connection.
  EXPECT_GE(server.connections(), 1) << what;
}

// Covers the steps a credential check passes through: greeting, capability, login and list. The
// expected text differs by fault, and for a trickle it names the command left unfinished. At the
// greeting, a stall and a drop share one text, since in both no byte arrives.
TEST_F(HostileServer, CredentialChecksEndWithTheStepAndTheServerNamed) {
  const Case cases[] = {
      {ImapStep::greeting, ImapFault::trickle, "127.0.0.1 did not finish its greeting"},
      {ImapStep::greeting, ImapFault::stall, "No greeting from 127.0.0.1"},
      {ImapStep::greeting, ImapFault::endless_line, "127.0.0.1 sent a line longer than 1 MiB"},
      {ImapStep::greeting, ImapFault::huge_literal, "announced a literal of 99999999999 bytes where at most 0"},
      {ImapStep::greeting, ImapFault::drop, "No greeting from 127.0.0.1"},
      {ImapStep::capability, ImapFault::trickle, "did not finish its answer to CAPABILITY"},
      {ImapStep::capability, ImapFault::stall, "no answer from 127.0.0.1"},
      {ImapStep::capability, ImapFault::endless_line, "sent a line longer than 1 MiB"},
      {ImapStep::capability, ImapFault::huge_literal, "announced a literal of 99999999999 bytes"},
      {ImapStep::capability, ImapFault::endless_untagged, "without answering"},
      {ImapStep::capability, ImapFault::drop, "connection closed by the server"},
      {ImapStep::login, ImapFault::trickle, "did not finish its answer to LOGIN"},
      {ImapStep::login, ImapFault::huge_literal, "where at most 0 are expected"},
      {ImapStep::login, ImapFault::endless_untagged, "without answering"},
      {ImapStep::login, ImapFault::drop, "connection closed by the server"},
      {ImapStep::list, ImapFault::trickle, "did not finish its answer to LIST"},
      {ImapStep::list, ImapFault::endless_untagged, "without answering"},
  };
  for (const Case& c : cases) {
    // A new server for each case, with its own port and counters. Its destructor joins the
    // sessions at the end of the round, so nothing of one case reaches into the next.
    FakeImap server(c.at, c.fault);
    expect_case(c, account("validate-credentials", server.port()), server);
  }
}

TEST_F(HostileServer, SendsEndWithTheStepAndTheServerNamed) {
  engine_test::TempDir dir;
  const auto box = dir / "one.mbox";
  {
    // The inner block destroys the writer before the engine is given the file. One message is
    // enough, because each fault strikes no later than the answer to the first APPEND.
    td::MboxWriter w(box);
    td::Message m;
    m.subject = "Only one";
    m.message_id = "<only@hostile.test>";
    w.add(m);
  }
  const Case cases[] = {
      {ImapStep::create, ImapFault::trickle, "did not finish its answer to CREATE"},
      {ImapStep::create, ImapFault::endless_line, "sent a line longer than 1 MiB"},
      {ImapStep::examine, ImapFault::trickle, "did not finish its answer to EXAMINE"},
      {ImapStep::examine, ImapFault::endless_untagged, "without answering"},
      {ImapStep::append, ImapFault::trickle, "did not finish its answer to an APPEND"},
      {ImapStep::append, ImapFault::stall, "no answer from 127.0.0.1"},
      {ImapStep::append, ImapFault::endless_line, "sent a line longer than 1 MiB"},
      {ImapStep::append, ImapFault::huge_literal, "announced a literal of 99999999999 bytes"},
      {ImapStep::append, ImapFault::endless_untagged, "without answering"},
      {ImapStep::append, ImapFault::drop, "connection closed by the server"},
  };
  for (const Case& c : cases) {
    FakeImap server(c.at, c.fault);
    nlohmann::json request = account("send", server.port());
    // Only the send reads a mailbox, so the path is added here and not in account().
    request["pst_file_path"] = box.string();
    expect_case(c, request, server);
  }
}

// A well-behaved run of the same server, so the cases above fail for their fault alone.
TEST_F(HostileServer, TheSameServerWithoutAFaultTakesTheSend) {
  engine_test::TempDir dir;
  const auto box = dir / "three.mbox";
  {
    td::MboxWriter w(box);
    for (int i = 0; i < 3; ++i) {
      td::Message m;
      m.subject = "Message " + std::to_string(i);
      m.message_id = "<m" + std::to_string(i) + "@hostile.test>";
      w.add(m);
    }
  }
  // With ImapFault::none the step has no effect: serve() compares it but still sends the normal
  // answer.
  FakeImap server(ImapStep::append, ImapFault::none);
  nlohmann::json request = account("send", server.port());
  request["pst_file_path"] = box.string();
  engine_test::EngineRun run = engine_test::run_engine({"--json", "-"}, request.dump());
  EXPECT_EQ(run.reply()["Success"], true) << run.out << run.err;
  EXPECT_EQ(run.reply()["SentCount"], 3) << run.out;
  // Checks the engine's own count against the server's, which rises once for each literal read in
  // full.
  EXPECT_EQ(server.appends(), 3);
  // The same server object takes a second run, so this also shows that it serves a new connection
  // after a finished session.
  nlohmann::json check = account("validate-credentials", server.port());
  EXPECT_EQ(engine_test::run_engine({"--json", "-"}, check.dump()).reply()["Success"], true);
}

}  // namespace

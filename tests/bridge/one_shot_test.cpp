// run_engine_once and get_engine_path against a scripted stand-in engine.
#include "engine/one_shot.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/engine_path.h"
#include "engine/output.h"
#include "platform/paths.h"
#include "standin.h"

namespace {

// The stand-in picks its behaviour from STANDIN_MODE, which it inherits.
const char* kScript = R"(
case "$STANDIN_MODE" in
  big)
    head -c 1200000 /dev/zero | tr '\0' e >&2
    head -c 1100000 /dev/zero | tr '\0' o
    printf '\n{"done":true}\n' ;;
  args) printf '%s\0' "$@" ;;
  invalid-utf8) printf 'log \xff\n{"s":"a\xc3b"}\n'; printf 'err \xfe\n' >&2 ;;
  exit3) printf 'not json'; printf 'failed hard\n' >&2; exit 3 ;;
  exit3-json) printf '{"error":"engine failure"}\n'; exit 3 ;;
  killed) printf 'partial'; kill -9 $$ ;;
  reads-stdin) if read -r line; then echo '"got input"'; else echo '"end of input"'; fi ;;
esac
)";

// Sets the variable in this process, so it must come before the run whose child is to inherit it.
void set_mode(const char* mode) { setenv("STANDIN_MODE", mode, 1); }

}  // namespace

// ---- Inner tests: run by the outer tests below beside the stand-in -------------------

INNER_TEST(BesideStandIn, BothPipesPastAMegabyte) {
  // Each stream carries over a megabyte, far more than a pipe holds by default, and stderr is
  // filled first. A runner that read stdout to its end before touching stderr would never return.
  set_mode("big");
  auto r = engine::run_engine_once({"explore", "x"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 0u);
  EXPECT_EQ(r->err.size(), 1200000u);
  // The 15 extra bytes are a line feed, the 13 characters of {"done":true} and the closing line
  // feed.
  EXPECT_EQ(r->out.size(), 1100000u + 15);
  EXPECT_EQ(engine::build_engine_reply(r->exit_code, r->out, r->err), (common::json{{"done", true}}));
}

INNER_TEST(BesideStandIn, ArgumentsAreSeparateItems) {
  set_mode("args");
  // Blanks, quotes, an empty item, a leading dash and backslashes would each show up as a change
  // if the arguments were joined into one command line and split again.
  const std::vector<std::string> args = {"extract-attachment", "/a path/with blanks.mbox",
                                         "<id \"1\"@x>", "", "-1", "{\"k\":\"a\\\\b\"}"};
  auto r = engine::run_engine_once(args);
  ASSERT_TRUE(r.ok()) << r.error();
  std::string expected;
  // The script ends every argument with a NUL, so the borders stay visible even around the empty
  // item.
  for (const auto& a : args) expected += a + '\0';
  EXPECT_EQ(r->out, expected);
}

INNER_TEST(BesideStandIn, InvalidUtf8IsKeptAndReplacedWhenParsed) {
  set_mode("invalid-utf8");
  auto r = engine::run_engine_once({});
  ASSERT_TRUE(r.ok());
  // The literal is split after \xc3 because the hex escape would otherwise take the b as another
  // digit.
  EXPECT_EQ(r->out, "log \xff\n{\"s\":\"a\xc3" "b\"}\n");
  // The raw output keeps its bytes; only the parsed reply has U+FFFD (EF BF BD) in place of the
  // lone C3.
  EXPECT_EQ(engine::build_engine_reply(r->exit_code, r->out, r->err),
            (common::json{{"s", "a\xEF\xBF\xBD" "b"}}));
}

INNER_TEST(BesideStandIn, ExitCodesIncludingASignal) {
  set_mode("exit3");
  auto failed = engine::run_engine_once({});
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->exit_code, 3u);
  // Without JSON on stdout the reply is made from stderr, with its line feed kept.
  EXPECT_EQ(engine::build_engine_reply(failed->exit_code, failed->out, failed->err),
            (common::json{{"error", "Backend command failed: failed hard\n"}}));

  set_mode("exit3-json");
  auto with_json = engine::run_engine_once({});
  ASSERT_TRUE(with_json.ok());
  // JSON on stdout wins over the non-zero exit code and is passed on as it is.
  EXPECT_EQ(engine::build_engine_reply(with_json->exit_code, with_json->out, with_json->err),
            (common::json{{"error", "engine failure"}}));

  set_mode("killed");
  auto killed = engine::run_engine_once({});
  ASSERT_TRUE(killed.ok());
  // Output written before the signal is still returned, and the run counts as a result, not as a
  // start failure.
  EXPECT_NE(killed->exit_code, 0u);
  EXPECT_EQ(killed->out, "partial");
}

INNER_TEST(BesideStandIn, RunsLeaveNoDescriptorOrChildBehind) {
  // Counted before the first run, so descriptors the test program already holds don't matter.
  // Forty runs over four kinds of ending make even a leak of one descriptor per run visible.
  const size_t descriptors = standin::open_descriptors();
  for (const char* mode : {"big", "exit3", "killed", "reads-stdin"}) {
    set_mode(mode);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(engine::run_engine_once({}).ok()) << mode;
  }
  EXPECT_EQ(standin::open_descriptors(), descriptors);
  EXPECT_EQ(standin::own_children(), 0u);
}

INNER_TEST(BesideStandIn, StandardInputIsAtEnd) {
  set_mode("reads-stdin");
  auto r = engine::run_engine_once({});
  ASSERT_TRUE(r.ok());
  // The script answers "got input" if it can read a line, so this shows the child sees end of
  // input at once instead of waiting on the test's own stdin.
  EXPECT_EQ(engine::build_engine_reply(r->exit_code, r->out, r->err), "end of input");
}

INNER_TEST(WithoutEngine, EveryRunNamesTheMissingPath) {
  // The engine is looked for in the folder of the running executable, and the text names the full
  // path tried.
  const auto expected = "Ferrocore not found at " +
                        (platform::current_exe_path()->parent_path() / "tamloEngine.exe").string();
  auto path = engine::get_engine_path();
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error(), expected);
  auto r = engine::run_engine_once({"explore", "x"});
  ASSERT_FALSE(r.ok());
  // The run passes on the lookup's failure text unchanged.
  EXPECT_EQ(r.error(), expected);
}

// The same process sees the engine missing, present and missing again, so the outcome of one
// lookup may not be kept for the next run.
INNER_TEST(WithoutEngine, EngineAppearsAndLeavesBetweenRuns) {
  const auto engine_file = platform::current_exe_path()->parent_path() / "tamloEngine.exe";
  ASSERT_FALSE(engine::run_engine_once({}).ok());
  // The temporary stream is closed at the end of this statement, which matters because Linux
  // refuses to execute a file still open for writing.
  std::ofstream(engine_file) << "#!/bin/sh\necho '{\"here\":1}'\n";
  std::filesystem::permissions(engine_file, std::filesystem::perms::owner_all);
  auto r = engine::run_engine_once({});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "{\"here\":1}\n");
  std::filesystem::remove(engine_file);
  auto again = engine::run_engine_once({});
  ASSERT_FALSE(again.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(again.error().rfind("Ferrocore not found at ", 0), 0u);
}

// The lookup accepts anything that exists under the name, a folder included. The fault shows only
// when the run tries to start it, and then with a different failure text.
INNER_TEST(EngineIsAFolder, PathPassesButTheStartFails) {
  const auto engine_dir = platform::current_exe_path()->parent_path() / "tamloEngine.exe";
  std::filesystem::create_directory(engine_dir);
  auto path = engine::get_engine_path();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, engine_dir);
  auto r = engine::run_engine_once({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to execute backend: ", 0), 0u) << r.error();
}

// ---- Outer tests ----------------------------------------------------------------------

TEST(RunEngineOnce, AgainstAStandIn) {
  // The filter selects inner tests by suite name, so a renamed suite must be renamed here too.
  standin::expect_inner_tests_pass(kScript, "BesideStandIn.*");
}

TEST(RunEngineOnce, EngineMissing) {
  standin::expect_inner_tests_pass("", "WithoutEngine.*");
}

TEST(RunEngineOnce, EngineIsAFolder) {
  standin::expect_inner_tests_pass("", "EngineIsAFolder.*");
}

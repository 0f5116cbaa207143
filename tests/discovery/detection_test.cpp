/*
 * Checks a mailbox search from outside: which folders it visits, what it reports, how a cancel
 * stops it and how long its answer is reused. The fixture's run helpers hand the search a list of
 * locations and a clock the test can move; two tests go through the full command instead, steered
 * by environment variables. Results are compared on three channels: the recorded events, the JSON
 * answer and the lines written to standard error. The cache and the set of cancelled ids outlive a
 * single test, so the fixture empties the cache around each test and ids come from a counter. Two
 * further tests compare the location lists alone, without a search.
 */
#include "discovery/detection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <set>
#include <thread>

#include "discovery/cancellation.h"
#include "support/recording_shell.h"
#include "temp_tree.h"

using common::json;
using discovery::WallTime;
using support::Event;
using support::RecordingApp;
using support::RecordingWindow;
using discovery_test::ScopedEnv;
using discovery_test::TempTree;
using namespace std::chrono_literals;

namespace {

// Holds a mutex from another thread (a thread may not try-lock what it holds itself).
class HeldElsewhere {
 public:
  // Returns only once the other thread owns the mutex, so a try-lock made right after construction
  // is sure to fail. The lock on state_ is taken before the thread starts; the thread can set
  // locked_ only when the wait below lets go of state_, so the wake-up can't be missed.
  explicit HeldElsewhere(std::mutex& m) {
    std::unique_lock lock(state_);
    thread_ = std::thread([this, target = &m] {
      std::lock_guard held(*target);
      {
        // A block of its own, so that state_ is free again before the notify and before the second
        // lock further down; std::mutex can't be locked twice by one thread.
        std::lock_guard s(state_);
        locked_ = true;
      }
      cv_.notify_all();
      std::unique_lock s(state_);
      // The thread parks here with the target still locked. The predicate also covers a release_
      // set before this wait begins, in which case it doesn't sleep at all.
      cv_.wait(s, [&] { return release_; });
    });
    cv_.wait(lock, [&] { return locked_; });
  }
  // Joining matters for more than cleanup: the target is unlocked as the thread function ends, so
  // after the closing brace of a test's block the mutex is free again and the data it guards can
  // be read.
  ~HeldElsewhere() {
    {
      std::lock_guard s(state_);
      release_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex state_;
  std::condition_variable cv_;
  bool locked_ = false, release_ = false;
  std::thread thread_;
};

// Gives "detection-1", "detection-2" and so on. The fixture clears the cache but not the cancelled
// ids, so reusing an id could let a cancel from one test stop a run in another.
std::string fresh_id() {
  static std::atomic<int> n{0};
  return "detection-" + std::to_string(++n);
}

class Detection : public ::testing::Test {
 protected:
  // Every test starts its clock at the same instant, so an answer left by the previous test would
  // have an age of zero and be served in place of a scan.
  void SetUp() override { ASSERT_TRUE(discovery::clear_pst_cache()); }
  void TearDown() override { (void)discovery::clear_pst_cache(); }

  // A run over `locations` at the test's clock.
  discovery::CommandResult run(const std::string& id, std::initializer_list<std::string> locations) {
    // A braced list picks this overload, even an empty one. With only the two vector overloads,
    // run(id, {}) would be ambiguous, since both can be built from empty braces.
    return run(id, std::vector<std::string>(locations));
  }
  // Builds each location from its path alone, so the location's kind is whatever that conversion
  // gives. Tests that need a particular kind use the overload taking DetectionLocation.
  discovery::CommandResult run(const std::string& id, std::vector<std::string> locations) {
    discovery::DetectionSetup setup;
    // The list is captured by value, so the callback doesn't depend on how long the parameter
    // lives.
    setup.locations = [locations] {
      return std::vector<discovery::DetectionLocation>(locations.begin(), locations.end());
    };
    // Reads the member when called, not when the setup is made: a test moves the clock by
    // assigning to now before the next run.
    setup.now = [this] { return now; };
    return discovery::run_detection(app, id, setup);
  }

  // Passes the locations through unchanged, so their kinds reach the search. This is what lets a
  // mail store or a single file be searched by its own rules.
  discovery::CommandResult run(const std::string& id,
                               std::vector<discovery::DetectionLocation> locations) {
    discovery::DetectionSetup setup;
    setup.locations = [locations] { return locations; };
    setup.now = [this] { return now; };
    return discovery::run_detection(app, id, setup);
  }

  // Paths in the order their events were sent, counted since the last app.clear(), not since the
  // last run.
  std::vector<std::string> item_paths() const {
    std::vector<std::string> out;
    for (auto& e : app.events_named("detect-item")) out.push_back(e.payload["item"]["path"]);
    return out;
  }

  RecordingApp app;
  // A fixed instant, so ages in the cache tests are exact. It reaches only the runs started
  // through the helpers above; detect_outlook_pst_files is called without a setup and never sees
  // it.
  WallTime now = WallTime{} + std::chrono::seconds(1'800'000'000);
  TempTree tree;
};

// Splits at line feeds and keeps empty lines in the middle, but a final line feed adds no empty
// entry: "a\n\nb\n" gives "a", "", "b", and an empty text gives no lines. That is why back() is
// the last line printed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// The result must hold a value, so callers assert success first. Parsing loses the order of the
// keys in the text; a test that cares about that order has to look at text() itself.
json answer_of(const discovery::CommandResult& r) { return json::parse(r->text()); }

}  // namespace

// Eight folders below HOME, then the Documents folder of PUBLIC as the ninth. The ninth is left
// out when PUBLIC is unset, empty or not valid UTF-8, and a slash at the end of either variable
// must not be doubled in the joined path.
TEST(DetectionLocations, NineInOrderJoinedAsSubfolders) {
  struct Case {
    const char* home;
    // Null stands for a variable that isn't set, as opposed to one set to an empty text.
    const char* pub;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> below_home = {"/Documents/Outlook Files",
                                               "/AppData/Local/Microsoft/Outlook",
                                               "/AppData/Roaming/Microsoft/Outlook",
                                               "/Documents",
                                               "/Desktop",
                                               "/Downloads",
                                               "/OneDrive",
                                               "/OneDrive - Personal"};
  // Always called without a final slash, also for the case whose HOME is "/home/ann/", so that
  // case fails if the join yields "/home/ann//Documents".
  auto under = [&](const std::string& home) {
    std::vector<std::string> v;
    for (auto& r : below_home) v.push_back(home + r);
    return v;
  };
  auto with_public = [&](std::vector<std::string> v, const std::string& pub) {
    v.push_back(pub);
    return v;
  };
  const Case cases[] = {
      {"/home/ann", "/srv/public", with_public(under("/home/ann"), "/srv/public/Documents")},
      {"/home/ann/", "/srv/public/", with_public(under("/home/ann"), "/srv/public/Documents")},
      {"/home/ann", nullptr, under("/home/ann")},
      {"/home/ann", "", under("/home/ann")},            // empty: as if unset
      {"/home/ann", "/srv/p\xff", under("/home/ann")},  // not valid UTF-8
  };
  for (const Case& c : cases) {
    // Both variables are set anew for each case and have to stay in place until the comparison
    // below has read them.
    ScopedEnv home("HOME", c.home);
    ScopedEnv pub("PUBLIC", c.pub);
    EXPECT_EQ(discovery::detection_locations(), c.expected)
        << c.home << " " << (c.pub ? c.pub : "-");
  }
}

// The whole command: a profile folder with mailboxes at depths 0, 2 and 3 below its
// locations, a file reached from two locations, then a second run from the cache.
TEST_F(Detection, FindsWhatTheRulesTakeReportsEachLocationAndCachesTheAnswer) {
  const std::string home = tree.path("home");
  tree.file("home/Documents/Outlook Files/top.mbox", 10);  // depth 0 of 1, depth 1 of 4
  tree.file("home/Desktop/a/b/two.mbx", 20);               // depth 2
  tree.file("home/Desktop/a/b/c/three.mbox", 30);          // depth 3: too deep
  tree.file("home/Downloads/zero.MB", 40);                 // depth 0
  tree.file("home/Downloads/notes.txt");
  ScopedEnv home_env("HOME", home.c_str());
  ScopedEnv public_env("PUBLIC", nullptr);
  RecordingWindow window(app);
  const std::string id = fresh_id();

  testing::internal::CaptureStderr();
  auto first = discovery::detect_outlook_pst_files(window, id);
  const std::string console = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error();

  // The eight below the profile folder, then the Linux mail stores, none of which exists.
  std::vector<std::string> locations;
  // Read while HOME and PUBLIC are still overridden, so it is the list the command itself worked
  // from.
  for (auto& l : discovery::all_detection_locations()) locations.push_back(l.path);
  ASSERT_EQ(discovery::detection_locations().size(), 8u);
  const size_t total = locations.size();
  // Only a lower bound: how many mail store locations follow the eight isn't fixed here, since the
  // spool files depend on a user name. The exact total is therefore taken from the list and used
  // in all later comparisons.
  ASSERT_GT(total, 8u);
  const std::string n = std::to_string(total);
  const std::string top = home + "/Documents/Outlook Files/top.mbox";
  const std::string two = home + "/Desktop/a/b/two.mbx";
  const std::string zero = home + "/Downloads/zero.MB";

  // Events: one progress per location; the items of a location right after its progress.
  std::vector<std::string> sequence;
  // Flattens the events into short words so that one comparison checks both the count and the
  // interleaving of progress and items.
  for (const Event& e : app.events()) {
    if (e.name == "detect-progress") {
      EXPECT_EQ(e.payload.size(), 4u);
      EXPECT_EQ(e.payload["detectionId"], id);
      EXPECT_EQ(e.payload["total"], total);
      // Counts from 1, so the message for current 5 names locations[4]. The two assertions after
      // it keep that index inside the list.
      const size_t current = e.payload["current"];
      ASSERT_GE(current, 1u);
      ASSERT_LE(current, total);
      EXPECT_EQ(e.payload["message"], "Scanning: " + locations[current - 1]);
      sequence.push_back("progress " + std::to_string(current));
    } else {
      ASSERT_EQ(e.name, "detect-item");
      EXPECT_EQ(e.payload["detectionId"], id);
      sequence.push_back("item " + e.payload["item"]["name"].get<std::string>());
    }
  }
  // Location 1 gives top.mbox; location 4, Documents, reaches the same file again one level down
  // and stays silent. Location 5, Desktop, gives two.mbx but not three.mbox, which lies a level
  // too deep, and location 6, Downloads, gives zero.MB, so upper case endings count, but not
  // notes.txt.
  std::vector<std::string> expected{"progress 1", "item top.mbox", "progress 2", "progress 3",
                                    "progress 4", "progress 5", "item two.mbx", "progress 6",
                                    "item zero.MB", "progress 7", "progress 8"};
  for (size_t i = 9; i <= total; ++i) expected.push_back("progress " + std::to_string(i));
  EXPECT_EQ(sequence, expected);
  const auto items = app.events_named("detect-item");
  ASSERT_EQ(items.size(), 3u);
  // Inside the event the record is a JSON value: keys in byte order.
  EXPECT_EQ(common::dump_json(items[1].payload["item"]),
            "{\"last_modified\":" +
                std::to_string(items[1].payload["item"]["last_modified"].get<uint64_t>()) +
                ",\"name\":\"two.mbx\",\"path\":" + common::dump_json(two) + ",\"size\":20}");

  // The answer keeps the records' declared key order, in the order of the items.
  const json answer = answer_of(first);
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[0]["path"], top);
  EXPECT_EQ(answer[1]["path"], two);
  EXPECT_EQ(answer[2]["path"], zero);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(answer[i], items[i].payload["item"]);
  // Tests the raw text, because the parsed answer no longer shows that name comes before path.
  // Searching backwards from position 0 can match only at the very start.
  EXPECT_EQ(first->text().rfind("[{\"name\":\"top.mbox\",\"path\":", 0), 0u) << first->text();

  const auto out = lines(console);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out.front(), "Starting comprehensive PST file detection...");
  EXPECT_EQ(out[1], "Searching " + n + " paths for PST files...");
  EXPECT_EQ(out[2], "[1/" + n + "] Scanning: " + locations[0]);
  // Looked up anywhere in the output, while the first three lines are checked by position: what a
  // scan prints depends on what it finds, so later lines have no fixed index.
  EXPECT_NE(std::find(out.begin(), out.end(), "  Path does not exist: " + locations[1]), out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), "[8/" + n + "] Scanning: " + locations[7]),
            out.end());
  EXPECT_EQ(out.back(), "Detection complete: Found 3 unique PST files");

  // Within five minutes: the same answer at once, no events, one console line.
  app.clear();
  // Without this new file a second scan would give the same text as the cache, and the comparison
  // below couldn't tell them apart. The new id shows that the cached answer isn't tied to the id
  // that produced it.
  tree.file("home/Desktop/new.mbox");
  testing::internal::CaptureStderr();
  auto second = discovery::detect_outlook_pst_files(window, fresh_id());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Using cached PST file detection results\n");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text(), first->text());
  EXPECT_TRUE(app.events().empty());
}

// A location counts even when it yields nothing. The missing one gets an extra console line; the
// one that is a file, although named like a mailbox, gets none and reports no item.
TEST_F(Detection, MissingLocationAndFileLocationStillCountAndGiveNothing) {
  const std::string file = tree.file("plain.mbox");
  tree.file("real/a.mbox");
  const std::string id = fresh_id();
  testing::internal::CaptureStderr();
  auto r = run(id, {tree.path("missing"), file, tree.path("real")});
  const auto out = lines(testing::internal::GetCapturedStderr());
  ASSERT_TRUE(r);
  EXPECT_EQ(answer_of(r).size(), 1u);
  const auto progress = app.events_named("detect-progress");
  ASSERT_EQ(progress.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(progress[i].payload["current"], i + 1);
  // The whole output is compared, so an additional warning for the file location would fail the
  // test.
  EXPECT_EQ(out, (std::vector<std::string>{
                     "Starting comprehensive PST file detection...",
                     "Searching 3 paths for PST files...",
                     "[1/3] Scanning: " + tree.path("missing"),
                     "  Path does not exist: " + tree.path("missing"),
                     "[2/3] Scanning: " + file,
                     "[3/3] Scanning: " + tree.path("real"),
                     "Detection complete: Found 1 unique PST files",
                 }));
}

// Repeats are dropped by exact path text; a file reached through a link is another text.
TEST_F(Detection, EachPathIsReportedOnce) {
  // Four files of distinct path text result: a.mbox is met from three of the four locations but
  // reported for the first, b.mbox is reported from the first visit to docs, and c.mbox comes up
  // twice, once as docs/alias/c.mbox and once as elsewhere/c.mbox.
  tree.file("docs/Outlook Files/a.mbox");
  tree.file("docs/b.mbox");
  tree.file("elsewhere/c.mbox");
  tree.link("docs/alias", "../elsewhere");
  auto r = run(fresh_id(), {tree.path("docs/Outlook Files"), tree.path("docs"), tree.path("docs"),
                            tree.path("elsewhere")});
  ASSERT_TRUE(r);
  const auto paths = item_paths();
  // A multiset, since a set would swallow the very repeats this test is after. It also leaves the
  // order within a folder open, which depends on the directory listing.
  EXPECT_EQ(std::multiset<std::string>(paths.begin(), paths.end()),
            (std::multiset<std::string>{tree.path("docs/Outlook Files/a.mbox"),
                                        tree.path("docs/b.mbox"), tree.path("docs/alias/c.mbox"),
                                        tree.path("elsewhere/c.mbox")}));
  EXPECT_EQ(paths.front(), tree.path("docs/Outlook Files/a.mbox"));
  EXPECT_EQ(answer_of(r).size(), 4u);
  // The repeated docs location still has its own progress event; repeats are dropped among files,
  // not among locations.
  EXPECT_EQ(app.events_named("detect-progress").size(), 4u);
}

// The desktop's export folder is searched as every other folder of the desktop is.
TEST_F(Detection, SearchesTheDesktopExportFolderAsAnyOther) {
  const std::string home = tree.path("home");
  tree.file("home/Desktop/mine.mbox");
  tree.file("home/Desktop/mbox-export/merged_1.mbox");
  ScopedEnv home_env("HOME", home.c_str());
  // Points the configuration folder into the tree as well, so settings of the account running the
  // test stay out of the result.
  ScopedEnv config_env("XDG_CONFIG_HOME", tree.folder("config").c_str());
  ScopedEnv public_env("PUBLIC", nullptr);

  RecordingWindow window(app);
  testing::internal::CaptureStderr();
  auto r = discovery::detect_outlook_pst_files(window, fresh_id());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  const auto paths = item_paths();
  const std::set<std::string> expected = {home + "/Desktop/mine.mbox", home + "/Desktop/mbox-export/merged_1.mbox"};
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), expected);
  // The console must not announce a skipped folder either, so the export folder is neither dropped
  // nor mentioned as special.
  EXPECT_EQ(err.find("Left out"), std::string::npos) << err;
}

TEST_F(Detection, CancelledBeforeTheRunFailsAtTheFirstLocationAndStoresNothing) {
  tree.file("loc/a.mbox");
  const std::string id = fresh_id();
  ASSERT_TRUE(discovery::cancel_detection(id));
  // Cancelling the same id again is no error and answers null like a command without a result.
  auto twice = discovery::cancel_detection(id);
  ASSERT_TRUE(twice);
  EXPECT_TRUE(twice->value.is_null());

  testing::internal::CaptureStderr();
  // The cancel is noticed before the first location is announced, so the output goes from the
  // "Searching" line straight to the cancel line and no event is sent.
  auto r = run(id, {tree.path("loc")});
  EXPECT_EQ(lines(testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{"Starting comprehensive PST file detection...",
                                      "Searching 1 paths for PST files...",
                                      "Detection cancelled by user"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Detection cancelled");
  EXPECT_TRUE(app.events().empty());
  // A failed run must leave the cache empty; otherwise the next run within five minutes would be
  // served an incomplete answer.
  EXPECT_FALSE(discovery::DETECTION_CACHE().content.has_value());

  // Another id is free to run, and then its answer is cached for every id, the
  // cancelled one too.
  auto other = run(fresh_id(), {tree.path("loc")});
  ASSERT_TRUE(other);
  app.clear();
  // The id is still cancelled, yet this run succeeds: a fresh cache entry is returned before the
  // cancel is looked at.
  auto cached = run(id, {tree.path("loc")});
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->text(), other->text());
  EXPECT_TRUE(app.events().empty());
}

TEST_F(Detection, CancelledWhileALocationIsScannedStopsThatScan) {
  tree.file("one/a.mbox");
  tree.file("two/b.mbox");
  tree.file("two/sub/c.mbox");
  tree.file("three/d.mbox");
  const std::string id = fresh_id();
  // The cancel arrives as the second location starts, so its scan stops on entry.
  app.on_emit = [&](const std::string& event, const json& payload) {
    if (event == "detect-progress" && payload["current"] == 2)
      ASSERT_TRUE(discovery::cancel_detection(id));
  };
  auto r = run(id, {tree.path("one"), tree.path("two"), tree.path("three")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Detection cancelled");
  // The trace is progress 1, item a.mbox, progress 2 with the cancel, then the error. Neither
  // b.mbox nor c.mbox is reported, and location three is never announced, which is why two
  // progress events remain.
  EXPECT_EQ(item_paths(), std::vector<std::string>{tree.path("one/a.mbox")});
  EXPECT_EQ(app.events_named("detect-progress").size(), 2u);
  EXPECT_FALSE(discovery::DETECTION_CACHE().content.has_value());
}

// What the last location found is still reported, then the final test fails the run.
TEST_F(Detection, CancelledDuringTheLastLocationStillFails) {
  tree.file("one/a.mbox");
  tree.file("last/b.mbox");
  tree.file("last/c.mbox");
  const std::string id = fresh_id();
  // Matches the folder and not a file name, since either b.mbox or c.mbox may be reported first.
  // The second of them cancels again, which does no harm.
  app.on_emit = [&](const std::string& event, const json& payload) {
    if (event == "detect-item" &&
        payload["item"]["path"].get<std::string>().find("/last/") != std::string::npos)
      (void)discovery::cancel_detection(id);
  };
  auto r = run(id, {tree.path("one"), tree.path("last")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Detection cancelled");
  // One item from the first location and both from the last: a cancel between two items doesn't
  // cut off the reporting of a location already scanned.
  EXPECT_EQ(item_paths().size(), 3u);
  EXPECT_FALSE(discovery::DETECTION_CACHE().content.has_value());
}

// An entry is served when its age is at least 0 and below 300 seconds. So 299,999 ms is still
// served and 300 s is not, and an entry that seems to come from the future counts as stale.
TEST_F(Detection, CacheIsFreshForLessThanThreeHundredSecondsOfWallClock) {
  tree.file("loc/a.mbox");
  const WallTime stored = now;
  auto first = run(fresh_id(), {tree.path("loc")});
  ASSERT_TRUE(first);
  struct Case {
    std::chrono::system_clock::duration after;
    bool cached;
  };
  const Case cases[] = {
      {0s, true},    {299s, true},  {299999ms, true},
      {300s, false}, {301s, false}, {-1ms, false},  // the clock went back before the storing time
      {-1h, false},
  };
  for (const Case& c : cases) {
    // Every case starts from the same stored result, since a scan replaces it.
    ASSERT_TRUE(discovery::clear_pst_cache());
    // The previous case moved the clock, so it is put back before storing; otherwise the ages
    // would add up from case to case.
    now = stored;
    ASSERT_TRUE(run(fresh_id(), {tree.path("loc")}));
    // Tells the two outcomes apart: a served answer still lists one file, a new scan lists two.
    tree.file("loc/later.mbox");
    now = stored + c.after;
    // Drops the events of the storing run, so that an empty list afterwards speaks only for the
    // second run.
    app.clear();
    auto r = run(fresh_id(), {tree.path("loc")});
    ASSERT_TRUE(r);
    const auto count = std::chrono::duration_cast<std::chrono::milliseconds>(c.after).count();
    EXPECT_EQ(app.events().empty(), c.cached) << count << " ms";
    EXPECT_EQ(answer_of(r).size(), c.cached ? 1u : 2u) << count << " ms";
    // The next case must again store an answer with a.mbox alone.
    std::filesystem::remove(tree.path("loc/later.mbox"));
  }
}

TEST_F(Detection, StaleCacheIsReplacedAndAServedOneIsNotRenewed) {
  tree.file("loc/a.mbox");
  const WallTime t0 = now;
  ASSERT_TRUE(run(fresh_id(), {tree.path("loc")}));
  // If serving renewed the entry, it would be dated t0 + 200 s, its age at t0 + 350 s would be
  // only 150 s, and the run below would wrongly be served from the cache.
  now = t0 + 200s;  // served, not renewed
  ASSERT_TRUE(run(fresh_id(), {tree.path("loc")}));
  // Reads the content without taking its mutex, which is fine here because no other thread is
  // running.
  EXPECT_EQ(discovery::DETECTION_CACHE().content->stored_at, t0);
  now = t0 + 350s;  // stale: scanned again and replaced
  tree.file("loc/b.mbox");
  auto r = run(fresh_id(), {tree.path("loc")});
  ASSERT_TRUE(r);
  EXPECT_EQ(answer_of(r).size(), 2u);
  EXPECT_EQ(discovery::DETECTION_CACHE().content->stored_at, t0 + 350s);
  EXPECT_EQ(discovery::DETECTION_CACHE().content->files.size(), 2u);
}

// An answer with no files is still an answer: the cache tells "nothing stored" from "stored, but
// empty". The second run therefore returns "[]" although its location holds a mailbox, until the
// cache is cleared.
TEST_F(Detection, EmptyResultIsCachedAndClearingMakesTheNextRunScan) {
  auto empty = run(fresh_id(), {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text(), "[]");
  tree.file("loc/a.mbox");
  testing::internal::CaptureStderr();
  auto again = run(fresh_id(), {tree.path("loc")});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Using cached PST file detection results\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text(), "[]");

  auto cleared = discovery::clear_pst_cache();
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->value.is_null());
  auto scanned = run(fresh_id(), {tree.path("loc")});
  ASSERT_TRUE(scanned);
  EXPECT_EQ(answer_of(scanned).size(), 1u);
  // Events aren't cleared in this test, so the single item also shows that neither of the earlier
  // runs reported one.
  EXPECT_EQ(app.events_named("detect-item").size(), 1u);
}

// Cancelling is looked at per location and once after the last. With an empty list neither look
// takes place, so even a cancelled id gets "[]", and that answer is stored.
TEST_F(Detection, NoLocationsAnswersEmptyWithoutTheFinalCancellationTest) {
  const std::string id = fresh_id();
  ASSERT_TRUE(discovery::cancel_detection(id));
  testing::internal::CaptureStderr();
  auto r = run(id, {});
  EXPECT_EQ(lines(testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{"Starting comprehensive PST file detection...",
                                      "Searching 0 paths for PST files...",
                                      "Detection complete: Found 0 unique PST files"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text(), "[]");
  EXPECT_TRUE(discovery::DETECTION_CACHE().content.has_value());
}

// A busy lock is never waited for: each user does without the object.
TEST_F(Detection, BusyLocksAreNeverWaitedFor) {
  tree.file("loc/a.mbox");
  const std::string id = fresh_id();
  {
    HeldElsewhere held(discovery::CANCELLED_DETECTIONS().mutex);
    auto r = discovery::cancel_detection(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to cancel detection");
  }
  // Asked only after the lock is free: while it is busy the answer is false for any id, which
  // would prove nothing about what was recorded.
  EXPECT_FALSE(discovery::is_detection_cancelled(id)) << "a failed cancel records nothing";

  ASSERT_TRUE(discovery::cancel_detection(id));
  {
    HeldElsewhere held(discovery::CANCELLED_DETECTIONS().mutex);
    // The id was recorded just before, but a busy set reads as not cancelled. A run then carries
    // on and can still notice the cancel at a later look.
    EXPECT_FALSE(discovery::is_detection_cancelled(id));
  }
  EXPECT_TRUE(discovery::is_detection_cancelled(id));

  ASSERT_TRUE(run(fresh_id(), {tree.path("loc")}));
  const WallTime stored = discovery::DETECTION_CACHE().content->stored_at;
  {
    // Held across both the clear and the following run, so that run can neither read the old entry
    // nor store its own.
    HeldElsewhere held(discovery::DETECTION_CACHE().mutex);
    auto r = discovery::clear_pst_cache();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to clear cache");
    // A busy cache is read as empty and stores nothing: a full run that answers.
    app.clear();
    // Ten seconds is well within the 300, so a readable cache would have served one file. The two
    // files found prove that a scan took place.
    now += 10s;
    tree.file("loc/b.mbox");
    auto scanned = run(fresh_id(), {tree.path("loc")});
    ASSERT_TRUE(scanned);
    EXPECT_EQ(answer_of(scanned).size(), 2u);
    EXPECT_EQ(app.events_named("detect-item").size(), 2u);
  }
  ASSERT_TRUE(discovery::DETECTION_CACHE().content.has_value()) << "a failed clear keeps the content";
  // Still the time and the single file of the first run: the scan under the busy lock found two
  // files but left the entry alone.
  EXPECT_EQ(discovery::DETECTION_CACHE().content->stored_at, stored);
  EXPECT_EQ(discovery::DETECTION_CACHE().content->files.size(), 1u);
}

namespace {

// A minimal mailbox: a "From " separator line, one header, an empty line and a body. The tests
// below also put it into files that are no mailboxes, so that content alone can't decide.
constexpr const char* kMessage =
    "From someone@example.com Sat Jan  1 00:00:00 2000\nSubject: hi\n\nbody\n";

// Binary mode writes the bytes as given, which the profile file with mixed line endings and the
// text with a zero byte rely on. Earlier content is replaced.
void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

TEST(DetectionLocations, LinuxMailStoresFromThunderbirdProfilesAndWellKnownPlaces) {
  TempTree tree;
  const std::string home = tree.path("home");
  // Covers several forms at once: Profile1 stands before Profile0 and the result follows the
  // file's order, not the numbers; the Install section names abc.default again but adds no
  // location; the last section has CRLF line ends and an absolute path, marked by IsRelative=0.
  write_file(tree.file("home/.thunderbird/profiles.ini"),
             "[General]\nStartWithLastProfile=1\n\n"
             "[Profile1]\nName=default\nIsRelative=1\nPath=abc.default\nDefault=1\n\n"
             "[Install4F96D1932A9F858E]\nDefault=abc.default\nLocked=1\n\n"
             "[Profile0]\r\nName=work\r\nIsRelative=0\r\nPath=" + tree.path("elsewhere/work") +
                 "\r\n");
  // IsRelative is absent here, and the path is then taken as relative to the folder of the
  // profiles.ini.
  write_file(tree.file("home/snap/thunderbird/common/.thunderbird/profiles.ini"),
             "[Profile0]\nPath=snap.default\n");
  // No profiles.ini: the folders that hold mail are the profiles.
  tree.folder("home/.var/app/org.mozilla.Thunderbird/.thunderbird/flat.default/ImapMail");
  // Holds neither Mail nor ImapMail, so it isn't taken for a profile.
  tree.folder("home/.var/app/org.mozilla.Thunderbird/.thunderbird/Crash Reports");

  using Kind = discovery::DetectionLocation::Kind;
  const std::string tb = home + "/.thunderbird/";
  const std::string snap = home + "/snap/thunderbird/common/.thunderbird/";
  const std::string flat = home + "/.var/app/org.mozilla.Thunderbird/.thunderbird/";
  // Each profile adds both Mail and ImapMail whether or not they exist, as with flat.default,
  // which has only ImapMail. The plain files, the mbox in the home and the two spool files, have
  // kind File; the folders have kind MailStore. The order is profiles, places in the home, then
  // spool files.
  const std::vector<discovery::DetectionLocation> expected = {
      {tb + "abc.default/Mail", Kind::MailStore},
      {tb + "abc.default/ImapMail", Kind::MailStore},
      {tree.path("elsewhere/work/Mail"), Kind::MailStore},
      {tree.path("elsewhere/work/ImapMail"), Kind::MailStore},
      {snap + "snap.default/Mail", Kind::MailStore},
      {snap + "snap.default/ImapMail", Kind::MailStore},
      {flat + "flat.default/Mail", Kind::MailStore},
      {flat + "flat.default/ImapMail", Kind::MailStore},
      {home + "/mbox", Kind::File},
      {home + "/Mail", Kind::MailStore},
      {home + "/mail", Kind::MailStore},
      {home + "/.local/share/evolution/mail/local", Kind::MailStore},
      {home + "/.evolution/mail/local", Kind::MailStore},
      {"/srv/mail/ann", Kind::File},
      {"/srv/spool/mail/ann", Kind::File},
  };
  EXPECT_EQ(discovery::linux_mail_locations(home, "ann", "/srv"), expected);
  // Without a home only the spool files; without a user name no spool file.
  EXPECT_EQ(discovery::linux_mail_locations("", "ann", "/srv"),
            (std::vector<discovery::DetectionLocation>(expected.end() - 2, expected.end())));
  // The two spool paths end in the user name, so they are exactly what goes missing without one.
  EXPECT_EQ(discovery::linux_mail_locations(home, "", "/srv").size(), expected.size() - 2);
}

// A made-up home holding the stores of Linux mail programs: exactly its mailboxes, never
// an index, filter, database or lock file, each once.
TEST_F(Detection, FindsExactlyTheMailboxesOfLinuxMailPrograms) {
  const std::string home = tree.path("home");
  auto mail = [&](const std::string& rel) { write_file(tree.file(rel), kMessage); };
  // Writes a file that must not be reported. Empty content is the default; passing kMessage makes
  // the file look like a mailbox inside, so that only its name or place can rule it out.
  auto other = [&](const std::string& rel, const std::string& content = "") {
    write_file(tree.file(rel), content);
  };
  write_file(tree.file("home/.thunderbird/profiles.ini"),
             "[Profile0]\nIsRelative=1\nPath=p1.default\n[Profile1]\nIsRelative=1\nPath=p2\n");
  const std::string local = "home/.thunderbird/p1.default/Mail/Local Folders/";
  mail(local + "Inbox");
  other(local + "Inbox.msf", kMessage);
  mail(local + "Inbox.sbd/Work");
  other(local + "Inbox.sbd/Work.msf");
  other(local + "Trash");
  other(local + "Trash.msf");
  other(local + "msgFilterRules.dat", kMessage);
  other(local + "popstate.dat");
  other("home/.thunderbird/p1.default/folderTree.json", "{}");
  other("home/.thunderbird/p1.default/global-messages-db.sqlite", kMessage);
  // A link whose target is no existing path, like the lock Thunderbird leaves in a profile; the
  // search has to get past it without an error.
  tree.link("home/.thunderbird/p1.default/lock", "127.0.0.1:+4242");
  other("home/.thunderbird/p1.default/.parentlock");
  const std::string imap = "home/.thunderbird/p2/ImapMail/imap.example.com/";
  mail(imap + "INBOX");
  other(imap + "INBOX.msf");
  mail(imap + "[Gmail].sbd/Sent Mail");
  mail("home/snap/thunderbird/common/.thunderbird/s.default/Mail/Local Folders/Drafts");
  mail("home/.var/app/org.mozilla.Thunderbird/.thunderbird/f.default/ImapMail/x/INBOX");
  mail("home/mbox");
  mail("home/Mail/saved-messages");
  mail("home/Mail/.hidden/inside");
  mail("home/mail/sent-mail");
  // A message file of a Maildir folder: it starts with a header and not with a "From " line, so it
  // isn't an mbox file.
  other("home/.local/share/evolution/mail/local/.Drafts/cur/1:2,S", "Subject: x\n\n");
  other("home/.local/share/evolution/mail/local/folders.db", kMessage);
  mail("home/.evolution/mail/local/Inbox");
  mail("home/.cache/thunderbird/stray");  // a hidden folder that is no mail home
  mail("home/Downloads/Takeout/Mail/All mail Including Spam and Trash.mbox");
  mail("home/Documents/Export/Inbox.mbox/mbox");  // Apple Mail's export
  // The length is given because the text starts with a zero byte; built from the literal alone,
  // the string would be empty.
  other("home/Documents/Export/Inbox.mbox/table_of_contents", std::string("\x00\x01", 2));
  other("home/Documents/readme", "Nothing here\n");
  // Reported in addition to mail/sent-mail, as the two path texts differ.
  tree.link("home/Desktop/Old Inbox", "../mail/sent-mail");
  mail("var/mail/ann");
  // Makes var/spool/mail/ann lead to var/mail/ann, as on systems where one spool folder is a link
  // to the other. Both are searched as locations, but only var/mail/ann is expected.
  tree.link("var/spool/mail", "../mail");

  std::vector<discovery::DetectionLocation> locations;
  {
    // The variables matter only to detection_locations, which reads them; linux_mail_locations
    // gets the home, the user name and the var folder as arguments. That keeps the real mail of
    // the account running the test out of the search.
    ScopedEnv home_env("HOME", home.c_str());
    ScopedEnv public_env("PUBLIC", nullptr);
    for (auto& l : discovery::detection_locations()) locations.emplace_back(l);
  }
  for (auto& l : discovery::linux_mail_locations(home, "ann", tree.path("var")))
    locations.push_back(l);
  auto r = run(fresh_id(), locations);
  ASSERT_TRUE(r) << r.error();

  // Keeps repeats, so a mailbox reported twice makes the comparison fail, while the order of the
  // answer doesn't matter.
  std::multiset<std::string> got;
  for (const auto& item : answer_of(r)) got.insert(item["path"].get<std::string>());
  const std::string h = home + "/";
  const std::multiset<std::string> want = {
      h + "Downloads/Takeout/Mail/All mail Including Spam and Trash.mbox",
      h + "Documents/Export/Inbox.mbox/mbox",
      h + "Desktop/Old Inbox",
      h + ".thunderbird/p1.default/Mail/Local Folders/Inbox",
      h + ".thunderbird/p2/ImapMail/imap.example.com/INBOX",
      h + ".thunderbird/p2/ImapMail/imap.example.com/[Gmail].sbd/Sent Mail",
      h + "snap/thunderbird/common/.thunderbird/s.default/Mail/Local Folders/Drafts",
      h + ".var/app/org.mozilla.Thunderbird/.thunderbird/f.default/ImapMail/x/INBOX",
      h + "mbox",
      h + "Mail/saved-messages",
      h + "mail/sent-mail",
      h + ".evolution/mail/local/Inbox",
      tree.path("var/mail/ann"),
  };
  EXPECT_EQ(got, want);

  // The link shows the file it names.
  for (const auto& item : answer_of(r))
    if (item["name"] == "Old Inbox") EXPECT_EQ(item["size"], std::string(kMessage).size());
}

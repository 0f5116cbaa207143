/*
 * Checks that each picker command asks the shell for the right dialog and turns its answer into a
 * command result. A recording app stands in for the shell: a test sets pick_result, calls the
 * command, then reads the request from dialogs and the reply from the result. A chosen path, a
 * cancelled dialog and a failed one must stay distinguishable, and paths that are not valid UTF-8
 * must still give a valid reply.
 */
#include <gtest/gtest.h>

#include "discovery/commands.h"
#include "support/recording_shell.h"

using common::json;
using support::RecordingApp;
using support::RecordingWindow;

namespace {

using Picker = discovery::CommandResult (*)(webshell::App&, webshell::Window&);

struct FolderPicker {
  const char* command;
  Picker picker;
  const char* title;
};

// Both folder commands share one signature and differ here only in title, so the tests below run
// the same checks on each row.
const FolderPicker kFolderPickers[] = {
    {"select_pst_folder", discovery::select_pst_folder, "Select MBOX Folder"},
    {"select_export_directory", discovery::select_export_directory, "Select Export Directory"},
};

}  // namespace

TEST(Pickers, FileDialogAsksForSeveralMailboxFiles) {
  RecordingApp app;
  RecordingWindow window(app);
  // The literal is split after \xff because a hex escape takes every hex digit that follows, and
  // the c of "c.mbx" is one.
  app.pick_result = std::vector<std::string>{"/m/b.mbox", "/m/a.txt",
                                             "/m/\xff"
                                             "c.mbx"};
  auto r = discovery::select_pst_files(app, window);
  ASSERT_EQ(app.dialogs.size(), 1u);
  const webshell::FileDialog& d = app.dialogs[0];
  EXPECT_EQ(d.title, "Select MBOX Files");
  ASSERT_EQ(d.filters.size(), 2u);
  EXPECT_EQ(d.filters[0].name, "MBOX Files");
  EXPECT_EQ(d.filters[0].extensions, (std::vector<std::string>{"mbox", "mbx", "mb", "mailbox"}));
  EXPECT_EQ(d.filters[1].name, "All files");
  EXPECT_EQ(d.filters[1].extensions, (std::vector<std::string>{"*"}));
  EXPECT_TRUE(d.multiple);
  EXPECT_FALSE(d.directory);
  EXPECT_EQ(d.parent, nullptr);
  // Whatever the dialog gives, in its order, untested against the filter.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, json({"/m/b.mbox", "/m/a.txt",
                            "/m/\xEF\xBF\xBD"
                            "c.mbx"}));

  app.pick_result = std::vector<std::string>{};
  auto cancelled = discovery::select_pst_files(app, window);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->text(), "[]");
}

TEST(Pickers, FolderDialogsAskForOneFolder) {
  for (const FolderPicker& p : kFolderPickers) {
    // A fresh app for each row keeps the dialog count at one per command.
    RecordingApp app;
    RecordingWindow window(app);
    app.pick_result = std::vector<std::string>{"/home/ann/Mail \xed\xa0\x80"};
    auto r = p.picker(app, window);
    ASSERT_EQ(app.dialogs.size(), 1u) << p.command;
    const webshell::FileDialog& d = app.dialogs[0];
    EXPECT_EQ(d.title, p.title);
    EXPECT_TRUE(d.filters.empty()) << p.command;
    EXPECT_TRUE(d.directory) << p.command;
    EXPECT_FALSE(d.multiple) << p.command;
    EXPECT_EQ(d.parent, nullptr) << p.command;
    ASSERT_TRUE(r) << p.command;
    // An encoded surrogate is no valid UTF-8: each of its bytes becomes U+FFFD.
    EXPECT_EQ(r->value, "/home/ann/Mail \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD") << p.command;

    // Cancelling is a success with an empty string, where the file picker gives an empty array.
    app.pick_result = std::vector<std::string>{};
    auto cancelled = p.picker(app, window);
    ASSERT_TRUE(cancelled) << p.command;
    EXPECT_EQ(cancelled->text(), "\"\"") << p.command;
  }
}

// A dialog that could not be shown is not passed off as a cancelled one.
TEST(Pickers, DialogFailureIsReported) {
  RecordingApp app;
  RecordingWindow window(app);
  // The answer stays set, so all three commands meet the same error and must pass its text on
  // unchanged.
  app.pick_result = common::fail("Failed to show the dialog: no display");
  auto files = discovery::select_pst_files(app, window);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "Failed to show the dialog: no display");
  for (const FolderPicker& p : kFolderPickers) {
    auto r = p.picker(app, window);
    ASSERT_FALSE(r) << p.command;
    EXPECT_EQ(r.error(), "Failed to show the dialog: no display");
  }
}

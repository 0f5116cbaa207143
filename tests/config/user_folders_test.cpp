/*
 * Checks the parser for the desktop's user-dirs file: one text with good and bad lines is asked
 * for a folder at a time, and an entry that cannot be used gives no result.
 */
#include "config/user_folders.h"

#include <gtest/gtest.h>

namespace {

using config::parse_user_dirs;

TEST(UserDirs, ParsesTheFileFormat) {
  const std::string text =
      "# This file is written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
      "  XDG_DOWNLOAD_DIR=\"$HOME/Herunterladen\"\r\n"
      "XDG_DOCUMENTS_DIR=\"/data/docs\"\n"
      "XDG_MUSIC_DIR=\"$HOME\"\n"
      "XDG_PICTURES_DIR=\"$HOME/My \\\"Pics\\\"\"\n"
      "XDG_VIDEOS_DIR=$HOME/Videos\n"
      "XDG_TEMPLATES_DIR=\"relative/path\"\n"
      "#XDG_PUBLICSHARE_DIR=\"$HOME/Public\"\n";
  // The home folder is passed in, so $HOME in a value does not depend on the environment of the
  // test run.
  const std::filesystem::path home = "/home/u";
  EXPECT_EQ(parse_user_dirs(text, "DESKTOP", home), "/home/u/Desktop");
  EXPECT_EQ(parse_user_dirs(text, "DOWNLOAD", home), "/home/u/Herunterladen");
  EXPECT_EQ(parse_user_dirs(text, "DOCUMENTS", home), "/data/docs");
  EXPECT_EQ(parse_user_dirs(text, "MUSIC", home), "/home/u");
  EXPECT_EQ(parse_user_dirs(text, "PICTURES", home), "/home/u/My \"Pics\"");
  EXPECT_FALSE(parse_user_dirs(text, "VIDEOS", home));     // not quoted
  EXPECT_FALSE(parse_user_dirs(text, "TEMPLATES", home));  // neither $HOME nor absolute
  EXPECT_FALSE(parse_user_dirs(text, "PUBLICSHARE", home));
  // The name between "XDG_" and "_DIR" has to match whole, so "DESK" does not find the desktop
  // line.
  EXPECT_FALSE(parse_user_dirs(text, "DESK", home));
  EXPECT_FALSE(parse_user_dirs("", "DESKTOP", home));
}

TEST(UserDirs, LaterLineWins) {
  EXPECT_EQ(parse_user_dirs("XDG_DESKTOP_DIR=\"$HOME/A\"\nXDG_DESKTOP_DIR=\"$HOME/B\"", "DESKTOP",
                            "/h"),
            "/h/B");
}

}  // namespace

// The engine's small shared helpers, against published vectors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/ascii.h"
#include "base/civil_date.h"
#include "base/fd_write.h"
#include "base/text_util.h"

namespace {

// Each case appends to a string that already holds "x", so an encoder that overwrote its output
// would fail. The standard form pads with '=', while the URL-safe form drops the padding. The
// bytes fb ff bf split into the 6-bit values 62, 63, 62, 63, the two places where the alphabets
// differ.
TEST(SmallHelpers, Base64InBothAlphabets) {
  struct Case {
    std::string in, standard, url_safe;
  };
  // RFC 4648 section 10, and bytes that differ between the alphabets.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "x";
    tamlo::append_base64(out, reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size());
    EXPECT_EQ(out, "x" + c.standard);
    out = "x";
    tamlo::append_base64(out, reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size(), true);
    EXPECT_EQ(out, "x" + c.url_safe);
  }
}

TEST(SmallHelpers, CivilDatesBothWays) {
  struct Case {
    int y, m, d;
    std::int64_t days;
  };
  const Case cases[] = {{1970, 1, 1, 0},       {1969, 12, 31, -1},     {2000, 2, 29, 11016}, {2000, 3, 1, 11017},
                        {1900, 3, 1, -25508}, {2038, 1, 19, 24855},   {1, 1, 1, -719162},   {9999, 12, 31, 2932896}};
  for (const Case& c : cases) {
    EXPECT_EQ(tamlo::days_from_civil(c.y, c.m, c.d), c.days) << c.y << '-' << c.m << '-' << c.d;
    int y = 0, m = 0, d = 0;
    tamlo::civil_from_days(c.days, y, m, d);
    // Packing the date into one number, such as 20000229, compares all three fields at once.
    EXPECT_EQ(y * 10000 + m * 100 + d, c.y * 10000 + c.m * 100 + c.d) << c.days;
  }
  // The round trip runs from before year 1 to past year 9999. The stride of 97 days keeps it quick
  // while landing on varying months and days.
  for (std::int64_t z = -800000; z <= 3000000; z += 97) {
    int y = 0, m = 0, d = 0;
    tamlo::civil_from_days(z, y, m, d);
    ASSERT_EQ(tamlo::days_from_civil(y, m, d), z);
  }
}

TEST(SmallHelpers, AsciiCaseAndSpaceLeaveOtherBytes) {
  EXPECT_EQ(tamlo::ascii_lower("Content-TYPE: \xC3\x89t\xC9"), "content-type: \xC3\x89t\xC9");
  EXPECT_TRUE(tamlo::ascii_iequals("Subject", "sUBJECT"));
  // These two bytes differ only in bit 0x20, as ASCII upper and lower case do, so folding by that
  // bit alone would wrongly match them.
  EXPECT_FALSE(tamlo::ascii_iequals("\xC9", "\xE9"));
  EXPECT_FALSE(tamlo::ascii_iequals("Subject", "Subjec"));
  EXPECT_TRUE(tamlo::ascii_istarts_with("* OK [CAPABILITY", "* ok"));
  // Here the text is shorter than the prefix, which must give false even though every byte present
  // matches.
  EXPECT_FALSE(tamlo::ascii_istarts_with("* O", "* ok"));
  EXPECT_EQ(tamlo::ascii_trim(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
  EXPECT_EQ(tamlo::ascii_trim("\xA0x\xA0"), "\xA0x\xA0");
  EXPECT_EQ(tamlo::ascii_trim(" \n "), "");
}

TEST(SmallHelpers, WholeWritesAndTheirFailure) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  const std::string big(3u << 20, 'x');
  std::string_view rest = big;
  // The view is taken by reference and shrinks as bytes go out, so an empty one means all 3 MiB
  // were written.
  EXPECT_EQ(tamlo::write_fully(fd, rest), 0);
  EXPECT_TRUE(rest.empty());
  std::string_view patch = "yz";
  std::uint64_t at = 5;
  EXPECT_EQ(tamlo::pwrite_fully(fd, patch, at), 0);
  // The offset advances by the two bytes written, from 5 to 7.
  EXPECT_EQ(at, 7u);
  std::string back(big.size(), '\0');
  ASSERT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back.substr(0, 8), "xxxxxyzx");
  std::fclose(file);

  // On Linux, writes to this device fail with ENOSPC; where it cannot be opened, the check is
  // skipped.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full >= 0) {
    rest = "lost";
    EXPECT_EQ(tamlo::write_fully(full, rest), ENOSPC);
    // Nothing was written, so the view still holds all the unsent data.
    EXPECT_EQ(rest, "lost");
    ::close(full);
  }
}

}  // namespace

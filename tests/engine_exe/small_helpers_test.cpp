// The engine's small shared helpers, against published vectors.
#include <gtest/gtest.h>

#include <string>

#include "text_util.h"

namespace {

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

}  // namespace

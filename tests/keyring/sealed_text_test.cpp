/*
 * Checks that sealing and unsealing with one key returns the text, that sealing varies, and that a
 * wrong key or altered text gives an error.
 */
#include "keyring/sealed_text.h"

#include <gtest/gtest.h>

#include <string>

using keyring::seal;
using keyring::unseal;

namespace {
std::string key_of(char c) { return std::string(keyring::kKeyBytes, c); }
}  // namespace

TEST(SealedText, RoundTripsAnyTextAndHidesIt) {
  for (std::string plain : {std::string(), std::string("hunter2"), std::string("pässwörd \xF0\x9F\x94\x91"),
                            std::string("nul\0inside", 10), std::string(5000, 'x')}) {
    auto sealed = seal(key_of('k'), plain);
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    EXPECT_TRUE(sealed->starts_with("v1:"));
    // An empty text is found at position 0 in anything, and very short ones could turn up by
    // chance.
    if (plain.size() > 3) EXPECT_EQ(sealed->find(plain), std::string::npos);
    auto back = unseal(key_of('k'), *sealed);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, plain);
  }
}

TEST(SealedText, TheSameTextSealsDifferentlyEachTime) {
  // Fails if the sealed form depends on key and text alone.
  EXPECT_NE(*seal(key_of('k'), "same"), *seal(key_of('k'), "same"));
}

TEST(SealedText, RefusesAnotherKeyAChangedTextAndGarbage) {
  const std::string sealed = *seal(key_of('k'), "secret value");
  EXPECT_FALSE(unseal(key_of('j'), sealed).ok());
  // Index 3 is the first character after "v1:".
  for (size_t at : {3u, 10u, 20u, static_cast<unsigned>(sealed.size() - 3)}) {
    std::string changed = sealed;
    // An A becomes B and anything else A, so the character really changes.
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(unseal(key_of('k'), changed).ok()) << at;
  }
  for (const char* bad : {"", "v1:", "v1:AAAA", "secret value", "v2:" , "v1:!!!!"})
    EXPECT_FALSE(unseal(key_of('k'), bad).ok()) << bad;
  EXPECT_FALSE(seal("short", "x").ok());
}

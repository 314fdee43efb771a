#include "platform/driver/saslprep.h"

#include <gtest/gtest.h>

#include "platform/driver/crypto.h"

namespace driver {
namespace {

std::string Hex(std::string_view raw) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The examples of RFC 4013, section 3, and the other mappings users meet, each
// with the prepared text and the salted password (PBKDF2-HMAC-SHA-256, salt
// "QSXCR+Q6sek8bf92", 4096 rounds) of the prepared text, both computed once
// from the standard's rules with an independent implementation.
TEST(SaslPrep, StandardExamplesGiveTheStandardsKeys) {
  struct Case {
    const char* input;
    const char* prepared;
    const char* salted_hex;
  };
  const Case cases[] = {
      {"I\u00ADX", "IX", "864894376d0b817d89d8a655db297814100e9414e099857fa48d43e5c2c55f01"},  // soft hyphen
      {"user", "user", "2704574ab584b6a24c103dd917d7ecbc39897de97a1908a0a8898dcdedb3cba6"},
      {"USER", "USER", "b1b1382fbee5ef2ec220c75ab1eb39b1eb410068cff5e4594587cd103f403d1a"},            // case kept
      {"\u00AA", "a", "e47d3ac77a05097beb1404330d402da3549e51e043dd729685dca115dc6d82f7"},             // NFKC
      {"\u2168", "IX", "864894376d0b817d89d8a655db297814100e9414e099857fa48d43e5c2c55f01"},            // NFKC
      {"\u00A0a\u2003b", " a b", "fc2265361d331f23d6334031fa676da4f2680fca96d5df7b489beb51436a1019"},  // spaces
      {"e\u0301", "\u00E9", "def5327f4efc394d3657c7f387a1c3096eb50e12e030228f511a46a00a52d097"},       // composed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = SaslPrep(c.input);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.prepared);
    auto salted = crypto::Pbkdf2Sha256(*got, "QSXCR+Q6sek8bf92", 4096);
    ASSERT_TRUE(salted);
    EXPECT_EQ(Hex(*salted), c.salted_hex);
  }
}

// Prohibited characters and right-to-left text that breaks the rules fail,
// and the error never quotes the password.
TEST(SaslPrep, RefusesWhatTheStandardProhibits) {
  const char* cases[] = {
      "\u0007",        // RFC 4013 example: a control character
      "\u0627\u0031",  // RFC 4013 example: R/AL text ending in a digit
      "pw\u0627x",     // R/AL and left-to-right letters mixed
      "pw\uE000",      // private use
      "pw\uFFFF",      // a non-character
      "pw\u2FF0",      // an ideographic description character
      "pw\u200E",      // a change of direction
      "bad\xC3(",      // no valid UTF-8
  };
  for (const char* c : cases) {
    auto got = SaslPrep(c);
    ASSERT_FALSE(got) << c;
    EXPECT_TRUE(got.error().Text().starts_with("SASLprep: ")) << got.error().Text();
    EXPECT_EQ(got.error().Text().find(c), std::string::npos);
  }
  // Right-to-left text that starts and ends with R/AL characters is fine.
  auto rtl = SaslPrep("\u0627\u0031\u0628");
  ASSERT_TRUE(rtl);
  EXPECT_EQ(*rtl, "\u0627\u0031\u0628");
}

}  // namespace
}  // namespace driver

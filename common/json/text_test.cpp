/*
 * Checks the codecs against tables of literal inputs and expected results. The UTF-8 cases pin
 * both the rune and the number of bytes consumed, since callers advance by that size. The Base64
 * and hex cases also fix the exact error text, including the reported byte position, so rewording
 * a message or reordering the checks in a decoder shows up here.
 */
#include "common/json/text.h"

#include <gtest/gtest.h>

namespace common::json {
namespace {

TEST(UTF8Test, DecodeRuneRejectsIllFormedSequencesOneByteAtATime) {
  struct Case {
    std::string in;
    uint32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x80\xa8", 0x2028, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // a real U+FFFD is three bytes
      {"\xff", kRuneError, 1},
      {"\x80", kRuneError, 1},              // a continuation byte alone
      {"\xc0\xaf", kRuneError, 1},          // overlong
      {"\xe0\x80\xaf", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // a surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xe2\x80", kRuneError, 1},          // cut short
      {"", kRuneError, 0},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    // PrintToString keeps the failure message readable when the input is not valid text.
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
  EXPECT_TRUE(ValidUTF8("héllo \xf0\x9f\x98\x80"));
  // E9 announces three bytes, but the 'l' after it is not a continuation byte.
  EXPECT_FALSE(ValidUTF8("h\xe9llo"));
}

TEST(UTF8Test, AppendUTF8ReplacesWhatCannotBeEncoded) {
  std::string out;
  // One value for each encoded length from one to four bytes, then a surrogate and a value past
  // the last code point, which both turn into EF BF BD.
  for (uint32_t r : {0x41u, 0xE9u, 0x20ACu, 0x1F600u, 0xD800u, 0x110000u}) AppendUTF8(out, r);
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Base64Test, EncodesWithPaddingAndReadsItBack) {
  // Covers input lengths that leave zero, one and two bytes after the last full group, plus high
  // bytes that reach the '/' end of the alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"\x01", "AQ=="},
      {"\x01\x02", "AQI="},
      {"\x01\x02\x03", "AQID"},
      {"\xff\xfe\xfd\xfc", "//79/A=="},
      {"hello world", "aGVsbG8gd29ybGQ="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(EncodeBase64(bytes), text);
    auto back = DecodeBase64(text);
    // Stops the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(back) << text << ": " << back.error().Text();
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64Test, DecodeRequiresPaddingAndTheStandardAlphabet) {
  // Positions count from zero. Input that merely ends too early reports its own length, while a
  // misplaced byte reports where it stands.
  const std::pair<std::string, std::string> cases[] = {
      {"AQ", "illegal base64 data at input byte 2"},  // padding left out
      {"AQI", "illegal base64 data at input byte 3"},      {"AQ=", "illegal base64 data at input byte 3"},
      {"A===", "illegal base64 data at input byte 1"},     {"AQ=A", "illegal base64 data at input byte 3"},
      {"AQ==AQID", "illegal base64 data at input byte 2"},  // padding only at the end
      {"A-_B", "illegal base64 data at input byte 1"},      // the URL alphabet
      {"AQ I", "illegal base64 data at input byte 2"},
  };
  for (const auto& [text, err] : cases) {
    auto r = DecodeBase64(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), err) << text;
  }
}

TEST(HexTest, EncodesAndDecodesEitherCase) {
  EXPECT_EQ(EncodeHex("\x01\xab\xff"), "01abff");
  EXPECT_EQ(EncodeHex("\x01\xab\xff", true), "01ABFF");
  EXPECT_EQ(*DecodeHex("01aBfF"), "\x01\xab\xff");
  EXPECT_EQ(*DecodeHex(""), "");
  EXPECT_EQ(DecodeHex("0").error().Text(), "odd length hex string");
  EXPECT_EQ(DecodeHex("0g").error().Text(), "invalid byte: U+0067 'g'");
  EXPECT_EQ(DecodeHex("abc").error().Text(), "odd length hex string");
  // The length is odd as well, but the stray last character is examined first.
  EXPECT_EQ(DecodeHex("abz").error().Text(), "invalid byte: U+007A 'z'");
}

}  // namespace
}  // namespace common::json

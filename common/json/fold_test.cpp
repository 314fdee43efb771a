#include "common/json/fold.h"

#include <gtest/gtest.h>

namespace common::json {
namespace {

TEST(FoldTest, ChoosesTheComparisonByTheNamesBytes) {
  EXPECT_EQ(foldFunc("Mode"), simpleLetterEqualFold);
  EXPECT_EQ(foldFunc("Tags"), equalFoldRight);  // holds s
  EXPECT_EQ(foldFunc("Key"), equalFoldRight);   // holds K
  EXPECT_EQ(foldFunc("a_b"), asciiEqualFold);   // a non-letter
  EXPECT_EQ(foldFunc("x1"), asciiEqualFold);
  EXPECT_EQ(foldFunc("n\xc3\xa9"), equalFoldUnicode);  // non-ASCII
}

TEST(FoldTest, MatchesKeysCaseInsensitively) {
  struct Case {
    std::string name, key;
    bool match;
  };
  const Case cases[] = {
      {"Mode", "mode", true},
      {"Mode", "MODE", true},
      {"Mode", "Mod", false},
      {"Mode", "Modes", false},
      {"Mode", "M0de", false},
      {"Options", "OPTIONS", true},
      {"Options", "option\xc5\xbf", true},  // long s
      {"Key",
       "\xe2\x84\xaa"
       "ey",
       true},  // Kelvin sign
      {"Key",
       "\xe2\x84\xaa"
       "e",
       false},
      {"Mode",
       "\xe2\x84\xaa"
       "ode",
       false},
      {"Tags", "tag\xe2\x84\xaa", false},  // Kelvin sign is not s
      {"key_1", "KEY_1", true},
      {"a_b", "A_B", true},
      {"a_b", "a-b", false},
      {"x1", "X1", true},
      {"@a", "`a", false},                          // only letters fold
      {"n\xc3\xa9", "N\xc3\x89", true},             // é and É
      {"\xce\xa3x", "\xcf\x82X", true},             // Σ and final ς share an orbit
      {"\xce\xa3x", "\xcf\x83x", true},             // and σ
      {"k\xc3\xa9", "\xe2\x84\xaa\xc3\x89", true},  // Kelvin again, through Unicode folding
      {"\xc4\xb1x", "ix", false},                   // dotless ı does not fold to i
      {"n\xc3\xa9", "n\xc3\xa9x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foldFunc(c.name)(c.name, c.key), c.match) << c.name << " / " << c.key;
  }
}

}  // namespace
}  // namespace common::json

/*
 * Checks ParseReadPreference with a table of accepted and rejected texts, then with documents that
 * the JSON reader itself refuses.
 */
#include "common/db/read_preference.h"

#include <gtest/gtest.h>

#include <optional>

namespace common::db {
namespace {

TEST(ParseReadPreference, ModesTagSetsAndErrors) {
  using driver::Mode;
  struct Case {
    std::string text;
    Mode mode;
    std::optional<bson::D> tags;
    std::string err;  // non-empty: the expected error text
  };
  // The bare name "primary" expects nullopt while {mode: "primary"} expects an empty tag set,
  // which keeps the two forms apart. In the error rows the mode and tags are only fillers that the
  // loop does not compare.
  const Case cases[] = {
      {"", Mode::kNearest, std::nullopt, ""},
      {"primary", Mode::kPrimary, std::nullopt, ""},
      {"primaryPreferred", Mode::kPrimaryPreferred, std::nullopt, ""},
      {"secondary", Mode::kSecondary, std::nullopt, ""},
      {"secondaryPreferred", Mode::kSecondaryPreferred, std::nullopt, ""},
      {"nearest", Mode::kNearest, std::nullopt, ""},
      {R"({mode: "secondary", tags: {dc: "east"}})", Mode::kSecondary, bson::D{{"dc", "east"}}, ""},
      {R"({"MODE": 'nearest', "Tags": {dc: "east", rack: "2"}})", Mode::kNearest,
       bson::D{{"dc", "east"}, {"rack", "2"}}, ""},
      {R"({mode: "primary"})", Mode::kPrimary, bson::D{}, ""},
      {"Secondary", Mode::kNearest, std::nullopt, "invalid readPreference mode 'Secondary'"},
      {" secondary", Mode::kNearest, std::nullopt, "invalid readPreference mode ' secondary'"},
      {R"({tags: {dc: "east"}})", Mode::kNearest, std::nullopt, "invalid readPreference mode ''"},
      {R"({mode: "any"})", Mode::kNearest, std::nullopt, "invalid readPreference mode 'any'"},
  };
  for (const auto& c : cases) {
    auto got = ParseReadPreference(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), c.err) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->mode, c.mode) << c.text;
    EXPECT_EQ(got->tags, c.tags) << c.text;
  }
}

TEST(ParseReadPreference, MalformedDocumentsNameTheReadersError) {
  // Each text begins with "{" and so takes the document path. In turn they are cut short, have a
  // trailing comma, give a number as the mode and give an array as the tags.
  for (std::string text : {"{mode: ", "{mode: 'secondary',}", "{mode: 1}", "{tags: [1]}"}) {
    auto got = ParseReadPreference(text);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().Text().starts_with("invalid --ReadPreferences json object: ")) << got.error().Text();
    // Being longer than the prefix shows that the reader's own cause follows it, without tying the
    // test to its wording.
    EXPECT_GT(got.error().Text().size(), std::string_view("invalid --ReadPreferences json object: ").size());
  }
}

}  // namespace
}  // namespace common::db

// The dump's --readPreference value: a read mode name, or a JSON document
// with a mode and one tag set.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "common/json/encode.h"
#include "platform/bson/value.h"
#include "platform/driver/driver.h"

namespace common::db {

// The document form, {mode: "<name>", tags: {<tag set>}}; the reader matches
// the keys in any letter case.
struct readPrefDoc {
  std::string Mode;
  bson::D Tags;
  static constexpr std::string_view kTypeName = "db.readPrefDoc";
  static constexpr auto JSONFields() {
    return std::tuple{json::field("mode", &readPrefDoc::Mode), json::field("tags", &readPrefDoc::Tags)};
  }
};

struct ReadPreference {
  driver::Mode mode = driver::Mode::kNearest;
  std::optional<bson::D> tags;  // set (maybe empty) only by the document form
};

// Empty text: nearest without tags. Text beginning with "{": the document
// form, read by the extended JSON reader ("invalid --ReadPreferences json
// object: <cause>" when it cannot be read). Any other text: a mode name
// without tags. Mode names are exact: "primary", "primaryPreferred",
// "secondary", "secondaryPreferred", "nearest"; any other, also a document
// without a mode, is "invalid readPreference mode '<name>'".
std::expected<ReadPreference, base::Error> ParseReadPreference(std::string_view text);

}  // namespace common::db

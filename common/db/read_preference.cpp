/*
 * Reads a read preference in either of two text forms, reducing both to a mode name that one
 * shared loop checks against the driver's own names.
 */
#include "common/db/read_preference.h"

#include "base/format.h"
#include "common/json/decode.h"

namespace common::db {

std::expected<ReadPreference, base::Error> ParseReadPreference(std::string_view text) {
  // Must come first, since front() on an empty view is undefined.
  if (text.empty()) return ReadPreference{driver::Mode::kNearest, std::nullopt};
  std::string name;
  ReadPreference pref;
  if (text.front() == '{') {
    readPrefDoc doc;
    if (base::Error err = json::Unmarshal(text, &doc)) {
      return std::unexpected(base::Errorf("invalid --ReadPreferences json object: %v", err));
    }
    name = std::move(doc.Mode);
    // The assignment engages the optional even when the document has no tags, so {mode: "primary"}
    // gives an empty set, not nullopt.
    pref.tags = std::move(doc.Tags);
  } else {
    name = std::string(text);
  }
  for (driver::Mode mode : {driver::Mode::kPrimary, driver::Mode::kPrimaryPreferred, driver::Mode::kSecondary,
                            driver::Mode::kSecondaryPreferred, driver::Mode::kNearest}) {
    if (driver::ModeName(mode) == name) {
      pref.mode = mode;
      return pref;
    }
  }
  return std::unexpected(base::Errorf("invalid readPreference mode '%v'", name));
}

}  // namespace common::db

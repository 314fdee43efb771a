// What the dump reads about the server's catalogue, in the form the run uses:
// collection and index listings, one collection's listing entry, the read
// preference text, the auth-version document check, and the conversion of
// listed values into their extended JSON forms.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/db/session_provider.h"
#include "platform/bson/value.h"
#include "platform/driver/driver.h"

namespace zarvodump {

struct readPreference {
  driver::Mode mode = driver::Mode::kNearest;
  std::optional<bson::D> tags;
};
// A mode name or {mode: ..., tags: {...}}; errors "invalid readPreference mode
// '<name>'" and "invalid --ReadPreferences json object: <cause>".
std::expected<readPreference, base::Error> parseReadPreference(std::string_view text);

// The listing entries of a database (all, or only `name`'s), and whether
// their names are full names (database, a dot, collection).
struct collectionListing {
  driver::Cursor cursor;
  bool fullNames = false;
};
std::expected<collectionListing, base::Error> getCollections(driver::Session& session, std::string_view db,
                                                             std::string_view name);

// The index definitions of a collection; nullopt when it does not exist.
std::expected<std::optional<driver::Cursor>, base::Error> getIndexes(driver::Session& session,
                                                                     std::string_view db,
                                                                     std::string_view collection);

// The listing entry of one collection, or nullopt when none is listed.
std::expected<std::optional<bson::D>, base::Error> getCollectionOptions(driver::Session& session,
                                                                       std::string_view db,
                                                                       std::string_view collection);

// The value of the first element named `name`, or nullopt.
std::optional<bson::Value> findValueByKey(std::string_view name, const bson::D& doc);

// A listed value in the form the JSON writer writes as extended JSON.
std::expected<bson::Value, base::Error> convertBSONValueToJSON(bson::Value value);

// Whether admin.system.version holds a document ("found no auth version").
base::Error verifySystemAuthVersion(common::db::SessionProvider& provider);

}  // namespace zarvodump

/*
 * Reads collection and index listings over a driver session and turns option text and listed
 * values into the forms the dump works with. Both listing functions try the server command first
 * and query a system collection only when the error says the command is unknown; other errors are
 * returned, except that a missing collection gives no index cursor. Command replies pass through
 * one helper that extracts the first batch, cursor id and namespace from which a driver cursor is
 * built. The lookup of a single collection's entry builds on the collection listing and must
 * respect which of the two name forms it carries.
 */
#include "zarvodump/catalog.h"

#include "base/format.h"
#include "common/bsonutil/bsonutil.h"
#include "common/json/decode.h"
#include "common/json/types.h"
#include "common/log/log.h"
#include "platform/bson/codec.h"

namespace zarvodump {

namespace {

// Matches only the start of the message, since the server may append the command name after the
// prefix. An error that is not a driver::QueryError gives false, so a failure of another kind
// never triggers a fallback.
bool isCommandError(const base::Error& err, std::string_view prefix) {
  const auto* qe = err.As<driver::QueryError>();
  return qe && std::string_view(qe->message).starts_with(prefix);
}

struct cursorReply {
  std::vector<bson::RawDoc> firstBatch;
  std::string db, coll;
  int64_t id = 0;
};

// Collects the cursor fields in whatever order they arrive. `what` and `target` serve only the
// error text.
std::expected<cursorReply, base::Error> readCursorReply(const bson::D& reply, std::string_view what,
                                                        std::string_view target) {
  cursorReply out;
  const bson::D* cursor = nullptr;
  for (const auto& e : reply) {
    // The pointer borrows from `reply`, which therefore has to outlive the loop below. It stays
    // null when the field is absent or is not a document.
    if (e.key == "cursor") cursor = e.value.Get<bson::D>();
  }
  std::string ns;
  if (cursor) {
    for (const auto& e : *cursor) {
      if (e.key == "ns") {
        if (auto s = e.value.Get<std::string>()) ns = *s;
      } else if (e.key == "id") {
        // Either integer width is accepted. The id otherwise stays 0, which in the server's
        // protocol means nothing remains beyond the first batch.
        if (auto i = e.value.Get<int64_t>()) out.id = *i;
        else if (auto i32 = e.value.Get<int32_t>()) out.id = *i32;
      } else if (e.key == "firstBatch") {
        if (auto arr = e.value.Get<bson::A>()) {
          for (const auto& d : *arr) {
            // The elements were decoded along with the reply, so each is encoded again into the
            // raw form the batch holds.
            auto raw = bson::Marshal(d);
            if (!raw) return std::unexpected(raw.error());
            out.firstBatch.push_back(bson::RawDoc{std::move(*raw)});
          }
        }
      }
    }
  }
  // Splits at the first dot because a collection name may contain dots itself:
  // "shop.system.indexes" gives "shop" and "system.indexes". A reply without a usable cursor
  // leaves `ns` empty and ends in this same error.
  size_t dot = ns.find('.');
  if (dot == std::string::npos) {
    return std::unexpected(
        base::Errorf("server returned invalid cursor.ns `%v` on %v for `%v`: <nil>", ns, what, target));
  }
  out.db = ns.substr(0, dot);
  out.coll = ns.substr(dot + 1);
  return out;
}

}  // namespace

std::expected<readPreference, base::Error> parseReadPreference(std::string_view text) {
  readPreference out;
  // Empty text keeps the struct's defaults: mode kNearest and no tags.
  if (text.empty()) return out;
  std::string mode(text);
  if (text.starts_with("{")) {
    bson::D doc;
    if (base::Error err = common::json::Unmarshal(text, &doc)) {
      return std::unexpected(base::Errorf("invalid --ReadPreferences json object: %v", err));
    }
    // Drops the JSON text copied above, so an object without a string mode fails below with an
    // empty name in the message.
    mode.clear();
    for (const auto& e : doc) {
      std::string lower;
      // Keys match in any letter case, while the mode's value must match exactly. The cast to
      // unsigned char is needed because std::tolower is undefined for negative char values other
      // than EOF.
      for (char c : e.key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "mode") {
        if (auto s = e.value.Get<std::string>()) mode = *s;
      } else if (lower == "tags") {
        if (auto d = e.value.Get<bson::D>()) out.tags = *d;
      }
    }
  }
  static const std::pair<std::string_view, driver::Mode> kModes[] = {
      {"primary", driver::Mode::kPrimary},
      {"primaryPreferred", driver::Mode::kPrimaryPreferred},
      {"secondary", driver::Mode::kSecondary},
      {"secondaryPreferred", driver::Mode::kSecondaryPreferred},
      {"nearest", driver::Mode::kNearest}};
  for (const auto& [name, m] : kModes) {
    if (mode == name) {
      out.mode = m;
      return out;
    }
  }
  return std::unexpected(base::Errorf("invalid readPreference mode '%v'", mode));
}

std::expected<collectionListing, base::Error> getCollections(driver::Session& session, std::string_view db,
                                                             std::string_view name) {
  // The command name has to be the first element of a command document, so the filter and cursor
  // options are appended after it.
  bson::D cmd{{"listCollections", 1}};
  if (!name.empty()) cmd.push_back({"filter", bson::D{{"name", std::string(name)}}});
  cmd.push_back({"cursor", bson::D{}});
  auto reply = session.Run(db, cmd);
  if (!reply) {
    if (isCommandError(reply.error(), "no such cmd:")) {
      common::log::Log(common::log::VerbosityDetail,
                       "No support for listCollections command, falling back to querying system.namespaces");
      bson::D filter;
      // system.namespaces stores full names, so "orders" in database "shop" is looked up as
      // "shop.orders". The `true` returned below tells callers to compare in that form.
      if (!name.empty()) filter.push_back({"name", std::string(db) + "." + std::string(name)});
      return collectionListing{session.C(db, "system.namespaces").Find(filter).Iter(), true};
    }
    return std::unexpected(
        base::Errorf("error running `listCollections`. Database: `%v` Err: %v", db, reply.error()));
  }
  auto c = readCursorReply(*reply, "listCollections", db);
  if (!c) return std::unexpected(c.error());
  // Uses the namespace the server returned, not `db`, as the cursor may live under a different
  // collection name.
  return collectionListing{session.C(c->db, c->coll).NewCursor(std::move(c->firstBatch), c->id), false};
}

std::expected<std::optional<driver::Cursor>, base::Error> getIndexes(driver::Session& session,
                                                                     std::string_view db,
                                                                     std::string_view collection) {
  std::string full = std::string(db) + "." + std::string(collection);
  auto reply = session.Run(db, bson::D{{"listIndexes", std::string(collection)}, {"cursor", bson::D{}}});
  if (!reply) {
    if (isCommandError(reply.error(), "no such cmd:")) {
      common::log::Log(common::log::VerbosityDetail,
                       "No support for listIndexes command, falling back to querying system.indexes");
      return std::optional<driver::Cursor>(session.C(db, "system.indexes").Find(bson::D{{"ns", full}}).Iter());
    }
    // Compared in full, not by prefix: only this exact message means the collection is absent, and
    // it becomes nullopt instead of an error.
    if (const auto* qe = reply.error().As<driver::QueryError>(); qe && qe->message == "no collection") {
      return std::optional<driver::Cursor>();
    }
    return std::unexpected(
        base::Errorf("error running `listIndexes`. Collection: `%v` Err: %v", full, reply.error()));
  }
  auto c = readCursorReply(*reply, "listIndexes", full);
  if (!c) return std::unexpected(c.error());
  return std::optional<driver::Cursor>(session.C(c->db, c->coll).NewCursor(std::move(c->firstBatch), c->id));
}

std::expected<std::optional<bson::D>, base::Error> getCollectionOptions(driver::Session& session,
                                                                       std::string_view db,
                                                                       std::string_view collection) {
  auto listing = getCollections(session, db, collection);
  if (!listing) return std::unexpected(listing.error());
  // The name to look for takes the form of the listing: "shop.orders" after the fallback, plain
  // "orders" after the command.
  std::string want = listing->fullNames ? std::string(db) + "." + std::string(collection) : std::string(collection);
  bson::D entry;
  while (listing->cursor.Next(entry)) {
    auto name = findValueByKey("name", entry);
    if (name && name->Is<std::string>() && *name->Get<std::string>() == want) return std::optional<bson::D>(entry);
  }
  // The loop also ends when the cursor fails, so this check keeps a failed read from passing as a
  // collection that is not listed.
  if (base::Error err = listing->cursor.Err()) return std::unexpected(err);
  return std::optional<bson::D>();
}

std::optional<bson::Value> findValueByKey(std::string_view name, const bson::D& doc) {
  for (const auto& e : doc) {
    if (e.key == name) return e.value;
  }
  return std::nullopt;
}

// Works depth first on its own copy: {a: [1]} has the 1 boxed as NumberInt, then the array
// updated, then the document wrapped in MarshalD. The first unsupported value at any depth fails
// the whole conversion.
std::expected<bson::Value, base::Error> convertBSONValueToJSON(bson::Value value) {
  auto& v = value.variant();
  if (auto* i = std::get_if<int32_t>(&v)) return common::json::Box(common::json::NumberInt{*i});
  if (auto* l = std::get_if<int64_t>(&v)) return common::json::Box(common::json::NumberLong{*l});
  if (auto* d = std::get_if<double>(&v)) return common::json::Box(common::json::NumberFloat{*d});
  if (auto* doc = std::get_if<bson::D>(&v)) {
    for (auto& e : *doc) {
      auto c = convertBSONValueToJSON(e.value);
      if (!c) return c;
      e.value = std::move(*c);
    }
    return common::json::Box(common::bsonutil::MarshalD{std::move(*doc)});
  }
  if (auto* arr = std::get_if<bson::A>(&v)) {
    for (auto& e : *arr) {
      auto c = convertBSONValueToJSON(e);
      if (!c) return c;
      e = std::move(*c);
    }
    // `v` refers into `value`, so the elements replaced above are already part of what is
    // returned.
    return value;
  }
  // These two types are refused by name; every other type not handled above passes through
  // unchanged.
  if (value.Is<bson::Symbol>() || value.Is<bson::Decimal128>()) {
    return std::unexpected(base::Errorf("conversion of BSON value '%v' of type '%v' not supported", value,
                                        value.TypeName()));
  }
  return value;
}

// An empty error means success. A failed session, a failed count and a count of zero each give
// their own message.
base::Error verifySystemAuthVersion(common::db::SessionProvider& provider) {
  auto session = provider.GetSession();
  if (!session) return base::Errorf("error getting session from server: %v", session.error());
  auto n = session->C("admin", "system.version").Count();
  if (!n) return base::Errorf("error checking pressence of auth version: %v", n.error());
  if (*n == 0) return base::NewError("found no auth version");
  return {};
}

}  // namespace zarvodump

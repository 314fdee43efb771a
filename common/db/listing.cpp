#include "common/db/listing.h"

#include <string>
#include <vector>

#include "base/format.h"
#include "common/bsonutil/find_value.h"
#include "common/log/log.h"

namespace common::db {
namespace {

// The server refused the command because it does not know it.
bool IsNoSuchCommand(const base::Error& err) {
  const auto* q = err.As<driver::QueryError>();
  return q && q->message.starts_with("no such cmd:");
}

// The cursor document of a listing reply: {cursor: {firstBatch, ns, id}}.
struct CursorReply {
  std::vector<bson::RawDoc> first_batch;
  std::string ns;
  int64_t id = 0;
};

// Reads the fields the listings rely on; others are passed over, and absent
// ones stay empty (an absent ns is caught as an invalid one).
std::expected<CursorReply, base::Error> ReadCursorReply(const bson::RawView& reply) {
  CursorReply out;
  auto cursor = reply.Lookup("cursor");
  if (!cursor) return out;
  auto doc = cursor->AsDocument();
  if (!doc) return std::unexpected(base::NewError("reply field cursor is not a document"));
  if (auto ns = doc->Lookup("ns")) {
    auto text = ns->AsString();
    if (!text) return std::unexpected(base::NewError("reply field cursor.ns is not a text"));
    out.ns = std::string(*text);
  }
  if (auto id = doc->Lookup("id")) {
    auto n = id->AsInteger();
    if (!n) return std::unexpected(base::NewError("reply field cursor.id is not an integer"));
    out.id = *n;
  }
  if (auto batch = doc->Lookup("firstBatch")) {
    auto arr = batch->AsArray();
    if (!arr) return std::unexpected(base::NewError("reply field cursor.firstBatch is not a list"));
    for (const auto& e : *arr) {
      auto d = e.AsDocument();
      if (!d)
        return std::unexpected(base::NewError("reply field cursor.firstBatch holds a value that is not a document"));
      out.first_batch.push_back(bson::RawDoc{std::string(d->bytes())});
    }
  }
  return out;
}

// A cursor over the first batch, continued by id on the namespace the reply
// names: the database before its first dot (empty: the session's default),
// the collection after it. nullopt when ns has no dot.
std::optional<driver::Cursor> CursorOn(const driver::Database& database, CursorReply reply) {
  size_t dot = reply.ns.find('.');
  if (dot == std::string::npos) return std::nullopt;
  driver::Collection on =
      database.GetSession().C(std::string_view(reply.ns).substr(0, dot), std::string_view(reply.ns).substr(dot + 1));
  return on.NewCursor(std::move(reply.first_batch), reply.id);
}

}  // namespace

std::expected<std::optional<driver::Cursor>, base::Error> GetIndexes(const driver::Collection& collection) {
  driver::Database database = collection.DB();
  std::string full_name = collection.FullName();
  auto fail = [&](const base::Error& err) {
    return std::unexpected(base::Errorf("error running `listIndexes`. Collection: `%v` Err: %v", full_name, err));
  };
  auto reply = database.RunRaw(bson::D{{"listIndexes", collection.Name()}, {"cursor", bson::D{}}});
  if (!reply) {
    if (IsNoSuchCommand(reply.error())) {
      log::Log(log::VerbosityDetail, "No support for listIndexes command, falling back to querying system.indexes");
      return database.C("system.indexes").Find(bson::D{{"ns", full_name}}).Iter();
    }
    const auto* q = reply.error().As<driver::QueryError>();
    if (q && q->message == "no collection") return std::nullopt;
    return fail(reply.error());
  }
  auto parsed = ReadCursorReply(reply->doc);
  if (!parsed) return fail(parsed.error());
  std::string ns = parsed->ns;
  auto cursor = CursorOn(database, std::move(*parsed));
  if (!cursor) {
    // The command itself succeeded here, so there is no error to name.
    return std::unexpected(
        base::Errorf("server returned invalid cursor.ns `%v` on listIndexes for `%v`: <nil>", ns, full_name));
  }
  return std::move(*cursor);
}

std::expected<CollectionListing, base::Error> GetCollections(const driver::Database& database, std::string_view name) {
  bson::D cmd{{"listCollections", 1}};
  if (!name.empty()) cmd.push_back({"filter", bson::D{{"name", name}}});
  cmd.push_back({"cursor", bson::D{}});
  auto reply = database.RunRaw(cmd);
  if (!reply && IsNoSuchCommand(reply.error())) {
    log::Log(log::VerbosityDetail,
             "No support for listCollections command, falling back to querying system.namespaces");
    bson::D query;
    if (!name.empty()) query.push_back({"name", database.Name() + "." + std::string(name)});
    return CollectionListing{database.C("system.namespaces").Find(std::move(query)).Iter(), true};
  }
  auto fail = [&](const base::Error& err) {
    return std::unexpected(
        base::Errorf("error running `listCollections`. Database: `%v` Err: %v", database.Name(), err));
  };
  if (!reply) return fail(reply.error());
  auto parsed = ReadCursorReply(reply->doc);
  if (!parsed) return fail(parsed.error());
  std::string ns = parsed->ns;
  auto cursor = CursorOn(database, std::move(*parsed));
  if (!cursor) {
    return std::unexpected(
        base::Errorf("server returned invalid cursor.ns `%v` on listCollections for `%v`: <nil>", ns, database.Name()));
  }
  return CollectionListing{std::move(*cursor), false};
}

std::expected<std::optional<bson::D>, base::Error> GetCollectionOptions(const driver::Collection& collection) {
  auto listing = GetCollections(collection.DB(), collection.Name());
  if (!listing) return std::unexpected(listing.error());
  std::string wanted = listing->full_names ? collection.FullName() : collection.Name();
  bson::D entry;
  while (listing->cursor.Next(entry)) {
    // An entry without a text name matches nothing; the search goes on.
    auto name = bsonutil::FindValueByKey("name", entry);
    if (!name) continue;
    const std::string* text = name->Get<std::string>();
    if (text && *text == wanted) return std::optional<bson::D>(std::move(entry));
  }
  if (base::Error err = listing->cursor.Err()) return std::unexpected(err);
  return std::nullopt;
}

}  // namespace common::db

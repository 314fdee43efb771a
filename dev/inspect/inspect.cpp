// zarvo_inspect: prints what a server holds, one line per collection, in a
// form that compares between servers: the document count, an order-free
// checksum of the documents' bytes (the sum of each document's CRC-64) and
// the index names. The "local" database is left out, as a dump leaves it out,
// and so is admin.system.version: the server keeps its auth-schema document,
// which a restore compares but never writes. The demo runs it on the dumped
// and on the restored server and compares the two listings. It connects and
// logs in as the tools do (the same connection and login options, the same
// password prompt).
//
//   zarvo_inspect [--host HOST] [--port N] [--username NAME ...]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/format.h"
#include "common/archive/crc64.h"
#include "common/db/session_provider.h"
#include "common/options/options.h"
#include "platform/driver/driver.h"
#include "platform/stdstreams/stdstreams.h"

namespace {

const char kUsage[] =
    "<options>\n"
    "\n"
    "Print what a running server holds, one line per collection: the document count, an order-free\n"
    "checksum of the documents' bytes and the index names. Two servers that hold the same print the same.";

int Fail(const std::string& what, const base::Error& err) {
  std::fprintf(stderr, "zarvo_inspect: %s: %s\n", what.c_str(), err.Text().c_str());
  return 1;
}

// The sorted index names of db.coll ("?" when the listing fails).
std::string IndexNames(driver::Session& session, const std::string& db, const std::string& coll) {
  auto reply = session.Run(db, bson::D{{"listIndexes", coll}, {"cursor", bson::D{}}});
  std::vector<std::string> names;
  const auto* cursor = reply ? bson::Lookup(*reply, "cursor") : nullptr;
  const auto* cursor_doc = cursor ? cursor->Get<bson::D>() : nullptr;
  const auto* batch = cursor_doc ? bson::Lookup(*cursor_doc, "firstBatch") : nullptr;
  if (!batch || !batch->Get<bson::A>()) return "?";
  for (const auto& index : *batch->Get<bson::A>()) {
    const auto* doc = index.Get<bson::D>();
    const auto* name = doc ? bson::Lookup(*doc, "name") : nullptr;
    if (name && name->Get<std::string>()) names.push_back(*name->Get<std::string>());
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  platform::stdstreams::HoldClosedStreams();  // before the connection can take a stream's number
  auto opts = common::options::New("zarvo_inspect", kUsage, {.Auth = true, .Connection = true});
  auto args = opts->Parse(argc, argv);
  if (!args) {
    std::fprintf(stderr, "zarvo_inspect: %s\ntry 'zarvo_inspect --help' for more information\n",
                 args.error().Text().c_str());
    return 3;
  }
  if (!args->empty()) {
    std::fprintf(stderr, "zarvo_inspect: no positional arguments are taken\n");
    return 3;
  }
  if (opts->PrintHelp(false) || opts->PrintVersion()) return 0;
  auto provider = common::db::NewSessionProvider(*opts);
  if (!provider) return Fail("connecting", provider.error());
  auto session = (*provider)->GetSession();
  if (!session) return Fail("connecting", session.error());
  auto dbs = session->DatabaseNames();
  if (!dbs) return Fail("listing databases", dbs.error());
  std::sort(dbs->begin(), dbs->end());
  for (const auto& db : *dbs) {
    if (db == "local") continue;
    auto names = session->CollectionNames(db);
    if (!names) return Fail("listing the collections of " + db, names.error());
    std::sort(names->begin(), names->end());
    for (const auto& coll : *names) {
      if (db == "admin" && coll == "system.version") continue;
      uint64_t sum = 0;
      int64_t count = 0;
      driver::Cursor cursor = session->C(db, coll).Find().Iter();
      while (auto doc = cursor.NextRaw()) {
        sum += common::archive::Crc64Update(0, doc->data(), doc->size());
        ++count;
      }
      if (base::Error err = cursor.Close()) return Fail("reading " + db + "." + coll, err);
      std::printf("%-40s %8lld documents  checksum %016llx  indexes %s\n", (db + "." + coll).c_str(),
                  static_cast<long long>(count), static_cast<unsigned long long>(sum),
                  IndexNames(*session, db, coll).c_str());
    }
  }
  return 0;
}

/*
 * Builds a collection's metadata as one JSON object and writes it to the intent's metadata file.
 * The options come from the intent, while the indexes are listed through a session and drained
 * into memory. The whole text is built before the file is opened, so a listing or conversion error
 * returns with the output untouched.
 */
#include "zarvodump/metadata.h"

#include <tuple>

#include "base/format.h"
#include "common/bsonutil/bson_to_json.h"
#include "common/db/listing.h"
#include "common/json/encode.h"
#include "common/log/log.h"
#include "zarvodump/files.h"

namespace zarvodump {

namespace {

// The JSON object's shape: "options" is marked to be left out when empty, "indexes" carries no
// such mark.
struct Metadata {
  std::optional<bson::Value> Options;
  std::vector<bson::Value> Indexes;
  static constexpr auto JSONFields() {
    return std::tuple{common::json::field("options", &Metadata::Options, common::json::omitEmpty),
                      common::json::field("indexes", &Metadata::Indexes)};
  }
};

// The text goes out in writes of at most this many bytes.
constexpr size_t kMetadataBufferSize = 4096;

}  // namespace

// Stops at the first value that cannot be converted, so no partial text is returned; ns is used
// only in the marshalling error.
std::expected<std::string, base::Error> metadataText(std::string_view ns, const std::optional<bson::D>& options,
                                                     const std::vector<bson::D>& indexes) {
  Metadata meta;
  if (options) {
    auto opts = common::bsonutil::ConvertBSONValueToJSON(bson::Value(*options));
    if (!opts) return std::unexpected(base::Errorf("error converting collection options to JSON: %v", opts.error()));
    meta.Options = std::move(*opts);
  }
  for (const bson::D& index : indexes) {
    auto converted = common::bsonutil::ConvertBSONValueToJSON(bson::Value(index));
    if (!converted) {
      return std::unexpected(base::Errorf("error converting index (%#v): %v", bson::Value(index), converted.error()));
    }
    meta.Indexes.push_back(std::move(*converted));
  }
  auto text = common::json::Marshal(meta);
  if (!text) {
    return std::unexpected(base::Errorf("error marshalling metadata json for collection `%v`: %v", ns, text.error()));
  }
  return text;
}

base::Error dumpMetadata(common::db::SessionProvider& sessionProvider, const common::intents::IntentPtr& intent) {
  std::string ns = intent->DB + "." + intent->C;
  common::log::Logf(common::log::VerbosityTrace, "\treading indexes for `%v`", ns);
  auto session = sessionProvider.GetSession();
  if (!session) return session.error();
  auto indexes = common::db::GetIndexes(session->C(intent->DB, intent->C));
  if (!indexes) return indexes.error();
  // A null result without an error means the collection is gone: the run goes on, and this
  // function never opens the metadata file.
  if (!*indexes) {
    common::log::Logf(common::log::VerbosityAlways,
                      "the collection %v appears to have been dropped after the dump started", ns);
    return {};
  }
  driver::Cursor& cursor = **indexes;
  std::vector<bson::D> definitions;
  bson::D index;
  while (cursor.Next(index)) definitions.push_back(index);
  // Next also returns false on failure, so without this check a cut-off list would pass as
  // complete.
  if (base::Error err = cursor.Err()) return base::Errorf("error getting indexes for collection `%v`: %v", ns, err);

  auto text = metadataText(ns, intent->Options, definitions);
  if (!text) return text.error();

  if (base::Error err = openOutput(*intent->MetadataFile)) return err;
  base::Error err;
  // A text of 10000 bytes goes out as 4096, 4096 and 1808, as substr clips the last piece; a
  // failed write ends the loop.
  for (size_t off = 0; off < text->size() && !err; off += kMetadataBufferSize) {
    err = intent->MetadataFile->Write(std::string_view(*text).substr(off, kMetadataBufferSize)).err;
  }
  // The close writes the gzip trailer and the file's last bytes: its failure
  // leaves a metadata file that the restore cannot read.
  base::Error closeErr = intent->MetadataFile->Close();
  // The earlier write error takes precedence over the close error.
  if (!err) err = closeErr;
  if (err) return base::Errorf("error writing metadata for collection `%v` to disk: %v", ns, err);
  return {};
}

}  // namespace zarvodump

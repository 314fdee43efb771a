/*
 * Converts the archive's records to BSON documents and back. Encoding lists the fields in a fixed
 * order and leaves the bytes to bson::Marshal. Decoding goes through Walk, which hands each
 * top-level element to a lambda that matches the key and calls Take; the overload of Take follows
 * from the type of the target field, and that decides which BSON values are accepted. The first
 * error ends the walk and is returned in place of the record.
 */
#include "common/archive/records.h"

#include <limits>

#include "base/format.h"
#include "platform/bson/codec.h"
#include "platform/bson/raw.h"

namespace common::archive {
namespace {

// The cast makes the kind print as a number: a db element holding an int32 is reported as type
// 0x10 into a string field.
base::Error Mismatch(const bson::RawElement& e, std::string_view want) {
  return base::Errorf("cannot decode BSON element %q of type 0x%x into a %s field", std::string(e.key()),
                      static_cast<unsigned>(e.kind()), want);
}

base::Error Take(const bson::RawElement& e, std::string& out) {
  auto s = e.AsString();
  if (!s) return Mismatch(e, "string");
  // Copies the text, so a decoded record stays valid after the document's bytes are gone.
  out.assign(*s);
  return {};
}

base::Error Take(const bson::RawElement& e, int32_t& out) {
  auto v = e.AsInteger();
  // The range is checked before narrowing, since the cast alone would turn 2^40 into 0 without any
  // error.
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return Mismatch(e, "32-bit integer");
  }
  out = static_cast<int32_t>(*v);
  return {};
}

base::Error Take(const bson::RawElement& e, int64_t& out) {
  auto v = e.AsInteger();
  if (!v) return Mismatch(e, "64-bit integer");
  out = *v;
  return {};
}

base::Error Take(const bson::RawElement& e, bool& out) {
  auto v = e.AsBool();
  if (!v) return Mismatch(e, "boolean");
  out = *v;
  return {};
}

// Walks the document's elements, handing each to fill(key, element), which
// returns an error for a value of the wrong kind and ignores unknown keys.
template <class Fill>
base::Error Walk(std::string_view doc, Fill fill) {
  auto view = bson::ParseRaw(doc);
  if (!view) return view.error();
  for (const bson::RawElement& e : *view) {
    // Take overwrites its target, so for a key met twice the later value counts.
    if (base::Error err = fill(e.key(), e)) return err;
  }
  return {};
}

}  // namespace

std::expected<std::string, base::Error> Encode(const Header& h) {
  bson::D d;
  // Zero is treated as not set. Moving this line would change the key order and with it the bytes
  // of the archive.
  if (h.ConcurrentCollections != 0) d.push_back({"concurrent_collections", h.ConcurrentCollections});
  d.push_back({"version", h.FormatVersion});
  d.push_back({"server_version", h.ServerVersion});
  d.push_back({"tool_version", h.ToolVersion});
  return bson::Marshal(d);
}

std::expected<std::string, base::Error> Encode(const CollectionMetadata& m) {
  // Unlike the two headers, an entry has all its keys written, even when the texts are empty and
  // the size is zero.
  return bson::Marshal(
      bson::D{{"db", m.Database}, {"collection", m.Collection}, {"metadata", m.Metadata}, {"size", m.Size}});
}

std::expected<std::string, base::Error> Encode(const NamespaceHeader& h) {
  bson::D d{{"db", h.Database}, {"collection", h.Collection}};
  // The two optional fields are independent: a header can carry the end flag with no CRC when the
  // checksum is zero.
  if (h.Eof) d.push_back({"EOF", true});
  if (h.CRC != 0) d.push_back({"CRC", h.CRC});
  return bson::Marshal(d);
}

std::expected<Header, base::Error> DecodeHeader(std::string_view doc) {
  Header h;
  // The lambda fills h by reference. No key is required, so an empty document decodes to a default
  // Header.
  base::Error err = Walk(doc, [&](std::string_view key, const bson::RawElement& e) -> base::Error {
    if (key == "concurrent_collections") return Take(e, h.ConcurrentCollections);
    if (key == "version") return Take(e, h.FormatVersion);
    if (key == "server_version") return Take(e, h.ServerVersion);
    if (key == "tool_version") return Take(e, h.ToolVersion);
    return {};
  });
  if (err) return std::unexpected(err);
  return h;
}

std::expected<CollectionMetadata, base::Error> DecodeCollectionMetadata(std::string_view doc) {
  CollectionMetadata m;
  base::Error err = Walk(doc, [&](std::string_view key, const bson::RawElement& e) -> base::Error {
    if (key == "db") return Take(e, m.Database);
    if (key == "collection") return Take(e, m.Collection);
    if (key == "metadata") return Take(e, m.Metadata);
    // Size is an int32_t, so this picks the overload with the range check; a larger number fails
    // the whole entry.
    if (key == "size") return Take(e, m.Size);
    return {};
  });
  if (err) return std::unexpected(err);
  return m;
}

std::expected<NamespaceHeader, base::Error> DecodeNamespaceHeader(std::string_view doc) {
  NamespaceHeader h;
  base::Error err = Walk(doc, [&](std::string_view key, const bson::RawElement& e) -> base::Error {
    if (key == "db") return Take(e, h.Database);
    if (key == "collection") return Take(e, h.Collection);
    if (key == "EOF") return Take(e, h.Eof);
    // CRC is an int64_t, so negative values and the full 64-bit range come through unchanged.
    if (key == "CRC") return Take(e, h.CRC);
    return {};
  });
  if (err) return std::unexpected(err);
  return h;
}

}  // namespace common::archive

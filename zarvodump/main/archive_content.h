// Test helper of the archive end-to-end tests: an archive read back the way
// a restore reads it (the prelude's entries with their metadata, and each
// namespace's document bytes and end-block checksum), so that two archives
// can be compared by what a restore takes from them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/gzip.h"
#include "base/io.h"
#include "common/archive/parser.h"
#include "common/archive/prelude.h"
#include "common/archive/records.h"

namespace zarvodump::testing {

// What a restore takes from an archive.
struct ArchiveContent {
  common::archive::Header header;
  std::map<std::string, std::string> metadata;  // namespace -> metadata text
  std::vector<std::string> order;               // namespaces in block order of first appearance
  std::map<std::string, std::string> docs;      // namespace -> all document bytes
  std::map<std::string, int64_t> crc;           // namespace -> end-block checksum
  std::map<std::string, int> ends;              // namespace -> number of end blocks
  base::Error err;

  // The namespaces whose metadata, documents or checksums differ, leaving
  // out the auth-schema version, which a restore compares but never writes.
  std::vector<std::string> DifferencesFrom(const ArchiveContent& other) const {
    std::set<std::string> names;
    for (const auto* c : {this, &other}) {
      for (const auto& [ns, m] : c->metadata) names.insert(ns);
      for (const auto& [ns, d] : c->docs) names.insert(ns);
    }
    names.erase("admin.system.version");
    std::vector<std::string> diff;
    auto get = [](const auto& map, const std::string& ns) {
      auto it = map.find(ns);
      return it == map.end() ? std::optional<typename std::decay_t<decltype(map)>::mapped_type>() : it->second;
    };
    for (const std::string& ns : names) {
      if (get(metadata, ns) != get(other.metadata, ns) || get(docs, ns) != get(other.docs, ns) ||
          get(crc, ns) != get(other.crc, ns) || get(ends, ns) != get(other.ends, ns)) {
        diff.push_back(ns);
      }
    }
    return diff;
  }
};

class ContentConsumer : public common::archive::ParserConsumer {
 public:
  explicit ContentConsumer(ArchiveContent& c) : c_(c) {}
  base::Error HeaderBSON(std::string_view doc) override {
    auto h = common::archive::DecodeNamespaceHeader(doc);
    if (!h) return h.error();
    ns_ = h->Database + "." + h->Collection;
    if (!c_.docs.contains(ns_)) {
      c_.order.push_back(ns_);
      c_.docs[ns_];
    }
    if (h->Eof) {
      c_.crc[ns_] = h->CRC;
      ++c_.ends[ns_];
    }
    return {};
  }
  base::Error BodyBSON(std::string_view doc) override {
    c_.docs[ns_].append(doc);
    return {};
  }
  base::Error End() override { return {}; }

 private:
  ArchiveContent& c_;
  std::string ns_;
};

inline ArchiveContent Parse(const std::string& bytes) {
  ArchiveContent c;
  base::StringReader raw(bytes);
  std::unique_ptr<base::GzipReader> gz;
  base::Reader* in = &raw;
  if (bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b') {
    gz = std::make_unique<base::GzipReader>(raw);
    in = gz.get();
  }
  common::archive::Prelude prelude;
  if ((c.err = prelude.Read(*in))) return c;
  c.header = prelude.Header;
  for (const auto& e : prelude.NamespaceMetadatas) c.metadata[e->Database + "." + e->Collection] = e->Metadata;
  ContentConsumer consumer(c);
  c.err = common::archive::Parser(*in).ReadAllBlocks(consumer);
  return c;
}

}  // namespace zarvodump::testing

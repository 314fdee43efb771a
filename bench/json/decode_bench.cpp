// Speed of the extended JSON reader on a metadata file as the restore reads
// it (ordered options, index records, then the conversion into database
// values), against the scanner's whole-text check of the same bytes, which
// the reader runs first and is the floor of its cost.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/bsonutil/bsonutil.h"
#include "common/json/decode.h"

namespace json = common::json;

namespace {

struct Index {
  bson::M options;
  bson::D key;
  static constexpr auto JSONFields() {
    return std::tuple{json::field("Options", &Index::options), json::field("Key", &Index::key)};
  }
};

struct Metadata {
  std::optional<bson::D> options;
  std::vector<Index> indexes;
  static constexpr auto JSONFields() {
    return std::tuple{json::field("options", &Metadata::options), json::field("indexes", &Metadata::indexes)};
  }
};

// Commas go before each record but the first, so 0 gives an empty indexes array and 2 gives
// records for field0 and field1 with one comma between them. The options object is written
// whatever the count is.
std::string MetadataText(int indexes) {
  std::string s =
      R"({"options":{"capped":true,"size":{"$numberLong":"1048576"},"validator":)"
      R"({"created":{"$gt":{"$date":"2014-01-31T12:34:56.789Z"}},"owner":{"$oid":"5f1e2d3c4b5a69788796a5b4"}}},)"
      R"("indexes":[)";
  for (int i = 0; i < indexes; ++i) {
    if (i) s += ',';
    s += R"({"v":2,"key":{"field)" + std::to_string(i) + R"(":1,"other":-1},"name":"field)" + std::to_string(i) +
         R"(_1_other_-1","ns":"database.collection","expireAfterSeconds":3600})";
  }
  return s + "]}";
}

// The text and the scanner are made before the loop, so only the check itself is timed; the one
// scanner is reused for every iteration.
void BM_CheckValid(benchmark::State& state) {
  std::string text = MetadataText(static_cast<int>(state.range(0)));
  json::scanner scan;
  for (auto _ : state) benchmark::DoNotOptimize(json::checkValid(text, scan));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_UnmarshalMetadata(benchmark::State& state) {
  std::string text = MetadataText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A fresh target for each iteration, so no decode starts with the options or index records of
    // the one before.
    Metadata md;
    if (json::Unmarshal(text, &md)) state.SkipWithError("decode failed");
    // The dereference relies on MetadataText always writing an options object. Moving it out is
    // fine because md is dropped at the end of the iteration.
    auto opts = common::bsonutil::GetExtendedBsonD(std::move(*md.options));
    benchmark::DoNotOptimize(opts);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Decodes the same text into one generic value, with no JSONFields mapping and no conversion
// through GetExtendedBsonD, so its time covers less work than BM_UnmarshalMetadata's.
void BM_UnmarshalGeneric(benchmark::State& state) {
  std::string text = MetadataText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    bson::Value v;
    if (json::Unmarshal(text, &v)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The argument is the number of index records: with 1 the options make up much of the text, with
// 64 the index records dominate it.
BENCHMARK(BM_CheckValid)->Arg(1)->Arg(64);
BENCHMARK(BM_UnmarshalMetadata)->Arg(1)->Arg(64);
BENCHMARK(BM_UnmarshalGeneric)->Arg(1)->Arg(64);

}  // namespace
BENCHMARK_MAIN();

// Speed of the extended JSON writer and scanner on metadata-like documents
// (a collection's options and its index definitions, as the dump writes them),
// against a plain copy of the same output bytes measured in the same run.
// After the table it prints each benchmark's time as a multiple of the copy's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "common/json/encode.h"
#include "common/json/scanner.h"

namespace json = common::json;

namespace {

struct Metadata {
  bson::Value options;
  std::vector<bson::Value> indexes;
  static constexpr auto JSONFields() {
    return std::tuple{json::field("options", &Metadata::options, json::omitEmpty),
                      json::field("indexes", &Metadata::indexes)};
  }
};

// n picks the shape of the index: 0 is the plain _id index, 1 and above have a two-field key, 2
// adds an expiry and 3 a partial filter with a date and a float. i only varies the namespace and
// that date, so the texts differ between documents.
bson::Value MakeIndex(int i, int n) {
  bson::D key{{"_id", json::Box(json::NumberInt{1})}};
  if (n > 0)
    key = {{"field" + std::to_string(n), json::Box(json::NumberInt{n % 2 ? 1 : -1})},
           {"other", json::Box(json::NumberInt{1})}};
  bson::D d{{"v", json::Box(json::NumberInt{2})},
            {"key", key},
            {"name", n == 0 ? std::string("_id_") : "field" + std::to_string(n) + "_1_other_1"},
            {"ns", "database" + std::to_string(i % 7) + ".collection<" + std::to_string(i) + ">"}};
  if (n == 2) d.push_back({"expireAfterSeconds", json::Box(json::NumberInt{3600})});
  if (n == 3) {
    d.push_back(
        {"partialFilterExpression", bson::D{{"created", bson::D{{"$gt", json::Box(json::Date{1390998896789 + i})}}},
                                            {"score", bson::D{{"$lte", json::Box(json::NumberFloat{99.5})}}}}});
  }
  return d;
}

// Everything derives from i, with no randomness, so each run measures the same documents. For
// example, i = 35 is not a multiple of 3 and gets options: capped false, size 1 << 25, a validator
// (multiple of 5) and a uuid (multiple of 7), then 1 + 35 % 4 = 4 indexes. i = 36 is a multiple of
// 3, so its options stay unset and it gets one index.
std::vector<Metadata> MetadataSet() {
  std::vector<Metadata> out;
  for (int i = 0; i < 500; ++i) {
    Metadata m;
    if (i % 3 != 0) {
      bson::D opts{{"capped", i % 2 == 0}, {"size", json::Box(json::NumberLong{int64_t{1} << (20 + i % 10)})}};
      if (i % 5 == 0) {
        opts.push_back(
            {"validator", bson::D{{"$and", bson::A{bson::D{{"name", bson::D{{"$type", "string"}}}},
                                                   bson::D{{"tag", json::Box(json::RegExp{"^a/b", "i"})}}}}}});
      }
      if (i % 7 == 0) opts.push_back({"uuid", json::Box(json::BinData{4, "AAECAwQFBgcICQoLDA0ODw=="})});
      m.options = std::move(opts);
    }
    // One to four indexes per document, so each shape in MakeIndex occurs; over the 500 documents
    // that makes 1250.
    for (int n = 0; n < 1 + i % 4; ++n) m.indexes.push_back(MakeIndex(i, n));
    out.push_back(std::move(m));
  }
  return out;
}

const std::vector<Metadata>& Docs() {
  static const std::vector<Metadata> docs = MetadataSet();
  return docs;
}

// The marshalled form of Docs(), in the same order and built once on first use. The copy, the
// check and the compaction all read these bytes, and their total is also what BM_Marshal reports
// its rate by.
const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    for (const Metadata& m : Docs()) t.push_back(*json::Marshal(m));
    return t;
  }();
  return texts;
}

size_t TotalBytes() {
  size_t n = 0;
  for (const std::string& t : Texts()) n += t.size();
  return n;
}

void BM_Copy(benchmark::State& state) {
  std::string out;
  // Reserving the full size keeps reallocation out of the copy's time. The TotalBytes call also
  // builds the documents and their texts before the loop starts, so their construction is not
  // timed here.
  out.reserve(TotalBytes());
  for (auto _ : state) {
    out.clear();
    for (const std::string& t : Texts()) out.append(t);
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the copied bytes as read, so it cannot drop the appends as dead
    // stores.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}
BENCHMARK(BM_Copy);

// Each Marshal returns a new string, so this time includes allocating the output, which BM_Copy
// avoids by reusing one buffer.
void BM_Marshal(benchmark::State& state) {
  for (auto _ : state) {
    for (const Metadata& m : Docs()) {
      auto r = json::Marshal(m);
      if (!r) state.SkipWithError(r.error().Text().c_str());
      benchmark::DoNotOptimize(r->data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}
BENCHMARK(BM_Marshal);

void BM_CheckValid(benchmark::State& state) {
  json::scanner scan;
  for (auto _ : state) {
    for (const std::string& t : Texts()) {
      // checkValid returns an error that tests true when the text is rejected.
      if (json::checkValid(t, scan)) state.SkipWithError("invalid text");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}
BENCHMARK(BM_CheckValid);

void BM_Compact(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    // Emptied once per pass over the texts, not per text; the string is kept between iterations so
    // that its storage can be reused.
    out.clear();
    for (const std::string& t : Texts()) {
      if (json::compact(out, t, true)) state.SkipWithError("invalid text");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}
BENCHMARK(BM_Compact);

// Keeps each benchmark's time per iteration to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class still prints the usual table; this override only records times beside it.
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Aggregate rows such as mean and median are left out, as are failed runs. With repetitions,
      // each one overwrites the last, so the final repetition's time is the one kept. The times
      // compare directly because no benchmark here changes the default time unit.
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
  }
  void PrintRatios() const {
    auto copy = times_.find("BM_Copy");
    // Without a copy time there is nothing to divide by, for example when a filter leaves BM_Copy
    // out, so no ratios are printed.
    if (copy == times_.end() || copy->second <= 0) return;
    std::printf("\n%zu documents, %zu bytes of JSON; time as a multiple of copying those bytes:\n", Docs().size(),
                TotalBytes());
    // The map goes by name, so the lines come out alphabetically and not in the order of the runs.
    // A copy time of 50 and a marshal time of 400 print as 8.0x.
    for (const auto& [name, t] : times_) {
      if (name != "BM_Copy") std::printf("  %-16s %8.1fx\n", name.c_str(), t / copy->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so whatever remains is an error and ends the
  // program before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the run, since the reporter gathers its times while the benchmarks report.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

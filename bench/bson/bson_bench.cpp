// Validation and iteration speed of plain documents (goal: at least 1 GB/s),
// with decoding and encoding for comparison. Each benchmark reports its byte
// rate and "GB_per_s_vs_goal_1", that rate in GB/s (the goal is 1); the baseline is a plain
// scan over the same bytes measured in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/bson/codec.h"
#include "platform/bson/raw.h"

namespace {

// A user-like document of about 600 bytes: an id, names, numbers of every
// width, a date, a nested address and a short array.
bson::D PlainDocument(int i) {
  return bson::D{
      {"_id", bson::ObjectId::New()},
      {"name", "customer-" + std::to_string(i)},
      {"email", "customer" + std::to_string(i) + "@example.com"},
      {"age", 20 + i % 50},
      {"balance", 1234.5 + i},
      {"visits", int64_t{100000} + i},
      {"active", i % 2 == 0},
      {"created", bson::DateTime{1600000000000 + i}},
      {"address",
       bson::D{
           {"street", "1 Long Street Name"}, {"city", "Somewhere"}, {"zip", "12345"}, {"geo", bson::A{12.5, -3.25}}}},
      {"tags", bson::A{"alpha", "beta", "gamma"}},
      {"notes", std::string(300, 'x')},
  };
}

// A document of many short fields, the hardest case per byte: 24 small
// numbers and short strings, about 300 bytes.
bson::D SmallFieldsDocument(int i) {
  bson::D d;
  for (int k = 0; k < 8; ++k) {
    char key[3] = {'n', static_cast<char>('0' + k), 0};
    d.push_back({key, i + k});
    key[0] = 's';
    d.push_back({key, std::to_string(i % 1000)});
    key[0] = 'f';
    d.push_back({key, 0.5 * k});
  }
  return d;
}

// Documents laid end to end, as in a reply batch or a data file.
struct Corpus {
  std::string bytes;
  std::vector<std::string_view> docs;
  explicit Corpus(int kind) {
    for (int i = 0; i < 2000; ++i) {
      if (bson::AppendDocument(bytes, kind == 0 ? PlainDocument(i) : SmallFieldsDocument(i))) std::abort();
    }
    size_t off = 0;
    while (off < bytes.size()) {
      auto len = static_cast<size_t>(*bson::DocumentLength(std::string_view(bytes).substr(off)));
      docs.push_back(std::string_view(bytes).substr(off, len));
      off += len;
    }
  }
};

// Arg 0: mixed documents of about 600 bytes; arg 1: many small fields.
const Corpus& TheCorpus(const benchmark::State& state) {
  static const Corpus mixed(0);
  static const Corpus small(1);
  return state.range(0) == 0 ? mixed : small;
}

void Report(benchmark::State& state, size_t bytes_per_iteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_iteration));
  state.counters["GB_per_s_vs_goal_1"] = benchmark::Counter(
      static_cast<double>(state.iterations() * bytes_per_iteration) / 1e9, benchmark::Counter::kIsRate);
}

void BM_Baseline_ByteSum(benchmark::State& state) {
  const Corpus& c = TheCorpus(state);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (char ch : c.bytes) sum += static_cast<uint8_t>(ch);
    benchmark::DoNotOptimize(sum);
  }
  Report(state, c.bytes.size());
}
BENCHMARK(BM_Baseline_ByteSum)->Arg(0)->Arg(1);

void BM_Validate(benchmark::State& state) {
  const Corpus& c = TheCorpus(state);
  for (auto _ : state) {
    for (std::string_view d : c.docs) {
      base::Error err = bson::Validate(d);
      if (err) state.SkipWithError(err.Text().c_str());
    }
  }
  Report(state, c.bytes.size());
}
BENCHMARK(BM_Validate)->Arg(0)->Arg(1);

// Every element of every document, nested ones included, through the raw view.
size_t Walk(const bson::RawView& v) {
  size_t n = 0;
  for (const bson::RawElement& e : v) {
    n += e.key().size() + e.value().size();
    if (e.kind() == bson::Kind::kDocument || e.kind() == bson::Kind::kArray) {
      n += Walk(bson::RawView::FromValidated(e.value()));
    }
  }
  return n;
}

void BM_Iterate(benchmark::State& state) {
  const Corpus& c = TheCorpus(state);
  for (auto _ : state) {
    size_t n = 0;
    for (std::string_view d : c.docs) n += Walk(bson::RawView::FromValidated(d));
    benchmark::DoNotOptimize(n);
  }
  Report(state, c.bytes.size());
}
BENCHMARK(BM_Iterate)->Arg(0)->Arg(1);

void BM_ValidateAndIterate(benchmark::State& state) {
  const Corpus& c = TheCorpus(state);
  for (auto _ : state) {
    size_t n = 0;
    for (std::string_view d : c.docs) {
      auto v = bson::ParseRaw(d);
      if (!v) state.SkipWithError(v.error().Text().c_str());
      n += Walk(*v);
    }
    benchmark::DoNotOptimize(n);
  }
  Report(state, c.bytes.size());
}
BENCHMARK(BM_ValidateAndIterate)->Arg(0)->Arg(1);

void BM_LookupMissingKey(benchmark::State& state) {
  const Corpus& c = TheCorpus(state);
  for (auto _ : state) {
    size_t n = 0;
    for (std::string_view d : c.docs) {
      auto e = bson::RawView::FromValidated(d).Lookup("zzz");  // absent: a full scan
      n += e ? 1 : 0;
    }
    benchmark::DoNotOptimize(n);
  }
  Report(state, c.bytes.size());
}
BENCHMARK(BM_LookupMissingKey)->Arg(0)->Arg(1);

void BM_DecodeD(benchmark::State& state) {
  const Corpus& c = TheCorpus(state);
  for (auto _ : state) {
    for (std::string_view d : c.docs) benchmark::DoNotOptimize(bson::RawView::FromValidated(d).ToD());
  }
  Report(state, c.bytes.size());
}
BENCHMARK(BM_DecodeD)->Arg(0)->Arg(1);

void BM_Encode(benchmark::State& state) {
  std::vector<bson::D> docs;
  for (int i = 0; i < 2000; ++i) docs.push_back(PlainDocument(i));
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const bson::D& d : docs) {
      if (bson::AppendDocument(out, d)) state.SkipWithError("encoding failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, out.size());
}
BENCHMARK(BM_Encode);

}  // namespace

BENCHMARK_MAIN();

// The archive demultiplexer alone: an in-memory stream of 1 KiB documents in
// namespaces whose 16 MiB blocks interleave (as the dump writes them), each
// read on a thread of its own in 1 MiB pieces (as the restore's document
// reader asks). Reports, measured in the same run:
//   GB_per_s        stream bytes per second (goal: at least 1)
//   goal_ratio      GB_per_s / 1
//   parser_ratio    the demultiplexer's rate / the parser's alone over the
//                   same stream (what the hand-over costs on top of parsing
//                   and the checksum it cannot do without)
// Arguments: the number of namespaces read at once and the stream's size in
// MiB. In the gzip case the documents' padding is random letters, so that
// it does not compress to nothing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/gzip.h"
#include "base/io.h"
#include "common/archive/demux.h"
#include "common/archive/test_archive_writer.h"

namespace {

namespace archive = common::archive;

constexpr size_t kDocSize = 1024;
constexpr size_t kBlockBytes = size_t{16} << 20;

// Prelude and blocks of `namespaces` collections d.c0, d.c1, ..., each
// `mib / namespaces` MiB of 1 KiB documents, in blocks taken in turn.
std::string Stream(int namespaces, size_t mib, bool random_pad = false) {
  uint64_t x = 88172645463325252ULL;
  archive::testing::ArchiveWriter w;
  for (int n = 0; n < namespaces; ++n) w.Entry("d", "c" + std::to_string(n));
  w.WritePrelude();
  const size_t per_ns = (mib << 20) / static_cast<size_t>(namespaces);
  const size_t pad = kDocSize - archive::testing::Doc(0).size();
  std::vector<size_t> written(static_cast<size_t>(namespaces), 0);
  int id = 0;
  for (bool more = true; more;) {
    more = false;
    for (int n = 0; n < namespaces; ++n) {
      size_t& done = written[static_cast<size_t>(n)];
      if (done >= per_ns) continue;
      std::vector<std::string> docs;
      for (size_t b = 0; b < kBlockBytes && done < per_ns; b += kDocSize, done += kDocSize) {
        docs.push_back(archive::testing::Doc(id++, pad));
        // The padding ends right before the string's and the document's
        // closing zeros.
        for (size_t i = docs.back().size() - 2 - pad; random_pad && i < docs.back().size() - 2; ++i) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          docs.back()[i] = static_cast<char>('a' + x % 26);
        }
      }
      w.Data("d", "c" + std::to_string(n), docs);
      more = true;
    }
  }
  for (int n = 0; n < namespaces; ++n) w.End("d", "c" + std::to_string(n));
  return w.out;
}

// Reads a string without copying it first.
class ViewReader : public base::Reader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  base::IoResult Read(std::span<char> buf) override {
    if (data_.empty()) return {0, base::ErrEOF()};
    size_t n = std::min(buf.size(), data_.size());
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return {n, {}};
  }

 private:
  std::string_view data_;
};

// The checksum and nothing else, as the demultiplexer must at least do.
class ChecksumOnly : public archive::ParserConsumer {
 public:
  base::Error HeaderBSON(std::string_view) override { return {}; }
  base::Error BodyBSON(std::string_view doc) override {
    crc_.Update(doc);
    return {};
  }
  base::Error End() override {
    benchmark::DoNotOptimize(crc_.Sum());
    return {};
  }

 private:
  archive::Crc64 crc_;
};

double ParserSeconds(const std::string& stream) {
  auto start = std::chrono::steady_clock::now();
  ViewReader in(stream);
  archive::Prelude prelude;
  if (prelude.Read(in)) std::abort();
  archive::Parser parser(in);
  ChecksumOnly consumer;
  if (parser.ReadAllBlocks(consumer)) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The stream as the archive file holds it: plain, or gzip-compressed.
std::shared_ptr<base::Reader> Input(const std::string& stream, bool gzip) {
  if (!gzip) return std::make_shared<ViewReader>(stream);
  struct GunzipReader : base::Reader {
    explicit GunzipReader(const std::string& gz) : file(gz), reader(file) {}
    base::IoResult Read(std::span<char> buf) override { return reader.Read(buf); }
    ViewReader file;
    base::GzipReader reader;
  };
  return std::make_shared<GunzipReader>(stream);
}

// Decompression alone, in the chunks a command-line gunzip writes.
double GunzipSeconds(const std::string& gz) {
  auto start = std::chrono::steady_clock::now();
  auto in = Input(gz, true);
  std::vector<char> buf(1 << 16);
  while (!in->Read(buf).err) {
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One pass of the demultiplexer with a reader thread per namespace; false
// when the stream failed.
bool DemuxPass(const std::string& stream, int namespaces, bool gzip = false) {
  auto in = Input(stream, gzip);
  auto prelude = std::make_shared<archive::Prelude>();
  if (prelude->Read(*in)) return false;
  auto demux = std::make_shared<archive::Demultiplexer>(in, prelude);
  std::vector<std::shared_ptr<common::intents::Intent>> intents;
  for (int n = 0; n < namespaces; ++n) {
    auto intent = std::make_shared<common::intents::Intent>();
    intent->DB = "d";
    intent->C = "c" + std::to_string(n);
    auto receiver = std::make_shared<archive::RegularCollectionReceiver>(intent, demux);
    intent->BSONFile = receiver;
    base::IgnoreError(receiver->Open(), "a receiver's Open only registers it");
    intents.push_back(intent);
  }
  std::vector<std::thread> readers;
  for (const auto& intent : intents) {
    readers.emplace_back([file = intent->BSONFile] {
      std::vector<char> buf(1 << 20);
      while (!file->Read(buf).err) {
      }
    });
  }
  base::Error err = demux->Run();
  for (auto& t : readers) t.join();
  return !err;
}

// Demultiplexer and parser passes alternate, and each rate is the best of
// its passes: on a shared machine the slowest passes measure the neighbours.
void BM_DemuxToReaders(benchmark::State& state) {
  const int namespaces = static_cast<int>(state.range(0));
  const std::string stream = Stream(namespaces, static_cast<size_t>(state.range(1)));
  double best = 1e300, best_parser = 1e300;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!DemuxPass(stream, namespaces)) {
      state.SkipWithError("the stream failed");
      return;
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    best_parser = std::min(best_parser, ParserSeconds(stream));
  }
  const double bytes = static_cast<double>(stream.size());
  const double rate = bytes / best;
  const double parser_rate = bytes / best_parser;
  state.counters["GB_per_s"] = rate / 1e9;
  state.counters["goal_ratio"] = rate / 1e9;
  state.counters["parser_GB_per_s"] = parser_rate / 1e9;
  state.counters["parser_ratio"] = rate / parser_rate;
  state.counters["docs_per_s"] = bytes / kDocSize / best;
}
BENCHMARK(BM_DemuxToReaders)
    ->Args({1, 256})
    ->Args({4, 256})
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same over a gzip-compressed stream, against decompression alone:
//   gunzip_ratio   the demultiplexer's rate / decompression's rate, both in
//                  uncompressed bytes (the restore's goal: at least 0.7 of
//                  `gzip -dc`)
void BM_GzipDemuxToReaders(benchmark::State& state) {
  const int namespaces = static_cast<int>(state.range(0));
  const std::string stream = Stream(namespaces, static_cast<size_t>(state.range(1)), true);
  base::StringWriter out;
  base::GzipWriter gz(out, 1);
  if (gz.Write(stream).err || gz.Close()) std::abort();
  const std::string compressed = out.str();
  double best = 1e300, best_gunzip = 1e300;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!DemuxPass(compressed, namespaces, true)) {
      state.SkipWithError("the stream failed");
      return;
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    best_gunzip = std::min(best_gunzip, GunzipSeconds(compressed));
  }
  const double bytes = static_cast<double>(stream.size());
  state.counters["GB_per_s"] = bytes / best / 1e9;
  state.counters["gunzip_GB_per_s"] = bytes / best_gunzip / 1e9;
  state.counters["gunzip_ratio"] = best_gunzip / best;
}
BENCHMARK(BM_GzipDemuxToReaders)->Args({4, 256})->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

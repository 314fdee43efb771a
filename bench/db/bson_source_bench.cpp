// Reading a BSON data file of 1 KiB documents through BSONSource, against
// reading the same file in 16 MiB blocks. The goal: the source reads at no
// less than half the speed of the block reads ("ratio" >= 0.5).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/db/bson_source.h"

namespace {

// A whole number of documents, 2^28 / 2^10 = 262144, so the write loop in DataFile stops at
// exactly this size, the size ReportRuns takes for one iteration.
constexpr int64_t kFileBytes = int64_t{256} << 20;
constexpr int32_t kDocBytes = 1024;

// The first call writes the file and later calls only return its path, so once Finalize has
// removed the file nothing here creates it again.
const std::string& DataFile() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() / "bench_bson_source.bson").string();
    std::string doc(kDocBytes, 'a');
    // {"x": "aaa..."}: length, string element, terminator.
    auto put32 = [&](size_t at, uint32_t v) {
      // Lowest byte first, as BSON stores integers: 1024 (0x400) becomes 00 04 00 00.
      for (int i = 0; i < 4; ++i) doc[at + i] = static_cast<char>(v >> (8 * i));
    };
    put32(0, kDocBytes);
    doc[4] = 0x02;
    doc[5] = 'x';
    doc[6] = 0;
    // A BSON string's length counts its closing NUL but not the length field. The 12 other bytes
    // are document length 4, type 1, name "x" with its NUL 2, string length 4 and document
    // terminator 1, which leaves 1012: 1011 letters and the NUL.
    put32(7, kDocBytes - 12);
    doc[kDocBytes - 2] = 0;
    doc[kDocBytes - 1] = 0;
    std::FILE* f = std::fopen(p.c_str(), "wb");
    for (int64_t n = 0; n < kFileBytes; n += kDocBytes) std::fwrite(doc.data(), 1, doc.size(), f);
    std::fclose(f);
    return p;
  }();
  return path;
}

std::unique_ptr<base::File> OpenFile() { return std::move(*base::File::Open(DataFile())); }

void BM_ReadIn16MiBBlocks(benchmark::State& state) {
  auto block = std::make_unique_for_overwrite<char[]>(common::db::kMaxBSONSize);
  int64_t total = 0;
  for (auto _ : state) {
    auto f = OpenFile();
    for (;;) {
      base::IoResult r = f->Read(std::span<char>(block.get(), common::db::kMaxBSONSize));
      // Counted before the error check, so that bytes arriving together with the final error are
      // included.
      total += static_cast<int64_t>(r.n);
      if (r.err) break;
    }
    benchmark::DoNotOptimize(block[0]);
  }
  state.SetBytesProcessed(total);
}

void BM_BSONSource1KiBDocs(benchmark::State& state) {
  int64_t total = 0;
  for (auto _ : state) {
    auto src = common::db::OpenBSONSource(OpenFile());
    while (auto doc = src->LoadNext()) {
      total += static_cast<int64_t>(doc->size());
      benchmark::DoNotOptimize(doc->data());
    }
    // The loop ends on an empty result, which alone does not tell the end of the file from a
    // failure.
    if (src->Err()) state.SkipWithError(src->Err().Text().c_str());
  }
  state.SetBytesProcessed(total);
}

}  // namespace

// Run both, then print the ratio of their throughputs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      double seconds = run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(run.time_unit);
      double rate = static_cast<double>(kFileBytes) / seconds;
      // Runs are told apart by name: any benchmark without "Blocks" in its name sets the source
      // rate, and the last one reported wins.
      if (run.benchmark_name().find("Blocks") != std::string::npos) block_rate_ = rate;
      else source_rate_ = rate;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // A rate stays 0 when its benchmark was filtered out, and then no ratio is printed.
    if (block_rate_ > 0 && source_rate_ > 0) {
      std::printf("ratio (BSONSource / 16 MiB blocks): %.2f (goal: >= 0.50)\n", source_rate_ / block_rate_);
    }
    std::remove(DataFile().c_str());
  }

 private:
  double block_rate_ = 0, source_rate_ = 0;
};

BENCHMARK(BM_ReadIn16MiBBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BSONSource1KiBDocs)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Creates the file up front, so that writing it is not timed as part of the first benchmark.
  DataFile();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

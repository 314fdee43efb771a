// Insert throughput of 1 KiB documents to the stand-in server over loopback,
// as a ratio of the raw throughput of a loopback socket measured in the same
// run (goal: at least 0.8): documents copied into the bulk one by one,
// documents sent from the caller's buffer as they lie, and the restore's
// way: batches of 1000 documents from the caller's buffer, each waited for
// (Run) or pipelined (Send: the next batch goes out before the previous
// reply is read), with the pipelined/waited ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "platform/bson/codec.h"
#include "platform/driver/driver.h"
#include "platform/net/net.h"
#include "testserver/harness.h"

namespace {

constexpr size_t kDocSize = 1024;
constexpr size_t kBatchBytes = 16 * 1024 * 1024;
constexpr size_t kDocs = kBatchBytes / kDocSize;

std::vector<std::string> MakeDocs() {
  std::vector<std::string> docs;
  for (size_t i = 0; i < kDocs; ++i) {
    bson::D d{{"_id", static_cast<int64_t>(i)}, {"pad", std::string()}};
    size_t base = bson::Marshal(d)->size();
    d[1].value = std::string(kDocSize - base, 'x');
    docs.push_back(*bson::Marshal(d));
  }
  return docs;
}

// The baseline: 16 MiB written to a socket whose peer reads it all and then
// answers with one byte.
void BM_RawLoopback(benchmark::State& state) {
  auto l = platform::net::Listener::Listen("127.0.0.1", 0);
  if (!l) {
    state.SkipWithError(l.error().Text().c_str());
    return;
  }
  std::thread sink([&] {
    auto c = (*l)->Accept();
    if (!c) return;
    std::string buf(1 << 20, '\0');
    for (;;) {
      size_t got = 0;
      while (got < kBatchBytes) {
        auto r = (*c)->Read(std::span<char>(buf.data(), std::min(buf.size(), kBatchBytes - got)));
        if (r.err) return;
        got += r.n;
      }
      if ((*c)->Write("k").err) return;
    }
  });
  auto c = platform::net::Conn::Dial("127.0.0.1", (*l)->Port(), std::chrono::seconds(3));
  if (!c) {
    state.SkipWithError(c.error().Text().c_str());
    (*l)->Close();
    sink.join();
    return;
  }
  std::string payload(kBatchBytes, 'x');
  char ack;
  for (auto _ : state) {
    if ((*c)->Write(payload).err || base::ReadFull(**c, std::span<char>(&ack, 1)).err) {
      state.SkipWithError("loopback write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatchBytes));
  base::IgnoreError((*c)->Close(), "the bytes were measured already; the close only ends the peer's read loop");
  sink.join();
}

// 16 MiB of 1 KiB documents per bulk insert, acknowledged, over MSG.
void BM_Insert1KiBDocs(benchmark::State& state) {
  auto server = testserver::Process::Start({"--sink"});
  if (!server) {
    state.SkipWithError(server.error().Text().c_str());
    return;
  }
  auto s = driver::Dial({.addrs = {server->Address()}, .timeout = std::chrono::seconds(3)});
  if (!s) {
    state.SkipWithError(s.error().Text().c_str());
    return;
  }
  static const std::vector<std::string> docs = MakeDocs();
  driver::Collection c = s->C("bench", "docs");
  for (auto _ : state) {
    driver::Bulk b = c.NewBulk();
    for (const auto& d : docs) b.Insert(d);
    if (auto err = b.Run()) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatchBytes));
}

// The same documents lying back to back in one buffer, sent from there
// without a copy, as the restore's batches are.
void BM_InsertBorrowed1KiBDocs(benchmark::State& state) {
  auto server = testserver::Process::Start({"--sink"});
  if (!server) {
    state.SkipWithError(server.error().Text().c_str());
    return;
  }
  auto s = driver::Dial({.addrs = {server->Address()}, .timeout = std::chrono::seconds(3)});
  if (!s) {
    state.SkipWithError(s.error().Text().c_str());
    return;
  }
  static const std::string batch = [] {
    std::string all;
    for (const auto& d : MakeDocs()) all += d;
    return all;
  }();
  driver::Collection c = s->C("bench", "docs");
  for (auto _ : state) {
    driver::Bulk b = c.NewBulk();
    b.InsertBorrowed(batch);
    if (auto err = b.Run()) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatchBytes));
}

// The documents in batches of 1000 (the restore's batches), one bulk insert
// each: pipelined, the next batch is written while the server works on the
// previous one.
// With `stored`, the server keeps the documents (the collection is dropped
// between iterations, untimed), so that it works on each batch as a real one
// does, and the pipelined batches overlap that work.
void InsertBatches(benchmark::State& state, bool pipelined, bool stored) {
  auto server = stored ? testserver::Process::Start({}) : testserver::Process::Start({"--sink"});
  if (!server) {
    state.SkipWithError(server.error().Text().c_str());
    return;
  }
  auto s = driver::Dial({.addrs = {server->Address()}, .timeout = std::chrono::seconds(3)});
  if (!s) {
    state.SkipWithError(s.error().Text().c_str());
    return;
  }
  constexpr size_t kPerBatch = 1000;
  static const std::vector<std::string> batches = [] {
    std::vector<std::string> out;
    auto docs = MakeDocs();
    for (size_t i = 0; i < docs.size(); i += kPerBatch) {
      std::string b;
      for (size_t j = i; j < std::min(docs.size(), i + kPerBatch); ++j) b += docs[j];
      out.push_back(std::move(b));
    }
    return out;
  }();
  driver::Bulk b = s->C("bench", "docs").NewBulk();
  b.Unordered();
  for (auto _ : state) {
    if (stored) {
      state.PauseTiming();
      base::IgnoreError(s->C("bench", "docs").DropCollection(), "a first drop finds no collection");
      state.ResumeTiming();
    }
    base::Error err;
    for (const auto& batch : batches) {
      b.InsertBorrowed(batch);
      err = pipelined ? b.Send() : b.Run();
      if (err) break;
    }
    if (!err) err = b.Flush();
    if (err) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatchBytes));
}

void BM_InsertBatchesWaited(benchmark::State& state) { InsertBatches(state, false, false); }
void BM_InsertBatchesPipelined(benchmark::State& state) { InsertBatches(state, true, false); }
void BM_InsertBatchesStoredWaited(benchmark::State& state) { InsertBatches(state, false, true); }
void BM_InsertBatchesStoredPipelined(benchmark::State& state) { InsertBatches(state, true, true); }

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      double seconds = run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(run.time_unit);
      double rate = static_cast<double>(kBatchBytes) / seconds;
      if (run.benchmark_name().find("RawLoopback") != std::string::npos) raw_rate_ = rate;
      else inserts_.emplace_back(run.benchmark_name(), rate);
      if (run.benchmark_name().find("InsertBatchesWaited") != std::string::npos) waited_rate_ = rate;
      if (run.benchmark_name().find("InsertBatchesPipelined") != std::string::npos) pipelined_rate_ = rate;
      if (run.benchmark_name().find("InsertBatchesStoredWaited") != std::string::npos) stored_waited_rate_ = rate;
      if (run.benchmark_name().find("InsertBatchesStoredPipelined") != std::string::npos) {
        stored_pipelined_rate_ = rate;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (waited_rate_ > 0 && pipelined_rate_ > 0) {
      std::printf("ratio pipelined / waited batches: %.2f\n", pipelined_rate_ / waited_rate_);
    }
    if (stored_waited_rate_ > 0 && stored_pipelined_rate_ > 0) {
      std::printf("ratio pipelined / waited batches, stored: %.2f\n", stored_pipelined_rate_ / stored_waited_rate_);
    }
    if (raw_rate_ <= 0) return;
    for (const auto& [name, rate] : inserts_) {
      std::printf("ratio %s / raw loopback: %.2f (goal: >= 0.80)\n", name.c_str(), rate / raw_rate_);
    }
  }

 private:
  double raw_rate_ = 0;
  double waited_rate_ = 0;
  double pipelined_rate_ = 0;
  double stored_waited_rate_ = 0;
  double stored_pipelined_rate_ = 0;
  std::vector<std::pair<std::string, double>> inserts_;
};

}  // namespace

BENCHMARK(BM_RawLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();
// Long enough that first-touch page faults of the first batches do not dominate.
BENCHMARK(BM_Insert1KiBDocs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_InsertBorrowed1KiBDocs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_InsertBatchesWaited)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_InsertBatchesPipelined)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_InsertBatchesStoredWaited)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_InsertBatchesStoredPipelined)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

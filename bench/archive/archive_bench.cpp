// Checksum speed of the archive's CRC-64, against two baselines measured in
// the same run: reading the same bytes (a plain sum of 64-bit words, the
// memory bound) and the one-byte-per-step table form. The goal is at least
// 1 GB/s; the "bytes_per_second" column shows it.
//
// Also the demultiplexer's hand-over of documents to a reading thread,
// against the parser alone over the same stream (the cost of the hand-shake).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/archive/crc64.h"
#include "common/archive/demux.h"
#include "common/archive/test_archive_writer.h"

namespace {

std::string Data(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

std::array<uint64_t, 256> ByteTable() {
  std::array<uint64_t, 256> t{};
  for (uint64_t b = 0; b < 256; ++b) {
    uint64_t c = b;
    for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0xC96C5795D7870F42ULL : c >> 1;
    t[b] = c;
  }
  return t;
}

void BM_Crc64(benchmark::State& state) {
  const std::string data = Data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(common::archive::Crc64Update(0, data.data(), data.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc64)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20);

void BM_BaselineByteTable(benchmark::State& state) {
  const std::string data = Data(static_cast<size_t>(state.range(0)));
  static const auto table = ByteTable();
  for (auto _ : state) {
    uint64_t c = ~uint64_t{0};
    for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    benchmark::DoNotOptimize(~c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BaselineByteTable)->Arg(1 << 20);

void BM_BaselineMemoryRead(benchmark::State& state) {
  const std::string data = Data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    uint64_t sum = 0;
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, data.data() + i, 8);
      sum += w;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BaselineMemoryRead)->Arg(1 << 20);

// One namespace of n documents of the given size, prelude included.
std::string Stream(int n, size_t doc_size) {
  common::archive::testing::ArchiveWriter w;
  w.Entry("d", "c").WritePrelude();
  std::vector<std::string> docs;
  const size_t pad = doc_size - common::archive::testing::Doc(0).size();
  for (int i = 0; i < n; ++i) docs.push_back(common::archive::testing::Doc(i, pad));
  w.Data("d", "c", docs).End("d", "c");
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

class NullConsumer : public common::archive::ParserConsumer {
 public:
  base::Error HeaderBSON(std::string_view) override { return {}; }
  base::Error BodyBSON(std::string_view doc) override {
    benchmark::DoNotOptimize(doc.data());
    return {};
  }
  base::Error End() override { return {}; }
};

void BM_BaselineParserOnly(benchmark::State& state) {
  const std::string stream = Stream(2000, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    ViewReader in(stream);
    common::archive::Prelude prelude;
    (void)prelude.Read(in);
    common::archive::Parser parser(in);
    NullConsumer consumer;
    if (parser.ReadAllBlocks(consumer)) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_BaselineParserOnly)->Arg(1 << 10)->Arg(64 << 10);

// Held as strings: g++ 12 at -O3 warns falsely (-Wrestrict) on assigning
// short literals here.
const std::string kDb = "d", kColl = "c";

void BM_DemuxToReader(benchmark::State& state) {
  const std::string stream = Stream(2000, static_cast<size_t>(state.range(0)));
  std::vector<char> lent(16 << 20);
  std::vector<char> doc(16 << 20);
  for (auto _ : state) {
    auto in = std::make_shared<ViewReader>(stream);
    auto prelude = std::make_shared<common::archive::Prelude>();
    (void)prelude->Read(*in);
    auto demux = std::make_shared<common::archive::Demultiplexer>(in, prelude);
    auto intent = std::make_shared<common::intents::Intent>();
    intent->DB = kDb;
    intent->C = kColl;
    auto receiver = std::make_shared<common::archive::RegularCollectionReceiver>(intent, demux);
    (void)receiver->Open();
    receiver->TakeIOBuffer(lent);
    std::thread run([&] { (void)demux->Run(); });
    // Length first, then the rest, as the restore's document reader does.
    for (;;) {
      if (base::ReadFull(*receiver, std::span<char>(doc.data(), 4)).err) break;
      int32_t size;
      std::memcpy(&size, doc.data(), 4);
      if (base::ReadFull(*receiver, std::span<char>(doc.data() + 4, static_cast<size_t>(size) - 4)).err) break;
    }
    run.join();
    if (demux->Failure()) state.SkipWithError("demux failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
  state.counters["docs_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 2000, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DemuxToReader)->Arg(1 << 10)->Arg(64 << 10)->UseRealTime();

// The floor of the hand-over: three rendezvous between two threads per
// document (length, buffer, count), with nothing else done.
void BM_BaselineThreeRendezvous(benchmark::State& state) {
  base::Chan<int64_t> len(0);
  base::Chan<std::span<char>> buf(0);
  char byte;
  std::thread peer([&] {
    while (auto n = len.Recv()) {
      buf.Send(std::span<char>(&byte, 1));
      len.Recv();
    }
  });
  for (auto _ : state) {
    len.Send(1);
    buf.Recv();
    len.Send(1);
  }
  len.Close();
  peer.join();
  state.counters["docs_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BaselineThreeRendezvous)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

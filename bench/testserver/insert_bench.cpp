// Bulk inserts of 1 KiB documents into the stand-in server over loopback,
// against the loopback socket's own throughput measured in the same run.
// Goal: the server takes inserts at no less than half the raw rate (the
// "ratio_to_raw" counter, goal >= 0.5), so benchmarks of the tools measure
// the tools. Run them together: the ratio needs BM_RawLoopback's rate over
// the same number of connections (the "threads:" suffix: one client thread
// per connection, all sending at once, as the restore's insertion workers
// do).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/net/net.h"
#include "platform/wire/wire.h"
#include "testserver/bsonio.h"
#include "testserver/listener.h"
#include "testserver/server.h"

namespace {

constexpr int kDocsPerMessage = 1000;  // the tools' default batch
constexpr size_t kDocSize = 1024;

// The raw loopback rate by number of connections, summed over them.
std::mutex g_raw_mu;
std::map<int, double> g_raw_bytes_per_second;

double RawRate(int connections) {
  std::lock_guard lock(g_raw_mu);
  auto it = g_raw_bytes_per_second.find(connections);
  return it == g_raw_bytes_per_second.end() ? 0 : it->second;
}

// One insert message of kDocsPerMessage documents of kDocSize bytes, with the
// offsets of their int64 _id values so each round can use fresh ids.
struct InsertMessage {
  std::string bytes;
  std::vector<size_t> id_offsets;
};

InsertMessage MakeInsert(const std::string& coll = "c") {
  std::vector<std::string> docs;
  for (int i = 0; i < kDocsPerMessage; ++i) {
    bson::D d{{"_id", int64_t{0}}, {"n", i}, {"pad", std::string()}};
    size_t base = testserver::Encode(d).size();
    d[2].value = std::string(kDocSize - base, 'p');
    docs.push_back(testserver::Encode(d));
  }
  std::string body = testserver::Encode({{"insert", coll}, {"ordered", false}, {"$db", "bench"}});
  wire::Msg msg;
  msg.body = body;
  wire::Sequence seq;
  seq.identifier = "documents";
  for (const auto& d : docs) seq.documents.push_back(d);
  msg.sequences.push_back(seq);
  InsertMessage out;
  out.bytes = wire::Encode(1, 0, msg)->Flatten();
  // Each document's _id value sits 4 + 1 + 4 ("_id\0") bytes into it.
  size_t pos = 0;
  for (const auto& d : docs) {
    pos = out.bytes.find(d, pos);
    out.id_offsets.push_back(pos + 9);
    pos += d.size();
  }
  return out;
}

// One thread's time in its rounds, added up round by round: it leaves out
// the wait for the other threads before the first round and the pauses, so
// with several threads the sum of each one's bytes over its time is the rate
// of all of them together, measured the same way for the baseline and the
// inserts.
class RoundClock {
 public:
  template <typename F>
  auto Time(F&& round) {
    auto start = std::chrono::steady_clock::now();
    auto result = round();
    seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
  }
  double Seconds() const { return seconds_; }

 private:
  double seconds_ = 0;
};

// The loopback socket's own rate for the same exchange: the client writes a
// message of the insert's size and waits for a small answer, the peer reads
// the whole message and answers. Sets the baseline the inserts are held to.
// Each thread has its own connection; their rates add up.
void BM_RawLoopback(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_raw_mu);
    g_raw_bytes_per_second[state.threads()] = 0;
  }
  size_t size = MakeInsert().bytes.size();
  auto l = platform::net::Listener::Listen("127.0.0.1", 0);
  std::unique_ptr<platform::net::Conn> peer;
  std::thread accept([&] { peer = std::move(*(*l)->Accept()); });
  auto client = platform::net::Conn::Dial("127.0.0.1", (*l)->Port(), std::chrono::seconds(5));
  accept.join();
  std::thread echo([&] {
    std::vector<char> buf(size);
    std::string answer(64, 'a');
    while (!base::ReadFull(*peer, buf).err) {
      if (peer->Write(answer).err) break;
    }
  });
  std::string payload(size, 'x');
  std::vector<char> answer(64);
  RoundClock clock;
  for (auto _ : state) {
    clock.Time([&] {
      (void)(*client)->Write(payload);
      return !base::ReadFull(**client, answer).err;
    });
  }
  double seconds = clock.Seconds();
  base::IgnoreError((*client)->Close(), "the bytes were measured already; the close only ends the peer's read loop");
  echo.join();
  double bytes = static_cast<double>(state.iterations()) * static_cast<double>(size);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  std::lock_guard lock(g_raw_mu);
  if (seconds > 0) g_raw_bytes_per_second[state.threads()] += bytes / seconds;
}

// The server and listener the threads of one insert benchmark share: thread
// 0 starts them before the timed loop (which every thread enters together)
// and stops them after.
struct Shared {
  std::unique_ptr<testserver::Server> server;
  std::unique_ptr<testserver::Listener> listener;
};
Shared g_shared;

void RunInserts(benchmark::State& state, bool sink) {
  if (state.thread_index() == 0) {
    testserver::Options opts;
    opts.sink = sink;
    g_shared.server = std::make_unique<testserver::Server>(opts);
    g_shared.listener = std::move(*testserver::Listener::Start(*g_shared.server, "127.0.0.1", 0));
  }
  // Thread 0's setup is done before any thread's first round; the
  // connection is made on the first one.
  std::unique_ptr<platform::net::Conn> conn;
  // Each thread writes its own collection, so stored inserts never collide
  // on _id and a thread's drop empties only its own.
  const std::string coll = "c" + std::to_string(state.thread_index());
  InsertMessage msg = MakeInsert(coll);
  int64_t next_id = 0;
  auto insert = [&] {
    if (!conn) {
      auto c = platform::net::Conn::Dial("127.0.0.1", g_shared.listener->Port(), std::chrono::seconds(5));
      if (!c) return false;
      conn = std::move(*c);
    }
    for (size_t off : msg.id_offsets) {
      int64_t id = next_id++;
      std::memcpy(msg.bytes.data() + off, &id, 8);
    }
    (void)conn->Write(msg.bytes);
    return wire::ReadMessage(*conn).has_value();
  };
  auto drop = [&] {
    testserver::Session s;
    bson::D cmd{{"drop", coll}};
    g_shared.server->RunCommand(s, "bench", cmd);
  };
  // Memory is bounded by starting over with an empty collection every
  // kRoundsPerFill rounds; one fill beforehand warms the allocator, since
  // first-touching fresh pages costs more than the server's work on some
  // machines and says nothing about the server.
  constexpr int64_t kRoundsPerFill = 10;
  if (!sink && state.threads() == 1) {
    for (int64_t i = 0; i < kRoundsPerFill; ++i) insert();
    drop();
  }
  int64_t rounds = 0;
  RoundClock clock;
  for (auto _ : state) {
    if (!clock.Time(insert)) {
      state.SkipWithError("no reply");
      break;
    }
    if (!sink && ++rounds % kRoundsPerFill == 0) {
      state.PauseTiming();
      drop();
      state.ResumeTiming();
    }
  }
  double bytes = static_cast<double>(state.iterations()) * static_cast<double>(msg.bytes.size());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["docs_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kDocsPerMessage, benchmark::Counter::kIsRate);
  // Counters add up over the threads: the raw rate is shown once, and each
  // thread adds its own rate's share of it.
  const double raw = RawRate(state.threads());
  state.counters["raw_bytes_per_second"] = state.thread_index() == 0 ? raw : 0;
  if (raw > 0 && clock.Seconds() > 0) state.counters["ratio_to_raw"] = bytes / clock.Seconds() / raw;
  if (conn) base::IgnoreError(conn->Close(), "the rounds were measured already; closing only ends the server's read");
  if (state.thread_index() == 0) {
    // The other threads' connections may still be open: the listener's stop
    // shuts them.
    g_shared.listener.reset();
    g_shared.server.reset();
  }
}

// The server's own work on one insert message, without the socket: what the
// stored inserts cost on top of the loopback transfer.
void BM_InsertStoredNoSocket(benchmark::State& state) {
  testserver::Server server(testserver::Options{});
  testserver::Session session;
  InsertMessage msg = MakeInsert();
  auto parsed = wire::Parse(msg.bytes);
  auto& m = std::get<wire::Msg>(parsed->body);
  std::vector<std::string_view> docs = m.sequences[0].documents;
  std::vector<testserver::Server::Sequence> seqs{{"documents", &docs, nullptr}};
  int64_t next_id = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    for (size_t off : msg.id_offsets) {
      int64_t id = next_id++;
      std::memcpy(msg.bytes.data() + off, &id, 8);
    }
    bson::D cmd{{"insert", "c"}, {"ordered", false}};
    benchmark::DoNotOptimize(server.RunCommand(session, "bench", cmd, seqs));
    if (++rounds % 10 == 0) {
      state.PauseTiming();
      bson::D drop{{"drop", "c"}};
      server.RunCommand(session, "bench", drop);
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.bytes.size()));
}

void BM_InsertStored(benchmark::State& state) { RunInserts(state, false); }
void BM_InsertSink(benchmark::State& state) { RunInserts(state, true); }

// The baselines run first: the insert benchmarks divide by their rates.
BENCHMARK(BM_RawLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_InsertStored)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_InsertSink)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_InsertStoredNoSocket)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Keep freed memory in the process, as a long-running server's allocator
  // does once warm: the benchmark measures the server's own work, not the
  // first touch of fresh pages.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

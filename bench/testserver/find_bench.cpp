// Reads of whole collections of 1 KiB documents from the stand-in server
// through find and getMore over loopback (default batch sizes, as a dump
// reads), against the loopback socket's own throughput for replies of the
// same size measured in the same run. Goal: the server's side is not what
// limits a dump (the "ratio_to_raw" counter, goal >= 0.8). Run them
// together: the ratio needs BM_RawLoopbackReplies' rate.
//
// The collections hold 1 GiB in all (four of 256 MiB); --benchmark_filter
// picks one benchmark, the baseline must run first.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/net/net.h"
#include "platform/wire/wire.h"
#include "testserver/bsonio.h"
#include "testserver/listener.h"
#include "testserver/server.h"

namespace {

constexpr size_t kDocSize = 1024;
constexpr int64_t kCollections = 4;
constexpr int64_t kDocsPerCollection = (int64_t{1} << 30) / static_cast<int64_t>(kDocSize) / kCollections;
constexpr size_t kReplySize = 16 * 1024 * 1024;  // a full getMore batch

double g_raw_bytes_per_second = 0;

std::string CollName(int64_t i) {
  std::string name = "c";
  name += std::to_string(i);
  return name;
}

// Reads one whole message into buf (reused), returning its length, or 0 at
// the end of the stream.
size_t ReadMessage(platform::net::Conn& conn, std::vector<char>& buf) {
  char header[wire::kHeaderSize];
  if (base::ReadFull(conn, std::span<char>(header, sizeof header)).err) return 0;
  int32_t len;
  std::memcpy(&len, header, 4);
  if (len < wire::kHeaderSize) return 0;
  size_t body = static_cast<size_t>(len) - wire::kHeaderSize;
  if (buf.size() < body) buf.resize(body);
  if (base::ReadFull(conn, std::span<char>(buf.data(), body)).err) return 0;
  return static_cast<size_t>(len);
}

// The loopback socket's rate for the same exchange: a small request, then a
// reply of a full batch's size, read whole by the client.
void BM_RawLoopbackReplies(benchmark::State& state) {
  auto l = platform::net::Listener::Listen("127.0.0.1", 0);
  std::unique_ptr<platform::net::Conn> peer;
  std::thread accept([&] { peer = std::move(*(*l)->Accept()); });
  auto client = platform::net::Conn::Dial("127.0.0.1", (*l)->Port(), std::chrono::seconds(5));
  accept.join();
  std::thread server([&] {
    std::string reply(kReplySize, 'r');
    int32_t len = static_cast<int32_t>(kReplySize);
    std::memcpy(reply.data(), &len, 4);
    std::vector<char> request(64);
    while (!base::ReadFull(*peer, request).err) {
      if (peer->Write(reply).err) break;
    }
  });
  std::string request(64, 'q');
  std::vector<char> buf;
  // A few exchanges first: the first ones pay for growing the socket's
  // buffers and touching the client's.
  for (int i = 0; i < 4; ++i) {
    (void)(*client)->Write(request);
    ReadMessage(**client, buf);
  }
  double bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    (void)(*client)->Write(request);
    bytes += static_cast<double>(ReadMessage(**client, buf));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  base::IgnoreError((*client)->Close(), "the bytes were measured already; the close only ends the peer's read loop");
  server.join();
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  g_raw_bytes_per_second = bytes / seconds;
}

testserver::Server& LoadedServer() {
  static testserver::Server* server = [] {
    auto* s = new testserver::Server(testserver::Options{});
    testserver::Session session;
    std::vector<std::string> docs;
    for (int64_t c = 0; c < kCollections; ++c) {
      for (int64_t i = 0; i < kDocsPerCollection; i += 1000) {
        docs.clear();
        for (int64_t j = i; j < i + 1000 && j < kDocsPerCollection; ++j) {
          bson::D d{{"_id", j}, {"n", static_cast<int32_t>(j % 1000)}, {"pad", std::string()}};
          size_t base = testserver::Encode(d).size();
          d[2].value = std::string(kDocSize - base, static_cast<char>('a' + j % 26));
          docs.push_back(testserver::Encode(d));
        }
        std::vector<std::string_view> views(docs.begin(), docs.end());
        std::vector<testserver::Server::Sequence> seqs{{"documents", &views, nullptr}};
        bson::D cmd{{"insert", CollName(c)}, {"ordered", false}};
        s->RunCommand(session, "bench", cmd, seqs);
      }
    }
    return s;
  }();
  return *server;
}

std::string CommandMessage(int32_t id, bson::D cmd) {
  std::string body = testserver::Encode(cmd);
  wire::Msg msg;
  msg.body = body;
  return wire::Encode(id, 0, msg)->Flatten();
}

// A collection read as a dump reads it: find with the snapshot flag, then
// getMore until the cursor is exhausted; each reply is read whole.
void BM_FindGetMore(benchmark::State& state) {
  testserver::Server& server = LoadedServer();
  auto listener = testserver::Listener::Start(server, "127.0.0.1", 0);
  auto conn = platform::net::Conn::Dial("127.0.0.1", (*listener)->Port(), std::chrono::seconds(5));
  std::vector<char> buf;
  double bytes = 0;
  int64_t docs = 0;
  int64_t round = 0;
  for (auto _ : state) {
    std::string coll = CollName(round++ % kCollections);
    (void)(*conn)->Write(
        CommandMessage(1, {{"find", coll}, {"filter", bson::D{}}, {"snapshot", true}, {"$db", "bench"}}));
    size_t n = ReadMessage(**conn, buf);
    bytes += static_cast<double>(n);
    // The first batch's reply: MSG flags, section kind, then the body.
    auto reply = testserver::Decode(std::string_view(buf.data() + 5, n - wire::kHeaderSize - 5));
    if (!reply) {
      state.SkipWithError("bad reply");
      break;
    }
    const bson::D& cursor = *bson::Lookup(*reply, "cursor")->Get<bson::D>();
    int64_t id = *bson::Lookup(cursor, "id")->Get<int64_t>();
    docs += static_cast<int64_t>(bson::Lookup(cursor, "firstBatch")->Get<bson::A>()->size());
    std::string more = CommandMessage(2, {{"getMore", id}, {"collection", coll}, {"$db", "bench"}});
    while (true) {
      (void)(*conn)->Write(more);
      n = ReadMessage(**conn, buf);
      if (n == 0) {
        state.SkipWithError("connection closed");
        break;
      }
      bytes += static_cast<double>(n);
      // The cursor id sits at a fixed place: {cursor: {id: <int64>, ...
      // (after the body's length, the "cursor" element's header and the
      // sub-document's length, then "\x12id\0").
      int64_t next;
      std::memcpy(&next, buf.data() + 5 + 4 + 8 + 4 + 4, 8);
      if (next == 0) break;
    }
    docs += kDocsPerCollection - 101;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["docs_per_second"] = benchmark::Counter(static_cast<double>(docs), benchmark::Counter::kIsRate);
  state.counters["raw_bytes_per_second"] = g_raw_bytes_per_second;
  if (g_raw_bytes_per_second > 0) {
    state.counters["ratio_to_raw"] = benchmark::Counter(bytes / g_raw_bytes_per_second, benchmark::Counter::kIsRate);
  }
}

// The server's own work on one full getMore batch, without the socket: the
// command and the reply's pieces, as a connection writes them.
void BM_GetMoreNoSocket(benchmark::State& state) {
  testserver::Server& server = LoadedServer();
  testserver::Session session;
  session.borrow_batches = true;
  std::string scratch;
  std::vector<std::string_view> pieces;
  int64_t id = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    if (id == 0) {
      state.PauseTiming();
      bson::D find{{"find", "c0"}, {"filter", bson::D{}}};
      server.RunCommand(session, "bench", find);
      id = session.cursor_batch->id;
      state.ResumeTiming();
    }
    bson::D more{{"getMore", id}, {"collection", "c0"}};
    benchmark::DoNotOptimize(server.RunCommand(session, "bench", more));
    pieces.clear();
    bytes += static_cast<int64_t>(testserver::AppendCursorReply(*session.cursor_batch, scratch, pieces));
    benchmark::DoNotOptimize(pieces.data());
    id = session.cursor_batch->id;
  }
  state.SetBytesProcessed(bytes);
}

BENCHMARK(BM_RawLoopbackReplies)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_FindGetMore)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_GetMoreNoSocket)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Keep freed memory in the process, as a long-running server's allocator
  // does once warm.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Many clients at once against one server: every write lands exactly once and
// the server's state stays consistent (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testserver/test_client.h"
#include "testserver/values.h"

namespace testserver {
namespace {

using testing::Batch;
using testing::Client;
using testing::CursorId;
using testing::Get;
using testing::InProcess;
using testing::Ok;

TEST(Concurrency, ManyClientsWriteAndReadConsistently) {
  InProcess p(Options{.repl_set = "rs0"});
  constexpr int kThreads = 8;
  constexpr int kDocs = 100;
  std::atomic<int> shared_wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Client c(p.port);
      std::string own = "own" + std::to_string(t);
      ASSERT_TRUE(Ok(c.Command("d", {{"create", own}})));
      for (int i = 0; i < kDocs; ++i) {
        bson::D r = c.Command("d", {{"insert", "c"}, {"documents", bson::A{bson::D{{"_id", t * 1000 + i}, {"t", t}}}}});
        ASSERT_TRUE(Ok(r));
        c.Command("d", {{"insert", own}, {"documents", bson::A{bson::D{{"i", i}}}}});
        if (i % 10 == 0) {
          // Read while others write: a cursor over the shared collection.
          r = c.Command("d", {{"find", "c"}, {"batchSize", 7}});
          int64_t id = CursorId(r);
          while (id > 0) {
            r = c.Command("d", {{"getMore", id}, {"collection", "c"}, {"batchSize", 50}});
            ASSERT_TRUE(Ok(r));
            id = CursorId(r);
          }
        }
      }
      // Everyone tries the same _id; exactly one wins.
      bson::D r = c.Command("d", {{"insert", "c"}, {"documents", bson::A{bson::D{{"_id", "shared"}}}}});
      if (Get(r, "writeErrors") == nullptr) ++shared_wins;
      ASSERT_TRUE(Ok(c.Command("d", {{"drop", own}})));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared_wins.load(), 1);
  Client c(p.port);
  EXPECT_EQ(*Get(c.Command("d", {{"count", "c"}}), "n"), bson::Value(kThreads * kDocs + 1));
  bson::D list = c.Command("d", {{"listCollections", 1}, {"cursor", bson::D{}}});
  EXPECT_EQ(Batch(list).size(), 1u);
  // One oplog insert per document that landed, in the shared collection.
  EXPECT_EQ(*Get(c.Command("local", {{"count", "oplog.rs"}, {"query", bson::D{{"ns", "d.c"}}}}), "n"),
            bson::Value(kThreads * kDocs + 1));
}

// Documents inserted as a sequence stay where their connection read them,
// while it goes on reading later messages: readers on other connections see
// them whole.
TEST(Concurrency, KeptDocumentsAreReadWhileTheirConnectionReadsOn) {
  InProcess p;
  constexpr int kWriters = 2;
  constexpr int kBatches = 40;
  constexpr int kPerBatch = 20;
  auto pad_of = [](int id) { return std::string(2000 + id % 100, static_cast<char>('a' + id % 26)); };
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      Client c(p.port);
      for (int b = 0; b < kBatches; ++b) {
        std::vector<std::string> docs;
        for (int i = 0; i < kPerBatch; ++i) {
          int id = (w * kBatches + b) * kPerBatch + i;
          docs.push_back(Encode({{"_id", id}, {"pad", pad_of(id)}}));
        }
        EXPECT_EQ(*Get(c.Command("d", {{"insert", "c"}}, {{"documents", docs}}), "n"), bson::Value(kPerBatch));
      }
      --writers_left;
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      Client c(p.port);
      bool last = false;
      while (!last) {
        last = writers_left.load() == 0;
        bson::D reply = c.Command("d", {{"find", "c"}, {"batchSize", 50}});
        while (true) {
          for (const auto& d : Batch(reply)) {
            int id = static_cast<int>(*AsInt64(*Get(d, "_id")));
            ASSERT_EQ(*Get(d, "pad"), bson::Value(pad_of(id))) << id;
          }
          int64_t cursor = CursorId(reply);
          if (cursor == 0) break;
          reply = c.Command("d", {{"getMore", cursor}, {"collection", "c"}, {"batchSize", 50}});
          ASSERT_TRUE(Ok(reply));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  Client c(p.port);
  EXPECT_EQ(*Get(c.Command("d", {{"count", "c"}}), "n"), bson::Value(kWriters * kBatches * kPerBatch));
}

// A --sink server's connections check and count their documents side by
// side: every document is counted once, and each malformed one is refused
// at its own index in its own batch.
TEST(Concurrency, SinkCountsEveryDocumentFromManyConnections) {
  InProcess p(Options{.sink = true});
  constexpr int kThreads = 6;
  constexpr int kBatches = 30;
  constexpr int kPerBatch = 64;
  std::string bad = Encode({{"zz", 1}});
  bad[4] = 0x7a;  // an element of no known type
  std::atomic<int64_t> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Client c(p.port);
      for (int b = 0; b < kBatches; ++b) {
        std::vector<std::string> docs;
        for (int i = 0; i < kPerBatch; ++i) {
          docs.push_back(Encode({{"_id", (t * kBatches + b) * kPerBatch + i}, {"pad", std::string(500, 'p')}}));
        }
        // Every third batch carries a malformed document, each time elsewhere.
        const int bad_at = b % 3 == 0 ? (t + b) % kPerBatch : -1;
        if (bad_at >= 0) docs[bad_at] = bad;
        bson::D r = c.Command("d", {{"insert", "c"}, {"ordered", false}}, {{"documents", docs}});
        ASSERT_TRUE(Ok(r));
        const int n = bad_at >= 0 ? kPerBatch - 1 : kPerBatch;
        ASSERT_EQ(*Get(r, "n"), bson::Value(n));
        const bson::Value* errs = Get(r, "writeErrors");
        if (bad_at < 0) {
          EXPECT_EQ(errs, nullptr);
        } else {
          ASSERT_TRUE(errs && errs->Is<bson::A>());
          ASSERT_EQ(errs->Get<bson::A>()->size(), 1u);
          EXPECT_EQ(*Get(ToD((*errs->Get<bson::A>())[0]), "index"), bson::Value(bad_at));
        }
        answered += n;
      }
    });
  }
  for (auto& th : threads) th.join();
  const int64_t malformed = kThreads * ((kBatches + 2) / 3);
  EXPECT_EQ(answered.load(), int64_t{kThreads} * kBatches * kPerBatch - malformed);
  EXPECT_EQ(p.server->sunk(), answered.load());
}

TEST(Concurrency, StopsWithClientsStillConnected) {
  InProcess p;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(p.port));
    ASSERT_TRUE(Ok(clients.back()->Command("admin", {{"ping", 1}})));
  }
  Client writer(p.port);
  std::thread busy([&] {
    while (Ok(writer.Command("d", {{"insert", "c"}, {"documents", bson::A{bson::D{{"x", 1}}}}}))) {
    }
  });
  p.listener->Stop();
  busy.join();
  for (auto& c : clients) EXPECT_TRUE(c->ServerClosed());
}

}  // namespace
}  // namespace testserver

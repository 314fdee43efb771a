// The hand-over between a collection's reader and its workers: batches cut at
// document boundaries with the stream reader's length rules, every batch
// delivered once and in order, memory bounded by the buffers in circulation,
// and closing or cancelling waking both sides.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/db/bson_source.h"
#include "platform/bson/codec.h"
#include "zarvorestore/batch_queue.h"
#include "zarvorestore/batch_reader.h"

namespace zarvorestore {
namespace {

using namespace std::chrono_literals;

std::string doc(int id, size_t pad) { return *bson::Marshal(bson::D{{"_id", id}, {"p", std::string(pad, 'p')}}); }

std::string le32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
  return s;
}

// Hands the bytes out at most `chunk` at a time, the last piece with EOF.
struct chunkReader : base::Reader {
  chunkReader(std::string bytes, size_t chunk) : bytes(std::move(bytes)), chunk(chunk) {}
  base::IoResult Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), chunk, bytes.size() - pos});
    std::copy_n(bytes.data() + pos, n, buf.data());
    pos += n;
    return {n, pos == bytes.size() ? base::ErrEOF() : base::Error()};
  }
  std::string bytes;
  size_t chunk;
  size_t pos = 0;
};

// Every batch the reader makes from `bytes`, each as its documents' bytes.
struct readOut {
  std::vector<std::string> batches;
  base::Error err;
};
readOut readAll(const std::string& bytes, size_t chunk, size_t capacity, size_t maxDocs) {
  chunkReader in(bytes, chunk);
  BatchReader reader(in, maxDocs);
  readOut out;
  auto batch = std::make_unique<DocBatch>(capacity);
  for (bool more = true; more;) {
    more = reader.Fill(*batch, [] { return true; });
    if (batch->Count() > 0) out.batches.emplace_back(batch->Docs());
    auto next = std::make_unique<DocBatch>(capacity);
    next->Reset(batch->Tail());
    batch = std::move(next);
  }
  out.err = reader.Err();
  return out;
}

TEST(BatchReader, SameDocumentsAndErrorsAsTheStreamReader) {
  const std::string two = doc(1, 10) + doc(2, 300);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"whole documents", two},
      {"one byte more", two + "x"},
      {"a length and nothing more", two + le32(5)},
      {"cut inside a document", two + doc(3, 20).substr(0, 9)},
      {"length 4", two + le32(4) + "xxxxxxxx"},
      {"length 0", le32(0)},
      {"length -1", two + le32(-1)},
      {"length above 16 MiB", le32(common::db::kMaxBSONSize + 1) + std::string(64, 'x')},
  };
  for (const auto& c : cases) {
    // What the stream reader makes of the same bytes.
    auto source = common::db::OpenBSONSource(std::make_unique<base::StringReader>(c.bytes));
    std::string want;
    while (auto d = source->LoadNext()) want += *d;
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      readOut got = readAll(c.bytes, chunk, 64, 1000);
      std::string all;
      for (const auto& b : got.batches) all += b;
      EXPECT_EQ(all, want) << c.name << ", reads of " << chunk;
      EXPECT_EQ(got.err.Text(), source->Err().Text()) << c.name << ", reads of " << chunk;
    }
  }
}

TEST(BatchReader, BatchesEndAtDocumentBoundaries) {
  const std::string a = doc(1, 100), b = doc(2, 100), c = doc(3, 100);
  ASSERT_EQ(a.size(), b.size());
  const size_t d = a.size();
  struct Case {
    const char* name;
    size_t capacity, maxDocs;
    std::vector<std::string> want;
  } cases[] = {
      // Two documents and a half fit: the third starts the next batch.
      {"by bytes", 2 * d + d / 2, 1000, {a + b, c}},
      {"exactly full", 2 * d, 1000, {a + b, c}},
      {"by count", 10 * d, 2, {a + b, c}},
      // A document larger than the whole batch is a batch of its own.
      {"larger than a batch", d / 2, 1000, {a, b, c}},
  };
  for (const auto& cs : cases) {
    readOut got = readAll(a + b + c, 1 << 20, cs.capacity, cs.maxDocs);
    EXPECT_FALSE(got.err) << cs.name << ": " << got.err.Text();
    EXPECT_EQ(got.batches, cs.want) << cs.name;
  }
}

TEST(BatchReader, DocumentOfTheLargestSizeIsABatchOfItsOwn) {
  std::string big = doc(2, 0);
  const size_t pad = static_cast<size_t>(common::db::kMaxBSONSize) - big.size();
  big = doc(2, pad);
  ASSERT_EQ(big.size(), static_cast<size_t>(common::db::kMaxBSONSize));
  const std::string small = doc(1, 10), last = doc(3, 10);
  readOut got = readAll(small + big + last, 1 << 20, 1 << 20, 1000);
  EXPECT_FALSE(got.err) << got.err.Text();
  ASSERT_EQ(got.batches.size(), 3u);
  EXPECT_EQ(got.batches[0], small);
  EXPECT_TRUE(got.batches[1] == big);
  EXPECT_EQ(got.batches[2], last);
}

TEST(BatchReader, ShortReadHandsOverWhatIsThereAndRefusalStops) {
  // Input that arrives a document at a time (standard input): each document
  // goes out before the reader waits for the next.
  std::string bytes = doc(1, 10) + doc(2, 10) + doc(3, 10);
  readOut got = readAll(bytes, doc(1, 10).size(), 1 << 20, 1000);
  EXPECT_EQ(got.batches.size(), 3u);

  chunkReader in(bytes, 1 << 20);
  BatchReader reader(in, 1000);
  DocBatch batch(1 << 20);
  int asked = 0;
  EXPECT_FALSE(reader.Fill(batch, [&] { return ++asked < 2; }));
  EXPECT_EQ(batch.Count(), 1u);
  EXPECT_FALSE(reader.Err());
  EXPECT_FALSE(reader.Fill(batch, [] { return true; }));  // nothing more after a refusal
}

TEST(DocBatch, AFilledBufferServesTheNextCollectionsBatchWhole) {
  // An odd size of its own, so that no other test's buffers are on the shelf.
  constexpr size_t kSize = (1 << 20) + 7;
  const char* first = nullptr;
  {
    DocBatch a(kSize);
    first = a.Room(kSize);
    a.Fill(kSize);
  }
  // Taken whole: a small first read gets the kept buffer and its full room,
  // not a fresh 64 KiB that doubles as the batch fills.
  DocBatch b(kSize);
  EXPECT_EQ(b.Room(10), first);
  b.Fill(10);
  EXPECT_EQ(b.Room(kSize - 10), first + 10);
  // One buffer serves one batch at a time.
  DocBatch c(kSize);
  EXPECT_NE(c.Room(10), first);
}

TEST(BatchQueue, OneWorkerGetsEveryBatchInOrderWithinTheBuffers) {
  constexpr int kBatches = 2000;
  constexpr size_t kBuffers = 3;
  BatchQueue q(kBuffers, 64);
  std::atomic<int> out{0}, maxOut{0};
  std::thread reader([&] {
    for (int i = 0; i < kBatches; ++i) {
      auto b = q.TakeEmpty();
      ASSERT_NE(b, nullptr);
      int now = ++out;
      for (int seen = maxOut.load(); now > seen && !maxOut.compare_exchange_weak(seen, now);) {
      }
      std::string d = doc(i, 0);
      std::copy(d.begin(), d.end(), b->Room(d.size()));
      b->Fill(d.size());
      b->Take(d.size());
      ASSERT_TRUE(q.Push(std::move(b)));
    }
    q.Close();
  });
  int next = 0;
  while (auto b = q.Pop()) {
    EXPECT_EQ(b->Docs(), doc(next, 0)) << next;
    ++next;
    --out;
    q.Recycle(std::move(b));
  }
  reader.join();
  EXPECT_EQ(next, kBatches);
  EXPECT_LE(maxOut.load(), static_cast<int>(kBuffers));
}

TEST(BatchQueue, CancelWakesAWaitingReaderAndWorkersAndDropsWhatIsQueued) {
  BatchQueue q(1, 64);
  auto held = q.TakeEmpty();  // the only buffer
  ASSERT_NE(held, nullptr);
  std::atomic<bool> readerWoke{false};
  std::thread reader([&] {
    EXPECT_EQ(q.TakeEmpty(), nullptr);
    readerWoke = true;
  });
  std::thread worker([&] { EXPECT_EQ(q.Pop(), nullptr); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(readerWoke.load());
  q.Cancel();
  reader.join();
  worker.join();
  EXPECT_FALSE(q.Push(std::move(held)));
  EXPECT_TRUE(q.Cancelled());
}

TEST(BatchQueue, CloseLetsWorkersDrainWhatIsQueued) {
  BatchQueue q(4, 64);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Push(q.TakeEmpty()));
  q.Close();
  EXPECT_EQ(q.TakeEmpty(), nullptr);
  int got = 0;
  while (q.Pop()) ++got;
  EXPECT_EQ(got, 3);
  EXPECT_FALSE(q.Cancelled());
}

TEST(BatchQueue, EachWorkerBringsOneMoreBufferIntoCirculation) {
  BatchQueue q(1, 64);
  auto spare = q.TakeEmpty();
  ASSERT_NE(spare, nullptr);
  std::atomic<bool> got{false};
  std::thread reader([&] {
    EXPECT_NE(q.TakeEmpty(), nullptr);
    got = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got.load()) << "a second buffer before any worker";
  q.AddWorker();
  reader.join();
  EXPECT_TRUE(got.load());
}

// The starter of a collection's workers asks for one more only while batches
// wait that the workers not sending one would not take.
TEST(BatchQueue, ABacklogIsMoreBatchesThanTheWorkersNotSendingTake) {
  BatchQueue q(8, 64);
  q.AddWorker();
  std::atomic<int> answer{-1};
  auto ask = [&] { return std::thread([&] { answer = q.AwaitBacklog() ? 1 : 0; }); };
  auto stillWaiting = [&] {
    std::this_thread::sleep_for(20ms);
    return answer.load() == -1;
  };

  std::thread starter = ask();
  ASSERT_TRUE(q.Push(q.TakeEmpty()));
  EXPECT_TRUE(stillWaiting()) << "one batch for one idle worker";
  auto sending = q.Pop();
  EXPECT_TRUE(stillWaiting()) << "the worker sends the only batch";
  ASSERT_TRUE(q.Push(q.TakeEmpty()));
  starter.join();
  EXPECT_EQ(answer.load(), 1) << "a batch waits behind the one being sent";

  // A second worker is ready for the waiting batch.
  q.AddWorker();
  answer = -1;
  starter = ask();
  EXPECT_TRUE(stillWaiting()) << "two workers, one batch sent and one queued";
  q.Recycle(std::move(sending));
  EXPECT_TRUE(stillWaiting());
  // The reader is done: no batch will come that the two would not take.
  q.Close();
  starter.join();
  EXPECT_EQ(answer.load(), 0);

  // Closed while batches wait behind the one being sent: a backlog still.
  BatchQueue closing(8, 64);
  closing.AddWorker();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(closing.Push(closing.TakeEmpty()));
  auto first = closing.Pop();
  closing.Close();
  EXPECT_TRUE(closing.AwaitBacklog());
  closing.AddWorker();
  closing.AddWorker();
  EXPECT_FALSE(closing.AwaitBacklog());

  BatchQueue cancelled(8, 64);
  cancelled.AddWorker();
  answer = -1;
  std::thread waiter([&] { answer = cancelled.AwaitBacklog() ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  cancelled.Cancel();
  waiter.join();
  EXPECT_EQ(answer.load(), 0);
}

}  // namespace
}  // namespace zarvorestore

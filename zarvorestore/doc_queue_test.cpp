// The reader-to-workers document queue: every document arrives exactly once,
// in order for a single worker, the reader never runs more than the capacity
// ahead, and closing wakes both sides without losing what is queued.
#include "zarvorestore/doc_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace zarvorestore {
namespace {

using namespace std::chrono_literals;

// Distinct documents of varied lengths (some longer than a short-string
// buffer, so recycled buffers of other lengths are reused both ways).
std::string docNumber(int i) { return std::to_string(i) + std::string(static_cast<size_t>(i % 97) * 13, 'a' + i % 26); }

// Hands one document over, as a batch of one.
bool push(DocQueue& q, std::string doc) {
  std::vector<std::string> batch{std::move(doc)};
  return q.PushBatch(&batch, 1, true);
}

// Hands documents [from, to) over in batches of up to `size`.
bool pushRange(DocQueue& q, int from, int to, size_t size) {
  std::vector<std::string> batch(size);
  size_t n = 0;
  for (int i = from; i < to; ++i) {
    batch[n++] = docNumber(i);
    if ((n == size || i + 1 == to) && !q.PushBatch(&batch, std::exchange(n, 0), false)) return false;
  }
  return true;
}

std::vector<std::string> drain(DocQueue& q) {
  std::vector<std::string> got, batch;
  while (size_t n = q.PopBatch(&batch)) got.insert(got.end(), batch.begin(), batch.begin() + static_cast<long>(n));
  return got;
}

TEST(DocQueue, OneWorkerGetsEveryDocumentInOrder) {
  constexpr int kDocs = 20000;
  for (size_t batch : {size_t{1}, size_t{3}, size_t{8}}) {
    DocQueue q(16);
    std::thread reader([&] {
      EXPECT_TRUE(pushRange(q, 0, kDocs, batch));
      q.Close();
    });
    std::vector<std::string> got = drain(q);
    reader.join();
    ASSERT_EQ(got.size(), size_t{kDocs}) << "batches of " << batch;
    for (int i = 0; i < kDocs; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], docNumber(i)) << i;
  }
}

TEST(DocQueue, WorkerBatchesStopAtTheByteBound) {
  DocQueue q(16);
  const std::string big(DocQueue::kBatchBytes / 2 + 1, 'x');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(push(q, big));
  q.Close();
  std::vector<std::string> batch;
  EXPECT_EQ(q.PopBatch(&batch), 2u);  // the second one passes the bound
  EXPECT_EQ(q.PopBatch(&batch), 2u);
  EXPECT_EQ(q.PopBatch(&batch), 0u);
}

TEST(DocQueue, SeveralWorkersShareTheDocumentsExactlyOnce) {
  constexpr int kDocs = 20000, kWorkers = 4;
  DocQueue q(16);
  std::vector<std::vector<std::string>> got(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) workers.emplace_back([&, w] { got[static_cast<size_t>(w)] = drain(q); });
  ASSERT_TRUE(pushRange(q, 0, kDocs, q.MaxBatch()));
  q.Close();
  for (auto& t : workers) t.join();

  std::vector<std::string> all, want;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  for (int i = 0; i < kDocs; ++i) want.push_back(docNumber(i));
  std::sort(all.begin(), all.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(all, want);
}

TEST(DocQueue, ReaderWaitsWhenFullAndCloseReleasesIt) {
  DocQueue q(16);
  std::atomic<int> pushed{0};
  std::atomic<bool> lastPushResult{true};
  std::thread reader([&] {
    for (int i = 0; i < 17; ++i) {
      if (!push(q, docNumber(i))) {
        lastPushResult = false;
        return;
      }
      ++pushed;
    }
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pushed.load() < 16 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pushed.load(), 16) << "the reader ran more than 16 documents ahead";
  q.Close();
  reader.join();
  EXPECT_FALSE(lastPushResult.load());
  // What was queued before the close still reaches the workers.
  std::vector<std::string> got = drain(q);
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front(), docNumber(0));
  EXPECT_EQ(got.back(), docNumber(15));
}

TEST(DocQueue, CloseDeliversAFewQueuedDocumentsToASleepingWorker) {
  // Fewer documents than wake a sleeping worker on their own: the close must.
  DocQueue q(16);
  std::vector<std::string> got;
  std::thread worker([&] { got = drain(q); });
  std::this_thread::sleep_for(5ms);  // let it go to sleep on the empty queue
  ASSERT_TRUE(push(q, "a"));
  ASSERT_TRUE(push(q, "b"));
  q.Close();
  worker.join();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(push(q, "c"));
  std::vector<std::string> batch;
  EXPECT_EQ(q.PopBatch(&batch), 0u);
}

}  // namespace
}  // namespace zarvorestore

// The collection pipeline's batches seen from the server: documents that do
// not fit the rest of a batch, a document of the largest size, the order
// under --maintainInsertionOrder, and an interrupt or a worker's error while
// a batch is being sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "common/db/bson_source.h"
#include "common/progress/manager.h"
#include "common/util/util.h"
#include "zarvorestore/collection_restorer.h"
#include "zarvorestore/stop_signal.h"
#include "zarvorestore/testing_run.h"

namespace zarvorestore {
namespace {

using testing::BSONBytes;
using testing::LogCapture;
using testing::TempDir;
using testing::TestRun;

// Documents {n: first.., p: <pad bytes>} without _id, so that the in-memory
// server does not compare every pair of them.
std::vector<bson::D> padded(int count, size_t pad, int first = 0) {
  std::vector<bson::D> docs;
  for (int i = 0; i < count; ++i) docs.push_back({{"n", first + i}, {"p", std::string(pad, 'p')}});
  return docs;
}

std::vector<int> numbers(const std::vector<bson::D>& docs) {
  std::vector<int> out;
  for (const auto& d : docs) out.push_back(*bson::Lookup(d, "n")->Get<int32_t>());
  return out;
}

std::vector<int> upTo(int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(i);
  return out;
}

TEST(Batches, DocumentsArriveWholeAndInOrderAcrossBatches) {
  // The largest document: 16 MiB with its length bytes.
  bson::D largest{{"n", 1}, {"p", std::string()}};
  largest[1].value = std::string(static_cast<size_t>(common::db::kMaxBSONSize) - bson::Marshal(largest)->size(), 'L');
  ASSERT_EQ(bson::Marshal(largest)->size(), static_cast<size_t>(common::db::kMaxBSONSize));
  std::vector<bson::D> withLargest = padded(1, 10);
  withLargest.push_back(largest);
  withLargest.push_back(padded(1, 10, 2)[0]);

  struct Case {
    const char* name;
    std::vector<bson::D> docs;
    std::vector<std::string> args;
    size_t bulks;  // 0: not checked
  } cases[] = {
      // 400 KiB each: two fit a batch, the third does not fit the rest.
      {"larger than the rest of a batch", padded(5, 400 << 10), {"--maintainInsertionOrder"}, 3},
      {"the largest document", withLargest, {"--maintainInsertionOrder"}, 3},
      // Batches end at the bulk's document limit too.
      {"many batches", padded(2500, 1000), {"--maintainInsertionOrder"}, 0},
      {"batch size option", padded(10, 10), {"--maintainInsertionOrder", "--batchSize=3"}, 4},
      {"several workers", padded(2500, 1000), {"--numInsertionWorkersPerCollection=4"}, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("dump/test/a.bson", BSONBytes(c.docs));
    std::vector<std::string> args = c.args;
    args.push_back("--dir=" + dir.Path("dump"));
    LogCapture log(0);
    TestRun run(args);
    base::Error err = run.restore.Restore();
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    const int n = static_cast<int>(c.docs.size());
    std::vector<int> got = numbers(run.server->Docs("test.a"));
    if (std::string(c.name) == "several workers") std::sort(got.begin(), got.end());
    EXPECT_EQ(got, upTo(n)) << c.name;
    EXPECT_TRUE(log.Has(base::Sprintf("finished restoring test.a (%v documents)", n))) << c.name;
    if (c.bulks) {
      EXPECT_EQ(run.server->insertSafeties.size(), c.bulks) << c.name;
    }
  }
}

// The in-memory server with a hook that runs as each bulk is sent: the
// moment a batch is in flight.
class hookedServer : public Server {
 public:
  explicit hookedServer(std::shared_ptr<testing::FakeServer> s) : s_(std::move(s)) {}
  // Called with the number of the bulk (from 1); an error replaces the
  // bulk's result, the bulk is not stored then.
  std::function<base::Error(int)> onBulk;
  std::atomic<int> inserters{0};  // made so far: one per insertion worker

  // Waits until a session's stop (Session::Interrupter) has been called, at
  // most `limit`; says whether it was.
  bool WaitStopped(std::chrono::milliseconds limit) {
    std::unique_lock lock(stopMu_);
    return stopCv_.wait_for(lock, limit, [&] { return stopped_; });
  }

  std::expected<bool, base::Error> IsZarvos() override { return s_->IsZarvos(); }
  std::pair<std::string, base::Error> GetNodeType() override { return s_->GetNodeType(); }
  std::expected<std::unique_ptr<Session>, base::Error> GetSession() override {
    auto inner = s_->GetSession();
    if (!inner) return inner;
    return std::make_unique<session>(this, std::move(*inner));
  }

 private:
  struct inserter : Inserter {
    inserter(hookedServer* h, std::unique_ptr<Inserter> in) : h(h), in(std::move(in)) {}
    base::Error Insert(std::string_view raw) override { return in->Insert(raw); }
    base::Error Flush() override { return in->Flush(); }
    base::Error InsertBatch(std::string_view docs) override {
      if (base::Error err = h->onBulk(++h->bulks)) return err;
      return in->InsertBatch(docs);
    }
    hookedServer* h;
    std::unique_ptr<Inserter> in;
  };
  struct session : Session {
    session(hookedServer* h, std::unique_ptr<Session> in) : h(h), in(std::move(in)) {}
    std::unique_ptr<Session> Copy() override { return std::make_unique<session>(h, in->Copy()); }
    void SetSafety(std::optional<WriteSafety> s) override { in->SetSafety(s); }
    std::function<void()> Interrupter() override {
      return [h = h, stop = in->Interrupter()] {
        stop();
        std::lock_guard lock(h->stopMu_);
        h->stopped_ = true;
        h->stopCv_.notify_all();
      };
    }
    std::expected<std::vector<std::string>, base::Error> CollectionNames(std::string_view db) override {
      return in->CollectionNames(db);
    }
    base::Error DropCollection(std::string_view db, std::string_view c) override { return in->DropCollection(db, c); }
    std::expected<bson::D, base::Error> Run(std::string_view db, const bson::D& cmd) override {
      return in->Run(db, cmd);
    }
    base::Error Insert(std::string_view db, std::string_view c, const bson::D& doc) override {
      return in->Insert(db, c, doc);
    }
    std::unique_ptr<Inserter> NewInserter(std::string_view db, std::string_view c, int batch, bool coe) override {
      ++h->inserters;
      return std::make_unique<inserter>(h, in->NewInserter(db, c, batch, coe));
    }
    hookedServer* h;
    std::unique_ptr<Session> in;
  };

  std::shared_ptr<testing::FakeServer> s_;
  std::atomic<int> bulks{0};
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
};

// Twenty batches of a thousand documents: more than the buffers the reader
// may fill ahead of the workers.
constexpr int kDocs = 20000;

TEST(Batches, InterruptWhileABatchIsSentStopsTheReaderAndKeepsWhatWasHandedOver) {
  for (const char* workers : {"1", "4"}) {
    TempDir dir;
    dir.Write("dump/test/a.bson", BSONBytes(padded(kDocs, 500)));
    auto fake = std::make_shared<testing::FakeServer>();
    hookedServer server(fake);
    TestRun run({"--numInsertionWorkersPerCollection", workers, "--dir=" + dir.Path("dump")}, fake, {}, &server);
    server.onBulk = [&](int bulk) {
      if (bulk == 1) run.restore.Terminate();
      return base::Error();
    };
    LogCapture log(0);
    base::Error err = run.restore.Restore();
    EXPECT_TRUE(base::Is(err, common::util::ErrTerminated())) << err.Text();
    EXPECT_TRUE(err.Text().starts_with("test.a: error restoring from ")) << err.Text();
    EXPECT_TRUE(log.Has("terminating read on test.a")) << workers;
    // The batch in flight and those already queued are inserted whole; the
    // reader stopped well before the end of the file.
    size_t stored = run.server->Docs("test.a").size();
    EXPECT_GE(stored, 1u) << workers;
    EXPECT_LT(stored, static_cast<size_t>(kDocs)) << workers;
  }
}

TEST(Batches, WorkerErrorWhileBatchesAreInFlight) {
  const base::Error dup = testing::DuplicateKey("test.a");
  const base::Error lost = base::NewError("EOF");  // a connection error
  // Batches that never ran: a connection that could not be made, an insert
  // the server refused as a whole.
  const base::Error noConnection = base::NewError("dial tcp 127.0.0.1:27017: Too many open files");
  auto refusal = std::make_shared<driver::QueryError>();
  refusal->code = 13;
  refusal->message = "not authorized on test to execute command { insert: \"a\" }";
  const base::Error refused = base::Error::New(refusal->message, {}, refusal);
  auto unmet = std::make_shared<driver::WriteConcernError>();
  unmet->code = 100;
  unmet->message = "write concern not satisfied";
  const base::Error concern = base::Error::New(unmet->message, {}, unmet);
  const std::vector<std::string> four = {"--numInsertionWorkersPerCollection=4"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    base::Error err;
    bool fails;
  } cases[] = {
      {"stop on error", {"--stopOnError", "--numInsertionWorkersPerCollection=4"}, dup, true},
      {"connection lost", four, lost, true},
      {"no connection", four, noConnection, true},
      {"refused as a whole", four, refused, true},
      {"refused as a whole, in order", {"--maintainInsertionOrder"}, refused, true},
      {"passed over", four, dup, false},
      {"write concern passed over", four, concern, false},
      {"in order", {"--maintainInsertionOrder", "--stopOnError"}, dup, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("dump/test/a.bson", BSONBytes(padded(kDocs, 500)));
    std::vector<std::string> args = c.args;
    args.push_back("--dir=" + dir.Path("dump"));
    auto fake = std::make_shared<testing::FakeServer>();
    hookedServer server(fake);
    TestRun run(args, fake, {}, &server);
    server.onBulk = [&](int bulk) {
      if (bulk == 2) return c.err;
      // Later bulks are still on their way when the error stops the
      // collection, as over a network: their sessions' stop ends them.
      if (c.fails && bulk > 2) {
        EXPECT_TRUE(server.WaitStopped(std::chrono::seconds(30))) << c.name << ": bulk " << bulk << " never stopped";
      }
      return base::Error();
    };
    LogCapture log(0);
    base::Error err = run.restore.Restore();
    size_t stored = run.server->Docs("test.a").size();
    if (!c.fails) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_TRUE(log.Has("error: " + c.err.Text())) << c.name;
      // Only the refused batch is missing; the count is of documents read.
      EXPECT_LT(stored, static_cast<size_t>(kDocs)) << c.name;
      EXPECT_TRUE(log.Has(base::Sprintf("finished restoring test.a (%v documents)", kDocs))) << c.name;
      continue;
    }
    EXPECT_EQ(err.Text(),
              "test.a: error restoring from " + dir.Path("dump/test/a.bson") + ": insertion error: " + c.err.Text())
        << c.name;
    EXPECT_FALSE(log.Has("finished restoring test.a")) << c.name;
    // The other workers and the reader stopped: the rest of the file never
    // reached the server.
    EXPECT_LT(stored, static_cast<size_t>(kDocs) - 1000) << c.name;
  }
}

// A collection's first insertion worker starts at once; each further one only
// while batches wait behind those being sent, and never more than asked for.
TEST(Workers, BeyondTheFirstStartOnlyWhileBatchesWaitForThem) {
  struct Case {
    const char* name;
    int docs;
    std::vector<std::string> args;
    int asked, started;
  } cases[] = {
      {"one batch", 10, {"--numInsertionWorkersPerCollection=8"}, 8, 1},
      {"batches wait behind the first", kDocs, {"--numInsertionWorkersPerCollection=4"}, 4, 4},
      {"in order", kDocs, {"--maintainInsertionOrder", "--numInsertionWorkersPerCollection=4"}, 1, 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("dump/test/a.bson", BSONBytes(padded(c.docs, 100)));
    std::vector<std::string> args = c.args;
    args.push_back("--dir=" + dir.Path("dump"));
    auto fake = std::make_shared<testing::FakeServer>();
    hookedServer server(fake);
    TestRun run(args, fake, {}, &server);
    // Every bulk is held until the expected workers run, so that the batches
    // the reader queues meanwhile wait for them; a run that never starts them
    // goes on after half a minute and shows the shortfall.
    server.onBulk = [&](int) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (server.inserters.load() < c.started && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return base::Error();
    };
    LogCapture log(3);
    base::Error err = run.restore.Restore();
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(server.inserters.load(), c.started) << c.name;
    EXPECT_EQ(run.server->Docs("test.a").size(), static_cast<size_t>(c.docs)) << c.name;
    EXPECT_TRUE(log.Has(base::Sprintf("using %v insertion workers", c.asked))) << c.name;
  }
}

// A collection restorer with default options over a fresh in-memory server,
// outside any run.
struct restorerFixture {
  std::shared_ptr<testing::FakeServer> server = std::make_shared<testing::FakeServer>();
  std::shared_ptr<common::intents::Manager> manager = common::intents::CreateIntentManager();
  std::unique_ptr<common::progress::Manager> progress = common::progress::CreateProgressManager();
  CollectionCommands commands{*server, false};
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  CollectionRestorer restorer{*server, {}, *manager, *progress, commands, stop, nullptr};
};

// A file over some bytes whose Close fails, as a file on a failing disk or
// share may.
struct closeFailingFile : common::intents::file {
  closeFailingFile(std::string bytes, base::Error err) : bytes(std::move(bytes)), err(std::move(err)) {}
  base::Error Open() override { return {}; }
  int64_t Pos() override { return static_cast<int64_t>(pos); }
  base::IoResult Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), bytes.size() - pos);
    std::copy_n(bytes.data() + pos, n, buf.data());
    pos += n;
    return {n, pos == bytes.size() ? base::ErrEOF() : base::Error()};
  }
  base::IoResult Write(std::string_view) override { return {0, base::NewError("read only")}; }
  base::Error Close() override { return err; }
  std::string bytes;
  size_t pos = 0;
  base::Error err;
};

TEST(Files, AFileThatCannotBeClosedFailsItsCollection) {
  const base::Error closeErr = base::NewError("close: input/output error");
  for (bool metadata : {true, false}) {
    restorerFixture f;
    auto intent = std::make_shared<common::intents::Intent>(testing::NewIntent("d", "c"));
    intent->Location = "data.bson";
    intent->MetadataLocation = "meta.json";
    std::string data = BSONBytes(padded(3, 10));
    if (metadata) {
      intent->MetadataFile = std::make_shared<closeFailingFile>("", closeErr);
      intent->BSONFile = std::make_shared<closeFailingFile>(data, base::Error());
    } else {
      intent->BSONFile = std::make_shared<closeFailingFile>(data, closeErr);
    }
    LogCapture log(0);
    base::Error err = f.restorer.RestoreIntent(intent);
    if (metadata) {
      // Found before anything is created or inserted.
      EXPECT_EQ(err.Text(), "error reading metadata from meta.json: " + closeErr.Text());
      EXPECT_FALSE(f.server->Has("d.c"));
    } else {
      // Every document was sent, but the collection does not count as
      // restored.
      EXPECT_EQ(err.Text(), "error restoring from data.bson: " + closeErr.Text());
      EXPECT_EQ(f.server->Docs("d.c").size(), 3u);
      EXPECT_FALSE(log.Has("finished restoring d.c"));
    }
  }
}

// The run's stop signal as one collection's reader sees it: the interrupt
// ends the collection after its first document with the termination error;
// another collection's failure stops it before any document, with its own
// text, whether or not the interrupt came too.
TEST(Stop, EachReasonEndsTheCollectionWithItsOwnResult) {
  const std::string terminated = common::util::ErrTerminated().Text();
  const std::string failed = "stopped after an error in another collection";
  struct Case {
    const char* name;
    bool interrupt, fail;
    std::string err;
    int64_t count;
  } cases[] = {
      {"not stopped", false, false, "", 3},
      {"interrupted", true, false, terminated, 1},
      {"another collection failed", false, true, failed, 0},
      {"both", true, true, failed, 0},
  };
  for (const auto& c : cases) {
    restorerFixture f;
    if (c.interrupt) f.stop->Interrupt();
    if (c.fail) f.stop->Fail();
    auto data = std::make_shared<closeFailingFile>(BSONBytes(padded(3, 10)), base::Error());
    LogCapture log(0);
    auto result = f.restorer.RestoreCollectionToDB("d", "c", data, 0);
    EXPECT_EQ(result.err.Text(), c.err) << c.name;
    EXPECT_EQ(result.count, c.count) << c.name;
    EXPECT_EQ(f.server->Docs("d.c").size(), static_cast<size_t>(c.count)) << c.name;
    EXPECT_EQ(log.Has("terminating read on d.c"), c.interrupt && !c.fail) << c.name;
  }
}

}  // namespace
}  // namespace zarvorestore

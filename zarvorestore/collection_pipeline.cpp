// One collection's documents on their way to the server: a document reader
// reads the data file straight into batches of whole documents, and
// insertion workers send each batch, as it was read, as one bulk insert.
#include <algorithm>
#include <chrono>
#include <functional>
#include <new>
#include <system_error>
#include <thread>

#include "base/chan.h"
#include "base/cleanup.h"
#include "base/out_of_memory.h"
#include "common/archive/demux.h"
#include "common/db/connection_error.h"
#include "common/log/log.h"
#include "common/progress/bar.h"
#include "common/progress/progressor.h"
#include "common/util/util.h"
#include "platform/bson/codec.h"
#include "platform/memory/memory.h"
#include "zarvorestore/batch_queue.h"
#include "zarvorestore/batch_reader.h"
#include "zarvorestore/collection_restorer.h"
#include "zarvorestore/first_error.h"
#include "zarvorestore/input_files.h"

namespace zarvorestore {

using common::log::Logf;
using common::log::VerbosityAlways;
using common::log::VerbosityDetail;

std::chrono::milliseconds insertionWorkerPause(int i) {
  // i × 10 ms spreads the workers' first requests; the budget keeps many
  // workers from holding a collection back for seconds.
  constexpr int kStepMs = 10, kBudgetMs = 250;
  const int64_t spent = int64_t{kStepMs} * i * (i - 1) / 2;  // the pauses before this one
  return std::chrono::milliseconds(std::clamp<int64_t>(kBudgetMs - spent, 0, int64_t{kStepMs} * i));
}

namespace {

// A batch holds at most a megabyte, and no more documents than one bulk
// insert takes (--batchSize, and the servers' usual write batch limit), so
// that each batch goes out as one insert command.
constexpr size_t kBatchBytes = 1 << 20;
constexpr int kMaxWriteBatch = 1000;
// The reader may run ahead of the workers by this many documents at least
// (by a batch at least): a small file is read whole while its first
// documents are being inserted.
constexpr size_t kReadAhead = 16;

// What the reader and the workers of one collection share. Held by shared_ptr
// so that a reader left waiting on standard input keeps it alive.
struct collectionCtx {
  explicit collectionCtx(size_t docsPerBatch)
      : batches(2 + (kReadAhead + docsPerBatch - 1) / docsPerBatch, kBatchBytes) {}

  std::string db, collection;
  std::shared_ptr<common::intents::file> data;
  // Every worker holds a batch while it sends it, the reader one it fills
  // and one for the bytes it read past the last whole document, and the
  // queue holds at least kReadAhead documents. Cancelling the queue stops
  // the collection.
  BatchQueue batches;
  std::atomic<int64_t> count{0};
  // Written by the reader before it closes the queue; read after it ended.
  base::Error termination;
  base::Error readErr;
  std::shared_ptr<common::progress::countProgressor> progress;
  // Bytes the reader has read from the data file, and bytes of the
  // documents handed to the inserters so far.
  std::atomic<int64_t> read{0};
  std::atomic<int64_t> handed{0};

  // The bar follows the documents handed to the inserters, not the data
  // file's position, which runs ahead by what the reader has buffered (a
  // small file is read whole at once). The file's position is scaled by the
  // share of what was read that has been handed over, so that a compressed
  // file, whose position counts compressed bytes, ends at its size too.
  void UpdateProgress(int64_t docBytes) {
    int64_t h = handed.fetch_add(docBytes) + docBytes;
    int64_t r = read.load();
    if (r <= 0) return;
    progress->Set(static_cast<int64_t>(static_cast<double>(data->Pos()) * static_cast<double>(std::min(h, r)) /
                                       static_cast<double>(r)));
  }
};

// The data file as the reader reads it, counting the bytes read.
class countingReader : public base::Reader {
 public:
  countingReader(common::intents::file& f, std::atomic<int64_t>& read) : f_(f), read_(read) {}
  base::IoResult Read(std::span<char> buf) override {
    base::IoResult r = f_.Read(buf);
    read_.fetch_add(static_cast<int64_t>(r.n));
    return r;
  }

 private:
  common::intents::file& f_;
  std::atomic<int64_t>& read_;
};

// Fills batches from the data file until it ends, the run is stopped (by the
// interrupt or another collection's failure), or the collection is; then
// closes the queue. The count covers the documents handed over.
void documentReader(collectionCtx& ctx, size_t batchDocs, const StopSignal& stop) {
  countingReader in(*ctx.data, ctx.read);
  BatchReader reader(in, batchDocs);
  size_t counted = 0;  // documents of the batch being filled that passed admit
  // An interrupt that lands while the collection is being dropped or
  // created must not leave it dropped and empty: the signal is honoured from
  // the second document on, so the first is always restored.
  auto admit = [&] {
    if (stop.Failed()) return false;
    if (stop.Interrupted() && (counted > 0 || ctx.count.load() > 0)) {
      Logf(VerbosityAlways, "terminating read on %v.%v", ctx.db, ctx.collection);
      ctx.termination = common::util::ErrTerminated();
      return false;
    }
    ++counted;
    return true;
  };
  try {
    std::unique_ptr<DocBatch> batch = ctx.batches.TakeEmpty();
    for (bool more = batch != nullptr; more;) {
      counted = 0;
      more = reader.Fill(*batch, admit);
      if (stop.Failed()) break;  // nobody will insert them
      std::unique_ptr<DocBatch> next;
      if (more) {
        // The bytes read past the last whole document start the next batch.
        if (!(next = ctx.batches.TakeEmpty())) break;
        next->Reset(batch->Tail());
      }
      const auto n = static_cast<int64_t>(batch->Count());
      if (n > 0) {
        if (!ctx.batches.Push(std::move(batch))) break;
        ctx.count.fetch_add(n);
      }
      batch = std::move(next);
    }
    ctx.readErr = reader.Err();
  } catch (const std::bad_alloc&) {
    // A batch buffer (up to 16 MiB for one large document), in a 32-bit
    // process short of address space.
    ctx.readErr = base::Errorf("cannot allocate a buffer for the documents: %v", base::ErrOutOfMemory());
  }
  ctx.batches.Close();
}

// An insertion worker beyond a collection's first starts only while this much
// address space is left: room for what the run's other threads may still ask
// for (every routine's next collection: its reader, its first worker, their
// batches and the archive's input for it; a batch grown for a 16 MiB
// document). Only a process with a bound below the machine's memory (a
// 32-bit program, a limited Linux process) is ever held back by it.
constexpr uint64_t kAddressSpaceKept = uint64_t{256} << 20;

// Why no further worker fits the process, or no error.
base::Error roomForAnotherWorker() {
  const std::optional<uint64_t> left = platform::memory::AddressSpaceLeft();
  if (!left || *left >= kAddressSpaceKept) return {};
  return base::Errorf("only %v MiB of address space left", *left >> 20);
}

// The documents of a batch, one by one.
template <class Fn>
base::Error eachDocument(std::string_view docs, Fn fn) {
  while (docs.size() >= 4) {
    const auto* b = reinterpret_cast<const unsigned char*>(docs.data());
    size_t len = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    if (base::Error err = fn(docs.substr(0, len))) return err;
    docs.remove_prefix(std::min(len, docs.size()));
  }
  return {};
}

// Sends batches as bulk inserts until the queue is closed and empty, or the
// collection is stopped; returns the error that ends the collection. Without
// --stopOnError only what the server refused of a batch it ran (documents
// one by one, or the write concern) is logged and passed over: a batch that
// did not run (no connection, the insert refused as a whole) would be lost
// behind a success, so it ends the collection like a lost connection.
base::Error insertionWorker(collectionCtx& ctx, Session& session, int batchDocs, bool stopOnError, bool check,
                            const StopSignal& stop) {
  // A collection that stops (its queue cancelled, or the run cut off) cuts
  // off its workers' sessions: what the server then failed to answer is no
  // result of the collection's own.
  auto stopped = [&] { return ctx.batches.Cancelled() || stop.IsCutOff(); };
  auto inserter = session.NewInserter(ctx.db, ctx.collection, batchDocs, !stopOnError);
  while (std::unique_ptr<DocBatch> batch = ctx.batches.Pop()) {
    if (check) {
      // Like documents queued in a bulk that is never sent, the batch of an
      // invalid document does not reach the server.
      if (base::Error err = eachDocument(batch->Docs(), [](std::string_view doc) {
            auto decoded = bson::UnmarshalD(doc);
            return decoded ? base::Error() : base::Errorf("invalid object: %v", decoded.error());
          })) {
        return err;
      }
    }
    if (base::Error err = inserter->InsertBatch(batch->Docs())) {
      if (stopped()) return {};
      if (base::Error stopping = common::db::FilterError(stopOnError, err)) return stopping;
      Logf(VerbosityAlways, "error: %v", err);
    }
    ctx.UpdateProgress(static_cast<int64_t>(batch->Docs().size()));
    ctx.batches.Recycle(std::move(batch));
  }
  if (stopped()) return {};
  base::Error err = inserter->Flush();
  if (err && stopped()) return {};
  if (base::Error stopping = common::db::FilterError(stopOnError, err)) return stopping;
  if (err) Logf(VerbosityAlways, "error: %v", err);
  return {};
}

}  // namespace

CollectionRestorer::collectionResult CollectionRestorer::RestoreCollectionToDB(
    const std::string& db, const std::string& collection, std::shared_ptr<common::intents::file> data,
    int64_t fileSize) {
  auto sessionOr = server_.GetSession();
  if (!sessionOr) return {0, base::Errorf("error establishing connection: %v", sessionOr.error()), false};
  std::unique_ptr<Session> session = std::move(*sessionOr);
  session->SetSafety(options_.safety);

  // Without a worker nothing would drain the queue: at least one. Each
  // worker costs a thread, a connection and a batch in flight, and beyond
  // kMaxInsertionWorkers the server, not the count, sets the pace.
  int n = options_.MaintainInsertionOrder ? 1 : std::clamp(options_.NumInsertionWorkers, 1, kMaxInsertionWorkers);
  const int batchDocs = options_.BulkBufferSize;
  const size_t docsPerBatch = static_cast<size_t>(std::clamp(batchDocs, 1, kMaxWriteBatch));
  auto ctx = std::make_shared<collectionCtx>(docsPerBatch);
  ctx->db = db;
  ctx->collection = collection;
  ctx->data = data;
  ctx->progress = common::progress::CreateCountProgressor(fileSize);

  auto bar = std::make_shared<common::progress::Bar>();
  bar->Name = base::Sprintf("%v.%v", db, collection);
  bar->BarLength = 24;
  bar->IsBytes = true;
  bar->Watching = ctx->progress;
  progressManager_.Attach(bar);
  base::ScopeGuard detachBar([this, bar] { progressManager_.Detach(bar); });

  // What stops the collection, from any thread: the queue is cancelled, so
  // the reader and the workers end at their next batch, and a reader waiting
  // on an archive stream is woken (closing the receiver also releases the
  // stream for the other collections). When the run is cut off, its signal
  // does this, and stops every session of the run.
  auto receiver = std::dynamic_pointer_cast<common::archive::RegularCollectionReceiver>(data);
  auto cancel = [ctx, receiver] {
    ctx->batches.Cancel();
    if (receiver) base::IgnoreError(receiver->Close(), "a receiver's Close only releases the stream and cannot fail");
  };
  const StopSignal::Registration cancelOnCutOff = stop_->OnCutOff(cancel);

  base::Chan<base::Error> results(static_cast<size_t>(n));
  std::vector<std::thread> workers;
  std::vector<std::function<void()>> interrupters;  // of the workers' sessions
  std::thread reader;
  // An allocation that fails on this thread unwinds the collection (its
  // routine makes that the collection's error): the collection is stopped and
  // its threads are waited for first, but for a reader waiting on standard
  // input, which is left to end with the process.
  base::ScopeGuard stopOnUnwind([&] {
    if (!reader.joinable()) return;  // ended the ordinary way
    cancel();
    for (const auto& interrupt : interrupters) interrupt();
    for (auto& w : workers) {
      if (w.joinable()) w.join();
    }
    if (dynamic_cast<stdinFile*>(data.get())) reader.detach();
    else reader.join();
  });
  try {
    reader = std::thread([ctx, docsPerBatch, stop = stop_] { documentReader(*ctx, docsPerBatch, *stop); });
  } catch (const std::system_error& e) {
    return {0, base::Errorf("cannot start the document reader: %v", e.what()), false};
  }

  Logf(VerbosityDetail, "using %v insertion workers", n);
  // A collection that has a worker goes on with it when no further one fits;
  // the run says so once.
  auto fewerWorkers = [this](const base::Error& why) {
    if (fewerWorkersSaid_.exchange(true)) return;
    Logf(VerbosityAlways, "fewer insertion workers than asked for (%v): collections go on with the workers they have",
         why);
  };
  workers.reserve(static_cast<size_t>(n));
  const bool stopOnError = options_.StopOnError;
  const bool check = options_.objCheck;
  // The first error stops the collection: the queue is cancelled and the
  // workers' sessions are stopped, so that every worker ends at once, even
  // one whose insert the server holds. They are waited for before what they
  // use goes away.
  FirstError first;
  auto fail = [&](const base::Error& err) {
    if (!first.Offer(err)) return;
    cancel();
    for (const auto& interrupt : interrupters) interrupt();
  };
  // The first worker starts at once; each further one only while batches
  // wait that the workers running do not take, and only while the process
  // has room for it: a worker costs a thread, its stack, a connection and a
  // batch, and a collection whose documents fit one batch needs one.
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      if (!ctx->batches.AwaitBacklog()) break;
      if (base::Error full = roomForAnotherWorker()) {
        fewerWorkers(full);
        break;
      }
    }
    std::shared_ptr<Session> copy = session->Copy();
    interrupters.push_back(copy->Interrupter());
    ctx->batches.AddWorker();
    try {
      workers.emplace_back([ctx, copy, batchDocs, stopOnError, check, stop = stop_, &results] {
        base::Error err = base::OutOfMemoryAsError(
            [&] { return insertionWorker(*ctx, *copy, batchDocs, stopOnError, check, *stop); });
        // Wakes the starter waiting for a backlog: no worker starts after an
        // error that ends the collection.
        if (err) ctx->batches.Cancel();
        results.Send(err);
      });
    } catch (const std::system_error& e) {
      base::Error err = base::Errorf("cannot start an insertion worker: %v", e.what());
      if (i == 0) fail(err);
      else fewerWorkers(err);
      break;
    }
    std::this_thread::sleep_for(insertionWorkerPause(i));
  }

  for (size_t i = 0; i < workers.size(); ++i) {
    auto r = results.Recv();
    if (r && *r && !first) fail(base::Errorf("insertion error: %v", *r));
  }
  for (auto& w : workers) w.join();

  // A reader blocked on standard input cannot be woken: after an error it is
  // left to end with the process. Every other reader ends at its next read.
  bool readerRunning = false;
  if (first && dynamic_cast<stdinFile*>(data.get())) {
    reader.detach();
    readerRunning = true;
  } else {
    reader.join();
  }
  if (first) return {0, first.Get(), readerRunning};
  // Cut off with the run: what the reader met then is of no account.
  const base::Error stopped = base::NewError("stopped after an error in another collection");
  if (stop_->IsCutOff()) return {0, stopped, false};
  if (ctx->readErr) return {0, base::Errorf("reading bson input: %v", ctx->readErr), false};
  if (stop_->Failed() && !ctx->termination) return {0, stopped, false};
  return {ctx->count.load(), ctx->termination, false};
}

}  // namespace zarvorestore

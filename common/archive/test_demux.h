// The restore side of the demultiplexer in miniature, for tests: the
// prelude read from the stream, the demultiplexer over the rest, a manager
// whose intents read through receivers, and workers that read them the way
// the restore's document reader does.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/io.h"
#include "common/archive/demux.h"
#include "common/archive/test_archive_writer.h"
#include "common/archive/test_readers.h"

namespace common::archive::testing {

// The restore side in miniature: the prelude read from the stream, the
// demultiplexer over the rest, a manager whose intents read through
// receivers, and the announcement queues.
class Harness {
 public:
  explicit Harness(const ArchiveWriter& w, bool one_byte_reads = false)
      : Harness(one_byte_reads ? std::shared_ptr<base::Reader>(std::make_shared<OneByteReader>(w.out))
                               : std::make_shared<base::StringReader>(w.out)) {}
  // The stream, prelude first, from a reader of the test's own.
  explicit Harness(std::shared_ptr<base::Reader> stream) : in(std::move(stream)) {
    prelude = std::make_shared<Prelude>();
    base::Error err = prelude->Read(*in);
    EXPECT_TRUE(err.ok()) << err.Text();
    demux = std::make_shared<Demultiplexer>(in, prelude);
  }
  ~Harness() { Join(); }

  intents::IntentPtr Regular(const std::string& db, const std::string& coll) {
    auto intent = NewIntent(db, coll);
    intent->BSONFile = std::make_shared<RegularCollectionReceiver>(intent, demux);
    mgr.Put(intent);
    return intent;
  }
  std::shared_ptr<SpecialCollectionCache> Special(const std::string& db, const std::string& coll) {
    auto intent = NewIntent(db, coll);
    auto cache = std::make_shared<SpecialCollectionCache>(intent);
    intent->BSONFile = cache;
    cache->Register(*demux);
    mgr.Put(intent);
    return cache;
  }
  void Mute(const std::string& ns) { demux->Open(ns, std::make_shared<MutedCollection>()); }

  // Starts the demultiplexer thread with announcements, the way the restore
  // does once its scan is done.
  void Start() {
    demux->NamespaceChan = ns_chan;
    demux->NamespaceErrorChan = err_chan;
    mgr.UsePrioritizer(demux->NewPrioritizer(&mgr));
    thread = std::thread([this] { result = demux->Run(); });
  }
  void Join() {
    if (thread.joinable()) thread.join();
  }

  std::shared_ptr<base::Reader> in;
  std::shared_ptr<Prelude> prelude;
  std::shared_ptr<Demultiplexer> demux;
  intents::Manager mgr;
  std::shared_ptr<base::Chan<std::string>> ns_chan = std::make_shared<base::Chan<std::string>>(1);
  std::shared_ptr<base::Chan<base::Error>> err_chan = std::make_shared<base::Chan<base::Error>>(0);
  std::thread thread;
  base::Error result;

 private:
  intents::IntentPtr NewIntent(const std::string& db, const std::string& coll) {
    auto intent = std::make_shared<intents::Intent>();
    intent->DB = db;
    intent->C = coll;
    return intent;
  }
};

struct DocsRead {
  std::vector<std::string> docs;
  base::Error err;  // empty after a clean end
};

// Reads documents the way the restore's document reader does: the length
// field first, then the rest, through a lent buffer.
inline DocsRead ReadDocs(intents::file& f, size_t lend = 1 << 16) {
  std::vector<char> lent(lend);
  auto* needs = dynamic_cast<intents::FileNeedsIOBuffer*>(&f);
  if (needs && lend) needs->TakeIOBuffer(lent);
  DocsRead out;
  for (;;) {
    char len[4];
    base::IoResult r = base::ReadFull(f, std::span<char>(len, 4));
    if (r.err) {
      if (!r.err.SameAs(base::ErrEOF())) out.err = r.err;
      break;
    }
    int32_t size;
    std::memcpy(&size, len, 4);
    std::string doc(len, 4);
    doc.resize(static_cast<size_t>(size));
    r = base::ReadFull(f, std::span<char>(doc.data() + 4, doc.size() - 4));
    if (r.err) {
      out.err = r.err;
      break;
    }
    out.docs.push_back(std::move(doc));
  }
  if (needs) needs->ReleaseIOBuffer();
  return out;
}

// n restore workers: each pops intents until none is left and reads them.
class Workers {
 public:
  Workers(intents::Manager& mgr, int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, &mgr] {
        while (intents::IntentPtr intent = mgr.Pop()) {
          DocsRead r = ReadDocs(*intent->BSONFile);
          {
            std::lock_guard lock(mu_);
            read_[intent->Namespace()] = std::move(r);
          }
          mgr.Finish(intent);
        }
      });
    }
  }
  std::map<std::string, DocsRead> Join() {
    for (auto& t : threads_) t.join();
    return std::move(read_);
  }

 private:
  std::mutex mu_;
  std::map<std::string, DocsRead> read_;
  std::vector<std::thread> threads_;
};

inline std::vector<std::string> Docs(int from, int to, size_t pad = 10) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(Doc(i, pad));
  return out;
}

}  // namespace common::archive::testing

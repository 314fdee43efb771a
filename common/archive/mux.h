// The writing side of the archive stream: one multiplexer thread owns the
// archive output once the prelude is written and turns the document batches
// of every namespace being dumped at once into interleaved namespace blocks,
// each namespace ending with an end block that carries its checksum.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/io.h"
#include "common/archive/crc64.h"
#include "common/intents/intent.h"

namespace common::archive {

// The capacity of an input's pending batch, and so the most one open input
// holds in memory.
constexpr size_t muxInBufferSize = 16 * 1024 * 1024;

// "short write": an output took fewer bytes than it was given.
const base::Error& ErrShortWrite();

// The cause of the multiplexer's result when it finished with inputs still
// open ("Mux ending but selectCases still open %v"): a state of the dump's
// own, which says nothing more to a dump that has failed already.
const base::Error& ErrInputsLeftOpen();

// The dump's shutdown signal: the multiplexer fires it when the archive
// output fails, so the document readers stop as on an interrupt. Notify may
// be called from any thread, any number of times.
class notifier {
 public:
  virtual ~notifier() = default;
  virtual void Notify() = 0;
};

class MuxIn;

// Writes the namespace blocks of every open input to one output.
//
// Run is the loop; it runs on one thread of its own, started right after
// construction. The prelude may be written straight to the output before the
// first input opens; after that the multiplexer is the output's only writer.
// Finish ends the loop and gives the one result. Everything else is called
// by the inputs from their own threads.
class Multiplexer {
 public:
  // `out` receives the blocks and is closed exactly once, by the loop when it
  // finishes. `shutdown` may be null.
  Multiplexer(std::shared_ptr<base::WriteCloser> out, std::shared_ptr<notifier> shutdown);
  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;

  // Serves inputs until Finish: opens, batches and closes in the order they
  // arrive. On the first output failure (an error or a short write) it fires
  // the shutdown signal and writes nothing more: every later batch and end
  // of an input is answered with that failure, so no collection that lost
  // data reports success. The failure becomes the result. When it finishes
  // it closes the output; a failed close is the result when nothing failed
  // before. Returns after Finish has been called, having put the result.
  void Run();

  // Tells the loop to finish (no input may open or write after it) and waits
  // for its result: no error, the first output failure, "Mux ending but
  // selectCases still open %v" (open inputs plus one) when inputs were left
  // open, or the close failure. Later calls return the same result at once.
  // Blocks until Run has seen it, so Run must be running or about to run.
  base::Error Finish();

  // Finish for a dump that has failed already: gives up waiting once the
  // output has taken nothing for `grace` (see Stalled), and then returns
  // nothing. An output that takes nothing (a pipe nobody reads) must
  // not keep the dump from ending; the loop is left to end with the process
  // (a later Finish waits for it again).
  std::optional<base::Error> FinishUnlessStalled(std::chrono::steady_clock::duration grace);

  // Whether the output has taken nothing for at least `grace`: the loop is
  // inside a write (or the close) and no part of it has gone through for
  // that long. An output that moves, however slowly, is not stalled: the
  // loop hands it large blocks in parts of kProgressStep bytes and counts
  // each part that goes through. Any thread.
  bool Stalled(std::chrono::steady_clock::duration grace) const;

  // The part of a block the loop hands the output at once.
  static constexpr size_t kProgressStep = 64 * 1024;

  // The output; the dump writes the prelude through it before any input opens.
  const std::shared_ptr<base::WriteCloser>& Out() const { return out_; }

 private:
  friend class MuxIn;

  // The part of an input that the loop keeps while the input is open. The
  // input waits for each reply before it sends again, so one batch per input
  // is in flight at most.
  struct Written {
    int64_t n = 0;    // batch bytes written
    base::Error err;  // why not all of them
  };
  struct Port {
    std::string DB, C, ns;
    std::string data_header;  // the encoded header of a data block
    base::Chan<Written> writeLenChan{1};
    base::Chan<base::Error> writeCloseFinishedChan{1};  // the end block's failure, if any
  };

  enum class EventKind { kOpen, kBatch, kClose, kAbandon };
  struct Event {
    EventKind kind;
    std::shared_ptr<Port> port;
    std::string_view batch;  // kBatch: the input's pending bytes, valid until the reply
    uint64_t crc = 0;        // kClose: the namespace's checksum
  };

  // What the inputs send on; closed by Finish. Never waits.
  bool Send(Event ev) { return control_.Send(std::move(ev)); }
  std::optional<base::Error> finish(std::optional<std::chrono::steady_clock::duration> grace);

  // Loop thread only. serve handles an event and answers the input;
  // answer gives the input `err` instead, when serving ran out of memory.
  void serve(const Event& ev);
  void answer(const Event& ev, const base::Error& err);
  void forget(const std::shared_ptr<Port>& port);
  Written formatBody(const Port& in, std::string_view batch);
  base::Error formatEOF(const Port& in, uint64_t crc);
  base::Error formatAbandon(const Port& in);
  base::Error WriteOut(std::string_view bytes, size_t* written = nullptr);
  void Fail(const base::Error& err);

  // Fixed after construction.
  const std::shared_ptr<base::WriteCloser> out_;
  const std::shared_ptr<notifier> shutdown_;
  // Never full, so no input waits to be heard: an input that sends a batch or
  // its end waits for the reply, one that opens or abandons waits for nothing
  // (a failed copy must report its failure also while the output is stalled).
  base::Chan<Event> control_{std::numeric_limits<size_t>::max()};
  base::Chan<base::Error> completed_{1};

  // When the output last took a part of the loop's current write (or when
  // that write or the close began), in steady-clock ticks; 0 while the loop
  // is not in one.
  std::atomic<int64_t> outputBusySince_{0};

  // Loop thread only.
  std::vector<std::shared_ptr<Port>> ins_;  // the open inputs
  std::string currentNamespace_;            // empty when no block is open
  base::Error failure_;                     // the first output failure

  // Guarded by finish_mu_: the result once Finish has received it.
  std::mutex finish_mu_;
  std::optional<base::Error> result_;
};

// Makes a multiplexer; the caller starts Run on its own thread.
std::shared_ptr<Multiplexer> NewMultiplexer(std::shared_ptr<base::WriteCloser> out, std::shared_ptr<notifier> shutdown);

// The data file of one intent in an archive dump: collects the namespace's
// documents into batches of up to 16 MiB and hands each batch to the
// multiplexer. Used by one thread at a time.
class MuxIn : public intents::file {
 public:
  MuxIn(const intents::IntentPtr& intent, std::shared_ptr<Multiplexer> mux) : Intent(intent), Mux(std::move(mux)) {}

  // Registers the input with the multiplexer. Fails when the multiplexer has
  // finished or the intent is gone, and when its buffer finds no memory
  // (around base::ErrOutOfMemory()); then nothing is registered.
  base::Error Open() override;

  // Takes one whole document. A document whose length field is below 5 or
  // larger than the bytes given, or whose last byte is not zero, is a broken
  // contract and aborts the process. A document larger than 16 MiB, which no
  // restore could read, fails with an error naming the namespace. When the
  // pending batch is full it is sent first; when the output did not take all
  // of it the output's error (or ErrShortWrite()) is returned, and a finished
  // multiplexer gives an error.
  base::IoResult Write(std::string_view doc) override;

  // Sends the pending batch (also an empty one, so an empty collection still
  // gets its data block) and ends the namespace with its end block; returns
  // once the end block is written, with the output's failure if the batch or
  // the end block did not reach it. A batch that fell short leaves the input
  // open. Closing an input that is not open does nothing.
  base::Error Close() override;

  // Ends the namespace without its end block, for a copy that did not
  // complete: the documents still pending are dropped and a data block of
  // this namespace that is open on the output is ended, so the stream stays
  // readable but a restore finds the namespace unfinished and fails instead
  // of taking part of a collection for all of it. Returns at once, without
  // waiting for the multiplexer (whose output may be stalled); it is done
  // before the multiplexer finishes. Fails only when it has finished already.
  // Ending an input that is not open does nothing.
  base::Error Abandon();

  // Nothing to read: the end of the stream at once.
  base::IoResult Read(std::span<char>) override { return {0, base::ErrEOF()}; }
  int64_t Pos() override { return 0; }

  std::weak_ptr<intents::Intent> Intent;  // the intent owns this file
  std::shared_ptr<Multiplexer> Mux;

 private:
  // Sends the pending batch and waits for the bytes written.
  base::Error SendBatch();
  std::string NamespaceText() const;

  std::shared_ptr<Multiplexer::Port> port_;  // set while open
  std::vector<char> buf_;                    // the pending batch
  Crc64 hash_;
};

}  // namespace common::archive

/*
 * Turns the documents of several inputs, each used from its own thread, into one sequential
 * archive stream. An input gathers documents in a buffer and posts events on a shared control
 * channel; the loop in Run serves them one by one and answers batches and closes over channels in
 * the input's port. The open block's namespace, the list of open inputs and the kept failure
 * belong to the loop thread, so they need no lock. Closing the control channel lets the loop drain
 * it, close the output and put the result that finish collects.
 */
#include "common/archive/mux.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/abort.h"
#include "base/format.h"
#include "base/out_of_memory.h"
#include "common/archive/parser.h"
#include "common/archive/records.h"
#include "common/log/log.h"

namespace common::archive {
namespace {

const base::Error& ErrMuxFinished() {
  static const base::Error err = base::NewError("the archive multiplexer has finished");
  return err;
}

// How often a finish that may give up looks at the output.
constexpr auto kStallPoll = std::chrono::milliseconds(50);

int64_t Ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Reads the little-endian length that starts a BSON document: bytes 28 00 00 00 (hex) give 40. The
// caller must have checked that four bytes are there. A set top bit gives a negative length, which
// Write refuses as below 5.
int32_t LengthField(std::string_view doc) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(doc[static_cast<size_t>(i)]);
  return static_cast<int32_t>(v);
}

}  // namespace

const base::Error& ErrShortWrite() {
  static const base::Error err = base::NewError("short write");
  return err;
}

const base::Error& ErrInputsLeftOpen() {
  static const base::Error err = base::NewError("inputs left open");
  return err;
}

// ---- Multiplexer ----

Multiplexer::Multiplexer(std::shared_ptr<base::WriteCloser> out, std::shared_ptr<notifier> shutdown)
    : out_(std::move(out)), shutdown_(std::move(shutdown)) {}

std::shared_ptr<Multiplexer> NewMultiplexer(std::shared_ptr<base::WriteCloser> out,
                                            std::shared_ptr<notifier> shutdown) {
  return std::make_shared<Multiplexer>(std::move(out), std::move(shutdown));
}

void Multiplexer::Run() {
  for (;;) {
    std::optional<Event> ev = control_.Recv();
    if (!ev) break;
    // Memory that runs out while an event is served fails the output as a
    // failed write does; the input is still answered, and so is every later
    // one (with that failure).
    if (base::Error err = base::OutOfMemoryAsError([&] { serve(*ev); })) {
      outputBusySince_.store(0);  // a write it unwound from is over: not a stall
      Fail(err);
      answer(*ev, err);
    }
  }

  log::Log(log::VerbosityDetail, "Mux finish");
  // The one close of the output; for a gzip stream it writes the trailer, so
  // its failure means a cut archive.
  outputBusySince_.store(Ticks());
  base::Error close_err = out_->Close();
  outputBusySince_.store(0);
  // A kept output failure outranks inputs left open, and those outrank a failed close. Two inputs
  // left open are reported as 3.
  base::Error result = failure_;
  if (!result && !ins_.empty()) {
    result = base::Error::New(base::Sprintf("Mux ending but selectCases still open %v", ins_.size() + 1),
                              ErrInputsLeftOpen());
  }
  if (!result && close_err) result = base::Errorf("closing the archive output: %v", close_err);
  // The channel has room for this one result, so the loop can end even when a finish has given up
  // waiting; a later Finish picks it up.
  completed_.Send(std::move(result));
}

void Multiplexer::serve(const Event& ev) {
  Port& in = *ev.port;
  switch (ev.kind) {
    case EventKind::kOpen:
      log::Logf(log::VerbosityDetail, "Mux open namespace %v", in.ns);
      ins_.push_back(ev.port);
      break;
    case EventKind::kBatch: in.writeLenChan.Send(formatBody(in, ev.batch)); break;
    case EventKind::kClose: {
      // The input waits for its end block: a collection whose end did not
      // reach the output has not been dumped.
      base::Error err = formatEOF(in, ev.crc);
      log::Logf(log::VerbosityDetail, "Mux close namespace %v", in.ns);
      // formatEOF has ended whatever block was open, so the next batch must start with a header
      // and no terminator before it.
      currentNamespace_.clear();
      forget(ev.port);
      in.writeCloseFinishedChan.Send(std::move(err));
      break;
    }
    case EventKind::kAbandon:
      // A failure here is kept as the result like any other.
      base::IgnoreError(formatAbandon(in), "kept by Fail");
      log::Logf(log::VerbosityDetail, "Mux abandon namespace %v", in.ns);
      forget(ev.port);
      break;
  }
}

void Multiplexer::answer(const Event& ev, const base::Error& err) {
  // Each reply is the last step of serving its event, so none went out yet.
  switch (ev.kind) {
    case EventKind::kOpen: break;  // the input waits for nothing
    case EventKind::kBatch: ev.port->writeLenChan.Send(Written{0, err}); break;
    case EventKind::kClose:
      forget(ev.port);
      ev.port->writeCloseFinishedChan.Send(err);
      break;
    case EventKind::kAbandon: forget(ev.port); break;
  }
}

void Multiplexer::forget(const std::shared_ptr<Port>& port) {
  // An input whose opening found no memory was never added.
  auto it = std::find(ins_.begin(), ins_.end(), port);
  if (it != ins_.end()) ins_.erase(it);
}

base::Error Multiplexer::Finish() { return *finish(std::nullopt); }

std::optional<base::Error> Multiplexer::FinishUnlessStalled(std::chrono::steady_clock::duration grace) {
  return finish(grace);
}

std::optional<base::Error> Multiplexer::finish(std::optional<std::chrono::steady_clock::duration> grace) {
  std::lock_guard lock(finish_mu_);
  if (result_) return result_;
  control_.Close();
  for (;;) {
    bool timed_out = false;
    // Without a grace this blocks until the result is there and timed_out stays false, so grace is
    // dereferenced below only when there is one.
    std::optional<base::Error> r = grace ? completed_.RecvFor(kStallPoll, &timed_out) : completed_.Recv();
    if (!timed_out) {
      result_ = r ? *r : ErrMuxFinished();
      return result_;
    }
    if (Stalled(*grace)) return std::nullopt;
  }
}

bool Multiplexer::Stalled(std::chrono::steady_clock::duration grace) const {
  int64_t since = outputBusySince_.load();
  // Zero means that no write is under way; taken as a start time it would make an idle loop look
  // stalled. Ticks and grace count in the same steady-clock unit.
  return since != 0 && Ticks() - since >= grace.count();
}

void Multiplexer::Fail(const base::Error& err) {
  failure_ = err;
  if (shutdown_) shutdown_->Notify();
}

base::Error Multiplexer::WriteOut(std::string_view bytes, size_t* written) {
  size_t done = 0;
  base::Error err;
  while (done < bytes.size()) {
    std::string_view part = bytes.substr(done, kProgressStep);
    // Each part that goes through counts as progress (see Stalled).
    outputBusySince_.store(Ticks());
    base::IoResult r = out_->Write(part);
    // The cap keeps done within bytes even if the output claims more than it was given; such a
    // count also differs from the part's size and fails as a short write.
    done += std::min(r.n, part.size());
    if (!r.err && r.n != part.size()) r.err = ErrShortWrite();
    if (r.err) {
      err = r.err;
      break;
    }
  }
  outputBusySince_.store(0);
  if (written) *written = done;
  if (err) Fail(err);
  return err;
}

Multiplexer::Written Multiplexer::formatBody(const Port& in, std::string_view batch) {
  // After a failure nothing more is written: the batch is lost.
  if (failure_) return {0, failure_};
  // Consecutive batches of one namespace share a block. Batches of a, a, b, a give header a, two
  // batches, terminator, header b, its batch, terminator, header a and the last batch.
  if (in.ns != currentNamespace_) {
    if (!currentNamespace_.empty()) {
      if (base::Error err = WriteOut(terminatorBytes)) return {0, err};
    }
    if (base::Error err = WriteOut(in.data_header)) return {0, err};
  }
  // Set for an empty batch too: its header has opened a block that still needs its terminator.
  currentNamespace_ = in.ns;
  size_t written = 0;
  if (!batch.empty()) {
    if (base::Error err = WriteOut(batch, &written)) {
      // Whatever the output took, the input learns it fell short.
      return {static_cast<int64_t>(std::min(written, batch.size() - 1)), err};
    }
  }
  return {static_cast<int64_t>(batch.size()), {}};
}

base::Error Multiplexer::formatEOF(const Port& in, uint64_t crc) {
  if (failure_) return failure_;
  // The open block may be another input's, whose batch arrived between this input's last batch and
  // its close. It is ended all the same, and that input's next batch opens a new one.
  if (!currentNamespace_.empty()) {
    if (base::Error err = WriteOut(terminatorBytes)) return err;
  }
  // The cast keeps the checksum's bits in a signed field, so a value of 2^63 or more appears there
  // as a negative number.
  auto header = Encode(NamespaceHeader{in.DB, in.C, true, std::bit_cast<int64_t>(crc)});
  if (!header) {
    Fail(header.error());
    return header.error();
  }
  if (base::Error err = WriteOut(*header)) return err;
  return WriteOut(terminatorBytes);
}

base::Error Multiplexer::formatAbandon(const Port& in) {
  if (failure_ || currentNamespace_ != in.ns) return failure_;
  currentNamespace_.clear();
  return WriteOut(terminatorBytes);
}

// ---- MuxIn ----

std::string MuxIn::NamespaceText() const {
  if (port_) return port_->ns;
  intents::IntentPtr intent = Intent.lock();
  return intent ? intent->Namespace() : std::string("<no intent>");
}

base::Error MuxIn::Open() {
  intents::IntentPtr intent = Intent.lock();
  if (!intent || !Mux) return base::NewError("archive input without an intent or a multiplexer");
  log::Logf(log::VerbosityTrace, "MuxIn open %v", intent->Namespace());
  auto port = std::make_shared<Multiplexer::Port>();
  port->DB = intent->DB;
  port->C = intent->C;
  port->ns = intent->Namespace();
  auto header = Encode(NamespaceHeader{intent->DB, intent->C, false, 0});
  if (!header) return base::Errorf("encoding the archive header of %v: %v", port->ns, header.error());
  port->data_header = std::move(*header);
  // The buffer comes first: an input without one has opened nothing.
  buf_.clear();
  // Reserving the full size now means Write does not have to grow the buffer later, as clearing it
  // after each batch keeps the capacity.
  if (base::Error err = base::OutOfMemoryAsError([this] { buf_.reserve(muxInBufferSize); })) {
    return base::Errorf("cannot allocate the archive buffer of %v: %v", port->ns, err);
  }
  if (!Mux->Send(Multiplexer::Event{Multiplexer::EventKind::kOpen, port, {}, 0})) {
    return base::Errorf("cannot open %v in the archive: %v", port->ns, ErrMuxFinished());
  }
  port_ = std::move(port);
  hash_ = Crc64{};
  return {};
}

base::Error MuxIn::SendBatch() {
  std::string_view batch(buf_.data(), buf_.size());
  if (!Mux->Send(Multiplexer::Event{Multiplexer::EventKind::kBatch, port_, batch, 0})) {
    return base::Errorf("cannot write %v to the archive: %v", port_->ns, ErrMuxFinished());
  }
  std::optional<Multiplexer::Written> w = port_->writeLenChan.Recv();
  if (!w) return ErrShortWrite();
  // An empty batch matches a count of 0 even when writing its header failed; Close then gets that
  // failure in the reply for the end block.
  if (w->n != static_cast<int64_t>(batch.size())) return w->err ? w->err : ErrShortWrite();
  buf_.clear();
  return {};
}

base::IoResult MuxIn::Write(std::string_view doc) {
  if (doc.size() < 4) base::Abort(base::Sprintf("corrupt bson in MuxIn.Write (size ?/%v)", doc.size()));
  int32_t length = LengthField(doc);
  if (length < 5 || static_cast<uint64_t>(length) > doc.size()) {
    base::Abort(base::Sprintf("corrupt bson in MuxIn.Write (size %v/%v)", length, doc.size()));
  }
  unsigned char last = static_cast<unsigned char>(doc[static_cast<size_t>(length) - 1]);
  if (last != 0) {
    base::Abort(base::Sprintf("corrupt bson in MuxIn.Write bson has no-zero terminator %d, (size %v/%v)",
                              static_cast<int>(last), length, doc.size()));
  }
  if (doc.size() > static_cast<size_t>(kMaxItemSize)) {
    return {0, base::Errorf("document of %v bytes in %v is larger than the %v bytes an archive can carry", doc.size(),
                            NamespaceText(), kMaxItemSize)};
  }
  if (!port_) return {0, base::Errorf("archive input %v is not open", NamespaceText())};
  // With 8 MiB pending, a 10 MiB document sends those 8 first, while one that fills the buffer
  // exactly just stays pending. If the send fails, the new document is neither stored nor hashed.
  if (buf_.size() + doc.size() > muxInBufferSize) {
    if (base::Error err = SendBatch()) return {0, err};
  }
  buf_.insert(buf_.end(), doc.begin(), doc.end());
  // Hashing documents as they are accepted makes the checksum span all blocks of the namespace,
  // without their headers and terminators.
  hash_.Update(doc);
  return {doc.size(), {}};
}

base::Error MuxIn::Close() {
  if (!port_) return {};
  log::Logf(log::VerbosityTrace, "MuxIn close %v", port_->ns);
  if (base::Error err = SendBatch()) return err;
  std::vector<char>().swap(buf_);
  // From here on the input counts as closed, even if its end block fails. The local pointer keeps
  // the reply channel reachable for the wait below.
  std::shared_ptr<Multiplexer::Port> port = std::move(port_);
  if (!Mux->Send(Multiplexer::Event{Multiplexer::EventKind::kClose, port, {}, hash_.Sum()})) {
    return base::Errorf("cannot end %v in the archive: %v", port->ns, ErrMuxFinished());
  }
  std::optional<base::Error> err = port->writeCloseFinishedChan.Recv();
  return err ? *err : ErrShortWrite();
}

base::Error MuxIn::Abandon() {
  if (!port_) return {};
  log::Logf(log::VerbosityTrace, "MuxIn abandon %v", port_->ns);
  // No batch is being served now, since SendBatch waits for its reply, so the buffer can be
  // released before the loop sees the event.
  std::vector<char>().swap(buf_);
  std::shared_ptr<Multiplexer::Port> port = std::move(port_);
  if (!Mux->Send(Multiplexer::Event{Multiplexer::EventKind::kAbandon, port, {}, 0})) {
    return base::Errorf("cannot end %v in the archive: %v", port->ns, ErrMuxFinished());
  }
  return {};
}

}  // namespace common::archive

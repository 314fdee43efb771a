// Cursors: batches of raw documents in their reply buffers, continued with
// getMore (or GET_MORE on servers before find), with an optional early
// request of the next batch.
#include "base/format.h"
#include "platform/bson/codec.h"
#include "platform/driver/internal.h"

namespace driver {
namespace {

base::Error InvalidCursorReply() { return base::NewError("invalid cursor reply"); }

// How many documents a limited cursor may still fetch beyond those it holds
// (-1 without a limit).
int64_t StillToFetch(const CursorState& s) {
  if (!s.limited) return -1;
  return s.limit - static_cast<int64_t>(s.docs.size() - s.pos);
}

// Sends the request for the next batch on a connection the cursor keeps
// until the reply is read.
base::Error SendGetMore(CursorState& s) {
  auto lease = TakeOn(*s.session, s.server);
  if (!lease) return lease.error();
  int32_t id = 0;
  if (s.legacy) {
    // GET_MORE knows nothing of the query's limit: ask for no more than it
    // leaves, or the server sends documents beyond it.
    int32_t to_return = s.batch;
    if (int64_t left = StillToFetch(s); left > 0 && (to_return <= 0 || left < to_return)) {
      to_return = static_cast<int32_t>(left);
    }
    std::string ns = s.db + "." + s.coll;
    if (auto err = (*lease)->Send(wire::GetMore{ns, to_return, s.id}, &id)) return err;
  } else {
    bson::D cmd{{"getMore", s.id}, {"collection", s.coll}};
    if (s.batch > 0) cmd.push_back({"batchSize", s.batch});
    CommandOptions opts{.mode = s.session->mode, .tags = &s.session->tags};
    auto sent = SendCommand(**lease, s.db, cmd, opts);
    if (!sent) return sent.error();
    id = *sent;
  }
  s.pending = std::move(*lease);
  s.pending_id = id;
  return {};
}

// Reads the reply to the request in flight on `lease`, the connection taken
// from s.pending; the caller decides where the connection goes next.
base::Error ReceiveBatch(CursorState& s, Lease& lease) {
  int32_t id = s.pending_id;
  s.pending_id = 0;
  if (s.legacy) {
    auto in = ReceiveReply(*lease, id);
    if (!in) return in.error();
    auto* r = std::get_if<wire::Reply>(&in->msg.body);
    if (!r) return InvalidCursorReply();
    if (r->flags & wire::kReplyCursorNotFound) return base::Errorf("cursor id %d not found", s.id);
    s.id = r->cursor_id;
    s.docs = r->documents;
    s.keep = in->buffer;
    s.pos = 0;
    return {};
  }
  // NextRaw checks each document as it hands it out.
  auto reply = ReceiveCommand(*lease, id, true);
  if (!reply) return reply.error();
  return LoadCursorReply(s, *reply, "nextBatch");
}

}  // namespace

base::Error LoadCursorReply(CursorState& s, const RawReply& reply, std::string_view batch_key) {
  auto cursor = reply.doc.Lookup("cursor");
  if (!cursor) return InvalidCursorReply();
  auto doc = cursor->AsDocument();
  if (!doc) return InvalidCursorReply();
  auto id = doc->Lookup("id");
  if (!id || !id->AsInteger()) return InvalidCursorReply();
  s.id = *id->AsInteger();
  if (auto ns = doc->Lookup("ns")) {
    if (auto text = ns->AsString()) {
      auto [db, coll] = SplitNamespace(*text);
      if (!db.empty()) s.db = db;
      if (!coll.empty()) s.coll = coll;
    }
  }
  auto batch = doc->Lookup(batch_key);
  if (!batch) return InvalidCursorReply();
  auto arr = batch->AsArray();
  if (!arr) return InvalidCursorReply();
  s.docs.clear();
  for (const auto& e : *arr) {
    auto d = e.AsDocument();
    if (!d) return InvalidCursorReply();
    s.docs.push_back(d->bytes());
  }
  s.keep = reply.buffer;
  s.pos = 0;
  return {};
}

Cursor::Cursor() = default;
Cursor::Cursor(std::unique_ptr<CursorState> s) : s_(std::move(s)) {}
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&& o) noexcept {
  if (this != &o) {
    base::IgnoreError(Close(), "a cursor replaced unclosed: its owner did not ask how the close went");
    s_ = std::move(o.s_);
  }
  return *this;
}
// The server times out a cursor whose kill failed; a caller who wants the
// outcome calls Close() first.
Cursor::~Cursor() { base::IgnoreError(Close(), "a cursor dropped unclosed: its owner did not ask how the close went"); }

std::optional<std::string_view> Cursor::NextRaw() {
  if (!s_ || s_->err || s_->done) return std::nullopt;
  CursorState& s = *s_;
  while (s.pos >= s.docs.size()) {
    if (s.id == 0 || (s.limited && s.limit <= 0)) {
      s.done = true;
      return std::nullopt;
    }
    if (!s.pending) {
      if (auto err = SendGetMore(s)) {
        s.err = err;
        return std::nullopt;
      }
    }
    // The batch is used up (the caller's last document need not outlive this
    // call): its buffer goes back to its connection before the next batch is
    // read, so a cursor holds one batch, not two.
    s.docs.clear();
    s.keep.reset();
    Lease lease = std::move(s.pending);
    if (auto err = ReceiveBatch(s, lease)) {
      s.err = err;
      return std::nullopt;
    }
  }
  std::string_view doc = s.docs[s.pos++];
  // A large batch is long out of the cache when its documents are taken:
  // ask for those a few places ahead, their first and last bytes (the
  // check reads both), so that the wait for memory overlaps the work on
  // this one.
  constexpr size_t kAhead = 32;
  if (s.pos + kAhead < s.docs.size()) {
    std::string_view ahead = s.docs[s.pos + kAhead];
    __builtin_prefetch(ahead.data());
    __builtin_prefetch(ahead.data() + ahead.size() - 1);
  }
  // Checked here only, just before the caller reads it: the reply's check
  // left the batch's documents alone (see ReceiveCommand).
  if (auto err = bson::Validate(doc)) {
    s.err = base::Wrap("invalid document", err);
    return std::nullopt;
  }
  if (s.limited) --s.limit;
  // Ask for the next batch early, so that it travels while this one is used.
  size_t left = s.docs.size() - s.pos;
  if (s.session->prefetch > 0 && s.id != 0 && !s.pending && left > 0 && StillToFetch(s) != 0 &&
      static_cast<double>(left) <= s.session->prefetch * static_cast<double>(s.docs.size())) {
    if (auto err = SendGetMore(s)) s.err = err;
  }
  return doc;
}

bool Cursor::Next(bson::D& out) {
  auto raw = NextRaw();
  if (!raw) return false;
  out = bson::RawView::FromValidated(*raw).ToD();  // NextRaw has checked it
  return true;
}

base::Error Cursor::Err() const { return s_ ? s_->err : base::Error(); }

base::Error Cursor::Close() {
  if (!s_) return {};
  CursorState& s = *s_;
  Lease conn;
  if (s.pending) {
    // Read the reply in flight on its own connection: it may have ended the
    // cursor already, and otherwise that connection serves for the kill, so
    // closing never dials a new one.
    conn = std::move(s.pending);
    if (ReceiveBatch(s, conn)) {
      // The connection's state is unknown: abandon it and leave the cursor
      // to the server's time-out rather than dial a new connection.
      if (conn) conn->Close();
      conn = Lease();
      s.id = 0;
    }
  }
  if (s.id != 0 && s.server && s.session && s.session->cluster) {
    if (!conn) {
      if (auto lease = TakeOn(*s.session, s.server)) conn = std::move(*lease);
    }
    if (conn) {
      if (s.legacy) {
        base::IgnoreError(conn->Send(wire::KillCursors{{s.id}}, nullptr),
                          "the server times out a cursor whose kill did not arrive");
      } else {
        bson::D cmd{{"killCursors", s.coll}, {"cursors", bson::A{bson::Value(s.id)}}};
        base::IgnoreError(Command(*conn, s.db, cmd, {.mode = s.session->mode, .tags = &s.session->tags}),
                          "the server times out a cursor whose kill failed");
      }
    }
    s.id = 0;
  }
  s.done = true;
  s.docs.clear();
  s.keep.reset();
  base::Error err = s.err;
  return err;
}

}  // namespace driver

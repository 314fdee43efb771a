#include "testserver/listener.h"

#include <algorithm>
#include <cstring>

#include "platform/wire/wire.h"
#include "testserver/block_pool.h"
#include "testserver/bsonio.h"

namespace testserver {
namespace {

// Reads whole messages into a buffer that is reused from message to message,
// so large batches cost no allocation and no zero-fill. Once the server keeps
// a message's documents in place, the bytes read so far are never written
// again: later messages go after them, or into a new buffer (a block from the
// pool, for messages that fit one), and the old one lives on with the
// documents.
class MessageReader {
 public:
  explicit MessageReader(base::Reader& in) : in_(in) {}

  // The next whole message, valid until the next call; nullopt at the end of
  // the stream or on a read error or a bad length.
  std::optional<std::string_view> Next() {
    Consume();
    if (!Fill(wire::kHeaderSize)) return std::nullopt;
    int32_t len = ReadI32(buf_.get() + start_);
    if (len < wire::kHeaderSize || len > wire::kDefaultMaxMessageSize) return std::nullopt;
    if (!Fill(static_cast<size_t>(len))) return std::nullopt;
    last_ = static_cast<size_t>(len);
    return std::string_view(buf_.get() + start_, last_);
  }
  // The buffer holding the last message, when its documents may be kept in
  // it. A buffer larger than a block is not given out: it is reused, as a
  // new one for every such message would cost page faults.
  std::shared_ptr<char[]> KeepableBuffer() const { return cap_ <= kBlockSize ? buf_ : nullptr; }
  // The bytes read so far are held by others from now on.
  void Keep() { kept_ = true; }

 private:
  static constexpr size_t kSmallBuffer = 64 * 1024;

  void Consume() {
    start_ += last_;
    last_ = 0;
    if (start_ == end_ && !kept_) start_ = end_ = 0;
  }

  // Makes the buffer hold n bytes from start_. A message that fits a block
  // gets its room as soon as its length is known; a larger one grows the
  // buffer only as its bytes arrive, so a message that declares a large
  // length but never sends it costs little.
  bool Fill(size_t n) {
    while (end_ - start_ < n) {
      if (end_ == cap_ || (cap_ - start_ < n && n <= kBlockSize)) Relocate(n);
      base::IoResult r = in_.Read(std::span<char>(buf_.get() + end_, cap_ - end_));
      end_ += r.n;
      if (r.err && end_ - start_ < n) return false;
    }
    return true;
  }

  // Moves the unread bytes to the front: of this buffer when it is ours alone
  // and has room for n, else of a new one.
  void Relocate(size_t n) {
    size_t have = end_ - start_;
    if (!kept_ && n <= cap_) {
      if (have) std::memmove(buf_.get(), buf_.get() + start_, have);
    } else {
      size_t want = n <= kBlockSize ? n : std::max(kBlockSize, std::min(n, cap_ * 2));
      std::shared_ptr<char[]> next;
      size_t cap;
      if (want <= kSmallBuffer) {
        cap = kSmallBuffer;
        next.reset(new char[cap]);
      } else if (want <= kBlockSize) {
        cap = kBlockSize;
        next = BlockPool::Get().Take();
      } else {
        cap = want;
        next.reset(new char[cap]);
      }
      if (have) std::memcpy(next.get(), buf_.get() + start_, have);
      buf_ = std::move(next);
      cap_ = cap;
      kept_ = false;
    }
    start_ = 0;
    end_ = have;
  }

  base::Reader& in_;
  std::shared_ptr<char[]> buf_;
  size_t cap_ = 0, start_ = 0, end_ = 0, last_ = 0;
  bool kept_ = false;
};

}  // namespace

std::expected<std::unique_ptr<Listener>, base::Error> Listener::Start(Server& server, std::string_view host,
                                                                      uint16_t port) {
  auto l = platform::net::Listener::Listen(host, port);
  if (!l) return std::unexpected(l.error());
  std::unique_ptr<Listener> self(new Listener(server, std::move(*l)));
  server.SetAddress(std::string(host) + ":" + std::to_string(self->Port()));
  self->accept_thread_ = std::thread([p = self.get()] { p->AcceptLoop(); });
  return self;
}

Listener::~Listener() { Stop(); }

void Listener::AcceptLoop() {
  while (true) {
    auto c = listener_->Accept();
    if (!c) return;
    std::lock_guard lock(mu_);
    if (stopped_) return;
    Reap(false);
    Conn& slot = conns_.emplace_back();
    slot.conn = std::move(*c);
    slot.thread = std::thread([this, &slot] {
      platform::net::Conn& conn = *slot.conn;
      Serve(server_, conn, [&conn](const std::vector<std::string_view>& pieces) { return conn.WriteAll(pieces).ok(); });
      conn.Shutdown();
      slot.done = true;
    });
  }
}

// Joins finished connection threads (all of them, after shutting their
// sockets, when all is set). Caller holds mu_.
void Listener::Reap(bool all) {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (all) it->conn->Shutdown();
    if (all || it->done) {
      if (it->thread.joinable()) it->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void Listener::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  listener_->Close();
  if (accept_thread_.joinable()) accept_thread_.join();
  // A connection held by a blocking test hook would never end.
  server_.ReleaseBlocked();
  std::lock_guard lock(mu_);
  Reap(true);
}

void Listener::Serve(Server& server, base::Reader& in, const WriteFn& write) {
  Session session;
  session.id = server.NextSessionId();
  MessageReader reader(in);
  int32_t next_id = 1;
  const int wire_version = server.options().wire_version;

  auto send = [&](int32_t response_to, const wire::Body& body) {
    auto frame = wire::Encode(next_id++, response_to, body);
    if (!frame) return false;
    return write(frame->Pieces());
  };
  // The pieces of a cursor reply over MSG: the header, the flag bits and
  // section kind, then the body borrowing the batch's documents.
  std::string batch_scratch, msg_head;
  std::vector<std::string_view> batch_pieces;
  auto send_cursor_batch = [&](int32_t response_to, const CursorBatch& batch) {
    batch_pieces.clear();
    batch_pieces.emplace_back();  // the head, filled in below
    size_t body = AppendCursorReply(batch, batch_scratch, batch_pieces);
    size_t total = wire::kHeaderSize + 4 + 1 + body;
    if (total > static_cast<size_t>(wire::kDefaultMaxMessageSize)) return false;
    msg_head.clear();
    PutI32(msg_head, static_cast<int32_t>(total));
    PutI32(msg_head, next_id++);
    PutI32(msg_head, response_to);
    PutI32(msg_head, static_cast<int32_t>(wire::OpCode::kMsg));
    PutI32(msg_head, 0);  // flag bits
    msg_head += '\0';     // section kind 0: the body
    batch_pieces[0] = msg_head;
    return write(batch_pieces);
  };
  auto send_reply = [&](int32_t response_to, const LegacyReply& r) {
    wire::Reply reply;
    reply.flags = r.flags;
    reply.cursor_id = r.cursor_id;
    reply.starting_from = r.starting_from;
    for (const auto& d : r.documents) reply.documents.push_back(*d);
    return send(response_to, reply);
  };

  while (true) {
    auto bytes = reader.Next();
    if (!bytes) return;
    auto msg = wire::Parse(*bytes);
    if (!msg) return;
    if (!server.BeforeOperation()) return;
    const int32_t id = msg->header.request_id;

    if (auto* m = std::get_if<wire::Msg>(&msg->body)) {
      // Servers before wire version 6 do not know this message kind.
      if (wire_version < 6) return;
      auto body = Decode(m->body);
      if (!body) return;
      bson::D reply;
      std::string db;
      if (const bson::Value* v = bson::Lookup(*body, "$db"); v && v->Is<std::string>()) db = *v->Get<std::string>();
      if (db.empty()) {
        reply = {{"ok", 0.0}, {"errmsg", "OP_MSG requests require a $db argument"}, {"code", 40571}};
      } else {
        std::vector<Server::Sequence> seqs;
        std::shared_ptr<const void> owner = reader.KeepableBuffer();
        for (const auto& seq : m->sequences) seqs.push_back({seq.identifier, &seq.documents, owner});
        session.borrow_batches = true;
        reply = server.RunCommand(session, db, *body, seqs);
        session.borrow_batches = false;
        if (session.sequence_kept) {
          reader.Keep();
          session.sequence_kept = false;
        }
      }
      if (m->flags & wire::kMsgMoreToCome) {
        session.cursor_batch.reset();
        continue;
      }
      if (session.cursor_batch) {
        // A cursor's batch goes out as the stored documents themselves.
        bool sent = send_cursor_batch(id, *session.cursor_batch);
        session.cursor_batch.reset();
        if (!sent) return;
        continue;
      }
      std::string encoded = Encode(reply);
      wire::Msg out;
      out.body = encoded;
      if (!send(id, out)) return;
    } else if (auto* q = std::get_if<wire::Query>(&msg->body)) {
      auto query = Decode(q->query);
      if (!query) return;
      if (!send_reply(id, server.Query(session, q->ns, q->flags, q->skip, q->to_return, *query))) return;
    } else if (auto* g = std::get_if<wire::GetMore>(&msg->body)) {
      if (!send_reply(id, server.GetMore(session, g->ns, g->to_return, g->cursor_id))) return;
    } else if (auto* k = std::get_if<wire::KillCursors>(&msg->body)) {
      server.KillCursors(k->cursor_ids);
    } else if (auto* ins = std::get_if<wire::Insert>(&msg->body)) {
      server.LegacyInsert(session, ins->ns, ins->flags & wire::kInsertContinueOnError, ins->documents);
    } else {
      return;  // a client never sends replies
    }
  }
}

}  // namespace testserver

// A tiny raw wire client for the stand-in server's own tests: it sends each
// message kind as bytes built by the shared framing code and hands back the
// decoded replies, so tests see exactly what the server put on the wire.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/net/net.h"
#include "platform/wire/wire.h"
#include "testserver/bsonio.h"
#include "testserver/listener.h"
#include "testserver/server.h"

namespace testserver::testing {

struct DecodedReply {
  wire::Header header;
  int32_t flags = 0;
  int64_t cursor_id = 0;
  int32_t starting_from = 0;
  std::vector<bson::D> documents;
};

class Client {
 public:
  explicit Client(uint16_t port) {
    auto c = platform::net::Conn::Dial("127.0.0.1", port, std::chrono::seconds(5));
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    if (c) conn_ = std::move(*c);
  }

  bool connected() const { return conn_ != nullptr; }

  // Sends raw bytes as they are.
  bool SendRaw(std::string_view bytes) { return conn_ && !conn_->Write(bytes).err; }

  bool Send(const wire::Body& body, int32_t request_id = 0) {
    auto frame = wire::Encode(request_id ? request_id : next_id_++, 0, body);
    EXPECT_TRUE(frame);
    return frame && SendRaw(frame->Flatten());
  }

  // The next message from the server, or nullopt once it closed the connection.
  std::optional<wire::Message> Receive(std::string& buffer) {
    auto bytes = wire::ReadMessage(*conn_);
    if (!bytes) return std::nullopt;
    buffer = std::move(*bytes);
    auto msg = wire::Parse(buffer);
    EXPECT_TRUE(msg) << (msg ? "" : msg.error().Text());
    if (!msg) return std::nullopt;
    return std::move(*msg);
  }

  // Whether the server has closed the connection (reads see its end).
  bool ServerClosed() {
    std::string buf;
    return !Receive(buf);
  }

  // A command over MSG, with optional document sequences.
  bson::D Command(const std::string& db, bson::D cmd,
                  std::vector<std::pair<std::string, std::vector<std::string>>> seqs = {}) {
    cmd.push_back({"$db", db});
    std::string body = Encode(cmd);
    wire::Msg msg;
    msg.body = body;
    for (const auto& [id, docs] : seqs) {
      wire::Sequence s;
      s.identifier = id;
      for (const auto& d : docs) s.documents.push_back(d);
      msg.sequences.push_back(std::move(s));
    }
    if (!Send(msg)) return {};
    std::string buf;
    auto reply = Receive(buf);
    if (!reply) return {};
    auto* m = std::get_if<wire::Msg>(&reply->body);
    EXPECT_TRUE(m);
    if (!m) return {};
    auto d = Decode(m->body);
    EXPECT_TRUE(d);
    return d ? *d : bson::D{};
  }

  DecodedReply Decoded(const wire::Message& msg) {
    DecodedReply out;
    out.header = msg.header;
    auto* r = std::get_if<wire::Reply>(&msg.body);
    EXPECT_TRUE(r) << "expected a REPLY";
    if (!r) return out;
    out.flags = r->flags;
    out.cursor_id = r->cursor_id;
    out.starting_from = r->starting_from;
    for (auto d : r->documents) out.documents.push_back(*Decode(d));
    return out;
  }

  DecodedReply Query(std::string ns, bson::D query, int32_t skip = 0, int32_t to_return = 0, int32_t flags = 0) {
    std::string q = Encode(query);
    wire::Query msg;
    msg.flags = flags;
    msg.ns = ns;
    msg.skip = skip;
    msg.to_return = to_return;
    msg.query = q;
    if (!Send(msg)) return {};
    std::string buf;
    auto reply = Receive(buf);
    if (!reply) return {};
    return Decoded(*reply);
  }

  // A legacy command on "<db>.$cmd": the single document of its REPLY.
  bson::D LegacyCommand(const std::string& db, bson::D cmd) {
    auto r = Query(db + ".$cmd", std::move(cmd), 0, -1);
    EXPECT_EQ(r.documents.size(), 1u);
    return r.documents.empty() ? bson::D{} : r.documents[0];
  }

  DecodedReply GetMore(std::string ns, int64_t id, int32_t to_return = 0) {
    wire::GetMore msg;
    msg.ns = ns;
    msg.cursor_id = id;
    msg.to_return = to_return;
    if (!Send(msg)) return {};
    std::string buf;
    auto reply = Receive(buf);
    if (!reply) return {};
    return Decoded(*reply);
  }

 private:
  std::unique_ptr<platform::net::Conn> conn_;
  int32_t next_id_ = 1;
};

// A server and its listener in this process, on a free port.
struct InProcess {
  explicit InProcess(Options opts = {}) {
    opts.port = 0;
    server = std::make_unique<Server>(opts);
    auto l = Listener::Start(*server, "127.0.0.1", 0);
    EXPECT_TRUE(l) << (l ? "" : l.error().Text());
    if (l) listener = std::move(*l);
    port = listener ? listener->Port() : 0;
  }
  std::unique_ptr<Server> server;
  std::unique_ptr<Listener> listener;
  uint16_t port = 0;
};

inline const bson::Value* Get(const bson::D& d, std::string_view key) { return bson::Lookup(d, key); }

inline bool Ok(const bson::D& reply) {
  const bson::Value* ok = Get(reply, "ok");
  return ok && ok->Is<double>() && *ok->Get<double>() == 1.0;
}

inline std::string ErrMsg(const bson::D& reply) {
  const bson::Value* v = Get(reply, "errmsg");
  return v && v->Is<std::string>() ? *v->Get<std::string>() : "";
}

inline int32_t Code(const bson::D& reply) {
  const bson::Value* v = Get(reply, "code");
  return v && v->Is<int32_t>() ? *v->Get<int32_t>() : 0;
}

// The documents of a cursor reply's first or next batch.
inline std::vector<bson::D> Batch(const bson::D& reply) {
  std::vector<bson::D> out;
  const bson::Value* c = Get(reply, "cursor");
  if (!c || !c->Is<bson::D>()) return out;
  const bson::Value* b = Get(*c->Get<bson::D>(), "firstBatch");
  if (!b) b = Get(*c->Get<bson::D>(), "nextBatch");
  if (!b || !b->Is<bson::A>()) return out;
  for (const auto& v : *b->Get<bson::A>()) out.push_back(ToD(v));
  return out;
}

inline int64_t CursorId(const bson::D& reply) {
  const bson::Value* c = Get(reply, "cursor");
  if (!c || !c->Is<bson::D>()) return -1;
  const bson::Value* id = Get(*c->Get<bson::D>(), "id");
  return id && id->Is<int64_t>() ? *id->Get<int64_t>() : -1;
}

}  // namespace testserver::testing

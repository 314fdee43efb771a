/*
 * Runs a scripted server on a loopback port. One thread accepts connections and starts a thread
 * for each; that thread reads a message, parses it, asks the handler for an answer, records the
 * request and then writes the answer back. The recorded requests, the connections and the list of
 * threads are shared with the test and guarded by one mutex. Tests read copies of the record or
 * wait on it with a predicate. Destruction runs in a fixed order: listener, acceptor, connections,
 * connection threads.
 */
#include "platform/driver/fake_peer.h"

#include <chrono>
#include <cstdio>

#include "platform/bson/codec.h"

namespace driver::testing {

Answer Answer::Ok(bson::D extra) {
  extra.push_back({"ok", 1.0});
  return Doc(std::move(extra));
}

Answer Answer::Error(std::string errmsg, int32_t code) {
  return Doc(bson::D{{"ok", 0.0}, {"errmsg", std::move(errmsg)}, {"code", code}});
}

bson::D Hello(int max_wire, bson::D extra) {
  bson::D d{{"ismaster", true},
            {"maxBsonObjectSize", 16777216},
            {"maxMessageSizeBytes", 48000000},
            {"maxWriteBatchSize", 100000},
            {"maxWireVersion", max_wire},
            {"minWireVersion", 0}};
  // A field in extra overrides the default in place: {"maxWriteBatchSize", 2} replaces 100000
  // where it stands. Unknown keys are appended.
  for (auto& e : extra) {
    bool replaced = false;
    for (auto& have : d) {
      if (have.key == e.key) {
        have.value = e.value;
        replaced = true;
      }
    }
    if (!replaced) d.push_back(e);
  }
  d.push_back({"ok", 1.0});
  return d;
}

FakePeer::FakePeer(Handler handler) : handler_(std::move(handler)) {
  // Port 0 lets the system pick a free port, so several peers can run at once; Port() then tells
  // which one it was.
  auto l = platform::net::Listener::Listen("127.0.0.1", 0);
  if (!l) std::abort();
  listener_ = std::move(*l);
  port_ = listener_->Port();
  acceptor_ = std::thread([this] {
    for (int id = 1;; ++id) {
      auto c = listener_->Accept();
      if (!c) return;
      std::shared_ptr<platform::net::Conn> conn(std::move(*c));
      std::lock_guard lock(mu_);
      conns_.push_back(conn);
      threads_.emplace_back([this, conn, id] { Serve(conn, id); });
    }
  });
}

FakePeer::~FakePeer() {
  // Closing the listener ends the accept loop. Once the acceptor is joined, nothing adds to conns_
  // or threads_, so the lists taken below are complete.
  listener_->Close();
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Shutdown();
    threads = std::move(threads_);
  }
  // Joined without mu_, because Serve takes that mutex to record a request and could never finish
  // if it were held here.
  for (auto& t : threads) t.join();
}

std::vector<Request> FakePeer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<Request> FakePeer::Commands() {
  std::vector<Request> out;
  // requests() returns a copy, so moving elements out leaves the record intact.
  for (auto& r : requests()) {
    if (r.name != "isMaster") out.push_back(std::move(r));
  }
  return out;
}

int FakePeer::connections() {
  std::lock_guard lock(mu_);
  return static_cast<int>(conns_.size());
}

bool FakePeer::WaitFor(const std::function<bool(const std::vector<Request>&)>& pred) {
  std::unique_lock lock(mu_);
  // pred runs with mu_ held, so it must look only at its argument: calling requests() or
  // connections() from it would deadlock. The result is false if pred still fails after five
  // seconds.
  return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return pred(requests_); });
}

namespace {

void Fill(Request& r) {
  auto cmd_from = [&](std::string_view doc) {
    if (auto d = bson::UnmarshalD(doc)) {
      r.cmd = std::move(*d);
      if (!r.cmd.empty()) r.name = r.cmd.front().key;
    }
  };
  if (auto* m = std::get_if<wire::Msg>(&r.msg.body)) {
    cmd_from(m->body);
    if (auto* db = bson::Lookup(r.cmd, "$db"); db && db->Is<std::string>()) r.db = *db->Get<std::string>();
    for (const auto& s : m->sequences) {
      for (auto d : s.documents) r.docs.emplace_back(d);
    }
  } else if (auto* q = std::get_if<wire::Query>(&r.msg.body)) {
    if (q->ns.ends_with(".$cmd")) {
      // Drops the five characters of ".$cmd": "admin.$cmd" gives "admin".
      r.db = std::string(q->ns.substr(0, q->ns.size() - 5));
      cmd_from(q->query);
      // A wrapped command: {$query: cmd, $readPreference: ...}.
      if (r.name == "$query") {
        // Only the name is unwrapped, {$query: {count: "c"}} giving "count"; cmd keeps the whole
        // wrapper.
        if (auto* inner = bson::Lookup(r.cmd, "$query"); inner && inner->Is<bson::D>()) {
          r.name = inner->Get<bson::D>()->empty() ? "" : inner->Get<bson::D>()->front().key;
        }
      }
    }
  } else if (auto* i = std::get_if<wire::Insert>(&r.msg.body)) {
    for (auto d : i->documents) r.docs.emplace_back(d);
  }
}

}  // namespace

void FakePeer::Serve(std::shared_ptr<platform::net::Conn> c, int id) {
  for (;;) {
    auto bytes = wire::ReadMessage(*c);
    if (!bytes) return;
    Request r;
    r.conn = id;
    r.bytes = std::move(*bytes);
    // Parsed only after the bytes have moved into r, since msg holds views into them.
    auto msg = wire::Parse(r.bytes);
    if (!msg) {
      std::fprintf(stderr, "fake peer: %s\n", msg.error().Text().c_str());
      c->Shutdown();
      return;
    }
    r.msg = std::move(*msg);
    Fill(r);
    // Called without mu_ and before the request is recorded, so a handler may read the record but
    // won't find its own request there. Handlers of different connections can run at the same
    // time.
    Answer a = handler_(r);
    int32_t request_id = r.msg.header.request_id;
    bool is_msg = r.op() == wire::OpCode::kMsg;
    bool more_to_come = is_msg && (std::get<wire::Msg>(r.msg.body).flags & wire::kMsgMoreToCome);
    // The sender expects no reply to these, and one sent anyway would be read as the answer to its
    // next request.
    bool fire_and_forget = more_to_come || r.op() == wire::OpCode::kInsert || r.op() == wire::OpCode::kKillCursors;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      cv_.notify_all();
    }
    if (a.kind == Answer::kClose) {
      c->Shutdown();
      return;
    }
    if (a.kind == Answer::kNone || fire_and_forget) continue;
    std::expected<wire::Frame, base::Error> frame = std::unexpected(base::Error());
    std::vector<std::string> docs;
    if (is_msg) {
      docs.push_back(*bson::Marshal(a.doc));
      frame = wire::Encode(1, request_id, wire::Msg{0, docs[0], {}});
    } else {
      // doc serves only as a fallback: entries in docs take its place, and empty_reply suppresses
      // it.
      if (a.docs.empty() && !a.empty_reply) docs.push_back(*bson::Marshal(a.doc));
      for (const auto& d : a.docs) docs.push_back(*bson::Marshal(d));
      wire::Reply reply{a.flags, a.cursor_id, 0, {}};
      for (const auto& d : docs) reply.documents.push_back(d);
      frame = wire::Encode(1, request_id, reply);
    }
    if (!frame) {
      std::fprintf(stderr, "fake peer: %s\n", frame.error().Text().c_str());
      c->Shutdown();
      return;
    }
    if (c->WriteAll(frame->Pieces())) return;
  }
}

}  // namespace driver::testing

// A scripted peer for the driver's tests: it accepts connections, records
// every request and answers as its handler says, so that tests check the
// bytes the driver sends against the protocol.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/bson/value.h"
#include "platform/net/net.h"
#include "platform/wire/wire.h"

namespace driver::testing {

struct Request {
  Request() = default;
  // Copies parse their own bytes again, so that views never point into
  // another request's buffer.
  Request(const Request& o)
      : conn(o.conn), bytes(o.bytes), msg(*wire::Parse(bytes)), db(o.db), cmd(o.cmd), name(o.name), docs(o.docs) {}
  Request& operator=(const Request& o) {
    if (this != &o) *this = Request(o);
    return *this;
  }
  Request(Request&&) = default;
  Request& operator=(Request&&) = default;

  int conn = 0;       // which accepted connection, from 1
  std::string bytes;  // the whole message
  wire::Message msg;  // views into bytes
  // Commands (MSG, or QUERY on "<db>.$cmd"): the database and the document.
  std::string db;
  bson::D cmd;
  std::string name;  // the command's first key
  // Documents of MSG kind-1 sections or of an INSERT.
  std::vector<std::string> docs;
  wire::OpCode op() const { return msg.header.op; }
};

struct Answer {
  enum Kind { kDoc, kNone, kClose } kind = kDoc;
  bson::D doc;                // the reply document (for REPLY: the first of docs when docs is empty)
  std::vector<bson::D> docs;  // REPLY documents
  int64_t cursor_id = 0;
  int32_t flags = 0;
  bool empty_reply = false;  // a REPLY without documents

  static Answer Ok(bson::D extra = {});
  static Answer Error(std::string errmsg, int32_t code);
  static Answer Close() { return {kClose, {}, {}, 0, 0, false}; }
  static Answer None() { return {kNone, {}, {}, 0, 0, false}; }
  static Answer Doc(bson::D d) { return {kDoc, std::move(d), {}, 0, 0, false}; }
};

// The handshake reply of a server.
bson::D Hello(int max_wire, bson::D extra = {});

class FakePeer {
 public:
  using Handler = std::function<Answer(const Request&)>;
  // The handler runs on the peer's connection threads.
  explicit FakePeer(Handler handler);
  ~FakePeer();

  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests();
  // Requests other than handshakes.
  std::vector<Request> Commands();
  int connections();
  // Waits until pred holds for the recorded requests (or a few seconds pass).
  bool WaitFor(const std::function<bool(const std::vector<Request>&)>& pred);

 private:
  void Serve(std::shared_ptr<platform::net::Conn> c, int id);

  Handler handler_;
  std::unique_ptr<platform::net::Listener> listener_;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::vector<std::shared_ptr<platform::net::Conn>> conns_;
  std::vector<std::thread> threads_;
};

}  // namespace driver::testing

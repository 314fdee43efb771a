// The stand-in server's network side: accepts connections on loopback and
// serves each on its own thread, turning wire messages into calls of Server.
// A malformed or oversized message closes only its own connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/net/net.h"
#include "testserver/server.h"

namespace testserver {

class Listener {
 public:
  // Listens on host:port (0 picks a free port) and starts accepting.
  static std::expected<std::unique_ptr<Listener>, base::Error> Start(Server& server, std::string_view host,
                                                                     uint16_t port);
  ~Listener();  // Stop()
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t Port() const { return listener_->Port(); }
  // Stops accepting, closes every connection and waits for their threads.
  void Stop();

  // Serves one connection until it closes or misbehaves (also used by the
  // fuzz target with an in-memory stream).
  // write sends one reply's pieces in order and says whether it succeeded.
  using WriteFn = std::function<bool(const std::vector<std::string_view>&)>;
  static void Serve(Server& server, base::Reader& in, const WriteFn& write);

 private:
  struct Conn {
    std::unique_ptr<platform::net::Conn> conn;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  Listener(Server& server, std::unique_ptr<platform::net::Listener> l) : server_(server), listener_(std::move(l)) {}
  void AcceptLoop();
  void Reap(bool all);

  Server& server_;
  std::unique_ptr<platform::net::Listener> listener_;
  std::thread accept_thread_;
  std::mutex mu_;
  std::list<Conn> conns_;
  bool stopped_ = false;
};

}  // namespace testserver

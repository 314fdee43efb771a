// TCP sockets: a connection that reads and writes whole buffers, and a
// listener. The system's own error texts are kept (a refused connection ends
// in "Connection refused" on every platform), a peer that closes gives
// base::ErrEOF().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace platform::net {

// The text of a timed-out dial, read or write: "i/o timeout".
const base::Error& ErrTimeout();

// Splits "host:port" ("[v6]:port" too). A missing port gives default_port.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
std::expected<HostPort, base::Error> SplitHostPort(std::string_view addr, uint16_t default_port);

class Conn : public base::Reader, public base::Writer, public base::Closer {
 public:
  // Connects to host:port. A zero timeout waits as long as the system does.
  // A name that cannot be looked up fails with "dial tcp: lookup <host>:
  // <reason>"; when the system itself failed, the reason is its own error
  // ("Too many open files").
  static std::expected<std::unique_ptr<Conn>, base::Error> Dial(std::string_view host, uint16_t port,
                                                                std::chrono::milliseconds timeout);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads what is available (at least one byte), or base::ErrEOF() once the
  // peer has closed.
  base::IoResult Read(std::span<char> buf) override;
  // Writes all of data.
  base::IoResult Write(std::string_view data) override;
  // Writes every piece, in order, with as few system calls as it can.
  base::Error WriteAll(std::span<const std::string_view> pieces);
  // Writes every piece like WriteAll while reading too: bytes the peer sends
  // meanwhile are appended to inbox (until it holds max_inbox bytes), so a
  // peer that writes a long answer before it reads on neither blocks this
  // write nor is blocked by it. Returns once the last byte is handed to the
  // system: the pieces' memory is free again. The time-out bounds each wait
  // that makes no progress. A peer that closes gives base::ErrEOF(); what it
  // sent before is in inbox.
  base::Error WriteAllReading(std::span<const std::string_view> pieces, std::string& inbox, size_t max_inbox);
  // Bounds every later read and write; zero means none.
  base::Error SetTimeout(std::chrono::milliseconds timeout);
  // Stops reads and writes in progress on other threads (they see EOF or an
  // error); the socket is released by Close or the destructor.
  void Shutdown();
  // Releases the socket. Idempotent.
  base::Error Close() override;
  // "host:port" of the peer.
  const std::string& RemoteAddr() const { return remote_; }

 private:
  friend class Listener;
  Conn(intptr_t fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}
  std::atomic<intptr_t> fd_;
  // Set by Shutdown: a read or write that fails afterwards was stopped by it.
  std::atomic<bool> shut_{false};
  // The time-out of SetTimeout in milliseconds (0: none), for the waits of
  // WriteAllReading, which the socket options do not bound.
  std::atomic<int64_t> timeout_ms_{0};
  std::string remote_;
};

class Listener {
 public:
  // Listens on host:port; port 0 picks a free one (see Port()).
  static std::expected<std::unique_ptr<Listener>, base::Error> Listen(std::string_view host, uint16_t port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t Port() const { return port_; }
  // Waits for the next connection. After Close (also from another thread)
  // it fails with ErrListenerClosed().
  std::expected<std::unique_ptr<Conn>, base::Error> Accept();
  // Stops accepting; wakes a thread blocked in Accept. Idempotent.
  void Close();

 private:
  Listener(intptr_t fd, uint16_t port) : fd_(fd), port_(port) {}
  std::atomic<intptr_t> fd_;
  std::atomic<bool> closed_{false};
  uint16_t port_;
};

// "use of closed network connection".
const base::Error& ErrListenerClosed();

}  // namespace platform::net

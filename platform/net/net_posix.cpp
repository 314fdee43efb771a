/*
 * Opens, accepts and drives TCP connections over POSIX sockets. Dialling and listening both
 * resolve a name to a list of addresses and keep the first one that works, reporting the last
 * failure if none does. Both kinds of write go through one loop that gathers pieces into batches
 * and resumes after partial sends. Sockets stay in blocking mode once connected, so plain reads
 * and writes are bounded by the socket's own time-outs, while a write that also reads asks for
 * non-blocking calls one at a time and waits in poll. Descriptors live in atomics, with -1 meaning
 * released.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "platform/net/net.h"

namespace platform::net {
namespace {

std::string AddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return base::Sprintf("[%s]:%d", host, port);
  }
  auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  port = ntohs(in4->sin_port);
  return base::Sprintf("%s:%d", host, port);
}

// A reset or broken connection means the peer went away: the same end of
// stream as an orderly close.
base::Error IoError(std::string_view op, const std::string& remote, int err) {
  if (err == ECONNRESET || err == EPIPE) return base::ErrEOF();
  // On a blocking socket these codes mean that the time-out set by SetTimeout ran out.
  if (err == EAGAIN || err == EWOULDBLOCK) return ErrTimeout();
  return base::Errorf("%s tcp %s: %s", op, remote, std::strerror(err));
}

// Owns the list from getaddrinfo, so each early return in Dial and Listen frees it. Resolve fills
// it by reference; a copy would free the same list twice.
struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) freeaddrinfo(list);
  }
};

// Asks for stream addresses of both IP families. An empty host is passed as null, which with
// passive set gives the wildcard address and without it the loopback address.
base::Error Resolve(std::string_view host, uint16_t port, bool passive, AddrInfo& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  std::string h(host);
  std::string p = std::to_string(port);
  int rc = getaddrinfo(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &out.list);
  // Saved at once, before a later call can overwrite errno.
  const int cause = errno;
  // A failure of the system itself (no descriptor left, say) names only its
  // kind; errno says what it was.
  if (rc == EAI_SYSTEM && cause != 0) return base::Errorf("lookup %s: %s", h, std::strerror(cause));
  // EAI_SYSTEM with errno 0 ends here too and gets the resolver's general text.
  if (rc != 0) return base::Errorf("lookup %s: %s", h, gai_strerror(rc));
  return {};
}

// Connects fd to sa, waiting at most timeout (zero: the system's own wait).
int ConnectWithin(int fd, const addrinfo* ai, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) {
    while (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }
  int flags = fcntl(fd, F_GETFL, 0);
  // Non-blocking only for the connect, so that the wait happens in poll, where it can be bounded.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int result = 0;
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      result = errno;
    } else {
      pollfd p{fd, POLLOUT, 0};
      int ms = timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count());
      int rc;
      do {
        rc = poll(&p, 1, ms);
      } while (rc < 0 && errno == EINTR);
      if (rc == 0) {
        result = ETIMEDOUT;
      } else if (rc < 0) {
        result = errno;
      } else {
        // The socket turns writable whether the connect succeeded or failed; SO_ERROR tells which,
        // leaving 0 or the error code in result.
        socklen_t len = sizeof result;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &len);
      }
    }
  }
  // Read and the plain writes count on a blocking socket, so the old flags must come back before
  // the descriptor is handed on.
  fcntl(fd, F_SETFL, flags);
  return result;
}

}  // namespace

// Tries the resolved addresses in order. The timeout applies to each attempt separately and does
// not cover the name lookup.
std::expected<std::unique_ptr<Conn>, base::Error> Conn::Dial(std::string_view host, uint16_t port,
                                                             std::chrono::milliseconds timeout) {
  AddrInfo ai;
  if (auto err = Resolve(host, port, false, ai)) return std::unexpected(base::Wrap("dial tcp", err));
  int last = ECONNREFUSED;
  std::string target = base::Sprintf("%s:%d", host, port);
  for (addrinfo* a = ai.list; a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    last = ConnectWithin(fd, a, timeout);
    if (last == 0) {
      int one = 1;
      // Sends small writes at once instead of holding them back to be merged with later ones.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::unique_ptr<Conn>(new Conn(fd, AddrText(a->ai_addr)));
    }
    close(fd);
  }
  // Covers both an expired poll and a connect that the system itself gave up on, so the two read
  // alike.
  if (last == ETIMEDOUT) return std::unexpected(base::Errorf("dial tcp %s: %s", target, ErrTimeout().Text()));
  return std::unexpected(base::Errorf("dial tcp %s: %s", target, std::strerror(last)));
}

// Close only releases the socket: writes were completed or failed in Write.
Conn::~Conn() {
  base::IgnoreError(Close(), "writes were completed or failed in Write; the close only releases the socket");
}

base::IoResult Conn::Read(std::span<char> buf) {
  int fd = static_cast<int>(fd_.load());
  if (fd < 0) return {0, base::ErrClosed()};
  // A recv of zero bytes would return 0 and be taken for the end of the stream.
  if (buf.empty()) return {0, {}};
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, base::ErrEOF()};
    if (errno == EINTR) continue;
    return {0, IoError("read", remote_, errno)};
  }
}

base::IoResult Conn::Write(std::string_view data) {
  std::string_view one[1] = {data};
  base::Error err = WriteAll(one);
  // A failed write reports 0 bytes even if part of data had already gone out.
  return {err ? 0 : data.size(), err};
}

namespace {

// Reads what has arrived without waiting, up to max_inbox bytes in inbox.
// 0: nothing more now; an error: the peer closed or the read failed.
base::Error Drain(int fd, const std::string& remote, std::string& inbox, size_t max_inbox) {
  constexpr size_t kChunk = 64 * 1024;
  while (inbox.size() < max_inbox) {
    size_t have = inbox.size();
    size_t want = std::min(kChunk, max_inbox - have);
    // Grows inbox to receive straight into its tail, then cuts it back to what arrived; on end or
    // error it returns to its former size, so earlier bytes are kept.
    inbox.resize(have + want);
    ssize_t n = recv(fd, inbox.data() + have, want, MSG_DONTWAIT);
    inbox.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) continue;
    if (n == 0) return base::ErrEOF();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return IoError("read", remote, errno);
  }
  return {};
}

// Without an inbox the sends block as the socket does; with one they never
// block, and a poll for room to write also watches for bytes to read.
base::Error WriteLoop(int fd, const std::string& remote, std::span<const std::string_view> pieces, std::string* inbox,
                      size_t max_inbox, int64_t timeout_ms) {
  constexpr size_t kBatch = 512;  // well below IOV_MAX
  std::vector<iovec> iov;
  iov.reserve(pieces.size() < kBatch ? pieces.size() : kBatch);
  size_t next = 0;
  while (next < pieces.size() || !iov.empty()) {
    // Tops the batch up after each send. Empty pieces are skipped, so if only empty ones remain
    // the batch stays empty and the loop ends.
    while (iov.size() < kBatch && next < pieces.size()) {
      std::string_view p = pieces[next++];
      if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
    }
    if (iov.empty()) break;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = iov.size();
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would by
    // default end the process. MSG_DONTWAIT affects this one call and leaves the socket blocking.
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | (inbox ? MSG_DONTWAIT : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!inbox || (errno != EAGAIN && errno != EWOULDBLOCK)) return IoError("write", remote, errno);
      // No room to write: wait for room, or for bytes to read, which may be
      // what the peer must get rid of before it reads on.
      const bool reading = inbox->size() < max_inbox;
      // A full inbox must not ask for POLLIN: unread bytes would make each poll return at once and
      // the loop would spin.
      pollfd p{fd, static_cast<short>(POLLOUT | (reading ? POLLIN : 0)), 0};
      int ms = timeout_ms <= 0 ? -1 : timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms);
      int rc = poll(&p, 1, ms);
      // An interrupted poll leaves revents at 0, so the code goes on to try the send again.
      if (rc < 0 && errno != EINTR) return IoError("write", remote, errno);
      if (rc == 0) return ErrTimeout();
      // A hang-up or error is drained as well, to collect what the peer sent before it and to
      // learn how the connection ended.
      if (reading && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        if (auto err = Drain(fd, remote, *inbox, max_inbox)) return err;
      }
      continue;
    }
    // Drop what was written, keep the rest.
    auto done = static_cast<size_t>(n);
    // With lengths 5, 3, 4 and 6 bytes sent, the first entry is dropped and done falls to 1; the
    // second then moves on by 1 byte and keeps 2, and the third is untouched.
    size_t i = 0;
    while (i < iov.size() && done >= iov[i].iov_len) done -= iov[i++].iov_len;
    if (i < iov.size()) {
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + done;
      iov[i].iov_len -= done;
    }
    iov.erase(iov.begin(), iov.begin() + static_cast<ptrdiff_t>(i));
  }
  return {};
}

}  // namespace

base::Error Conn::WriteAll(std::span<const std::string_view> pieces) {
  int fd = static_cast<int>(fd_.load());
  if (fd < 0) return base::ErrClosed();
  return WriteLoop(fd, remote_, pieces, nullptr, 0, 0);
}

base::Error Conn::WriteAllReading(std::span<const std::string_view> pieces, std::string& inbox, size_t max_inbox) {
  int fd = static_cast<int>(fd_.load());
  if (fd < 0) return base::ErrClosed();
  // The time-out is read once here, so a SetTimeout during the write does not change it.
  return WriteLoop(fd, remote_, pieces, &inbox, max_inbox, timeout_ms_.load());
}

base::Error Conn::SetTimeout(std::chrono::milliseconds timeout) {
  int fd = static_cast<int>(fd_.load());
  if (fd < 0) return base::ErrClosed();
  timeout_ms_.store(timeout.count() > 0 ? static_cast<int64_t>(timeout.count()) : 0);
  // A timeval left at zero switches the socket time-outs off. 1500 ms becomes 1 s and 500000 µs.
  timeval tv{};
  if (timeout.count() > 0) {
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return base::Errorf("set timeout on %s: %s", remote_, std::strerror(errno));
  }
  return {};
}

// Keeps fd_ as it is: a blocked recv returns 0, and later sends fail with EPIPE, which IoError
// turns into the end of the stream.
void Conn::Shutdown() {
  int fd = static_cast<int>(fd_.load());
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

base::Error Conn::Close() {
  // The exchange lets just one caller see the descriptor, so it is closed once and repeated calls
  // succeed without effect.
  int fd = static_cast<int>(fd_.exchange(-1));
  if (fd >= 0) close(fd);
  return {};
}

// Listens on the first resolved address that can be bound, not on all of them.
std::expected<std::unique_ptr<Listener>, base::Error> Listener::Listen(std::string_view host, uint16_t port) {
  AddrInfo ai;
  if (auto err = Resolve(host, port, true, ai)) return std::unexpected(base::Wrap("listen tcp", err));
  int last = EADDRNOTAVAIL;
  for (addrinfo* a = ai.list; a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    int one = 1;
    // Lets a restarted program bind its port while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 128) != 0) {
      last = errno;
      close(fd);
      continue;
    }
    // With port 0 the system picks the port at bind, so the real number has to be read back from
    // the socket.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    uint16_t bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return std::unique_ptr<Listener>(new Listener(fd, bound));
  }
  return std::unexpected(base::Errorf("listen tcp %s:%d: %s", host, port, std::strerror(last)));
}

// Close only wakes and marks; the descriptor is released here, so no thread may still be in Accept
// when the listener is destroyed.
Listener::~Listener() {
  Close();
  int fd = static_cast<int>(fd_.exchange(-1));
  if (fd >= 0) close(fd);
}

std::expected<std::unique_ptr<Conn>, base::Error> Listener::Accept() {
  for (;;) {
    if (closed_.load()) return std::unexpected(ErrListenerClosed());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept4(static_cast<int>(fd_.load()), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      // A connection that arrived while Close was running is dropped, so none is handed out once
      // the flag is seen.
      if (closed_.load()) {
        close(fd);
        return std::unexpected(ErrListenerClosed());
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::unique_ptr<Conn>(new Conn(fd, AddrText(reinterpret_cast<sockaddr*>(&ss))));
    }
    // The shutdown in Close makes accept fail; testing the flag first reports that as a closed
    // listener, not a system error.
    if (closed_.load()) return std::unexpected(ErrListenerClosed());
    // ECONNABORTED means that one client left before it was accepted; the listener can go on.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return std::unexpected(base::Errorf("accept: %s", std::strerror(errno)));
  }
}

void Listener::Close() {
  // The flag is set before the shutdown, so an Accept woken by it finds closed_ already true.
  if (closed_.exchange(true)) return;
  // Wakes a blocked accept; the descriptor itself is released by the
  // destructor so that no other thread can see it reused.
  shutdown(static_cast<int>(fd_.load()), SHUT_RDWR);
}

}  // namespace platform::net

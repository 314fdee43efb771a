#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "platform/net/net.h"

namespace platform::net {
namespace {

void Startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// The texts of the common failures read the same as on other systems, so
// callers can match them ("Connection refused").
std::string ErrorText(int code) {
  switch (code) {
    case WSAECONNREFUSED: return "Connection refused";
    case WSAECONNRESET: return "Connection reset by peer";
    case WSAETIMEDOUT: return "i/o timeout";
    case WSAEHOSTUNREACH: return "No route to host";
    case WSAENETUNREACH: return "Network is unreachable";
    case WSAEADDRINUSE: return "Address already in use";
    case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
    // What a lookup meets when the system runs short (getaddrinfo gives
    // these codes themselves, with no separate system error).
    case WSAEMFILE: return "Too many open files";
    case WSAENOBUFS: return "No buffer space available";
    case WSA_NOT_ENOUGH_MEMORY: return "Cannot allocate memory";
    default: return base::Sprintf("winsock error %d", code);
  }
}

base::Error IoError(std::string_view op, const std::string& remote, int code) {
  if (code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAESHUTDOWN) return base::ErrEOF();
  if (code == WSAETIMEDOUT) return ErrTimeout();
  return base::Errorf("%s tcp %s: %s", op, remote, ErrorText(code));
}

std::string AddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, const_cast<in6_addr*>(&in6->sin6_addr), host, sizeof host);
    return base::Sprintf("[%s]:%d", host, ntohs(in6->sin6_port));
  }
  auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, const_cast<in_addr*>(&in4->sin_addr), host, sizeof host);
  return base::Sprintf("%s:%d", host, ntohs(in4->sin_port));
}

struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) freeaddrinfo(list);
  }
};

base::Error Resolve(std::string_view host, uint16_t port, bool passive, AddrInfo& out) {
  Startup();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  std::string h(host);
  std::string p = std::to_string(port);
  int rc = getaddrinfo(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &out.list);
  if (rc != 0) return base::Errorf("lookup %s: %s", h, ErrorText(rc));
  return {};
}

int ConnectWithin(SOCKET s, const addrinfo* ai, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) {
    if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) return WSAGetLastError();
    return 0;
  }
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
  int result = 0;
  if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    result = WSAGetLastError();
    if (result == WSAEWOULDBLOCK) {
      fd_set wr, ex;
      FD_ZERO(&wr);
      FD_ZERO(&ex);
      FD_SET(s, &wr);
      FD_SET(s, &ex);
      timeval tv{};
      tv.tv_sec = static_cast<long>(timeout.count() / 1000);
      tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
      int rc = select(0, nullptr, &wr, &ex, &tv);
      if (rc == 0) {
        result = WSAETIMEDOUT;
      } else if (rc == SOCKET_ERROR) {
        result = WSAGetLastError();
      } else {
        int err = 0;
        int len = sizeof err;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
        result = err;
      }
    }
  }
  u_long off = 0;
  ioctlsocket(s, FIONBIO, &off);
  return result;
}

constexpr intptr_t kNone = static_cast<intptr_t>(INVALID_SOCKET);

}  // namespace

std::expected<std::unique_ptr<Conn>, base::Error> Conn::Dial(std::string_view host, uint16_t port,
                                                             std::chrono::milliseconds timeout) {
  AddrInfo ai;
  if (auto err = Resolve(host, port, false, ai)) return std::unexpected(base::Wrap("dial tcp", err));
  int last = WSAECONNREFUSED;
  std::string target = base::Sprintf("%s:%d", host, port);
  for (addrinfo* a = ai.list; a; a = a->ai_next) {
    SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
      last = WSAGetLastError();
      continue;
    }
    last = ConnectWithin(s, a, timeout);
    if (last == 0) {
      BOOL one = TRUE;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      return std::unique_ptr<Conn>(new Conn(static_cast<intptr_t>(s), AddrText(a->ai_addr)));
    }
    closesocket(s);
  }
  return std::unexpected(base::Errorf("dial tcp %s: %s", target, ErrorText(last)));
}

// Close only releases the socket: writes were completed or failed in Write.
Conn::~Conn() {
  base::IgnoreError(Close(), "writes were completed or failed in Write; the close only releases the socket");
}

base::IoResult Conn::Read(std::span<char> buf) {
  intptr_t fd = fd_.load();
  if (fd == kNone) return {0, base::ErrClosed()};
  if (buf.empty()) return {0, {}};
  int want = buf.size() > 1u << 30 ? 1 << 30 : static_cast<int>(buf.size());
  int n = recv(static_cast<SOCKET>(fd), buf.data(), want, 0);
  if (n > 0) return {static_cast<size_t>(n), {}};
  if (n == 0 || shut_.load()) return {0, base::ErrEOF()};
  return {0, IoError("read", remote_, WSAGetLastError())};
}

base::IoResult Conn::Write(std::string_view data) {
  std::string_view one[1] = {data};
  base::Error err = WriteAll(one);
  return {err ? 0 : data.size(), err};
}

namespace {

// Reads what has arrived without waiting (the socket is non-blocking), up to
// max_inbox bytes in inbox. An error: the peer closed or the read failed.
base::Error Drain(SOCKET s, const std::string& remote, std::string& inbox, size_t max_inbox) {
  constexpr size_t kChunk = 64 * 1024;
  while (inbox.size() < max_inbox) {
    size_t have = inbox.size();
    size_t want = std::min(kChunk, max_inbox - have);
    inbox.resize(have + want);
    int n = recv(s, inbox.data() + have, static_cast<int>(want), 0);
    inbox.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) continue;
    if (n == 0) return base::ErrEOF();
    int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return {};
    return IoError("read", remote, code);
  }
  return {};
}

// Without an inbox the sends block as the socket does; with one the socket is
// non-blocking for the call, and a wait for room to write also watches for
// bytes to read.
base::Error WriteLoop(SOCKET s, const std::string& remote, std::span<const std::string_view> pieces, std::string* inbox,
                      size_t max_inbox, int64_t timeout_ms) {
  constexpr size_t kBatch = 512;
  std::vector<WSABUF> bufs;
  size_t next = 0;
  while (next < pieces.size() || !bufs.empty()) {
    while (bufs.size() < kBatch && next < pieces.size()) {
      std::string_view p = pieces[next++];
      // WSABUF lengths are 32-bit: split anything larger.
      while (!p.empty()) {
        size_t n = p.size() > (1u << 30) ? (1u << 30) : p.size();
        bufs.push_back({static_cast<ULONG>(n), const_cast<char*>(p.data())});
        p.remove_prefix(n);
      }
    }
    if (bufs.empty()) break;
    DWORD sent = 0;
    if (WSASend(s, bufs.data(), static_cast<DWORD>(bufs.size()), &sent, 0, nullptr, nullptr) != 0) {
      int code = WSAGetLastError();
      if (!inbox || code != WSAEWOULDBLOCK) return IoError("write", remote, code);
      // No room to write: wait for room, or for bytes to read, which may be
      // what the peer must get rid of before it reads on.
      const bool reading = inbox->size() < max_inbox;
      fd_set rd, wr, ex;
      FD_ZERO(&rd);
      FD_ZERO(&wr);
      FD_ZERO(&ex);
      if (reading) FD_SET(s, &rd);
      FD_SET(s, &wr);
      FD_SET(s, &ex);
      timeval tv{};
      tv.tv_sec = static_cast<long>(timeout_ms / 1000);
      tv.tv_usec = static_cast<long>((timeout_ms % 1000) * 1000);
      int rc = select(0, &rd, &wr, &ex, timeout_ms > 0 ? &tv : nullptr);
      if (rc == SOCKET_ERROR) return IoError("write", remote, WSAGetLastError());
      if (rc == 0) return ErrTimeout();
      if (reading && (FD_ISSET(s, &rd) || FD_ISSET(s, &ex))) {
        if (auto err = Drain(s, remote, *inbox, max_inbox)) return err;
      }
      continue;
    }
    size_t done = sent;
    size_t i = 0;
    while (i < bufs.size() && done >= bufs[i].len) done -= bufs[i++].len;
    if (i < bufs.size()) {
      bufs[i].buf += done;
      bufs[i].len -= static_cast<ULONG>(done);
    }
    bufs.erase(bufs.begin(), bufs.begin() + static_cast<ptrdiff_t>(i));
  }
  return {};
}

}  // namespace

base::Error Conn::WriteAll(std::span<const std::string_view> pieces) {
  intptr_t fd = fd_.load();
  if (fd == kNone) return base::ErrClosed();
  return WriteLoop(static_cast<SOCKET>(fd), remote_, pieces, nullptr, 0, 0);
}

base::Error Conn::WriteAllReading(std::span<const std::string_view> pieces, std::string& inbox, size_t max_inbox) {
  intptr_t fd = fd_.load();
  if (fd == kNone) return base::ErrClosed();
  auto s = static_cast<SOCKET>(fd);
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) return IoError("write", remote_, WSAGetLastError());
  base::Error err = WriteLoop(s, remote_, pieces, &inbox, max_inbox, timeout_ms_.load());
  u_long off = 0;
  if (ioctlsocket(s, FIONBIO, &off) != 0 && !err) err = IoError("write", remote_, WSAGetLastError());
  return err;
}

base::Error Conn::SetTimeout(std::chrono::milliseconds timeout) {
  intptr_t fd = fd_.load();
  if (fd == kNone) return base::ErrClosed();
  timeout_ms_.store(timeout.count() > 0 ? static_cast<int64_t>(timeout.count()) : 0);
  DWORD ms = timeout.count() > 0 ? static_cast<DWORD>(timeout.count()) : 0;
  if (setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) !=
          0 ||
      setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) !=
          0) {
    return base::Errorf("set timeout on %s: %s", remote_, ErrorText(WSAGetLastError()));
  }
  return {};
}

void Conn::Shutdown() {
  intptr_t fd = fd_.load();
  if (fd == kNone) return;
  shut_.store(true);
  shutdown(static_cast<SOCKET>(fd), SD_BOTH);
  // Here shutdown does not end a receive already waiting on another thread
  // (it waits for the peer): cancel it, it then fails and reads as the end.
  CancelIoEx(reinterpret_cast<HANDLE>(fd), nullptr);
}

base::Error Conn::Close() {
  intptr_t fd = fd_.exchange(kNone);
  if (fd != kNone) closesocket(static_cast<SOCKET>(fd));
  return {};
}

std::expected<std::unique_ptr<Listener>, base::Error> Listener::Listen(std::string_view host, uint16_t port) {
  AddrInfo ai;
  if (auto err = Resolve(host, port, true, ai)) return std::unexpected(base::Wrap("listen tcp", err));
  int last = WSAEADDRNOTAVAIL;
  for (addrinfo* a = ai.list; a; a = a->ai_next) {
    SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
      last = WSAGetLastError();
      continue;
    }
    if (bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 || listen(s, 128) != 0) {
      last = WSAGetLastError();
      closesocket(s);
      continue;
    }
    sockaddr_storage ss{};
    int len = sizeof ss;
    getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    uint16_t bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return std::unique_ptr<Listener>(new Listener(static_cast<intptr_t>(s), bound));
  }
  return std::unexpected(base::Errorf("listen tcp %s:%d: %s", host, port, ErrorText(last)));
}

Listener::~Listener() { Close(); }

std::expected<std::unique_ptr<Conn>, base::Error> Listener::Accept() {
  for (;;) {
    intptr_t fd = fd_.load();
    if (closed_.load() || fd == kNone) return std::unexpected(ErrListenerClosed());
    sockaddr_storage ss{};
    int len = sizeof ss;
    SOCKET s = accept(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&ss), &len);
    if (s != INVALID_SOCKET) {
      BOOL one = TRUE;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      return std::unique_ptr<Conn>(new Conn(static_cast<intptr_t>(s), AddrText(reinterpret_cast<sockaddr*>(&ss))));
    }
    if (closed_.load()) return std::unexpected(ErrListenerClosed());
    int code = WSAGetLastError();
    if (code == WSAECONNRESET || code == WSAEINTR) continue;
    return std::unexpected(base::Errorf("accept: %s", ErrorText(code)));
  }
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  // Closing the socket is what wakes a blocked accept on this system.
  intptr_t fd = fd_.exchange(kNone);
  if (fd != kNone) closesocket(static_cast<SOCKET>(fd));
}

}  // namespace platform::net

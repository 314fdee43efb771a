/*
 * Parses address text into host and port, and builds on first call the two shared errors that the
 * socket code returns for an expired wait and a closed listener.
 */
#include <charconv>

#include "base/format.h"
#include "platform/net/net.h"

namespace platform::net {

const base::Error& ErrTimeout() {
  static const base::Error e = base::NewError("i/o timeout");
  return e;
}

const base::Error& ErrListenerClosed() {
  static const base::Error e = base::NewError("use of closed network connection");
  return e;
}

std::expected<HostPort, base::Error> SplitHostPort(std::string_view addr, uint16_t default_port) {
  HostPort hp;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return std::unexpected(base::Errorf("address %s: missing ']'", addr));
    hp.host = std::string(addr.substr(1, end - 1));
    std::string_view rest = addr.substr(end + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::unexpected(base::Errorf("address %s: unexpected text after ']'", addr));
      port = rest.substr(1);
    }
  } else {
    size_t colon = addr.rfind(':');
    // Two or more colons without brackets leave no way to tell a port apart, so "::1" is all host
    // and takes default_port.
    if (colon != std::string_view::npos && addr.find(':') != colon) {
      hp.host = std::string(addr);  // a bare IPv6 address
    } else if (colon != std::string_view::npos) {
      hp.host = std::string(addr.substr(0, colon));
      port = addr.substr(colon + 1);
    } else {
      hp.host = std::string(addr);
    }
  }
  // "h", "h:" and "[::1]" all get here with an empty port.
  if (port.empty()) {
    hp.port = default_port;
    return hp;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars takes no sign and may stop early, so "-1" fails the first check and "8x" the
  // second; 65536 fits an unsigned and must be caught before the narrowing cast.
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::unexpected(base::Errorf("address %s: invalid port", addr));
  }
  hp.port = static_cast<uint16_t>(value);
  return hp;
}

}  // namespace platform::net

// The client side of a SCRAM-SHA-256 conversation (RFC 5802, RFC 7677),
// apart from how its messages travel.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace driver {

// The iteration counts a server may ask for: the standard's minimum, and a
// maximum far above what servers use (thousands) that still bounds the time a
// hostile server can make the client spend deriving a key (about a second).
inline constexpr int kScramMinIterations = 4096;
inline constexpr int kScramMaxIterations = 1'000'000;

std::string Base64Encode(std::string_view data);
std::expected<std::string, base::Error> Base64Decode(std::string_view text);

// Derives a salted password; lets the caller cache the result.
using SaltedPasswordFn = std::expected<std::string, base::Error> (*)(void* ctx, std::string_view password,
                                                                     std::string_view salt, int iterations);

class ScramClient {
 public:
  // nonce: the client nonce (printable, without commas).
  ScramClient(std::string username, std::string password, std::string nonce);

  // "n,,n=<user>,r=<nonce>"
  std::string ClientFirst() const;
  // Answers the server-first message with the client-final message.
  std::expected<std::string, base::Error> ClientFinal(std::string_view server_first, SaltedPasswordFn derive = nullptr,
                                                      void* ctx = nullptr);
  // Checks the server's signature in the server-final message.
  base::Error VerifyServerFinal(std::string_view server_final) const;

 private:
  std::string username_;
  std::string password_;
  std::string nonce_;
  std::string server_signature_;
};

}  // namespace driver

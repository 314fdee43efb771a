// Server side of SCRAM-SHA-256 (RFC 5802, RFC 7677) and PLAIN (RFC 4616)
// authentication, hashing with OpenSSL's libcrypto.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace testserver {

struct ScramCredentials {
  std::string salt;  // raw bytes
  int iterations = 15000;
  std::string stored_key;  // raw bytes
  std::string server_key;  // raw bytes
};

// The password as SASLprep (RFC 4013, as a query string) prepares it, or none
// when SASLprep refuses it.
std::optional<std::string> SaslPrep(std::string_view password);

// Credentials for a password with a fresh random salt; the keys are derived
// from the password as SaslPrep prepares it (from its raw bytes when refused).
ScramCredentials MakeScramCredentials(std::string_view password, int iterations = 15000);
// Credentials for a password with the given salt (to check a PLAIN password
// against stored credentials).
ScramCredentials DeriveScramCredentials(std::string_view password, std::string_view salt, int iterations);

std::string Base64Encode(std::string_view raw);
std::expected<std::string, std::string> Base64Decode(std::string_view text);

// One SCRAM conversation, from the client's first message to its proof.
struct ScramConversation {
  int64_t id = 1;
  std::string user_db;
  std::string user;
  std::string client_first_bare;
  std::string server_first;
  std::string nonce;
  ScramCredentials creds;
  bool proof_checked = false;  // the server signature has been sent

  // Parses the client's first message ("n,,n=user,r=nonce"); gives the user
  // name, or an error.
  static std::expected<std::string, std::string> ParseClientFirst(std::string_view msg, std::string& bare,
                                                                  std::string& client_nonce);
  // The server's first message for the stored credentials.
  std::string ServerFirst(std::string_view client_nonce);
  // Checks the client's final message; gives the server's final message
  // ("v=<signature>") or an error.
  std::expected<std::string, std::string> ClientFinal(std::string_view msg);
};

}  // namespace testserver

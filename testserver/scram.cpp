/*
 * Derives password keys and carries out the server's half of a SCRAM-SHA-256 exchange. A
 * conversation runs in a fixed order: ParseClientFirst yields the user name, the caller fills in
 * creds and client_first_bare, ServerFirst settles nonce and server_first, and ClientFinal checks
 * the proof over exactly those stored texts. Altering one of them in between makes a correct proof
 * fail. Keys, salts and digests are raw bytes in memory and become Base64 on their way into a
 * message.
 */
#include "testserver/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <stringprep.h>

#include <cstdlib>
#include <memory>

#include <optional>
#include <vector>

namespace testserver {
namespace {

// The result is 32 raw bytes that may include zeros, so it must be handled by its length and not
// as a C string.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// The value of attribute a ("a=value") of a comma-separated SCRAM message.
std::optional<std::string_view> Attr(std::string_view msg, char a) {
  // Parts are compared from their start, so a letter inside a value is not taken for an attribute,
  // and the first match wins. The result is a view into msg and is valid no longer than msg's
  // bytes.
  size_t pos = 0;
  while (pos <= msg.size()) {
    size_t comma = msg.find(',', pos);
    std::string_view part = msg.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (part.size() >= 2 && part[0] == a && part[1] == '=') return part.substr(2);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SaslPrep(std::string_view password) {
  std::string in(password);
  // stringprep_profile reads a C string, so a password with a zero byte would be prepared only up
  // to that byte.
  if (in.find('\0') != std::string::npos) return std::nullopt;
  char* out = nullptr;
  int rc = stringprep_profile(in.c_str(), &out, "SASLprep", Stringprep_profile_flags{});
  // The library allocates the result, and this owner frees it on both returns; a null pointer
  // after a failure is simply not freed.
  std::unique_ptr<char, decltype(&std::free)> owned(out, &std::free);
  if (rc != STRINGPREP_OK) return std::nullopt;
  return std::string(out);
}

std::string Base64Encode(std::string_view raw) {
  // Four characters for each started group of three bytes, plus one for the terminating zero that
  // EVP_EncodeBlock writes: 28 bytes need 40 + 1. The resize cuts that zero off.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::expected<std::string, std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("invalid base64");
  std::string out(3 * text.size() / 4 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::unexpected("invalid base64");
  // EVP_DecodeBlock counts padding as decoded zero bytes, so it is subtracted: "QQ==" comes back
  // as 3 bytes, less 2, which leaves 1.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

ScramCredentials DeriveScramCredentials(std::string_view raw_password, std::string_view salt, int iterations) {
  // A password that SASLprep refuses cannot come from a conforming client;
  // its raw bytes are kept so that such a user still has some key.
  std::optional<std::string> prepared = SaslPrep(raw_password);
  // The view may point into prepared, which therefore has to outlive the derivation.
  std::string_view password = prepared ? std::string_view(*prepared) : raw_password;
  unsigned char salted[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                    EVP_sha256(), sizeof salted, salted);
  std::string_view sp(reinterpret_cast<char*>(salted), sizeof salted);
  ScramCredentials c;
  c.salt = std::string(salt);
  c.iterations = iterations;
  // Only a hash of the client key is kept, which is enough to check a proof but not to make one.
  // The server key signs the server's final message.
  c.stored_key = Sha256(Hmac(sp, "Client Key"));
  c.server_key = Hmac(sp, "Server Key");
  return c;
}

ScramCredentials MakeScramCredentials(std::string_view password, int iterations) {
  return DeriveScramCredentials(password, RandomBytes(28), iterations);
}

std::expected<std::string, std::string> ScramConversation::ParseClientFirst(std::string_view msg, std::string& bare,
                                                                            std::string& client_nonce) {
  // gs2 header: "n," or "y," then an optional authzid, then ",".
  if (msg.size() < 3 || (msg[0] != 'n' && msg[0] != 'y') || msg[1] != ',') {
    return std::unexpected("invalid client first message");
  }
  size_t second = msg.find(',', 2);
  if (second == std::string_view::npos) return std::unexpected("invalid client first message");
  // From "n,,n=user,r=abc" this keeps "n=user,r=abc" unchanged, since those very bytes are part of
  // what the client signs. An authzid is skipped.
  bare = std::string(msg.substr(second + 1));
  auto n = Attr(bare, 'n');
  auto r = Attr(bare, 'r');
  if (!n || !r || r->empty()) return std::unexpected("invalid client first message");
  std::string user;
  // A comma or equals sign in a name arrives as =2C or =3D, so "a=2Cb" becomes "a,b". An equals
  // sign with anything else after it, or too little, is an error.
  for (size_t i = 0; i < n->size(); ++i) {
    if ((*n)[i] == '=') {
      std::string_view esc = n->substr(i, 3);
      if (esc == "=2C") user.push_back(',');
      else if (esc == "=3D") user.push_back('=');
      else return std::unexpected("invalid user name encoding");
      i += 2;
    } else {
      user.push_back((*n)[i]);
    }
  }
  client_nonce = std::string(*r);
  return user;
}

std::string ScramConversation::ServerFirst(std::string_view client_nonce) {
  // 24 random bytes become 32 Base64 characters, none of them a comma, so the addition cannot
  // split the attribute list. creds must be set before this call.
  nonce = std::string(client_nonce) + Base64Encode(RandomBytes(24));
  server_first = "r=" + nonce + ",s=" + Base64Encode(creds.salt) + ",i=" + std::to_string(creds.iterations);
  return server_first;
}

std::expected<std::string, std::string> ScramConversation::ClientFinal(std::string_view msg) {
  size_t p = msg.rfind(",p=");
  if (p == std::string_view::npos) return std::unexpected("missing proof");
  std::string_view without_proof = msg.substr(0, p);
  auto r = Attr(without_proof, 'r');
  if (!r || *r != nonce) return std::unexpected("nonce mismatch");
  auto proof = Base64Decode(msg.substr(p + 3));
  // The length check lets the XOR below pair the proof with the signature byte by byte.
  if (!proof || proof->size() != creds.stored_key.size()) return std::unexpected("invalid proof");
  std::string auth_message = client_first_bare + "," + server_first + "," + std::string(without_proof);
  std::string client_signature = Hmac(creds.stored_key, auth_message);
  std::string client_key(proof->size(), '\0');
  // The proof is the client key XORed with the signature, so the same XOR gives the key back, and
  // its hash must equal stored_key.
  for (size_t i = 0; i < client_key.size(); ++i) client_key[i] = static_cast<char>((*proof)[i] ^ client_signature[i]);
  std::string stored = Sha256(client_key);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(stored.data(), creds.stored_key.data(), stored.size()) != 0) {
    return std::unexpected("proof mismatch");
  }
  proof_checked = true;
  return "v=" + Base64Encode(Hmac(creds.server_key, auth_message));
}

}  // namespace testserver

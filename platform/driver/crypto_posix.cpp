/*
 * Computes digests, keyed digests, derived keys and random bytes through OpenSSL's libcrypto. Each
 * function sizes a std::string first and has the library write raw bytes into it, so results are
 * binary and may hold zero bytes. Key derivation and random bytes turn a library return other than
 * 1 into an error.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "platform/driver/crypto.h"

namespace driver::crypto {

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  // HMAC is not told the size of the buffer, so there is room for the largest digest; len then
  // cuts it to the 32 bytes of SHA-256.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), reinterpret_cast<unsigned char*>(out.data()), &len);
  out.resize(len);
  return out;
}

std::expected<std::string, base::Error> Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations) {
  std::string out(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return std::unexpected(base::NewError("password key derivation failed"));
  }
  return out;
}

std::expected<std::string, base::Error> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::unexpected(base::NewError("no random bytes available"));
  }
  return out;
}

}  // namespace driver::crypto

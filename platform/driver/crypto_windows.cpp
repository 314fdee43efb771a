/*
 * Computes digests, keyed digests, derived keys and random bytes through the Windows CNG
 * functions. Sha256 and HmacSha256 share one helper that opens a provider, runs a hash object over
 * the data and closes both; key derivation opens a provider of its own, and random bytes need
 * none. Results are raw bytes in a std::string sized beforehand.
 */
#include <windows.h>
#include <bcrypt.h>

#include "platform/driver/crypto.h"

namespace driver::crypto {
namespace {

// SHA-256, keyed (HMAC) when key is given.
std::string Hash(std::string_view key, bool hmac, std::string_view data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  std::string out(32, '\0');
  // The hmac flag, not the key's length, picks the keyed form, so an HMAC with an empty key is
  // still an HMAC. The provider has to be opened with the HMAC flag for BCryptCreateHash to use a
  // key.
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, hmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0) !=
      0) {
    return out;
  }
  BCRYPT_HASH_HANDLE h = nullptr;
  if (BCryptCreateHash(alg, &h, nullptr, 0, hmac ? reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())) : nullptr,
                       hmac ? static_cast<ULONG>(key.size()) : 0, 0) == 0) {
    BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()), 0);
    BCryptFinishHash(h, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(out.size()), 0);
    BCryptDestroyHash(h);
  }
  BCryptCloseAlgorithmProvider(alg, 0);
  return out;
}

}  // namespace

std::string Sha256(std::string_view data) { return Hash({}, false, data); }

std::string HmacSha256(std::string_view key, std::string_view data) { return Hash(key, true, data); }

std::expected<std::string, base::Error> Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  // PBKDF2 runs on HMAC as its pseudorandom function, hence the HMAC flag here.
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0) {
    return std::unexpected(base::NewError("password key derivation failed"));
  }
  std::string out(32, '\0');
  NTSTATUS rc = BCryptDeriveKeyPBKDF2(
      alg, reinterpret_cast<PUCHAR>(const_cast<char*>(password.data())), static_cast<ULONG>(password.size()),
      reinterpret_cast<PUCHAR>(const_cast<char*>(salt.data())), static_cast<ULONG>(salt.size()),
      static_cast<ULONGLONG>(iterations), reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(out.size()), 0);
  // Closed before rc is examined, so that the handle is released on failure too.
  BCryptCloseAlgorithmProvider(alg, 0);
  if (rc != 0) return std::unexpected(base::NewError("password key derivation failed"));
  return out;
}

std::expected<std::string, base::Error> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    return std::unexpected(base::NewError("no random bytes available"));
  }
  return out;
}

}  // namespace driver::crypto
